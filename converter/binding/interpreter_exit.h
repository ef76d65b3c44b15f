#pragma once
// The threads of Kestrune at the end of the interpreter.
//
// Live sync, an asynchronous export and the worker pools run threads beside the host's
// main thread. None of them may outlive the interpreter: one still running while Ruby
// and then the process tear themselves down touches what is being released. So an end
// proc of the interpreter stops and joins them; it runs for a plain exit and for SIGTERM
// or SIGINT alike, which Ruby turns into an exit. A running export is asked to stop rather
// than waited out: it ends at its next part, stage or chunk boundary and removes its
// partial package and its work folder. The end proc runs on the main thread, and those
// threads may be waiting for the main-thread queue, so the queue is served while it
// waits; every wait ends at a bound, and a thread still running then is logged and left,
// so that a stuck thread cannot hold the host's exit for ever.
#include <chrono>

// The bound of the whole stop at interpreter exit.
inline constexpr std::chrono::seconds kInterpreterExitBound{15};

// Registers the end proc unless one is registered and has not run yet. Main thread, with
// the interpreter running. Init_Kestrune calls it, and so does every method of the module:
// an end proc registered at load runs before those that scripts register later, and a
// script that calls in from its own end proc (a test runner runs its tests in one) would
// otherwise start threads after ours has run.
void ArmInterpreterExitStop();

// What the end proc does: stops live sync's threads, asks a running export to stop and
// waits for an asynchronous one to end, then stops the worker pools, all by `deadline`. True when nothing of ours is left
// running. Main thread.
bool StopKestruneThreadsBy(std::chrono::steady_clock::time_point deadline);
