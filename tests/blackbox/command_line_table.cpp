// How the command line is read: the program's name, the words, the help.
#include "harness.hpp"

namespace {

const std::string MISSING_INPUT = HELP + "Missing input file name.\n";
const std::string MISSING_OUTPUT = HELP + "Missing output file name.\n";

// The tables keep one row per case; formatting would spread a row over many lines.
// clang-format off
std::vector<RunCase> command_line_cases() {
    const Files in{{"in", TEXT}};
    const Files scrambled_out = with(in, {{"out", scrambled(TEXT)}});
    return {
        // How Windows finds where the program's name ends and the tail begins.
        {.name = "NameUnquoted", .tail = "in out", .given = in, .expected = scrambled_out, .only = Only::Windows,
         .program_name = "brenvex.exe\t "},
        {.name = "NameQuotedWithoutGap", .tail = "in out", .given = in, .expected = scrambled_out,
         .only = Only::Windows, .program_name = "\"brenvex.exe\""},
        {.name = "NameQuoteNeverClosed", .tail = "", .given = in, .expected = in, .status = 1,
         .log = MISSING_INPUT.c_str(), .only = Only::Windows, .program_name = "\"brenvex.exe in out"},
        {.name = "EmptyTail", .tail = "", .status = 1, .log = MISSING_INPUT.c_str()},
        {.name = "OnlyDelimiters", .tail = " \t\"\" ", .status = 1, .log = MISSING_INPUT.c_str()},
        {.name = "OneWord", .tail = "in", .given = in, .expected = in, .status = 1, .log = MISSING_OUTPUT.c_str()},
        {.name = "HelpAlone", .tail = "-h", .log = HELP.c_str()},
        {.name = "HelpUpperAfterPaths", .tail = "in out -H", .given = in, .expected = in, .log = HELP.c_str()},
        {.name = "HelpLongForm", .tail = "in out --help", .given = in, .expected = in, .log = HELP.c_str()},
        // Only a word that starts with a dash asks for help: a path or a marker
        // that merely holds -h is what it is.
        {.name = "DashHInsidePath", .tail = "my-holiday.jpg my-holiday.bvx", .given = {{"my-holiday.jpg", TEXT}},
         .expected = {{"my-holiday.jpg", TEXT}, {"my-holiday.bvx", scrambled(TEXT)}}},
        {.name = "DashHInsideDirectory", .tail = "Photos-Home/in out",
         .given = {{"Photos-Home", DIRECTORY}, {"Photos-Home/in", TEXT}},
         .expected = {{"Photos-Home", DIRECTORY}, {"Photos-Home/in", TEXT}, {"out", scrambled(TEXT)}}},
        {.name = "DashHInsideMarker", .tail = "in out -c \"Top-Hat\"", .given = {{"in", "a Top-Hat\n"}},
         .expected = {{"in", "a Top-Hat\n"}, {"out", "a Top-Hat\n"}}},
        {.name = "LogTruncatedByHelp", .tail = "-h", .given = {{"brenvex.log", "old log\n"}}, .log = HELP.c_str()},
        {.name = "LogTruncatedBySuccess", .tail = "in out", .given = with(in, {{"brenvex.log", "old log\n"}}),
         .expected = with(in, {{"out", scrambled(TEXT)}})},
        {.name = "LeadingDelimitersAndTab", .tail = " \t\"in\"\tout", .given = in,
         .expected = with(in, {{"out", scrambled(TEXT)}})},
        {.name = "QuotedPathWithSpace", .tail = "\"in put\" out", .given = in, .expected = in, .status = 1,
         .log = "Bad parameter out. Stop\n"},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(CommandLine, Run, testing::ValuesIn(here(command_line_cases())), NAME);
