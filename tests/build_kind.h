#pragma once
// Whether this test program was built with a sanitizer. Tests whose point is scale (sizes
// past 32 bits, a hundred thousand names, tens of thousands of instances) run in the
// optimised build only: under a sanitizer they take minutes, on a two-core machine far
// more, and reach no code that their smaller cases leave out.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

#define SKIP_SCALE_TEST_UNDER_SANITIZERS() \
    if (kSanitizedBuild) GTEST_SKIP() << "a scale test: the optimised build runs it"
