/*
 * Checks UTF-8 to UTF-16 decoding by exact code units, malformed bytes raising std::range_error,
 * and the formatted debug print through a capture that holds each call's text as one entry.
 */
#include "converter/mu/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/debug_output.h"

TEST(Utf8ToWide, DecodesAndStopsAtTheFirstZero) {
    EXPECT_EQ(Utf8ToWide(std::string()), u"");
    EXPECT_EQ(Utf8ToWide("\xC3\x84"), u"\u00C4");
    EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC"), u"\u20AC");
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200 give
    // DE00.
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::u16string({char16_t(0xD83D), char16_t(0xDE00)}));
    // The explicit length keeps the bytes after the zero; a plain literal would already end at
    // "ab".
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(Utf8ToWide("\xF4\x8F\xBF\xBF"), std::u16string({char16_t(0xDBFF), char16_t(0xDFFF)}));
    EXPECT_EQ(Utf8ToWide("\xEF\xBB\xBF" "a"), u"\uFEFFa");  // a byte-order mark is text like any other
}

TEST(Utf8ToWide, InvalidInputThrowsBadConversion) {
    const char* bad[] = {
        "\xFF",              // never valid
        "\xC0\x80",          // overlong zero
        "\xE0\x80\xAF",      // overlong '/'
        "\xED\xA0\x80",      // surrogate D800
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xC3",              // truncated
        "\x80",              // stray continuation
        "a\xE2\x82",         // truncated at the end
    };
    for (const char* s : bad) {
        try {
            // Reaching the next line means nothing was thrown; another exception type escapes the
            // catch and also fails the test.
            Utf8ToWide(s);
            ADD_FAILURE() << "accepted invalid input";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "bad conversion");
        }
    }
}

TEST(DebugPrintf, FormatsAndCutsAt1023Characters) {
    platform::ScopedDebugCapture capture;
    mu::DebugPrintf("RizuVizo warning: %s %d\n", "x", 42);
    std::string longText(2000, 'q');
    mu::DebugPrintf("%s", longText.c_str());
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "RizuVizo warning: x 42\n");
    EXPECT_EQ(texts[1], std::string(1023, 'q'));
}
