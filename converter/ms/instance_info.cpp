#include "converter/ms/instance_info.h"

#include "converter/ms/wire.h"

namespace ms {

std::shared_ptr<InstanceInfo> InstanceInfo::create() { return MakePooled<InstanceInfo>(); }

std::shared_ptr<InstanceInfo> InstanceInfo::create(std::istream& is) {
    auto info = create();
    info->deserialize(is);
    return info;
}

void InstanceInfo::serialize(std::ostream& os) const {
    write(os, path);
    write(os, parent_path);
    write(os, matrices);
}

void InstanceInfo::deserialize(std::istream& is) {
    read(is, path);
    read(is, parent_path);
    read(is, matrices);
}

void InstanceInfo::clear() {
    path.clear();
    parent_path.clear();
    matrices.resizeDiscard(0);  // a view of a stream buffer is let go, owned storage kept
}

}  // namespace ms
