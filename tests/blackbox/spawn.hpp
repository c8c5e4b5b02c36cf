#pragma once

#include <optional>
#include <string>

#include <vector>

// What a run gets besides its command line, and what it gives back besides
// its status. Standard input and output, closed streams, the user and the
// file-size limit are POSIX only: the Windows program reads and writes
// neither, and Windows has no limit.
struct SpawnIo {
    std::optional<std::string> input;  // standard input: these bytes through a pipe; else inherited
    std::string* output = nullptr;     // standard output, read through a pipe; else inherited
    long long file_size_limit = -1;    // RLIMIT_FSIZE in bytes; -1: none
    long* peak_kib = nullptr;          // peak resident memory in KiB (-1 where it is not known)
    std::vector<int> closed = {};      // descriptors closed when the program starts
    bool as_nobody = false;            // run as user and group 65534 when root; else as we are
    // Windows: started as `start`, a launcher or a scheduled task starts a
    // windowless program, with no standard handles at all.
    bool detached = false;
    std::string stdout_appends_to = {};  // POSIX: standard output opened on this file to append, as `>>` does
    int time_limit_ms = -1;              // killed when still running after this long (status -1); -1: none
};

// Runs the program in `dir` with `tail` as its command line after the
// program's name; returns its exit status (-1 if it did not exit normally).
// On Windows the command line starts with `name` instead of the quoted
// program path where it is given (POSIX passes arguments, so it has no use).
int spawn_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
             const SpawnIo& io = {});

#ifdef _WIN32
// Starts the program as spawn_in does, without waiting: its process handle
// (a HANDLE), or nullptr where it could not be started.
void* start_program_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
                       const SpawnIo& io = {});
#endif
