#pragma once
// The test port's Ruby side: Pellicor.enable_test_port and Pellicor.run_test, run on the
// host's main thread. The commands call the host's Ruby API and the extension's scripts.
#include <ruby.h>

namespace pellicor {

// enable_test_port(address = "127.0.0.1", port = 12551): registers the test commands and
// starts the port; returns the bound port, or nil when it could not be bound.
VALUE EnableTestPort(int argc, VALUE* argv);
// run_test: runs at most one queued command; nil.
VALUE RunTest();
// Stops the port's server thread and drain task, when enable_test_port started them
// (interpreter exit).
void StopTestPort();

}  // namespace pellicor
