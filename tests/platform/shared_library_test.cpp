/*
 * Opens a small library by path and looks functions up by name, first in the object that opened it
 * and then in one it was moved into. A failed open is reported through the unloaded state and the
 * error text, and lookups on an unloaded object must stay harmless.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using platform::SharedLibrary;

TEST(SharedLibrary, FindsExportedFunctionsOnly) {
    std::string error;
    SharedLibrary lib = SharedLibrary::Open(ORVEX_SAMPLE_LIBRARY, &error);
    ASSERT_TRUE(lib.loaded()) << error;
    // Nothing checks this cast: the type must match the C definition, int with no parameters.
    auto answer = reinterpret_cast<int (*)()>(lib.symbol("orvex_sample_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(lib.symbol("orvex_sample_hidden"), nullptr);
    EXPECT_EQ(lib.symbol("no_such_function"), nullptr);

    // Moving hands the handle over; the moved-from object finds nothing.
    SharedLibrary other = std::move(lib);
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(lib.symbol("orvex_sample_answer"), nullptr);
    EXPECT_NE(other.symbol("orvex_sample_answer"), nullptr);
}

TEST(SharedLibrary, FailedLoadsSayWhy) {
    for (const std::string& path : {std::string("/no/such/dir/libmissing.so"), std::string(), std::string(ORVEX_SAMPLE_SOURCE)}) {
        // A fresh string for each path, so a message left by one failure cannot satisfy the check
        // of the next.
        std::string error;
        SharedLibrary lib = SharedLibrary::Open(path, &error);
        EXPECT_FALSE(lib.loaded()) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_EQ(lib.symbol("orvex_sample_answer"), nullptr);
    }
}

}  // namespace
