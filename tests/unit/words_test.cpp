/*
 * Tests the word scanning of a command tail: next_word takes words one by one from a cursor into a
 * writable copy of the tail, with the delimiter set chosen by the caller for each word;
 * tail_of_command_line skips the program name of a whole command line; asks_for_help tells whether
 * a tail asks for help. The scan rows mix PATH_DELIMITERS and MARKER_DELIMITERS in the order a
 * caller would, switching to the marker set after "-c".
 */
#include "words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One scan step: which delimiter set, and the word it must give (nullptr: none).
struct Step {
    const char* delimiters;
    // The word this step must give, or nullptr when this step must give none.
    const char* word;
};

// The steps are applied in order to one cursor over one copy of the tail, so each step starts
// where the one before stopped.
struct ScanCase {
    const char* name;
    const char* tail;
    std::vector<Step> steps;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Short names keep each step of the table on one line.
constexpr const char* P = PATH_DELIMITERS;
constexpr const char* M = MARKER_DELIMITERS;

// Spaces split words only with the path set: in "a b -c   " the space after "-c" ends that word,
// and the marker set then gives the remaining two spaces as the marker.
const ScanCase SCAN_CASES[] = {
    {"Empty", "", {{P, nullptr}, {P, nullptr}}},
    {"OnlyDelimiters", " \t\"\" ", {{P, nullptr}, {M, nullptr}}},
    {"TwoPaths", "in out", {{P, "in"}, {P, "out"}, {P, nullptr}}},
    {"LeadingDelimitersAndTab", " \t\"in\"\tout", {{P, "in"}, {P, "out"}, {P, nullptr}}},
    {"QuotedPathWithSpace", "\"my file\" out", {{P, "my"}, {P, "file"}, {P, "out"}}},
    {"QuotedMarker", "a b -c \"x y\" tail", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, "x y"}, {P, "tail"}}},
    {"UnquotedMarkerIsTheRest", "a b -c x y\tz", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, "x y\tz"}}},
    {"TwoSpacesBeforeQuote", "a b -c  \"x\"", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, " "}, {M, "x"}}},
    {"OptionFollowedByQuote", "a b -c\"x\"", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, "x"}, {M, nullptr}}},
    {"OptionLast", "a b -c", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, nullptr}, {M, nullptr}}},
    {"OptionThenQuotesOnly", "a b -c \"\"", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, nullptr}}},
    {"SpacesAreNotMarkerDelimiters", "a b -c   ", {{P, "a"}, {P, "b"}, {P, "-c"}, {M, "  "}}},
};

class NextWord : public testing::TestWithParam<ScanCase> {};
TEST_P(NextWord, GivesWordsInOrder) {
    const ScanCase& c = GetParam();
    // A copy, since the cursor must be a char* into a buffer the test owns.
    std::string tail = c.tail;
    const char* const end = tail.data() + tail.size();
    char* cursor = tail.data();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const char* word = next_word(&cursor, c.steps[i].delimiters);
        if (c.steps[i].word == nullptr) {
            // When a word came back where none was expected, the message prints it.
            EXPECT_EQ(nullptr, word) << "step " << i << " gave \"" << word << '"';
        } else {
            ASSERT_NE(nullptr, word) << "step " << i;
            EXPECT_STREQ(c.steps[i].word, word) << "step " << i;
        }
        // Checked after every step, including steps past the last word, so a scan at the end never
        // moves the cursor beyond the terminating NUL.
        ASSERT_LE(cursor, end) << "step " << i << " moved past the tail";
    }
}
INSTANTIATE_TEST_SUITE_P(Table, NextWord, testing::ValuesIn(SCAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
    const char* name;
    // The whole command line, program name first, as one string.
    const char* line;  // the whole command line, program name first
    const char* tail;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// A quoted name ends at its closing quote, even with no gap after it; an unquoted one ends at the
// first space or tab; spaces, tabs and control codes after the name are skipped; a name whose
// quote never closes leaves an empty tail.
const LineCase LINE_CASES[] = {
    {"Empty", "", ""},
    {"QuotedName", "\"C:\\Program Files\\brenvex.exe\" in out", "in out"},
    {"QuotedNameWithoutGap", "\"brenvex.exe\"in out", "in out"},
    {"QuotedNameNeverClosed", "\"brenvex in out", ""},
    {"QuotedNameOnly", "\"brenvex.exe\"", ""},
    {"QuotedNameInUtf8",
     "\"C:\\Programy\\\xC5\x81\xC3\xB3"
     "d\xC5\xBA\\brenvex.exe\" in",
     "in"},
    {"UnquotedName", "brenvex.exe in out", "in out"},
    {"UnquotedNameInUtf8", "br\xC3\xA9nvex.exe in", "in"},
    {"UnquotedNameOnly", "brenvex.exe", ""},
    {"ControlCodesSkipped", "brenvex.exe\t \x01\x1F in", "in"},
    {"QuoteAfterNameKept", "brenvex.exe   \"in\" out", "\"in\" out"},
};

class TailOfCommandLine : public testing::TestWithParam<LineCase> {};
TEST_P(TailOfCommandLine, SkipsTheProgramName) {
    // A copy, since tail_of_command_line takes a char* and returns a pointer into it.
    std::string line = GetParam().line;
    EXPECT_STREQ(GetParam().tail, tail_of_command_line(line.data()));
}
INSTANTIATE_TEST_SUITE_P(Table, TailOfCommandLine, testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The scan stops at the terminating NUL, whatever lies after it in memory.
TEST(TailOfCommandLine, StopsAtTheEndOfTheLine) {
    // Seven bytes: the quote opens at index 0 and the NUL is at index 3, so the closing quote at
    // index 4 lies past the end of the line; the scan must stop at the NUL and give an empty tail.
    std::string line("\"ab\0\" x", 7);
    EXPECT_EQ(line.data() + 3, tail_of_command_line(line.data()));
}

struct HelpCase {
    const char* name;
    const char* tail;
    bool asks;
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

// Only a word that starts with a dash asks for help, and once "-c" has been given, the words after
// it belong to the marker and never ask.
const HelpCase HELP_CASES[] = {
    {"Alone", "-h", true},
    {"UpperAfterPaths", "in out -H", true},
    {"LongForm", "--help", true},
    {"SingleDashLongForm", "-help", true},
    {"QuotedWord", "in \"-h\"", true},
    // The marker's words are the marker's, whatever they hold.
    {"MarkerThatLooksLikeHelp", "in out -c \"-h\"", false},
    {"MarkerWordLooksLikeHelp", "in out -c \"abc -hidden\"", false},
    {"MarkerUnquotedLooksLikeHelp", "in out -c --high", false},
    {"MarkerOptionWithoutGap", "in out -c\"-hidden\"", false},
    {"AfterAnotherThirdWord", "in out x -h", true},  // no marker: every word may ask
    {"InsidePath", "my-holiday.jpg my-holiday.bvx", false},
    {"InsideDirectoryName", "Photos-Home/a out", false},
    {"InsideMarker", "in out -c \"Top-Hat\"", false},
    {"MarkerWithSpaceBeforeDash", "in out -c \"a -x-h\"", false},
    {"DashLaterInWord", "in a-h", false},
    {"HAfterOtherOption", "in out -ch", false},
    {"Empty", "", false},
    {"OnlyDelimiters", " \t\"", false},
};

class AsksForHelp : public testing::TestWithParam<HelpCase> {};
TEST_P(AsksForHelp, OnlyAWordThatStartsWithADash) { EXPECT_EQ(GetParam().asks, asks_for_help(GetParam().tail)); }
INSTANTIATE_TEST_SUITE_P(Table, AsksForHelp, testing::ValuesIn(HELP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
