#include "harness.hpp"

namespace {

// Any name the system allows reaches it exactly, in any script and at any
// length; the log names files as typed, in UTF-8. On Windows the command
// line arrives in UTF-16, where a name outside the ANSI code page was once
// mapped to a look-alike (Ł to L) or to '?'.
// clang-format off
std::vector<RunCase> name_cases() {
    const Files text{{"in", TEXT}};
    const std::string umlauts = "Die Gr\xC3\xB6\xC3\x9F" "e\n";        // Größe in UTF-8
    const std::string umlauts_1252 = "Die Gr\xF6\xDF" "e\n";             // and in Windows-1252
    const std::string lodz = "\xC5\x81\xC3\xB3" "d\xC5\xBA.txt";       // Łódź.txt
    const std::string thesis = "\xD0\x94\xD0\xB8\xD0\xBF\xD0\xBB\xD0\xBE\xD0\xBC\xD0\xBD\xD0\xB0\xD1\x8F";  // Дипломная
    const std::string file = "\xE6\x96\x87\xE4\xBB\xB6";               // 文件
    const std::string grin = "\xF0\x9F\x98\x80";  // two emoji
    const std::string lock = "\xF0\x9F\x94\x92";
    const std::string report = "report\xEF\xBC\x8Dh.txt";                // a fullwidth hyphen before the h
    // Three levels of 120 characters: past 260 relative and absolute.
    const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(120, 'f');
    const Files deep_dirs{{std::string(120, 'd'), DIRECTORY}, {deep.substr(0, 241), DIRECTORY}, {deep, DIRECTORY}};
    const std::string data = painted(3 * CHUNK_SIZE + 17);
    static const std::string deep_missing = "crypt: error: opening: " + deep + "/nope  : No such file or directory\n";
    return {
        {.name = "CyrillicNames", .tail = thesis + ".txt " + thesis + ".bvx", .given = {{thesis + ".txt", TEXT}},
         .expected = {{thesis + ".txt", TEXT}, {thesis + ".bvx", scrambled(TEXT)}}},
        {.name = "CjkNamesMarkerFound", .tail = file + ".txt " + file + ".out -c \"needle\"",
         .given = {{file + ".txt", TEXT}}, .expected = {{file + ".txt", TEXT}, {file + ".out", TEXT}}},
        {.name = "EmojiNamesMarkerAbsent", .tail = grin + ".txt " + lock + ".bin -c \"absent\"",
         .given = {{grin + ".txt", TEXT}}, .expected = {{grin + ".txt", TEXT}, {lock + ".bin", scrambled(TEXT)}}},
        {.name = "LookAlikeLeftAlone", .tail = "in " + lodz, .given = with(text, {{"Lodz.txt", "other"}}),
         .expected = with(text, {{"Lodz.txt", "other"}, {lodz, scrambled(TEXT)}})},
        {.name = "LookAlikeNotRead", .tail = lodz + " out", .given = {{"Lodz.txt", "other"}},
         .expected = {{"Lodz.txt", "other"}}, .status = 1,
         .log = "crypt: error: opening: \xC5\x81\xC3\xB3" "d\xC5\xBA.txt  : No such file or directory\n"},
        {.name = "FullwidthHyphenIsNoHelp", .tail = report + " out", .given = {{report, TEXT}},
         .expected = {{report, TEXT}, {"out", scrambled(TEXT)}}},
        {.name = "MarkerAsTyped", .tail = "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", .given = {{"in", umlauts}},
         .expected = {{"in", umlauts}, {"out", umlauts}}},
        // Windows programs write text in the ANSI code page: the marker is looked for as those bytes too.
        {.name = "MarkerInCodePage", .tail = "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", .given = {{"in", umlauts_1252}},
         .expected = {{"in", umlauts_1252}, {"out", umlauts_1252}}, .only = Only::Windows},
        {.name = "MarkerInCodePage", .tail = "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", .given = {{"in", umlauts_1252}},
         .expected = {{"in", umlauts_1252}, {"out", scrambled(umlauts_1252)}}, .only = Only::Posix},
        {.name = "LongPathInput", .tail = deep + "/in out", .given = with(deep_dirs, {{deep + "/in", data}}),
         .expected = with(deep_dirs, {{deep + "/in", data}, {"out", scrambled(data)}})},
        {.name = "LongPathOutput", .tail = "in " + deep + "/out", .given = with(deep_dirs, {{"in", data}}),
         .expected = with(deep_dirs, {{"in", data}, {deep + "/out", scrambled(data)}})},
        {.name = "LongPathOutputReplaced", .tail = "in " + deep + "/out",
         .given = with(deep_dirs, {{"in", data}, {deep + "/out", "old"}}),
         .expected = with(deep_dirs, {{"in", data}, {deep + "/out", scrambled(data)}})},
        {.name = "LongPathsMarkerFound", .tail = deep + "/in " + deep + "/out -c \"needle\"",
         .given = with(deep_dirs, {{deep + "/in", TEXT}}),
         .expected = with(deep_dirs, {{deep + "/in", TEXT}, {deep + "/out", TEXT}})},
        {.name = "LongPathsMarkerAbsent", .tail = deep + "/in " + deep + "/out -c \"absent\"",
         .given = with(deep_dirs, {{deep + "/in", TEXT}}),
         .expected = with(deep_dirs, {{deep + "/in", TEXT}, {deep + "/out", scrambled(TEXT)}})},
        {.name = "LongPathMissing", .tail = deep + "/nope out", .given = deep_dirs, .expected = deep_dirs,
         .status = 1, .log = deep_missing.c_str()},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Names, Run, testing::ValuesIn(here(name_cases())), NAME);
