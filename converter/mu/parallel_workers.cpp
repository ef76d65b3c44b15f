#include "converter/mu/parallel_workers.h"

#include <tbb/global_control.h>

#include <new>

namespace mu {

bool StopParallelWorkers() {
    tbb::task_scheduler_handle handle{tbb::attach{}};
    return tbb::finalize(handle, std::nothrow);
}

}  // namespace mu
