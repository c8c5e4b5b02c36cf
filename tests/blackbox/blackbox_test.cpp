// Runs the built program in a fresh directory per case and compares its exit
// status, its log and every file it leaves, byte for byte.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypt.hpp"
#include "spawn.hpp"
#include "utf8.hpp"

namespace {

namespace fs = std::filesystem;

// File name to exact bytes; DIRECTORY stands for a directory of that name.
using Files = std::map<std::string, std::string>;
const std::string DIRECTORY = "<a directory>";
const std::string SPECIAL = "<neither a file nor a directory>";  // a FIFO, in listings

enum class Only { Both, Posix, Windows };
#ifdef _WIN32
constexpr Only THIS_PLATFORM = Only::Windows;
#else
constexpr Only THIS_PLATFORM = Only::Posix;
#endif

struct RunCase {
    const char* name;
    std::string tail;       // the command line after the program name
    Files given, expected;  // before and after the run, brenvex.log aside
    int status;
    const char* log;  // exact bytes, '\n' line ends; nullptr: brenvex.log is a directory and stays one
    void (*prepare)(const fs::path& dir) = nullptr;  // what Files cannot say: links, a file held open
    Only only = Only::Both;
    const char* program_name = nullptr;  // Windows: how the command line names the program; default quoted path
    // POSIX: standard input through a pipe, standard output as expected, a file-size limit.
    std::optional<std::string> input = std::nullopt;
    std::optional<std::string> output = std::nullopt;
    long long file_size_limit = -1;
    // POSIX: permission bits set after `given` is written, and those expected
    // after the run; the run's umask is 022.
    std::map<std::string, unsigned> given_modes = {}, expected_modes = {};
    // POSIX: descriptors closed when the run starts; run as nobody, who owns
    // the files given (as root; otherwise we are such a user already).
    std::vector<int> closed = {};
    bool as_nobody = false;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Period 251: prime and below 256, so the pattern never lines up with a
// chunk and a byte that lands in the wrong place shows.
std::string painted(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Byte by byte from the key's definition: whatever the pass does with chunks
// must come to this.
std::string scrambled(std::string s) {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key_byte(static_cast<std::uint32_t>(i)));
    return s;
}

Files with(Files files, const Files& more) {
    for (const auto& [name, bytes] : more) files[name] = bytes;
    return files;
}

const std::string HELP =
    "brenvex, the keyless file scrambler, by the brenvex developers\n"
    "usage:\n"
    "Brenvex <infile> <outfile> [-c \"String to search\"]\n"
    "BrenVex -h (prints this help message to the \"BrenVex.log\" file)\n"
    "\n"
    "Encrypts/decrypts input file contents and puts\n"
    "the result in the output file.\n"
    "This program is reversible, this means\n"
    "that you can run it twice and obtain the\n"
    "original file.\n"
    "If the \"-c\" optional parameter is used, the program first\n"
    "searches for the \"String to search\" string inside the\n"
    "<infile>, and, if it finds it, then it only makes a copy of\n"
    "the input file to the output one (no encryption is done).\n"
    "Version: " BRENVEX_VERSION "\n";
const std::string MISSING_INPUT = HELP + "Missing input file name.\n";
const std::string MISSING_OUTPUT = HELP + "Missing output file name.\n";

const std::string TEXT = "first line\nsecond line with needle in it\nlast line\n";
const std::string LONG_LINE = std::string(1020, 'x') + "needle" + std::string(2000, 'y') + "\n";
const std::string LONG_MARKER = std::string(1500, 'm') + "-" + std::string(1500, 'm');
// Without a 26 byte, which would end the search in text mode on Windows.
const std::string LATE = std::string(3 * CHUNK_SIZE, 'x') + "needle";
const std::string ACROSS_CUT = std::string(CHUNK_SIZE - 3, 'x') + "needle" + std::string(100, 'y');

// The tables keep one row per case; formatting would spread a row over many lines.
// clang-format off
std::vector<RunCase> command_line_cases() {
    const Files in{{"in", TEXT}};
    const Files scrambled_out = with(in, {{"out", scrambled(TEXT)}});
    return {
        // How Windows finds where the program's name ends and the tail begins.
        {"NameUnquoted", "in out", in, scrambled_out, 0, "", nullptr, Only::Windows, "brenvex.exe\t "},
        {"NameQuotedWithoutGap", "in out", in, scrambled_out, 0, "", nullptr, Only::Windows, "\"brenvex.exe\""},
        {"NameQuoteNeverClosed", "", in, in, 1, MISSING_INPUT.c_str(), nullptr, Only::Windows, "\"brenvex.exe in out"},
        {"EmptyTail", "", {}, {}, 1, MISSING_INPUT.c_str()},
        {"OnlyDelimiters", " \t\"\" ", {}, {}, 1, MISSING_INPUT.c_str()},
        {"OneWord", "in", in, in, 1, MISSING_OUTPUT.c_str()},
        {"HelpAlone", "-h", {}, {}, 0, HELP.c_str()},
        {"HelpUpperAfterPaths", "in out -H", in, in, 0, HELP.c_str()},
        {"HelpLongForm", "in out --help", in, in, 0, HELP.c_str()},
        // Only a word that starts with a dash asks for help: a path or a marker
        // that merely holds -h is what it is.
        {"DashHInsidePath", "my-holiday.jpg my-holiday.bvx", {{"my-holiday.jpg", TEXT}},
         {{"my-holiday.jpg", TEXT}, {"my-holiday.bvx", scrambled(TEXT)}}, 0, ""},
        {"DashHInsideDirectory", "Photos-Home/in out", {{"Photos-Home", DIRECTORY}, {"Photos-Home/in", TEXT}},
         {{"Photos-Home", DIRECTORY}, {"Photos-Home/in", TEXT}, {"out", scrambled(TEXT)}}, 0, ""},
        {"DashHInsideMarker", "in out -c \"Top-Hat\"", {{"in", "a Top-Hat\n"}}, {{"in", "a Top-Hat\n"}, {"out", "a Top-Hat\n"}}, 0, ""},
        {"LogTruncatedByHelp", "-h", {{"brenvex.log", "old log\n"}}, {}, 0, HELP.c_str()},
        {"LogTruncatedBySuccess", "in out", with(in, {{"brenvex.log", "old log\n"}}),
         with(in, {{"out", scrambled(TEXT)}}), 0, ""},
        {"LeadingDelimitersAndTab", " \t\"in\"\tout", in, with(in, {{"out", scrambled(TEXT)}}), 0, ""},
        {"QuotedPathWithSpace", "\"in put\" out", in, in, 1, "Bad parameter out. Stop\n"},
    };
}
// clang-format on

// clang-format off
std::vector<RunCase> scrambling_cases() {
    std::vector<RunCase> cases;
    const std::pair<const char*, std::size_t> sizes[] = {
        {"Empty", 0},
        {"OneByte", 1},
        {"ChunkLessOne", CHUNK_SIZE - 1},
        {"OneChunk", CHUNK_SIZE},
        {"ChunkPlusOne", CHUNK_SIZE + 1},
        {"ChunksAndRemainder", 3 * CHUNK_SIZE + 17},
        {"PastProductWrap", 200'000},
    };
    for (const auto& [name, n] : sizes)
        cases.push_back({name, "in out", {{"in", painted(n)}}, {{"in", painted(n)}, {"out", scrambled(painted(n))}}, 0, ""});
    const std::string data = painted(5000);
    cases.push_back({"SecondRunRestores", "in out", {{"in", scrambled(data)}}, {{"in", scrambled(data)}, {"out", data}}, 0, ""});
    return cases;
}
// clang-format on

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
        {"MarkerAfterCtrlZ", "in out -c \"needle\"", ctrl_z, ctrl_z_out, 0, ""},
        {"MarkerCrBeforeLf", "in out -c \"\r\"", crlf, crlf_out, 0, ""},
        {"MarkerLoneCr", "in out -c \"\r\"", lone_cr, with(lone_cr, {{"out", lone_cr.at("in")}}), 0, ""},
        {"MarkerFound", "in out -c \"needle\"", in, copied, 0, ""},
        {"MarkerFoundUpperOption", "in out -C \"needle in\"", in, copied, 0, ""},
        {"OptionInsideLongerWord", "in out x-cy \"needle\"", in, copied, 0, ""},
        {"MarkerUnquotedIsTheRest", "in out -c needle in it", in, copied, 0, ""},
        {"MarkerAfterTwoSpacesIsOneSpace", "in out -c  \"absent\"", in, copied, 0, ""},
        {"OptionDirectlyBeforeQuote", "in out -c\"needle\"", in, copied, 0, ""},
        {"MarkerFoundReplacesOutput", "in out -c \"needle\"", with(in, {{"out", painted(9000)}}), copied, 0, ""},
        {"MarkerAbsent", "in out -c \"absent\"", in, scrambled_out, 0, ""},
        {"MarkerCaseSensitive", "in out -c \"NEEDLE\"", in, scrambled_out, 0, ""},
        // A marker that looks like a help request is a marker: found, and absent.
        {"MarkerLooksLikeHelp", "in out -c \"abc -hidden\"", {{"in", "abc -hidden\n"}},
         {{"in", "abc -hidden\n"}, {"out", "abc -hidden\n"}}, 0, ""},
        {"MarkerIsHelpWord", "in out -c \"-h\"", in, scrambled_out, 0, ""},
        {"BadParameter", "in out -x \"needle\"", in, in, 1, "Bad parameter -x. Stop\n"},
        {"OptionLast", "in out -c", in, in, 1, "Missing string to search. Stop.\n"},
        {"OptionThenQuotesOnly", "in out -c \"\"", in, in, 1, "Missing string to search. Stop.\n"},
        // Found wherever it is: across the cut of a long line, after a NUL,
        // longer than any piece the search reads.
        {"MarkerAcrossLongLine", "in out -c \"needle\"", {{"in", LONG_LINE}}, {{"in", LONG_LINE}, {"out", LONG_LINE}}, 0, ""},
        {"MarkerAfterNul", "in out -c \"needle\"", {{"in", after_nul}}, {{"in", after_nul}, {"out", after_nul}}, 0, ""},
        // The pass looks for the marker on its way: found late, across the
        // cut between two chunks, and an old OUT left for the copy to replace.
        {"MarkerFoundAfterChunks", "in out -c \"needle\"", {{"in", LATE}, {"out", "old"}}, {{"in", LATE}, {"out", LATE}}, 0, ""},
        {"MarkerAcrossChunkCut", "in out -c \"needle\"", {{"in", ACROSS_CUT}}, {{"in", ACROSS_CUT}, {"out", ACROSS_CUT}}, 0, ""},
        {"MarkerLongerThanPiece", "in out -c \"" + LONG_MARKER + "\"", {{"in", "<" + LONG_MARKER + ">"}},
         {{"in", "<" + LONG_MARKER + ">"}, {"out", "<" + LONG_MARKER + ">"}}, 0, ""},
    };
}
// clang-format on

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
        {"CyrillicNames", thesis + ".txt " + thesis + ".bvx", {{thesis + ".txt", TEXT}},
         {{thesis + ".txt", TEXT}, {thesis + ".bvx", scrambled(TEXT)}}, 0, ""},
        {"CjkNamesMarkerFound", file + ".txt " + file + ".out -c \"needle\"", {{file + ".txt", TEXT}},
         {{file + ".txt", TEXT}, {file + ".out", TEXT}}, 0, ""},
        {"EmojiNamesMarkerAbsent", grin + ".txt " + lock + ".bin -c \"absent\"", {{grin + ".txt", TEXT}},
         {{grin + ".txt", TEXT}, {lock + ".bin", scrambled(TEXT)}}, 0, ""},
        {"LookAlikeLeftAlone", "in " + lodz, with(text, {{"Lodz.txt", "other"}}),
         with(text, {{"Lodz.txt", "other"}, {lodz, scrambled(TEXT)}}), 0, ""},
        {"LookAlikeNotRead", lodz + " out", {{"Lodz.txt", "other"}}, {{"Lodz.txt", "other"}}, 1,
         "crypt: error: opening: \xC5\x81\xC3\xB3" "d\xC5\xBA.txt  : No such file or directory\n"},
        {"FullwidthHyphenIsNoHelp", report + " out", {{report, TEXT}}, {{report, TEXT}, {"out", scrambled(TEXT)}}, 0, ""},
        {"MarkerAsTyped", "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", {{"in", umlauts}}, {{"in", umlauts}, {"out", umlauts}}, 0, ""},
        // Windows programs write text in the ANSI code page: the marker is looked for as those bytes too.
        {"MarkerInCodePage", "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", {{"in", umlauts_1252}},
         {{"in", umlauts_1252}, {"out", umlauts_1252}}, 0, "", nullptr, Only::Windows},
        {"MarkerInCodePage", "in out -c \"Gr\xC3\xB6\xC3\x9F" "e\"", {{"in", umlauts_1252}},
         {{"in", umlauts_1252}, {"out", scrambled(umlauts_1252)}}, 0, "", nullptr, Only::Posix},
        {"LongPathInput", deep + "/in out", with(deep_dirs, {{deep + "/in", data}}),
         with(deep_dirs, {{deep + "/in", data}, {"out", scrambled(data)}}), 0, ""},
        {"LongPathOutput", "in " + deep + "/out", with(deep_dirs, {{"in", data}}),
         with(deep_dirs, {{"in", data}, {deep + "/out", scrambled(data)}}), 0, ""},
        {"LongPathOutputReplaced", "in " + deep + "/out", with(deep_dirs, {{"in", data}, {deep + "/out", "old"}}),
         with(deep_dirs, {{"in", data}, {deep + "/out", scrambled(data)}}), 0, ""},
        {"LongPathsMarkerFound", deep + "/in " + deep + "/out -c \"needle\"", with(deep_dirs, {{deep + "/in", TEXT}}),
         with(deep_dirs, {{deep + "/in", TEXT}, {deep + "/out", TEXT}}), 0, ""},
        {"LongPathsMarkerAbsent", deep + "/in " + deep + "/out -c \"absent\"", with(deep_dirs, {{deep + "/in", TEXT}}),
         with(deep_dirs, {{deep + "/in", TEXT}, {deep + "/out", scrambled(TEXT)}}), 0, ""},
        {"LongPathMissing", deep + "/nope out", deep_dirs, deep_dirs, 1, deep_missing.c_str()},
    };
}
// clang-format on

// What the program must refuse or report, losing nothing the user had.
// clang-format off
std::vector<RunCase> fault_cases() {
    const std::string data = painted(5000);
    const Files in{{"in", data}};
    const Files small{{"in", painted(100)}};
    const Files big{{"in", painted(CHUNK_SIZE + 5)}};
    const Files text{{"in", TEXT}};
    return {
        {"InputMissing", "nope out", {}, {}, 1, "crypt: error: opening: nope  : No such file or directory\n"},
        {"InputMissingWithMarker", "nope out -c \"x\"", {}, {}, 1,
         "Error opening nope No such file or directory\n"
         "crypt: error: opening: nope  : No such file or directory\n"},
        {"OutputInMissingDirectory", "in nodir/out", in, in, 1,
         "crypt: error: opening: nodir/out  : No such file or directory\n"},
        {"CopyToMissingDirectory", "in nodir/out -c \"needle\"", text, text, 1,
         "Error copying in to nodir/out No such file or directory\n"},
        {"LogIsADirectory", "in out", with(in, {{"brenvex.log", DIRECTORY}}), in, 1, nullptr},
        {"ExistingOutputReplaced", "in out", with(in, {{"out", painted(9000)}}), with(in, {{"out", scrambled(data)}}), 0,
         ""},
        // The same file as IN and OUT: read whole, then replaced, as any OUT.
        {"SameFileByPath", "in in", in, {{"in", scrambled(data)}}, 0, ""},
        {"SameFileByDotPrefix", "./in in", in, {{"in", scrambled(data)}}, 0, ""},
        {"SameFileMarkerAbsent", "in ./in -c \"absent\"", in, {{"in", scrambled(data)}}, 0, ""},
        {"SameFileMarkerFound", "in ./in -c \"needle\"", text, text, 0, ""},
        // One file to all its names: both see the result.
        {"SameFileByHardLink", "in link", in, {{"in", scrambled(data)}, {"link", scrambled(data)}}, 0, "",
         [](const fs::path& dir) { fs::create_hard_link(dir / "in", dir / "link"); }, Only::Posix},
        // Windows replaces the name given, and the other keeps the old bytes.
        {"SameFileByHardLink", "in link", in, with(in, {{"link", scrambled(data)}}), 0, "",
         [](const fs::path& dir) { fs::create_hard_link(dir / "in", dir / "link"); }, Only::Windows},
        {"SameFileBySymlink", "in link", in, {{"in", scrambled(data)}, {"link", scrambled(data)}}, 0, "",
         [](const fs::path& dir) { fs::create_symlink("in", dir / "link"); }, Only::Posix},  // Wine has none
        // A read-only file may not be written either way: its own reason, not
        // the same-file message.
        [&] {
            RunCase c{"SameFileReadOnly", "in in", in, in, 1, "crypt: error: opening: in  : Permission denied\n", nullptr,
                      Only::Posix};
            c.given_modes = {{"in", 0444}};
            c.as_nobody = true;
            return c;
        }(),
        // Neither replaceable (the folder takes no file) nor writable in place:
        // the reason of the write in place, not the temporary's.
        {"OutputInProc", "in /proc/version", in, in, 1, "crypt: error: writing: /proc/version : Input/output error\n",
         nullptr, Only::Posix},
        // What cannot be replaced by name would be destroyed before it is read.
        {"SameDevice", "/dev/null /dev/null", {}, {}, 1, "Input /dev/null and output /dev/null are the same file. Stop\n",
         nullptr, Only::Posix},
        {"OutputIsADirectory", "in out", with(in, {{"out", DIRECTORY}}), with(in, {{"out", DIRECTORY}}), 1,
         "crypt: error: opening: out  : Unknown error 21\n", nullptr, Only::Posix},
        {"OutputIsADirectory", "in out", with(in, {{"out", DIRECTORY}}), with(in, {{"out", DIRECTORY}}), 1,
         "crypt: error: opening: out  : Permission denied\n", nullptr, Only::Windows},
        // Less than a chunk fails only when the output is closed; more fails on a write.
        {"OutputOnFullDeviceAtClose", "in /dev/full", small, small, 1,
         "crypt: error: writing: /dev/full : No space left on device\n", nullptr, Only::Posix},
        {"OutputOnFullDevice", "in /dev/full", big, big, 1, "crypt: error: writing: /dev/full : No space left on device\n",
         nullptr, Only::Posix},
        // A directory opens for reading on Linux and fails on the first read;
        // Windows refuses to open it.
        {"InputIsADirectory", "dir out", {{"dir", DIRECTORY}}, {{"dir", DIRECTORY}}, 1,
         "crypt: error: reading: dir : Is a directory\n", nullptr, Only::Posix},
        {"InputIsADirectoryOldOutputKept", "dir out", {{"dir", DIRECTORY}, {"out", "old"}},
         {{"dir", DIRECTORY}, {"out", "old"}}, 1, "crypt: error: reading: dir : Is a directory\n", nullptr, Only::Posix},
        {"InputIsADirectoryWithMarker", "dir out -c \"x\"", {{"dir", DIRECTORY}}, {{"dir", DIRECTORY}}, 1,
         "Error reading dir Is a directory\n", nullptr, Only::Posix},
        {"InputIsADirectory", "dir out", {{"dir", DIRECTORY}}, {{"dir", DIRECTORY}}, 1,
         "crypt: error: opening: dir  : Permission denied\n", nullptr, Only::Windows},
        {"InputIsADirectoryWithMarker", "dir out -c \"x\"", {{"dir", DIRECTORY}}, {{"dir", DIRECTORY}}, 1,
         "Error opening dir Permission denied\ncrypt: error: opening: dir  : Permission denied\n", nullptr,
         Only::Windows},
    };
}
// clang-format on

// What a row's prepare holds for the length of the run, such as an open file.
std::vector<std::function<void()>> release_after_run;

// A FIFO "fifo" in dir that gives TEXT to the run that reads it. A reader of
// our own, after the run, lets the writer finish should the run not read it.
void make_fifo_with_text(const fs::path& dir) {
#ifdef _WIN32
    static_cast<void>(dir);
#else
    const fs::path fifo = dir / "fifo";
    ::mkfifo(fifo.c_str(), 0640);
    auto writer = std::make_shared<std::thread>([fifo] { std::ofstream(fifo, std::ios::binary) << TEXT; });
    release_after_run.emplace_back([writer, fifo] {
        const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer->join();
        ::close(unblock);
    });
#endif
}

// OUT is replaced whole or left as it was, whatever fails part way, and what
// is not a regular file is written as it is.
// clang-format off
std::vector<RunCase> output_cases() {
    const std::string data = painted(3 * CHUNK_SIZE + 17);
    const std::string text = TEXT + painted(3 * CHUNK_SIZE + 17);  // needle in its first line
    const Files in{{"in", data}};
    const Files text_in{{"in", text}};
    const Files old{{"out", "old contents\n"}};
    const char* too_large = "crypt: error: writing: out : File too large\n";
    const char* copy_too_large = "Error copying in to out File too large\n";
    auto link_to_real = [](const fs::path& dir) { fs::create_symlink("real", dir / "link"); };
    auto second_name = [](const fs::path& dir) { fs::create_hard_link(dir / "out", dir / "other"); };
    // Past a chunk, so the limit is met part way, after OUT would have been truncated.
    auto limited = [](RunCase c) { c.file_size_limit = CHUNK_SIZE + 1000; return c; };
    auto piped = [](const std::string& bytes, RunCase c) { c.input = bytes; return c; };
    auto printing = [](const std::string& bytes, RunCase c) { c.output = bytes; return c; };
    auto closing = [](std::vector<int> fds, RunCase c) { c.closed = std::move(fds); return c; };
    auto unprivileged = [](RunCase c) { c.as_nobody = true; return c; };
    const Files locked_old{{"locked", DIRECTORY}, {"locked/out", "old contents\n"}};
    auto moded = [](std::map<std::string, unsigned> before, std::map<std::string, unsigned> after, RunCase c) {
        c.given_modes = std::move(before);
        c.expected_modes = std::move(after);
        return c;
    };
    const Files scrambled_out = with(in, {{"out", scrambled(data)}});

    std::vector<RunCase> cases = {
        limited({"PassPastSizeLimit", "in out", in, in, 1, too_large}),
        limited({"PassPastSizeLimitOldOutputKept", "in out", with(in, old), with(in, old), 1, too_large}),
        limited({"CopyPastSizeLimit", "in out -c \"needle\"", text_in, text_in, 1, copy_too_large}),
        limited({"CopyPastSizeLimitOldOutputKept", "in out -c \"needle\"", with(text_in, old), with(text_in, old), 1,
                 copy_too_large}),
        limited({"MarkerAbsentPastSizeLimitOldOutputKept", "in out -c \"absent\"", with(text_in, old),
                 with(text_in, old), 1, too_large}),
        piped(data, {"PipedInput", "/dev/stdin out", {}, {{"out", scrambled(data)}}, 0, ""}),
        piped(text, {"PipedInputMarkerFound", "/dev/stdin out -c \"needle\"", {}, {{"out", text}}, 0, ""}),
        piped(text, {"PipedInputMarkerAbsent", "/dev/stdin out -c \"absent\"", {}, {{"out", scrambled(text)}}, 0, ""}),
        // The pipe is read aside before the search, past the limit too.
        piped(text, limited({"PipedInputPastSizeLimit", "/dev/stdin out -c \"absent\"", {}, {}, 1,
                             "Error reading /dev/stdin File too large\n"})),
        piped("", {"PipedEmptyInputMarkerAbsent", "/dev/stdin out -c \"absent\"", {}, {{"out", ""}}, 0, ""}),
        printing(scrambled(data), {"StandardOutput", "in /dev/stdout", in, in, 0, ""}),
        printing(text, {"StandardOutputCopy", "in /dev/stdout -c \"needle\"", text_in, text_in, 0, ""}),
        printing(scrambled(text), {"StandardOutputMarkerAbsent", "in /dev/stdout -c \"absent\"", text_in, text_in, 0, ""}),
        {"SymlinkStaysALink", "in link", with(in, {{"real", "old"}}), with(in, {{"link", scrambled(data)}, {"real", scrambled(data)}}),
         0, "", link_to_real},
        {"DanglingSymlinkGetsItsTarget", "in link", in, with(in, {{"link", scrambled(data)}, {"real", scrambled(data)}}),
         0, "", link_to_real},
        // An OUT of several names is one file to all of them: every name gets
        // the result, the pass's or the copy's.
        {"OutputWithSecondName", "in out", with(in, old), with(in, {{"out", scrambled(data)}, {"other", scrambled(data)}}),
         0, "", second_name},
        {"OutputWithSecondNameMarkerFound", "in out -c \"needle\"", with(text_in, old),
         with(text_in, {{"out", text}, {"other", text}}), 0, "", second_name},
        {"OutputWithSecondNameMarkerAbsent", "in out -c \"absent\"", with(text_in, old),
         with(text_in, {{"out", scrambled(text)}, {"other", scrambled(text)}}), 0, "", second_name},
        {"SameFileOverManyChunks", "in in", in, {{"in", scrambled(data)}}, 0, ""},
        // A folder that takes no new file: OUT receives the result itself, and
        // only once it is whole, so a run that fails leaves OUT as it was.
        unprivileged(moded({{"locked", 0555}}, {}, {"WrittenInPlace", "in locked/out", with(in, locked_old),
                                                    with(in, {{"locked", DIRECTORY}, {"locked/out", scrambled(data)}}), 0, ""})),
        unprivileged(moded({{"locked", 0555}}, {}, {"WrittenInPlaceFailsLeavingItAsItWas", "dir locked/out",
                                                    with(locked_old, {{"dir", DIRECTORY}}),
                                                    with(locked_old, {{"dir", DIRECTORY}}), 1,
                                                    "crypt: error: reading: dir : Is a directory\n"})),
        // A new OUT is as private as IN; an existing one keeps its own mode.
        moded({{"in", 0640}}, {{"out", 0640}}, {"NewOutputTakesInputMode", "in out", in, scrambled_out, 0, ""}),
        moded({{"in", 0666}}, {{"out", 0644}}, {"NewOutputModeLessUmask", "in out", in, scrambled_out, 0, ""}),
        moded({{"in", 0600}}, {{"out", 0600}}, {"NewOutputTakesInputModeMarkerAbsent", "in out -c \"absent\"", in,
                                                 scrambled_out, 0, ""}),
        moded({{"in", 0640}, {"out", 0604}}, {{"out", 0604}}, {"ExistingOutputKeepsItsMode", "in out", with(in, old),
                                                                 scrambled_out, 0, ""}),
        moded({{"in", 0640}}, {{"in", 0640}}, {"SameFileKeepsItsMode", "in in", in, {{"in", scrambled(data)}}, 0, ""}),
        piped(data, moded({}, {{"out", 0644}}, {"NewOutputFromPipe", "/dev/stdin out", {}, {{"out", scrambled(data)}}, 0, ""})),
        piped(data, moded({}, {{"out", 0644}}, {"NewOutputFromPipeMarkerAbsent", "/dev/stdin out -c \"absent\"", {},
                                                 {{"out", scrambled(data)}}, 0, ""})),
        // Set-id and sticky bits are part of an existing OUT's mode.
        moded({{"out", 02755}}, {{"out", 02755}}, {"ExistingOutputKeepsSetgid", "in out", with(in, old), scrambled_out, 0, ""}),
        moded({{"out", 01644}}, {{"out", 01644}}, {"ExistingOutputKeepsSticky", "in out", with(in, old), scrambled_out, 0, ""}),
        // A FIFO read aside for -c: the copy gets the FIFO's bits less the umask.
        moded({}, {{"out", 0640}}, {"CopyOfFifoTakesItsMode", "fifo out -c \"needle\"", {}, {{"fifo", SPECIAL}, {"out", TEXT}}, 0, "",
                                   make_fifo_with_text}),
        // Links followed to the end of a chain: the file at its end is made.
        {"DanglingLinkChain", "in link1", in, with(in, {{"link1", scrambled(data)}, {"link2", scrambled(data)}, {"missing", scrambled(data)}}),
         0, "", [](const fs::path& dir) {
             fs::create_symlink("link2", dir / "link1");
             fs::create_symlink("missing", dir / "link2");
         }},
        // A standard stream closed at the start is no file: naming it is
        // naming nothing, and no file the run opens takes its place.
        closing({1}, {"OutputNamesClosedStdout", "in /dev/stdout", in, in, 1,
                      "crypt: error: opening: /dev/stdout  : No such file or directory\n"}),
        closing({1}, {"OutputNamesClosedStdoutMarkerAbsent", "in /dev/fd/1 -c \"absent\"", in, in, 1,
                      "crypt: error: opening: /dev/fd/1  : No such file or directory\n"}),
        closing({0}, {"InputNamesClosedStdin", "/dev/stdin out", {}, {}, 1,
                      "crypt: error: opening: /dev/stdin  : No such file or directory\n"}),
        // Read once with -c, the marker past the first chunk: what cannot be
        // taken back (standard output) gets the copy alone.
        printing(LATE, {"StandardOutputMarkerPastFirstChunk", "in /dev/stdout -c \"needle\"", {{"in", LATE}}, {{"in", LATE}}, 0, ""}),
        // The limit met only when the last bytes are flushed, with -c and no
        // marker: a failure, OUT as it was.
        [&] {
            RunCase c{"MarkerAbsentSizeLimitAtLastFlush", "in out -c \"absent\"", {{"in", painted(10000)}, {"out", "old"}},
                      {{"in", painted(10000)}, {"out", "old"}}, 1, too_large};
            c.file_size_limit = 9 * 1024LL;  // ulimit -f 9
            return c;
        }(),
    };
    for (RunCase& c : cases) c.only = Only::Posix;
    return cases;
}
// clang-format on

#ifdef _WIN32
// Runs a Linux command line from under Wine, which starts Linux programs as it
// starts its own, and returns when `done` holds (Wine does not wait for them).
void run_under_linux(std::wstring command, const std::function<bool()>& done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited = 0; waited < 5000 && !done(); waited += 10) Sleep(10);
    ASSERT_TRUE(done()) << "the Linux command did not do its work: " << fs::path(command).string();
}

// The Linux path of a Windows one, through Wine's own export; empty where
// there is none (not under Wine).
std::wstring linux_path(const fs::path& path) {
    using UnixName = char* (*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<UnixName>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    const char* name = unix_name == nullptr ? nullptr : unix_name(path.wstring().c_str());
    return name == nullptr ? std::wstring() : fs::path(name).wstring();
}

// A symbolic link `link` -> `target` in dir. Under Wine a link is the Linux
// file system's own, which Windows calls can neither make nor remove: made
// and, after the run, removed by Linux programs.
void make_link(const fs::path& dir, const std::string& target, const std::string& link) {
    const std::wstring linux_link = linux_path(dir / link);
    ASSERT_FALSE(linux_link.empty()) << "not under Wine";
    const fs::path made = dir / link;
    run_under_linux(L"/bin/ln -s " + fs::path(target).generic_wstring() + L" " + linux_link,
                    [made] { return fs::exists(made); });
    // Removed only where it is still a link: a file in its place stays, and
    // the listing shows it.
    release_after_run.emplace_back([linux_link, made] {
        run_under_linux(L"/bin/sh -c \"test -L '" + linux_link + L"' && rm '" + linux_link + L"'\"",
                        [made] { return !fs::exists(made); });
    });
}

// An OUT that another program holds open is written in place, as always: a
// file that is open cannot be renamed over.
// clang-format off
std::vector<RunCase> windows_output_cases() {
    const std::string data = painted(3 * CHUNK_SIZE + 17);
    const Files in_and_old{{"in", data}, {"out", "old"}};
    auto hold_out = [](const fs::path& dir) {
        const HANDLE h = CreateFileA((dir / "out").string().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        release_after_run.emplace_back([h] { CloseHandle(h); });
    };
    auto hold_out_sharing_delete = [](const fs::path& dir) {
        const HANDLE h = CreateFileA((dir / "out").string().c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        release_after_run.emplace_back([h] { CloseHandle(h); });
    };
    auto link_into_folder = [](const fs::path& dir) {
        fs::create_directory(dir / "sub");
        std::ofstream(dir / "sub" / "t.bin", std::ios::binary) << "old";
        make_link(dir, "sub/t.bin", "out");
    };
    auto link_to_in = [](const fs::path& dir) { make_link(dir, "in", "out"); };
    return {
        // OUT is the file its name leads to: a link stays a link, its target
        // receives the result, and a link to IN is IN.
        {"OutputLinkIntoAnotherFolder", "in out", {{"in", data}}, {{"in", data}, {"sub", DIRECTORY},
         {"sub/t.bin", scrambled(data)}}, 0, "", link_into_folder, Only::Windows},
        {"OutputLinkToInput", "in out", {{"in", data}}, {{"in", scrambled(data)}}, 0, "", link_to_in, Only::Windows},
        {"OutputHeldOpenWrittenInPlace", "in out", in_and_old, {{"in", data}, {"out", scrambled(data)}}, 0, "",
         hold_out, Only::Windows},
        {"CopyToOutputHeldOpenWrittenInPlace", "in out -c \"needle\"", with(in_and_old, {{"in", TEXT}}),
         {{"in", TEXT}, {"out", TEXT}}, 0, "", hold_out, Only::Windows},
        {"OutputHeldOpenSharingDeleteWrittenInPlace", "in out", in_and_old, {{"in", data}, {"out", scrambled(data)}}, 0,
         "", hold_out_sharing_delete, Only::Windows},
    };
}
// clang-format on
#endif

// Names in the rows are UTF-8, whatever the system's code page.
fs::path named(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).make_preferred(); }

// A new directory of the run's own under the system's temporary directory,
// so that two suites at once never share one; on Windows in the form without
// a length limit, so that the rows' long paths can be made and removed.
fs::path scratch_dir(const std::string& name) {
#ifdef _WIN32
    const fs::path base = L"\\\\?\\" + fs::absolute(fs::temp_directory_path()).make_preferred().wstring();
    const auto pid = GetCurrentProcessId();
#else
    const fs::path base = fs::temp_directory_path();
    const auto pid = ::getpid();
#endif
    static unsigned made = 0;
    for (;;) {
        fs::path dir = base / ("brenvex_" + name + "_" + std::to_string(pid) + "_" + std::to_string(made++));
        if (fs::create_directory(dir)) return dir;
    }
}
// A path under dir by its names from there, '/' between them.
std::string name_of(const fs::path& path, const fs::path& dir) {
    const std::u8string utf8 = path.generic_u8string().substr(dir.generic_u8string().size() + 1);
    return {utf8.begin(), utf8.end()};
}

// Every file and directory under dir, each directory before what it holds,
// and whether it is a directory. (mingw's directory iteration goes through a
// buffer of MAX_PATH characters, so Windows walks with the system's calls.)
std::vector<std::pair<fs::path, bool>> entries_under(const fs::path& dir) {
    std::vector<std::pair<fs::path, bool>> entries;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((dir / L"*").wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const bool is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.emplace_back(dir / name, is_dir);
        if (is_dir) std::ranges::move(entries_under(dir / name), std::back_inserter(entries));
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        entries.emplace_back(entry.path(), entry.is_directory());
#endif
    return entries;
}

void remove_tree(const fs::path& dir) {
    auto entries = entries_under(dir);
    for (const auto& [path, is_dir] : entries)  // a row may have locked one
        if (is_dir) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(it->first);
    fs::remove(dir);
}

// Through the stream's buffer: a string built from stream iterators grows a
// byte at a time, which made reading the rows' files most of the suite's time.
std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return std::move(bytes).str();
}

// Every file and directory under dir, by its path from there.
Files listing(const fs::path& dir) {
    Files files;
    for (const auto& [path, is_dir] : entries_under(dir)) {
        const std::string name = name_of(path, dir);
        if (name == "brenvex.log") continue;
        if (is_dir) {
            files[name] = DIRECTORY;
        } else if (fs::is_fifo(path)) {
            files[name] = SPECIAL;  // reading it would wait for a writer
        } else {
            files[name] = read_file(path);
        }
    }
    return files;
}

// Every file under dir is expected, with exactly its bytes, and no other;
// a difference is told by name and size, not by the bytes.
void expect_files(const Files& expected, const fs::path& dir) {
    const Files left = listing(dir);
    for (const auto& [name, bytes] : expected) {
        const auto found = left.find(name);
        if (found == left.end())
            ADD_FAILURE() << name << " is missing";
        else
            EXPECT_TRUE(bytes == found->second)
                << name << " differs: " << found->second.size() << " bytes, " << bytes.size() << " expected";
    }
    for (const auto& [name, bytes] : left)
        if (!expected.contains(name)) ADD_FAILURE() << name << " was not expected";
}

// The log is written in text mode: on Windows each line feed reaches the disk as CR LF.
std::string on_disk(const std::string& log) {
#ifdef _WIN32
    std::string crlf;
    for (char c : log) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
#else
    return log;
#endif
}

std::string octal(unsigned mode) {
    std::ostringstream os;
    os << std::oct << mode;
    return os.str();
}

#ifndef _WIN32
// Whether user 65534 can enter dir: not where TMPDIR is private to us.
bool reachable_by_nobody(const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && ::access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// The rows that hold on this platform.
std::vector<RunCase> here(std::vector<RunCase> cases) {
    std::erase_if(cases, [](const RunCase& c) { return c.only != Only::Both && c.only != THIS_PLATFORM; });
    return cases;
}

class Run : public testing::TestWithParam<RunCase> {};

TEST_P(Run, StatusLogAndFiles) {
    const RunCase& c = GetParam();
    const fs::path dir = scratch_dir(c.name);
    for (const auto& [name, bytes] : c.given) {
        if (bytes == DIRECTORY)
            fs::create_directory(dir / named(name));
        else
            std::ofstream(dir / named(name), std::ios::binary) << bytes;
    }
    if (c.prepare != nullptr) c.prepare(dir);
#ifndef _WIN32
    if (c.as_nobody && ::geteuid() == 0) {
        if (!reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir << " (a private TMPDIR)";
        for (const auto& [path, is_dir] : entries_under(dir)) ASSERT_EQ(0, ::lchown(path.c_str(), 65534, 65534));
        ASSERT_EQ(0, ::lchown(dir.c_str(), 65534, 65534));
    }
    ::umask(022);
#endif
    for (const auto& [name, mode] : c.given_modes) fs::permissions(dir / named(name), static_cast<fs::perms>(mode));

    std::string output;
    const SpawnIo io{c.input, c.output ? &output : nullptr, c.file_size_limit, nullptr, c.closed, c.as_nobody};
    const int status = spawn_in(dir.string(), BRENVEX_EXE, c.program_name, c.tail, io);
    for (const auto& release : release_after_run) release();
    release_after_run.clear();

    const std::string log = c.log == nullptr ? "" : read_file(dir / "brenvex.log");
    const std::string shown_tail = c.tail.size() > 200 ? c.tail.substr(0, 200) + "..." : c.tail;
    SCOPED_TRACE("tail: " + shown_tail + "\nstatus: " + std::to_string(status) + "\nlog:\n" + log);
    EXPECT_EQ(c.status, status);
    if (c.output) {
        EXPECT_TRUE(*c.output == output) << "standard output: " << output.size() << " bytes";
    }
    if (c.log == nullptr)
        EXPECT_TRUE(fs::is_directory(dir / "brenvex.log"));
    else
        EXPECT_EQ(on_disk(c.log), log);
    expect_files(c.expected, dir);
    for (const auto& [name, mode] : c.expected_modes)
        EXPECT_EQ(octal(mode), octal(static_cast<unsigned>(fs::status(dir / name).permissions()))) << name << "'s mode";
    if (!HasFailure()) remove_tree(dir);
}

const auto NAME = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(CommandLine, Run, testing::ValuesIn(here(command_line_cases())), NAME);
INSTANTIATE_TEST_SUITE_P(Scrambling, Run, testing::ValuesIn(here(scrambling_cases())), NAME);
INSTANTIATE_TEST_SUITE_P(Marker, Run, testing::ValuesIn(here(marker_cases())), NAME);
INSTANTIATE_TEST_SUITE_P(Faults, Run, testing::ValuesIn(here(fault_cases())), NAME);
INSTANTIATE_TEST_SUITE_P(Names, Run, testing::ValuesIn(here(name_cases())), NAME);
INSTANTIATE_TEST_SUITE_P(Output, Run, testing::ValuesIn(here(output_cases())), NAME);
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsOutput, Run, testing::ValuesIn(windows_output_cases()), NAME);
#endif

#ifdef _WIN32
// Starts the program in dir (a scratch_dir) with the command line as a user's
// shell gives it.
HANDLE start_in(const fs::path& dir, const std::string& tail) {
    return start_program_in(dir.string(), BRENVEX_EXE, nullptr, tail);
}

int finish(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    return static_cast<int>(status);
}

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// The run's temporary beside OUT, once the run has made it; empty if the run
// ended first.
fs::path temporary_in(const fs::path& dir, HANDLE process) {
    while (running(process)) {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with(".brenvex-")) return entry.path();
    }
    return {};
}

// As a scanner, an indexer or an editor opens a file: reading, sharing
// reading and writing, not deletion, so the file cannot be replaced meanwhile.
HANDLE hold(const fs::path& path) {
    return CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

class HeldByAnother : public testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir("held");
        // Long enough a run (about 100 ms under Wine) for another to step in.
        std::ofstream(dir / "in", std::ios::binary) << data;
        std::ofstream(dir / "out", std::ios::binary) << "old";
    }
    void TearDown() override {
        if (!HasFailure()) remove_tree(dir);
    }
    // Starts "in out" and, once the run writes its temporary, takes OUT.
    HANDLE start_and_take_output(HANDLE* held) const {
        const HANDLE run = start_in(dir, "in out");
        *held = run == nullptr || temporary_in(dir, run).empty() ? INVALID_HANDLE_VALUE : hold(dir / "out");
        return run;
    }
    // Starts "in out" and, as a scanner would, opens the run's temporary as
    // soon as the run closes it, for `ms`. The moment lies between two calls
    // of the run, so the scanner may miss it: *caught says.
    HANDLE start_holding_temporary(DWORD ms, bool* caught) const {
        const HANDLE run = start_in(dir, "in out");
        const fs::path temporary = run == nullptr ? fs::path() : temporary_in(dir, run);
        HANDLE held = INVALID_HANDLE_VALUE;
        while (!temporary.empty() && held == INVALID_HANDLE_VALUE && running(run)) held = hold(temporary);
        *caught = held != INVALID_HANDLE_VALUE;
        if (*caught) {
            Sleep(ms);
            CloseHandle(held);
        }
        return run;
    }
    fs::path dir;
    const std::string data = painted(64 * CHUNK_SIZE);
};

// Taken while the run writes and let go a second later: the run waits for it.
TEST_F(HeldByAnother, OutputForAMoment) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE run = start_and_take_output(&held);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_TRUE(running(run)) << "the run ended before OUT was held";
    Sleep(1000);
    CloseHandle(held);
    EXPECT_EQ(0, finish(run));
    EXPECT_EQ(on_disk(""), read_file(dir / "brenvex.log"));
    expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
}

// Never let go: the run gives up after a bounded wait, OUT is as it was and
// the temporary is gone.
TEST_F(HeldByAnother, OutputForGood) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE run = start_and_take_output(&held);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_EQ(1, finish(run));
    CloseHandle(held);
    EXPECT_EQ(on_disk("crypt: error: writing: out : Permission denied\n"), read_file(dir / "brenvex.log"));
    expect_files({{"in", data}, {"out", "old"}}, dir);
}

// A scanner that opens the finished temporary as soon as the run closes it,
// for 300 ms: the move waits for it. The moment lies between two calls of the
// run, so the scanner may miss it; a few runs make sure it is met.
TEST_F(HeldByAnother, TemporaryRightAfterItIsClosed) {
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        std::ofstream(dir / "out", std::ios::binary) << "old";
        const HANDLE run = start_holding_temporary(300, &caught);
        ASSERT_NE(nullptr, run);
        ASSERT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
        expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
        ASSERT_FALSE(HasFailure()) << "attempt " << attempt;
    }
    EXPECT_TRUE(caught) << "no run's temporary was caught between its close and its move";
}

// OUT named otherwise than it is stored, by its short (8.3) name or in other
// case: the file receives the result and keeps its stored name.
TEST(OutputNamedOtherwise, KeepsItsStoredName) {
    const fs::path dir = scratch_dir("named");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    const fs::path stored = dir / "LongFileName.data";
    std::ofstream(stored, std::ios::binary) << "old";
    // The 8.3 name the system made for it.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(stored.wstring().c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search) << GetLastError();
    FindClose(search);
    const std::string as_short = fs::path(found.cAlternateFileName).string();
    ASSERT_FALSE(as_short.empty() || as_short == "LongFileName.data") << as_short;
    for (const std::string& typed : {as_short, std::string("LONGFILENAME.DATA")}) {
        SCOPED_TRACE(typed);
        std::ofstream(stored, std::ios::binary) << "old";
        EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in " + typed)) << read_file(dir / "brenvex.log");
        expect_files({{"in", TEXT}, {"LongFileName.data", scrambled(TEXT)}}, dir);
    }
    if (!HasFailure()) remove_tree(dir);
}

// With -c, IN is the file opened at the start: another file put in its place
// by name during the run (from Linux, as a sync tool under Wine would, where
// no Windows share mode stops it) is neither copied nor scrambled. Put there
// before the run opened IN, it is what the run searched, and is scrambled
// (it holds no marker); never is OUT the plain bytes of a file not searched.
TEST(MarkerOption, ActsOnTheInputItOpened) {
    const fs::path dir = scratch_dir("renamed");
    const std::string marker = "MARKER-XYZ";
    const std::string data(64 * CHUNK_SIZE, 'x');  // text: no byte 26 ends the search early
    const std::string other = "SECRET PLAIN TEXT\n";
    for (const bool found : {true, false}) {
        for (const DWORD delay_ms : {0, 50, 200}) {
            SCOPED_TRACE(std::string(found ? "marker found" : "marker absent") + ", moved after " +
                         std::to_string(delay_ms) + " ms");
            const std::string in = found ? data + marker : data;
            std::ofstream(dir / "in", std::ios::binary) << in;
            std::ofstream(dir / "new", std::ios::binary) << other;
            fs::remove(dir / "out");
            const std::wstring from = linux_path(dir / "new");
            const std::wstring to = linux_path(dir / "in");
            ASSERT_FALSE(from.empty() || to.empty()) << "not under Wine";
            const HANDLE run = start_in(dir, "in out -c \"" + marker + "\"");
            ASSERT_NE(nullptr, run);
            Sleep(delay_ms);
            run_under_linux(L"/bin/mv -f " + from + L" " + to, [&] { return !fs::exists(dir / "new"); });
            EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
            const std::string out = read_file(dir / "out");
            EXPECT_TRUE(out == (found ? in : scrambled(in)) || out == scrambled(other))
                << "OUT has " << out.size() << " bytes" << (out == other ? ": the other file's, plain" : "");
        }
    }
    if (!HasFailure()) remove_tree(dir);
}

// Started with no standard handles at all (`start`, a launcher, a scheduled
// task), the program does its work and writes its log as from a console.
TEST(Detached, WorksAndLogsWithoutStandardHandles) {
    const fs::path dir = scratch_dir("detached");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    SpawnIo io;
    io.detached = true;
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out", io));
    EXPECT_EQ(on_disk(""), read_file(dir / "brenvex.log"));
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "nope out2", io));
    EXPECT_EQ(on_disk("crypt: error: opening: nope  : No such file or directory\n"), read_file(dir / "brenvex.log"));
    expect_files({{"in", TEXT}, {"out", scrambled(TEXT)}}, dir);
    if (!HasFailure()) remove_tree(dir);
}

// Held from before the run starts, sharing reading only (an editor, a
// scanner): waited for as the final move waits, about 2 s. Let go within that,
// OUT is replaced; held for good, the run fails with OUT as it was.
TEST_F(HeldByAnother, OutputFromTheStart) {
    for (const bool let_go : {true, false}) {
        std::ofstream(dir / "out", std::ios::binary) << "old";
        const HANDLE held = CreateFileW((dir / "out").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        const HANDLE run = start_in(dir, "in out");
        ASSERT_NE(nullptr, run);
        if (let_go) {
            Sleep(1200);
            CloseHandle(held);
        }
        const int status = finish(run);
        if (!let_go) CloseHandle(held);
        SCOPED_TRACE(let_go ? "let go after 1.2 s" : "held for good");
        EXPECT_EQ(let_go ? 0 : 1, status);
        EXPECT_EQ(on_disk(let_go ? "" : "crypt: error: opening: out  : Permission denied\n"),
                  read_file(dir / "brenvex.log"));
        expect_files({{"in", data}, {"out", let_go ? scrambled(data) : "old"}}, dir);
    }
}

// IN as OUT while another program has it open, with any sharing: waited
// for; held for good, the run fails for the hold, not as the same file.
TEST_F(HeldByAnother, InputAsOutput) {
    for (const DWORD sharing :
         {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
        std::ofstream(dir / "in", std::ios::binary) << data;
        const HANDLE held =
            CreateFileW((dir / "in").wstring().c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        EXPECT_EQ(1, finish(start_in(dir, "in in")));
        CloseHandle(held);
        EXPECT_EQ(on_disk("crypt: error: opening: in  : Permission denied\n"), read_file(dir / "brenvex.log"))
            << "sharing " << sharing;
        expect_files({{"in", data}, {"out", "old"}}, dir);
    }
    const HANDLE held =
        CreateFileW((dir / "in").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE run = start_in(dir, "in in");
    Sleep(1000);
    CloseHandle(held);
    EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
    expect_files({{"in", scrambled(data)}, {"out", "old"}}, dir);
}

// A hidden or system OUT is replaced like any other and keeps those
// attributes, as IN as OUT does; a -c copy of a hidden IN (which the copy
// makes hidden too) can be made again over itself. A read-only OUT is refused.
TEST(Hidden, ReplacedKeepingItsAttributes) {
    const fs::path dir = scratch_dir("hidden");
    const auto attributes = [&](const char* name) { return GetFileAttributesW((dir / name).wstring().c_str()); };
    const auto set = [&](const char* name, DWORD flags) { SetFileAttributesW((dir / name).wstring().c_str(), flags); };
    constexpr DWORD HIDDEN_SYSTEM = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    std::ofstream(dir / "out", std::ios::binary) << "old";
    std::ofstream(dir / "self", std::ios::binary) << TEXT;
    std::ofstream(dir / "marked", std::ios::binary) << TEXT;
    std::ofstream(dir / "read_only", std::ios::binary) << "old";
    set("out", HIDDEN_SYSTEM);
    set("self", FILE_ATTRIBUTE_HIDDEN);
    set("marked", FILE_ATTRIBUTE_HIDDEN);
    set("read_only", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out")) << read_file(dir / "brenvex.log");
    EXPECT_EQ(HIDDEN_SYSTEM, attributes("out") & HIDDEN_SYSTEM);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "self self")) << read_file(dir / "brenvex.log");
    EXPECT_NE(0u, attributes("self") & FILE_ATTRIBUTE_HIDDEN);
    for (int time = 0; time < 2; ++time)
        EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "marked copy -c \"needle\""))
            << "copy " << time << ": " << read_file(dir / "brenvex.log");
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in read_only"));
    EXPECT_EQ(on_disk("crypt: error: opening: read_only  : Permission denied\n"), read_file(dir / "brenvex.log"));
    for (const char* name : {"out", "self", "marked", "copy", "read_only"}) set(name, FILE_ATTRIBUTE_NORMAL);
    expect_files({{"in", TEXT},
                  {"out", scrambled(TEXT)},
                  {"self", scrambled(TEXT)},
                  {"marked", TEXT},
                  {"copy", TEXT},
                  {"read_only", "old"}},
                 dir);
    if (!HasFailure()) remove_tree(dir);
}

// A scanner that holds the finished temporary longer than the move waits
// (3 s): the run gives up with OUT as it was, and removes the temporary once
// the scanner lets go, waiting for it as for the move. (Where the scanner
// comes in during the move itself, OUT may be taken away half way: the run
// then waits for the temporary as long as it takes, and OUT ends whole.)
TEST_F(HeldByAnother, TemporaryLongerThanTheRunWaits) {
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        const HANDLE run = start_holding_temporary(3000, &caught);
        ASSERT_NE(nullptr, run);
        const int status = finish(run);
        if (!caught || status == 0) {
            // Not caught, or caught after the move took OUT away (Wine's
            // ReplaceFileW does that with the temporary held): OUT is whole.
            ASSERT_EQ(0, status) << read_file(dir / "brenvex.log");
            expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
            std::ofstream(dir / "out", std::ios::binary) << "old";
            caught = false;
            continue;
        }
        const std::string log = read_file(dir / "brenvex.log");
        EXPECT_TRUE(log.starts_with(on_disk("crypt: error: writing: out : Permission denied\n"))) << log;
        EXPECT_NE(std::string::npos, log.find("it is removed once no other program holds it")) << log;
        expect_files({{"in", data}, {"out", "old"}}, dir);
    }
    EXPECT_TRUE(caught) << "no run's temporary was caught between its close and its move";
}

// A program that opens the finished temporary letting it be deleted (as it
// must, once the run keeps it open for deletion) and holds it for 4 s, longer
// than the run waits: whatever the run makes of it, nothing is left once the
// holder lets go, and OUT is as it was or whole.
TEST_F(HeldByAnother, TemporarySharingDeletionLeavesNothing) {
    const HANDLE run = start_in(dir, "in out");
    ASSERT_NE(nullptr, run);
    const fs::path temporary = temporary_in(dir, run);
    HANDLE held = INVALID_HANDLE_VALUE;
    while (!temporary.empty() && held == INVALID_HANDLE_VALUE && running(run))
        held = CreateFileW(temporary.wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held) << "the temporary was never held";
    const int status = finish(run);
    Sleep(4000);
    CloseHandle(held);
    const std::string log = read_file(dir / "brenvex.log");
    SCOPED_TRACE(log);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    expect_files({{"in", data}, {"out", status == 0 ? scrambled(data) : "old"}}, dir);
    if (status == 1) {
        EXPECT_NE(std::string::npos, log.find("it is removed once no other program holds it"));
        EXPECT_NE(std::string::npos, log.find(fs::path(temporary).filename().string())) << "where it was";
    }
}

// Ended by TerminateProcess at any moment (Task Manager, a job's time limit),
// a run leaves OUT as it was or whole, and no partial temporary: the temporary
// is marked for deletion until it is complete. So does a copy made by -c. A
// kill during the move itself, which no program can make one step with taking
// back the mark, may leave the whole result as .brenvex-PID-N; and as Wine's
// ReplaceFileW moves OUT aside and deletes it before it moves the result in,
// there it may leave OUT's name free, the whole result beside it.
TEST(Killed, LeavesOutputOldOrWhole) {
    const fs::path dir = scratch_dir("killed");
    const std::string data = painted(64 * CHUNK_SIZE);
    const std::string marked = "needle\n" + data;
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "marked", std::ios::binary) << marked;
    const std::pair<std::string, std::string> runs[] = {{"in out", scrambled(data)},
                                                        {"marked out -c \"needle\"", marked}};
    for (const auto& [tail, whole] : runs) {
        // A warm run of this size takes about 100 ms under Wine, half of it the pass.
        for (const DWORD delay : {0, 15, 30, 45, 60, 75, 90, 120, 160}) {
            std::ofstream(dir / "out", std::ios::binary) << "old";
            const HANDLE run = start_in(dir, tail);
            ASSERT_NE(nullptr, run) << "CreateProcessW: error " << GetLastError();
            Sleep(delay);
            TerminateProcess(run, 9);
            finish(run);
            const std::string after = tail + ", after " + std::to_string(delay) + " ms: ";
            bool result_kept = false;
            for (const auto& [name, bytes] : listing(dir)) {
                if (name == "in" || name == "marked") continue;
                result_kept |= bytes == whole;
                // Wine's ReplaceFileW makes a file of its own (rf*.tmp) to move OUT onto.
                const bool ours = name == "out" || name.starts_with(".brenvex-");
                EXPECT_TRUE(bytes == "old" || bytes == whole || (!ours && bytes.empty()))
                    << after << name << " has " << bytes.size() << " bytes";
                if (name != "out") fs::remove(dir / name);
            }
            if (!fs::exists(dir / "out")) {
                EXPECT_TRUE(result_kept) << after << "OUT is gone, and no whole result in its place";
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
#else
// What can be written but not renamed over is written in place: a file
// bound onto OUT's name, as in a container. Run in a mount namespace of its
// own, as root.
TEST(InPlace, FileBoundOntoOutput) {
    const fs::path dir = scratch_dir("bound");
    const std::string data = painted(5000);
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "bound", std::ios::binary) << "old";
    std::ofstream(dir / "out", std::ios::binary) << "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "bound").c_str(), (dir / "out").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(125);
        if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir / "brenvex.log");
    EXPECT_TRUE(scrambled(data) == read_file(dir / "bound")) << "the bound file was not written";
    if (!HasFailure()) remove_tree(dir);
}

// What a file is besides its bytes and times: what stat, getfacl and
// getfattr show.
struct Identity {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::map<std::string, std::string> attributes;  // the ACL among them, as system.posix_acl_access
    bool operator==(const Identity&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Identity& id) {
    os << "owner " << id.owner << ", group " << id.group << ", mode " << std::oct << id.mode << std::dec;
    for (const auto& [name, value] : id.attributes) os << ", " << name << " (" << value.size() << " bytes)";
    return os;
}

Identity identity_of(const fs::path& path) {
    Identity id;
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.owner = st.st_uid;
    id.group = st.st_gid;
    id.mode = st.st_mode & 07777;
    std::string names(65536, '\0');
    const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        id.attributes[name] = value;
    }
    return id;
}

ino_t inode_of(const fs::path& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool have_commands(const char* names) {
    return std::system((std::string("command -v ") + names + " >/dev/null").c_str()) == 0;
}

// An existing OUT keeps all it carries. A result that takes its name gets it
// all; where it could not get some of it (another user's file, an attribute
// only a privileged user may set), OUT is written in place instead.
struct KeptCase {
    const char* name;
    const char* setup;  // shell commands run as root in the folder, on "out" and the folder itself
    bool as_nobody;     // the run's user: 65534, else root
    bool replaced;      // a new file takes OUT's name; else OUT itself is written
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The capability cap_net_raw+ep, as the kernel stores it (revision 2).
#define NET_RAW_CAPABILITY "0x0100000200200000000000000000000000000000"
const KeptCase KEPT_CASES[] = {
    {"Acl", "chmod 640 out && setfacl -m u:nobody:rw out", false, true},
    {"UserAttribute", "setfattr -n user.note -v kept out", false, true},
    {"TrustedAttribute", "setfattr -n trusted.note -v kept out", false, true},
    // The folder's default ACL reaches a new file, not OUT, which had none.
    {"NoAclInFolderWithDefaultAcl", "setfacl -d -m u:nobody:rw .", false, true},
    // Writing a file clears its capabilities: given again at the end.
    {"FileCapability", "chmod 755 out && setfattr -n security.capability -v " NET_RAW_CAPABILITY " out", false, true},
    {"OwnFileAsUser", "chmod 777 . && chown nobody:nogroup out && setfattr -n user.note -v kept out", true, true},
    // Root's file in a folder anyone may write (not sticky): the user may
    // write it and rename over it, but not give a file to root.
    {"OtherUsersFile", "chmod 777 . && chmod 666 out", true, false},
    {"OtherGroup", "chmod 777 . && chown nobody:root out && chmod 664 out", true, false},
    {"SecurityAttributeAsUser", "chmod 777 . && chown nobody:nogroup out && setfattr -n security.note -v kept out",
     true, false},
};

class Kept : public testing::TestWithParam<KeptCase> {};

TEST_P(Kept, ExistingOutputKeepsWhatItCarries) {
    const KeptCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files owners and attributes";
    if (!have_commands("setfacl setfattr")) GTEST_SKIP() << "needs setfacl and setfattr (Debian: acl, attr)";
    const fs::path dir = scratch_dir(std::string("kept_") + c.name);
    if (c.as_nobody && !reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir;
    const std::string data = painted(5000);
    ::umask(022);
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "out", std::ios::binary) << "old";
    ASSERT_EQ(0, std::system(("cd '" + dir.string() + "' && " + c.setup).c_str())) << c.setup;
    const Identity before = identity_of(dir / "out");
    const ino_t old_inode = inode_of(dir / "out");

    SpawnIo io;
    io.as_nobody = c.as_nobody;
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out", io)) << read_file(dir / "brenvex.log");
    EXPECT_EQ(before, identity_of(dir / "out"));
    EXPECT_EQ(c.replaced, inode_of(dir / "out") != old_inode) << (c.replaced ? "written in place" : "replaced");
    expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(Table, Kept, testing::ValuesIn(KEPT_CASES), NAME);

// A new OUT is what any new file made in its folder with its mode is: here
// with the folder's default ACL, which the umask does not narrow.
TEST(Kept, NewOutputGetsWhatItsFolderGives) {
    if (!have_commands("setfacl")) GTEST_SKIP() << "needs setfacl (Debian: acl)";
    const fs::path dir = scratch_dir("kept_new");
    std::ofstream(dir / "in", std::ios::binary) << "data";
    fs::permissions(dir / "in", static_cast<fs::perms>(0664));
    ASSERT_EQ(0, std::system(("setfacl -d -m u:nobody:rw,g::r,o::- '" + dir.string() + "'").c_str()));
    ::umask(077);
    const int made = ::open((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0664);
    ASSERT_LE(0, made);
    ::close(made);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out")) << read_file(dir / "brenvex.log");
    ::umask(022);
    EXPECT_EQ(identity_of(dir / "made"), identity_of(dir / "out"));
    if (!HasFailure()) remove_tree(dir);
}

// Root may rename over another user's file in a sticky directory, so such an
// OUT is replaced by name like any other: its other hard link keeps the old
// contents, and a failure part way could not damage it.
TEST(Replaced, OtherUsersFileInStickyDirectoryAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path dir = scratch_dir("sticky");
    const std::string data = painted(5000);
    std::ofstream(dir / "in", std::ios::binary) << data;
    fs::create_directory(dir / "shared");
    std::ofstream(dir / "shared" / "out", std::ios::binary) << "old";
    // Owned by the directory's owner, so that no protection of sticky
    // directories refuses root's open.
    ASSERT_EQ(0, ::chown((dir / "shared").c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chown((dir / "shared" / "out").c_str(), 65534, 65534));
    fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
    struct stat before = {};
    ASSERT_EQ(0, ::stat((dir / "shared" / "out").c_str(), &before));
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in shared/out")) << read_file(dir / "brenvex.log");
    EXPECT_TRUE(scrambled(data) == read_file(dir / "shared" / "out"));
    struct stat after = {};
    ASSERT_EQ(0, ::stat((dir / "shared" / "out").c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not replaced";
    if (!HasFailure()) remove_tree(dir);
}

// Output of a shell command, run in dir.
std::string output_of(const fs::path& dir, const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(("cd '" + dir.string() + "' && " + command).c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, got);
        ::pclose(p);
    }
    return out;
}

// A person at a terminal sees every message the log gets, the help included
// (a pseudo-terminal made by `script`); where standard error is a file or a
// pipe, nothing is written there, and the log gets the same either way.
TEST(Terminal, ShowsWhatTheLogGetsToAPersonOnly) {
    if (!have_commands("script")) GTEST_SKIP() << "needs script (Debian: bsdutils)";
    const fs::path dir = scratch_dir("terminal");
    const std::string exe = std::string("'") + BRENVEX_EXE + "'";
    const std::string missing = "crypt: error: opening: nope  : No such file or directory\n";
    const auto on_terminal = [](const std::string& text) {  // a terminal ends lines with CR LF
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    };
    EXPECT_EQ(on_terminal(missing), output_of(dir, "script -qec \"" + exe + " nope out\" /dev/null"));
    EXPECT_EQ(missing, read_file(dir / "brenvex.log"));
    EXPECT_EQ(on_terminal(HELP), output_of(dir, "script -qec \"" + exe + " -h\" /dev/null"));
    EXPECT_EQ(HELP, read_file(dir / "brenvex.log"));
    EXPECT_EQ("", output_of(dir, exe + " nope out 2>&1"));
    EXPECT_EQ(missing, read_file(dir / "brenvex.log"));
    if (!HasFailure()) remove_tree(dir);
}

// Runs the program with `args` in dir, as nobody where we are root, with
// standard error on a pseudo-terminal of its own or on a pipe: its status
// (-1 where it could not be run) and what standard error got.
std::pair<int, std::string> run_showing_errors(const fs::path& dir, std::vector<std::string> args, bool terminal) {
    int ours = -1;
    int theirs = -1;
    if (terminal) {
        ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = ours >= 0 && ::grantpt(ours) == 0 && ::unlockpt(ours) == 0 ? ::ptsname(ours) : nullptr;
        theirs = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    } else {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ours = ends[0];
            theirs = ends[1];
        }
    }
    // Opened here, and run from the descriptor, as spawn_in does.
    const int program = ::open(BRENVEX_EXE, O_RDONLY | O_CLOEXEC);
    args.insert(args.begin(), BRENVEX_EXE);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ours >= 0 && theirs >= 0 && program >= 0 ? ::fork() : -1;
    if (pid == 0) {
        if (::dup2(theirs, STDERR_FILENO) < 0 ||
            (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)))
            ::_exit(126);
        if (::chdir(dir.c_str()) == 0) ::fexecve(program, argv.data(), environ);
        ::_exit(127);
    }
    for (const int fd : {theirs, program})
        if (fd >= 0) ::close(fd);
    std::string got;
    char buffer[4096];
    // A terminal's reader gets EIO once no one has it open any more.
    for (ssize_t n; pid > 0 && (n = ::read(ours, buffer, sizeof buffer)) != 0;) {
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    if (ours >= 0) ::close(ours);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, got};
    return {WEXITSTATUS(status), got};
}

// Where the log cannot be made (a folder the user may not write), nothing is
// done, and a person at a terminal is told why in one line; the help and
// the run with no words too. Without a terminal nothing is shown.
TEST(Terminal, ToldWhyTheLogCannotBeMade) {
    const fs::path dir = scratch_dir("no_log");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::permissions(dir, static_cast<fs::perms>(0555));
    if (::geteuid() == 0 && !reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir;
    const std::string told = "brenvex: cannot open brenvex.log: Permission denied\r\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"in", "open/out"}, {"-h"}, {}}) {
        for (const bool terminal : {true, false}) {
            const auto [status, shown] = run_showing_errors(dir, args, terminal);
            SCOPED_TRACE(testing::Message() << (args.empty() ? "no words" : args[0])
                                            << (terminal ? ", at a terminal" : ", standard error a pipe"));
            EXPECT_EQ(1, status);
            EXPECT_EQ(terminal ? told : "", shown);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "brenvex.log"));
    EXPECT_TRUE(fs::is_empty(dir / "open")) << "something was done";
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    if (!HasFailure()) remove_tree(dir);
}

// Runs in one folder at once: each message reaches the shared log whole, in
// a line of its own.
TEST(Log, RunsInOneFolderNeverMixInsideALine) {
    const fs::path dir = scratch_dir("parallel");
    // Long messages, and all runs let go at once (the pipe's closing).
    const std::string name = std::string(200, 'n') + "_of_run_";
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    std::vector<pid_t> runs;
    for (int i = 0; i < 24; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte = 0;
            if (::read(gate[0], &byte, 1) < 0) ::_exit(126);
            const std::string in = name + std::to_string(i);
            if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, in.c_str(), "out", nullptr);
            ::_exit(127);
        }
        runs.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : runs) ::waitpid(pid, nullptr, 0);
    std::istringstream log(read_file(dir / "brenvex.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        const std::string head = "crypt: error: opening: " + name;
        const std::string tail = "  : No such file or directory";
        EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail) &&
                    line.find_first_not_of("0123456789", head.size()) == line.size() - tail.size())
            << "a mixed line: " << line.substr(0, 60) << "..."
            << line.substr(std::max<std::size_t>(line.size(), 60) - 60);
    }
    EXPECT_LT(0, lines);
    if (!HasFailure()) remove_tree(dir);
}

// What a reader that opened a FIFO without waiting has been given so far.
std::string drain(int fd) {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// A FIFO as the log, with a reader: the reader gets the messages and the run
// ends as it would. With none, the run does not wait for one: status 1 at
// once, nothing done (a run that still waits after a few seconds is ended).
TEST(Log, FifoGetsTheMessagesOrIsNotWaitedFor) {
    const fs::path dir = scratch_dir("fifo_log");
    const fs::path log = dir / "brenvex.log";
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "nope out"));
    EXPECT_EQ("crypt: error: opening: nope  : No such file or directory\n", drain(reader));
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out"));
    EXPECT_EQ("", drain(reader));
    ::close(reader);
    expect_files({{"in", TEXT}, {"out", scrambled(TEXT)}}, dir);
    fs::remove(dir / "out");

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
        ::_exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited_ms = 0; (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited_ms < 5000; waited_ms += 10)
        ::usleep(10000);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "with no reader, the run still waited after 5 s";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << " with no reader";
    }
    expect_files({{"in", TEXT}}, dir);
    if (!HasFailure()) remove_tree(dir);
}

// In a sticky folder anyone may write (/tmp), a link that another user
// planted is not followed by root's run, whatever fs.protected_symlinks says:
// not as the log (nothing is done), not as OUT (refused). A link of the
// folder's owner is followed as any other.
TEST(SharedFolder, LinkPlantedByAnotherUserIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's link";
    const fs::path dir = scratch_dir("shared");
    const fs::path shared = dir / "shared";
    const std::string data = painted(5000);
    std::ofstream(dir / "victim", std::ios::binary) << "root's own file\n";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(shared / "in", std::ios::binary) << data;
    const auto plant = [&](const char* name) {
        fs::create_symlink(dir / "victim", shared / name);
        ASSERT_EQ(0, ::lchown((shared / name).c_str(), 65534, 65534));
    };
    plant("brenvex.log");
    EXPECT_EQ(1, spawn_in(shared.string(), BRENVEX_EXE, nullptr, "in out"));
    EXPECT_FALSE(fs::exists(shared / "out"));
    fs::remove(shared / "brenvex.log");
    plant("out");
    EXPECT_EQ(1, spawn_in(shared.string(), BRENVEX_EXE, nullptr, "in out"));
    EXPECT_EQ("crypt: error: opening: out  : Permission denied\n", read_file(shared / "brenvex.log"));
    EXPECT_EQ("root's own file\n", read_file(dir / "victim"));
    fs::remove(shared / "out");
    fs::create_symlink(dir / "victim", shared / "mine");
    EXPECT_EQ(0, spawn_in(shared.string(), BRENVEX_EXE, nullptr, "in mine")) << read_file(shared / "brenvex.log");
    EXPECT_TRUE(scrambled(data) == read_file(dir / "victim"));
    if (!HasFailure()) remove_tree(dir);
}

// In such a folder, a log made in advance by a user who is neither the
// runner (root) nor the folder's owner, a file or a FIFO that a reader waits
// at, is not used: nothing is done and it is left as it was. One of the
// runner's or of the folder's owner is the log.
struct PlantedLogCase {
    const char* name;
    bool fifo;
    uid_t folder_owner;
    uid_t log_owner;
    bool used;
};
void PrintTo(const PlantedLogCase& c, std::ostream* os) { *os << c.name; }
const PlantedLogCase PLANTED_LOG_CASES[] = {
    {"AnotherUsersFile", false, 0, 65534, false},
    {"AnotherUsersFifo", true, 0, 65534, false},
    {"FolderOwnersFile", false, 65534, 65534, true},
    {"RunnersFile", false, 65534, 0, true},
};

class PlantedLog : public testing::TestWithParam<PlantedLogCase> {};

TEST_P(PlantedLog, UsedOnlyWhereTheRunnerOrTheFolderOwnerMadeIt) {
    const PlantedLogCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's log";
    const fs::path dir = scratch_dir(std::string("planted_") + c.name);
    const fs::path log = dir / "brenvex.log";
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    ASSERT_EQ(0, ::chown(dir.c_str(), c.folder_owner, c.folder_owner));
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(0, ::mkfifo(log.c_str(), 0666));
        reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_LE(0, reader);
    } else {
        std::ofstream(log, std::ios::binary) << "planted\n";
    }
    ASSERT_EQ(0, ::chown(log.c_str(), c.log_owner, c.log_owner));
    const int status = spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out");
    const std::string got = c.fifo ? drain(reader) : read_file(log);
    if (reader >= 0) ::close(reader);
    SCOPED_TRACE("status " + std::to_string(status) + ", the log holds: " + got);
    EXPECT_EQ(c.used ? 0 : 1, status);
    EXPECT_EQ(c.used || c.fifo ? "" : "planted\n", got);
    expect_files(c.used ? Files{{"in", TEXT}, {"out", scrambled(TEXT)}} : Files{{"in", TEXT}}, dir);
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(SharedFolder, PlantedLog, testing::ValuesIn(PLANTED_LOG_CASES), NAME);

// Killed at any moment, from before OUT is opened to after it is complete, a
// run leaves OUT as it was or whole, and no other file. Also without /proc,
// where the temporary has a name until it is complete: a handler removes it
// on every signal that ends the run and can be caught (SIGKILL cannot).
TEST(Killed, LeavesOutputOldOrWhole) {
    const fs::path dir = scratch_dir("killed");
    const std::string data = painted(32 * CHUNK_SIZE);
    const std::string whole = scrambled(data);
    std::ofstream(dir / "in", std::ios::binary) << data;
    for (const bool without_proc : {false, true}) {
        for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                              SIGVTALRM, SIGPROF, SIGRTMIN}) {
            if (without_proc && sig == SIGKILL) continue;
            // The other ending signals once, while the temporary is written
            // (a run takes a few hundred milliseconds): it is the same handler.
            const bool each_moment = sig == SIGKILL || sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
            if (!without_proc && !each_moment) continue;
            for (const useconds_t delay : {0, 1000, 5000, 20000, 60000}) {
                if (!each_moment && delay != 20000) continue;
                std::ofstream(dir / "out", std::ios::binary) << "old";
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // A mount namespace of its own, where /proc is gone.
                    if (without_proc && (::unshare(CLONE_NEWNS) != 0 ||
                                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                         ::umount2("/proc", MNT_DETACH) != 0))
                        ::_exit(125);
                    if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
                    ::_exit(127);
                }
                ::usleep(delay);
                ::kill(pid, sig);
                int status = 0;
                ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
                if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
                    std::ofstream(dir / "out", std::ios::binary) << "old";
                    continue;  // no mount namespace here (not root): nothing to see
                }
                const Files left = listing(dir);
                const std::string& out = left.at("out");
                const std::string run = std::string(without_proc ? "without /proc, " : "") + "signal " +
                                        std::to_string(sig) + " after " + std::to_string(delay) + " us";
                EXPECT_TRUE(out == "old" || out == whole) << run << ": OUT has " << out.size() << " bytes";
                for (const auto& [name, bytes] : left)
                    EXPECT_TRUE(name == "in" || name == "out") << name << " left, " << run;
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
#endif

}  // namespace
