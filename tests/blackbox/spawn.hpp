#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a run gets besides its command line, and what it gives back besides
// its status. Standard input and output, closed streams, the user and the
// file-size limit are POSIX only: the Windows program reads and writes
// neither, and Windows has no limit.
struct SpawnIo {
    std::optional<std::string> input = std::nullopt;  // standard input: these bytes through a pipe; else inherited
    std::string* output = nullptr;                    // standard output, read through a pipe; else inherited
    long long file_size_limit = -1;                   // RLIMIT_FSIZE in bytes; -1: none
    long* peak_kib = nullptr;                         // peak resident memory in KiB (-1 where it is not known)
    std::vector<int> closed = {};                     // descriptors closed when the program starts
    bool as_nobody = false;                           // run as user and group 65534 when root; else as we are
    // Windows: started as `start`, a launcher or a scheduled task starts a
    // windowless program, with no standard handles at all.
    bool detached = false;
    // Windows: variables added to the run's environment alone, as NAME=VALUE:
    // the program's test seams (the README's Contributing lists them).
    std::vector<std::string> environment = {};
    std::string stdout_appends_to = {};  // POSIX: standard output opened on this file to append, as `>>` does
    int time_limit_ms = -1;              // killed when still running after this long (status -1); -1: none
    // POSIX: standard error on this descriptor (a terminal's, a pipe's end); else inherited.
    int stderr_to = -1;
    // POSIX, as root: a mount namespace of the run's own, where /proc is
    // unmounted, or files are bound onto other names ({file, name}), as in a
    // container. Where none can be made, the run ends at once with status
    // NO_NAMESPACE.
    bool proc_hidden = false;
    std::vector<std::pair<std::string, std::string>> bound = {};
    // POSIX: stopped (SIGSTOP) before the program starts, until sent SIGCONT:
    // runs started so are let go together.
    bool stopped = false;
};

#ifndef _WIN32
inline constexpr int NO_NAMESPACE = 125;
#endif

// Runs the program in `dir` with `tail` as its command line after the
// program's name; returns its exit status (-1 if it did not exit normally).
// On Windows the command line starts with `name` instead of the quoted
// program path where it is given (POSIX passes arguments, so it has no use).
int spawn_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
             const SpawnIo& io = {});

// A program started and not yet waited for: its process handle (a HANDLE)
// on Windows, its process id on POSIX; NOT_STARTED where it could not be.
#ifdef _WIN32
using Started = void*;
inline const Started NOT_STARTED = nullptr;
#else
using Started = int;
inline constexpr Started NOT_STARTED = -1;
#endif

// Starts the program as spawn_in does, without waiting for it; `input` and
// `output` are not given to it (spawn_in feeds and reads them while it waits).
Started start_program_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
                         const SpawnIo& io = {});
// Waits for it within `io.time_limit_ms` as spawn_in does: its exit status.
int finish_program(Started program, const SpawnIo& io = {});
// Whether it still runs (on POSIX it stays to be waited for all the same).
bool program_running(Started program);
