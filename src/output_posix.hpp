// What the run's output is made of on POSIX systems, for the files that
// make, pace and commit it (output_posix.cpp, pace_posix.cpp, commit_posix.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_steps.hpp"

namespace platform {

// Where a regular OUT's writeback stands: the run starts it as the result
// is written, so that the flush at commit has little left to wait for.
struct Pacing {
    bool on = false;            // a regular file: its writeback can be started and waited for
    std::uint64_t started = 0;  // bytes whose writeback has been started
    std::uint64_t settled = 0;  // bytes whose writeback has been waited for
};

struct Output {
    bool in_place = false;        // OUT itself receives the result: a device, a FIFO, a file that cannot be replaced
    int dir = -1;                 // the folder that holds OUT, or will (O_PATH); -1: OUT is reached as named
    std::string name;             // OUT's name in dir, never a link; empty where dir is -1
    bool names_removable = true;  // a name of ours in dir could be removed again (see names_removable)
    int original = -1;            // an existing regular OUT, open for writing: what the result carries, or receives
    bool made_at_commit = false;  // in place: a new OUT, made from the staged result at the end
    int prepared = -1;            // the temporary, from prepare_output until it is a stream
    int staging = -1;             // in place: the private file the result is made whole in, until it is a stream
    int staging_dir = -1;         // the folder that file is in, where it gets a name before OUT changes (O_PATH)
    bool staged = false;          // in place: the result is made whole apart, and written into OUT at the end
    mode_t mode = 0;              // a new OUT's permission bits, as its folder gave them
    bool signals_held = false;    // OUT is being written into: the ending signals wait (signals_were restores them)
    sigset_t signals_were = {};
    Pacing pacing;
};

// fclose after a failure, keeping the failure's errno.
bool close_keeping_errno(std::FILE* out, bool ok);

}  // namespace platform
