/*
 * Checks the conversions between UTF-8 and UTF-16 against fixed literals in both directions.
 * Malformed input must turn into U+FFFD instead of failing, and the validity check must refuse the
 * same byte sequences that the conversion has to replace.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

TEST(Utf16, RoundTripsEveryPlane) {
    // One character of each UTF-8 length, one to four bytes. The last, U+1F600, needs the
    // surrogate pair D83D DE00 in UTF-16.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 0/12/";  // a é € 😀
    const std::u16string wide = Utf8ToUtf16(text);
    EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600 0/12/");
    EXPECT_EQ(Utf16ToUtf8(wide), text);
    EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
    // The pointer form ends at the first zero unit.
    EXPECT_EQ(Utf16ToUtf8(u"x\0y"), "x");
}

TEST(Utf16, MalformedUnitsBecomeReplacementCharacters) {
    // Each broken sequence gives one U+FFFD, not one per byte. Literals are split before a letter
    // such as "a" because a hex escape would swallow it as another digit.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"\xFF" "a", u"\uFFFD" "a"},
        {"\xC3", u"\uFFFD"},                    // truncated
        {"\xC0\xAF", u"\uFFFD"},                // overlong "/": never a separator
        {"\xED\xA0\x80" "b", u"\uFFFD" "b"},    // surrogate code point
        {"\xF4\x90\x80\x80", u"\uFFFD"},        // past U+10FFFF
        {"\xE2\x82" "c", u"\uFFFD" "c"},        // cut short before an ASCII byte
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD800" "a")), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xDC00")), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"ab\xD800")), "ab\xEF\xBF\xBD");
}

TEST(Utf16, ValidUtf8IsTheTextThatConvertsWithoutLoss) {
    // The last string is U+10FFFF, the highest code point there is.
    for (const std::string& good : {std::string(), std::string("plain"), std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
                                    std::string("\xF4\x8F\xBF\xBF")})
        EXPECT_TRUE(platform::IsValidUtf8(good)) << good;
    for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                   std::string("\xF4\x90\x80\x80"), std::string("\xE2\x82" "c"), std::string("ok\x80")})
        EXPECT_FALSE(platform::IsValidUtf8(bad)) << bad;
}

}  // namespace
