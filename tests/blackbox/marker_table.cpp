// The -c option: what is a marker, and where it is found.
#include "harness.hpp"

namespace {

const std::string LONG_LINE = std::string(1020, 'x') + "needle" + std::string(2000, 'y') + "\n";
const std::string LONG_MARKER = std::string(1500, 'm') + "-" + std::string(1500, 'm');
const std::string ACROSS_CUT = std::string(CHUNK_SIZE - 3, 'x') + "needle" + std::string(100, 'y');

// clang-format off
std::vector<RunCase> marker_cases() {
    const Files in{{"in", TEXT}};
    const Files copied = with(in, {{"out", TEXT}});
    const Files scrambled_out = with(in, {{"out", scrambled(TEXT)}});
    const std::string after_nul = std::string("hay\0needle\n", 11);
    // Text mode on Windows: a 26 byte ends the file for the search, CR LF reads as LF.
    const Files ctrl_z{{"in", "hay\x1Aneedle\n"}};
    const Files crlf{{"in", "hay\r\nneedle\r\n"}};
    const Files lone_cr{{"in", "hay\rneedle"}};
#ifdef _WIN32
    const Files ctrl_z_out = with(ctrl_z, {{"out", scrambled(ctrl_z.at("in"))}});
    const Files crlf_out = with(crlf, {{"out", scrambled(crlf.at("in"))}});
#else
    const Files ctrl_z_out = with(ctrl_z, {{"out", ctrl_z.at("in")}});
    const Files crlf_out = with(crlf, {{"out", crlf.at("in")}});
#endif
    return {
        {.name = "MarkerAfterCtrlZ", .tail = "in out -c \"needle\"", .given = ctrl_z, .expected = ctrl_z_out},
        {.name = "MarkerCrBeforeLf", .tail = "in out -c \"\r\"", .given = crlf, .expected = crlf_out},
        {.name = "MarkerLoneCr", .tail = "in out -c \"\r\"", .given = lone_cr,
         .expected = with(lone_cr, {{"out", lone_cr.at("in")}})},
        {.name = "MarkerFound", .tail = "in out -c \"needle\"", .given = in, .expected = copied},
        {.name = "MarkerFoundUpperOption", .tail = "in out -C \"needle in\"", .given = in, .expected = copied},
        {.name = "OptionInsideLongerWord", .tail = "in out x-cy \"needle\"", .given = in, .expected = copied},
        {.name = "MarkerUnquotedIsTheRest", .tail = "in out -c needle in it", .given = in, .expected = copied},
        {.name = "MarkerAfterTwoSpacesIsOneSpace", .tail = "in out -c  \"absent\"", .given = in, .expected = copied},
        {.name = "OptionDirectlyBeforeQuote", .tail = "in out -c\"needle\"", .given = in, .expected = copied},
        {.name = "MarkerFoundReplacesOutput", .tail = "in out -c \"needle\"",
         .given = with(in, {{"out", painted(9000)}}), .expected = copied},
        {.name = "MarkerAbsent", .tail = "in out -c \"absent\"", .given = in, .expected = scrambled_out},
        {.name = "MarkerCaseSensitive", .tail = "in out -c \"NEEDLE\"", .given = in, .expected = scrambled_out},
        // A marker that looks like a help request is a marker: found, and absent.
        {.name = "MarkerLooksLikeHelp", .tail = "in out -c \"abc -hidden\"", .given = {{"in", "abc -hidden\n"}},
         .expected = {{"in", "abc -hidden\n"}, {"out", "abc -hidden\n"}}},
        {.name = "MarkerIsHelpWord", .tail = "in out -c \"-h\"", .given = in, .expected = scrambled_out},
        {.name = "BadParameter", .tail = "in out -x \"needle\"", .given = in, .expected = in, .status = 1,
         .log = "Bad parameter -x. Stop\n"},
        {.name = "OptionLast", .tail = "in out -c", .given = in, .expected = in, .status = 1,
         .log = "Missing string to search. Stop.\n"},
        {.name = "OptionThenQuotesOnly", .tail = "in out -c \"\"", .given = in, .expected = in, .status = 1,
         .log = "Missing string to search. Stop.\n"},
        // Found wherever it is: across the cut of a long line, after a NUL,
        // longer than any piece the search reads.
        {.name = "MarkerAcrossLongLine", .tail = "in out -c \"needle\"", .given = {{"in", LONG_LINE}},
         .expected = {{"in", LONG_LINE}, {"out", LONG_LINE}}},
        {.name = "MarkerAfterNul", .tail = "in out -c \"needle\"", .given = {{"in", after_nul}},
         .expected = {{"in", after_nul}, {"out", after_nul}}},
        // The pass looks for the marker on its way: found late, across the
        // cut between two chunks, and an old OUT left for the copy to replace.
        {.name = "MarkerFoundAfterChunks", .tail = "in out -c \"needle\"", .given = {{"in", LATE}, {"out", "old"}},
         .expected = {{"in", LATE}, {"out", LATE}}},
        {.name = "MarkerAcrossChunkCut", .tail = "in out -c \"needle\"", .given = {{"in", ACROSS_CUT}},
         .expected = {{"in", ACROSS_CUT}, {"out", ACROSS_CUT}}},
        {.name = "MarkerLongerThanPiece", .tail = "in out -c \"" + LONG_MARKER + "\"",
         .given = {{"in", "<" + LONG_MARKER + ">"}},
         .expected = {{"in", "<" + LONG_MARKER + ">"}, {"out", "<" + LONG_MARKER + ">"}}},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Marker, Run, testing::ValuesIn(here(marker_cases())), NAME);
