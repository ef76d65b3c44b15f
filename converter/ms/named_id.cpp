/*
 * Streams a name followed by its id; both directions must keep that order.
 */
#include "converter/ms/named_id.h"

#include "converter/ms/wire.h"

namespace ms {

void NamedId::serialize(std::ostream& os) const {
    write(os, name);
    write(os, id);
}

void NamedId::deserialize(std::istream& is) {
    read(is, name);
    read(is, id);
}

}  // namespace ms
