#pragma once
// The task runtime's worker threads as a whole.

namespace mu {

// Ends and joins the task runtime's worker threads: at interpreter exit no thread the
// extensions started may be left running. Call it on the main thread once every thread
// of our own that used a parallel loop has ended; a thread still using the runtime makes
// it refuse, at once, and return false (the workers then stay). A parallel loop started
// afterwards brings the workers back.
bool StopParallelWorkers();

}  // namespace mu
