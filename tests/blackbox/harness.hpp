// What the black-box tests share: the row of a table and its runner, the
// files a row gives and expects, what a scratch directory holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypt.hpp"
#include "spawn.hpp"
#include "support.hpp"
#include "temporary.hpp"

namespace fs = std::filesystem;

// File name to exact bytes; DIRECTORY stands for a directory of that name.
using Files = std::map<std::string, std::string>;
inline const std::string DIRECTORY = "<a directory>";
inline const std::string SPECIAL = "<neither a file nor a directory>";  // a FIFO or a device, in listings

enum class Only { Both, Posix, Windows };
#ifdef _WIN32
inline constexpr Only THIS_PLATFORM = Only::Windows;
#else
inline constexpr Only THIS_PLATFORM = Only::Posix;
#endif

// What a row's set-up holds for the length of the run (an open file, a FIFO's
// writer), each let go by the runner once the run has ended.
using AfterRun = std::vector<std::function<void()>>;

// One run of the program. Rows name the fields they set; the rest keep these
// defaults.
struct RunCase {
    const char* name = nullptr;
    std::string tail = {};            // the command line after the program name
    Files given = {}, expected = {};  // before and after the run, brenvex.log aside
    int status = 0;
    const char* log = "";  // exact bytes, '\n' line ends; nullptr: brenvex.log is a directory and stays one
    // What Files cannot say (links, a file held open), done after `given` is
    // written; what it must undo after the run goes into `after_run`.
    void (*prepare)(const fs::path& dir, AfterRun& after_run) = nullptr;
    Only only = Only::Both;
    const char* program_name = nullptr;  // Windows: how the command line names the program; default quoted path
    // POSIX: standard output as expected, read through a pipe.
    std::optional<std::string> output = std::nullopt;
    // POSIX: permission bits set after `given` is written (and after
    // `owners`), and those expected after the run; the run's umask is 022.
    std::map<std::string, unsigned> given_modes = {}, expected_modes = {};
    // POSIX, as root (the row skips otherwise): the user, and group of the
    // same number, given to these names, links themselves included.
    std::map<std::string, unsigned> owners = {};
    // What else the run gets: standard input, a file-size limit, closed
    // descriptors, the user nobody (who then owns the files given). Its
    // stdout_appends_to names a file of `given`. A run that has not ended
    // within its time limit (by default ROW_TIME_LIMIT_MS) is killed and
    // fails the row: a hang fails rather than blocks the suite.
    SpawnIo io = {};
};
inline constexpr int ROW_TIME_LIMIT_MS = 60'000;
void PrintTo(const RunCase& c, std::ostream* os);

class Run : public testing::TestWithParam<RunCase> {};

// Starts the program in dir (a scratch_dir) with the command line as a user's
// shell gives it, without waiting, for the tests that step in while it runs;
// finish waits for it and gives its exit status (-1 where it did not exit).
inline Started start_in(const fs::path& dir, const std::string& tail, const SpawnIo& io = {}) {
    return start_program_in(dir.string(), BRENVEX_EXE, nullptr, tail, io);
}
inline int finish(Started run) { return finish_program(run); }
inline bool running(Started run) { return program_running(run); }

// The rows that hold on this platform.
std::vector<RunCase> here(std::vector<RunCase> cases);

// Names a parameterized test by its row's name.
inline const auto NAME = [](const auto& info) { return std::string(info.param.name); };

// Byte by byte from the key's definition: whatever the pass does with chunks
// must come to this.
std::string scrambled(std::string s);
Files with(Files files, const Files& more);

inline const std::string HELP =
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
inline const std::string TEXT = "first line\nsecond line with needle in it\nlast line\n";
// Without a 26 byte, which would end the search in text mode on Windows.
inline const std::string LATE = std::string(3 * CHUNK_SIZE, 'x') + "needle";

// Names in the rows are UTF-8, whatever the system's code page.
fs::path named(const std::string& utf8);
void remove_tree(const fs::path& dir);
std::string read_file(const fs::path& path);
// Every file and directory under dir, by its path from there.
Files listing(const fs::path& dir);
// Every file under dir is expected, with exactly its bytes, and no other;
// a difference is told by name and size, not by the bytes.
void expect_files(const Files& expected, const fs::path& dir);
// The log is written in text mode: on Windows each line feed reaches the disk as CR LF.
std::string on_disk(const std::string& log);

#ifdef _WIN32
// Runs a Linux command line from under Wine, which starts Linux programs as it
// starts its own, and returns when `done` holds (Wine does not wait for them).
void run_under_linux(std::wstring command, const std::function<bool()>& done);
// The Linux path of a Windows one, through Wine's own export; empty where
// there is none (not under Wine).
std::wstring linux_path(const fs::path& path);
#else
// Whether user 65534 can enter dir: not where TMPDIR is private to us.
bool reachable_by_nobody(const fs::path& dir);
bool have_commands(const char* names);
// What a reader that opened a FIFO without waiting has been given so far.
std::string drain(int fd);
#endif
