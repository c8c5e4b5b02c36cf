#include "harness.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include <cstdio>
#endif

namespace {

// A device node of the row's own, dir/`name`, the device /dev/`name` is, so
// that a faulty build that replaced what it was given as OUT would replace
// this node, not the machine's (once /dev/null is a file, every later test
// that uses it fails, far from the cause). Where no node can be made or used
// (not root; a folder on a nodev mount), a link to the machine's: replacing
// the device itself needs root there too.
void own_device(const fs::path& dir, const char* name) {
#ifdef _WIN32
    static_cast<void>(dir);  // the rows that make one are POSIX's
    static_cast<void>(name);
#else
    struct stat machine {};
    const fs::path node = dir / name;
    bool usable = ::stat(("/dev/" + std::string(name)).c_str(), &machine) == 0 &&
                  ::mknod(node.c_str(), S_IFCHR | 0666, machine.st_rdev) == 0;
    if (usable) {
        std::FILE* opened = std::fopen(node.c_str(), "wb");
        usable = opened != nullptr;
        if (opened != nullptr) std::fclose(opened);
        if (!usable) fs::remove(node);
    }
    if (!usable) fs::create_symlink("/dev/" + std::string(name), node);
#endif
}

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
        // A read-only file may not be written either way: its own reason, not
        // the same-file message.
        {.name = "SameFileReadOnly", .tail = "in in", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: in  : Permission denied\n", .only = Only::Posix, .given_modes = {{"in", 0444}},
         .io = {.as_nobody = true}},
        // Neither replaceable (the folder takes no file) nor writable in place:
        // the reason of the write in place, not the temporary's.
        {.name = "OutputInProc", .tail = "in /proc/version", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: writing: /proc/version : Input/output error\n", .only = Only::Posix},
        // What cannot be replaced by name would be destroyed before it is read.
        {.name = "SameDevice", .tail = "null null", .expected = {{"null", SPECIAL}}, .status = 1,
         .log = "Input null and output null are the same file. Stop\n",
         .prepare = [](const fs::path& dir, AfterRun&) { own_device(dir, "null"); }, .only = Only::Posix},
        {.name = "OutputIsADirectory", .tail = "in out", .given = with(in, {{"out", DIRECTORY}}),
         .expected = with(in, {{"out", DIRECTORY}}), .status = 1,
         .log = "crypt: error: opening: out  : Unknown error 21\n", .only = Only::Posix},
        {.name = "OutputIsADirectory", .tail = "in out", .given = with(in, {{"out", DIRECTORY}}),
         .expected = with(in, {{"out", DIRECTORY}}), .status = 1,
         .log = "crypt: error: opening: out  : Permission denied\n", .only = Only::Windows},
        // Less than a chunk fails only when the output is closed; more fails on a write.
        {.name = "OutputOnFullDeviceAtClose", .tail = "in full", .given = small, .expected = with(small, {{"full", SPECIAL}}),
         .status = 1, .log = "crypt: error: writing: full : No space left on device\n",
         .prepare = [](const fs::path& dir, AfterRun&) { own_device(dir, "full"); }, .only = Only::Posix},
        {.name = "OutputOnFullDevice", .tail = "in full", .given = big, .expected = with(big, {{"full", SPECIAL}}),
         .status = 1, .log = "crypt: error: writing: full : No space left on device\n",
         .prepare = [](const fs::path& dir, AfterRun&) { own_device(dir, "full"); }, .only = Only::Posix},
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
