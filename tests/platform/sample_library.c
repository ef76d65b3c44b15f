/* A tiny library for the loader tests: one exported function, one hidden. */
__attribute__((visibility("default"))) int orvex_sample_answer(void) { return 42; }
__attribute__((visibility("hidden"))) int orvex_sample_hidden(void) { return 7; }
