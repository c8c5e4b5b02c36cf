#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TextCase {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The UTF-8 worked out by hand from the code points.
const TextCase TEXT_CASES[] = {
    {"Empty", u"", ""},
    {"Ascii", u"in.txt", "in.txt"},
    {"TwoBytes", u"\u0141\u00F3d\u017A",
     "\xC5\x81\xC3\xB3"
     "d\xC5\xBA"},                                                // Łódź
    {"ThreeBytes", u"\u6587\u4EF6", "\xE6\x96\x87\xE4\xBB\xB6"},  // 文件
    {"FullwidthHyphen", u"a\uFF0Dh", "a\xEF\xBC\x8Dh"},
    {"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},  // an emoji: one code point, four bytes
    {"LoneHighSurrogate", std::u16string(1, char16_t{0xD83D}) + u"x", "\xED\xA0\xBDx"},
    {"LoneLowSurrogate", std::u16string(1, char16_t{0xDE00}), "\xED\xB8\x80"},
    {"LowBeforeHigh", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, "\xED\xB8\x80\xED\xA0\xBD"},
    {"LastCodePoint", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
};

class Utf8 : public testing::TestWithParam<TextCase> {};
TEST_P(Utf8, MatchesWorkedBytes) { EXPECT_EQ(GetParam().utf8, utf8_of(GetParam().utf16)); }
// Every name Windows allows comes back exactly, lone surrogates included.
TEST_P(Utf8, RoundTripsExactly) { EXPECT_TRUE(GetParam().utf16 == utf16_of(utf8_of(GetParam().utf16))); }
INSTANTIATE_TEST_SUITE_P(Table, Utf8, testing::ValuesIn(TEXT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase BAD_CASES[] = {
    {"StrayContinuation", "a\x80z", u"a\uFFFDz"},
    {"CutShortAtTheEnd", "a\xE6\x96", u"a\uFFFD"},
    {"CutShortBeforeAscii", "\xE6\x96z", u"\uFFFDz"},
    {"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"PastLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD"},
    {"LoneLeadByteAtTheEnd", "\"a\xF0", u"\"a\uFFFD"},  // a quoted name cut after its first byte
};

class Utf16Of : public testing::TestWithParam<BadCase> {};
// Read from a buffer of exactly its size, so that a read past the end (a lead
// byte that looks for the bytes it promises) is caught by AddressSanitizer.
TEST_P(Utf16Of, ReplacesWhatIsNotUtf8) {
    const std::vector<char> exact(GetParam().utf8.begin(), GetParam().utf8.end());
    EXPECT_TRUE(GetParam().utf16 == utf16_of({exact.data(), exact.size()}));
}
INSTANTIATE_TEST_SUITE_P(Table, Utf16Of, testing::ValuesIn(BAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
