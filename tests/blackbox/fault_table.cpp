#include "harness.hpp"

namespace {

// What the program must refuse or report, losing nothing the user had.
// clang-format off
std::vector<RunCase> fault_cases() {
    const std::string data = painted(5000);
    const Files in{{"in", data}};
    const Files small{{"in", painted(100)}};
    const Files big{{"in", painted(CHUNK_SIZE + 5)}};
    const Files text{{"in", TEXT}};
    return {
        {.name = "InputMissing", .tail = "nope out", .status = 1,
         .log = "crypt: error: opening: nope  : No such file or directory\n"},
        {.name = "InputMissingWithMarker", .tail = "nope out -c \"x\"", .status = 1,
         .log = "Error opening nope No such file or directory\n"
                "crypt: error: opening: nope  : No such file or directory\n"},
        {.name = "OutputInMissingDirectory", .tail = "in nodir/out", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: nodir/out  : No such file or directory\n"},
        {.name = "CopyToMissingDirectory", .tail = "in nodir/out -c \"needle\"", .given = text, .expected = text,
         .status = 1, .log = "Error copying in to nodir/out No such file or directory\n"},
        {.name = "LogIsADirectory", .tail = "in out", .given = with(in, {{"brenvex.log", DIRECTORY}}), .expected = in,
         .status = 1, .log = nullptr},
        {.name = "ExistingOutputReplaced", .tail = "in out", .given = with(in, {{"out", painted(9000)}}),
         .expected = with(in, {{"out", scrambled(data)}})},
        // The same file as IN and OUT: read whole, then replaced, as any OUT.
        {.name = "SameFileByPath", .tail = "in in", .given = in, .expected = {{"in", scrambled(data)}}},
        {.name = "SameFileByDotPrefix", .tail = "./in in", .given = in, .expected = {{"in", scrambled(data)}}},
        {.name = "SameFileMarkerAbsent", .tail = "in ./in -c \"absent\"", .given = in,
         .expected = {{"in", scrambled(data)}}},
        {.name = "SameFileMarkerFound", .tail = "in ./in -c \"needle\"", .given = text, .expected = text},
        // One file to all its names: both see the result.
        {.name = "SameFileByHardLink", .tail = "in link", .given = in,
         .expected = {{"in", scrambled(data)}, {"link", scrambled(data)}},
         .prepare = [](const fs::path& dir, AfterRun&) { fs::create_hard_link(dir / "in", dir / "link"); }},
        {.name = "SameFileBySymlink", .tail = "in link", .given = in,
         .expected = {{"in", scrambled(data)}, {"link", scrambled(data)}},
         .prepare = [](const fs::path& dir, AfterRun&) { fs::create_symlink("in", dir / "link"); }, .only = Only::Posix},
        // Wine has none
        // A read-only file may not be written either way: its own reason, not
        // the same-file message.
        {.name = "SameFileReadOnly", .tail = "in in", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: in  : Permission denied\n", .only = Only::Posix, .given_modes = {{"in", 0444}},
         .as_nobody = true},
        // Neither replaceable (the folder takes no file) nor writable in place:
        // the reason of the write in place, not the temporary's.
        {.name = "OutputInProc", .tail = "in /proc/version", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: writing: /proc/version : Input/output error\n", .only = Only::Posix},
        // What cannot be replaced by name would be destroyed before it is read.
        {.name = "SameDevice", .tail = "/dev/null /dev/null", .status = 1,
         .log = "Input /dev/null and output /dev/null are the same file. Stop\n", .only = Only::Posix},
        {.name = "OutputIsADirectory", .tail = "in out", .given = with(in, {{"out", DIRECTORY}}),
         .expected = with(in, {{"out", DIRECTORY}}), .status = 1,
         .log = "crypt: error: opening: out  : Unknown error 21\n", .only = Only::Posix},
        {.name = "OutputIsADirectory", .tail = "in out", .given = with(in, {{"out", DIRECTORY}}),
         .expected = with(in, {{"out", DIRECTORY}}), .status = 1,
         .log = "crypt: error: opening: out  : Permission denied\n", .only = Only::Windows},
        // Less than a chunk fails only when the output is closed; more fails on a write.
        {.name = "OutputOnFullDeviceAtClose", .tail = "in /dev/full", .given = small, .expected = small, .status = 1,
         .log = "crypt: error: writing: /dev/full : No space left on device\n", .only = Only::Posix},
        {.name = "OutputOnFullDevice", .tail = "in /dev/full", .given = big, .expected = big, .status = 1,
         .log = "crypt: error: writing: /dev/full : No space left on device\n", .only = Only::Posix},
        // A directory opens for reading on Linux and fails on the first read;
        // Windows refuses to open it.
        {.name = "InputIsADirectory", .tail = "dir out", .given = {{"dir", DIRECTORY}},
         .expected = {{"dir", DIRECTORY}}, .status = 1, .log = "crypt: error: reading: dir : Is a directory\n",
         .only = Only::Posix},
        {.name = "InputIsADirectoryOldOutputKept", .tail = "dir out", .given = {{"dir", DIRECTORY}, {"out", "old"}},
         .expected = {{"dir", DIRECTORY}, {"out", "old"}}, .status = 1,
         .log = "crypt: error: reading: dir : Is a directory\n", .only = Only::Posix},
        {.name = "InputIsADirectoryWithMarker", .tail = "dir out -c \"x\"", .given = {{"dir", DIRECTORY}},
         .expected = {{"dir", DIRECTORY}}, .status = 1, .log = "Error reading dir Is a directory\n",
         .only = Only::Posix},
        {.name = "InputIsADirectory", .tail = "dir out", .given = {{"dir", DIRECTORY}},
         .expected = {{"dir", DIRECTORY}}, .status = 1, .log = "crypt: error: opening: dir  : Permission denied\n",
         .only = Only::Windows},
        {.name = "InputIsADirectoryWithMarker", .tail = "dir out -c \"x\"", .given = {{"dir", DIRECTORY}},
         .expected = {{"dir", DIRECTORY}}, .status = 1,
         .log = "Error opening dir Permission denied\ncrypt: error: opening: dir  : Permission denied\n",
         .only = Only::Windows},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Faults, Run, testing::ValuesIn(here(fault_cases())), NAME);
