// The live-sync convergence sequences without the interpreter, so that they also run
// under ThreadSanitizer.
#define LIVE_CONVERGENCE_WITHOUT_RUBY
#define LiveConvergenceTest LiveConvergenceWithoutRubyTest
#include "tests/services/live_convergence_test.cpp"
