// The temporary that becomes OUT on POSIX systems, and its removal at any
// exit or ending signal.
#include "temporary_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process_posix.hpp"
#include "temporary.hpp"

namespace platform {

namespace {

// A named temporary is the only thing a run can leave behind, so its name
// lives here alone, where exit processing and the signal handler remove it:
// a fixed array, since a handler may not allocate. The only state the
// handler reads.
struct Slot {
    int dir = -1;                  // the folder that holds it, open as long as it has a name
    char name[NAME_MAX + 1] = {};  // empty: no name of ours
};
Slot slot;

extern "C" void remove_temporary_and_die(int sig) {
    if (slot.name[0] != '\0') ::unlinkat(slot.dir, slot.name, 0);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool set_temporary_name(int dir, unsigned attempt) {
    const std::string name = temporary_name(static_cast<unsigned long>(::getpid()), attempt);
    if (name.size() >= sizeof slot.name) {
        errno = ENAMETOOLONG;
        return false;
    }
    slot.dir = dir;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

void remove_temporary() {
    if (slot.name[0] != '\0') ::unlinkat(slot.dir, slot.name, 0);
    slot.name[0] = '\0';
}

// SIGKILL cannot be caught, which is why a temporary has no name where the
// file system allows it.
void remove_temporary_on_every_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    std::atexit(remove_temporary);
    const sigset_t set = ending_signals();
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) != 1) continue;
        struct sigaction was = {};
        // A run started to ignore a signal (nohup, a background job) keeps ignoring it.
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            std::signal(sig, remove_temporary_and_die);
    }
    report_file_size_limit();
}

int open_temporary(int dir, mode_t mode) {
    if (have_proc()) {
        const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Old kernels and some file systems have no unnamed files.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    // Named, made exclusively: never a file someone else made first.
    const sigset_t was = hold_ending_signals();
    int named = -1;
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES && named < 0 && set_temporary_name(dir, attempt); ++attempt) {
        named = ::openat(dir, slot.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named < 0) slot.name[0] = '\0';
        if (named < 0 && errno != EEXIST) break;
    }
    release_ending_signals(was);
    return named;
}

bool link_temporary(int dir, int fd) {
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES && set_temporary_name(dir, attempt); ++attempt) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), dir, slot.name, AT_SYMLINK_FOLLOW) == 0) return true;
        slot.name[0] = '\0';
        if (errno != EEXIST) return false;
    }
    return false;
}

bool temporary_named() { return slot.name[0] != '\0'; }

bool rename_temporary(int dir, const char* name) {
    if (::renameat(slot.dir, slot.name, dir, name) != 0) return false;
    slot.name[0] = '\0';
    return true;
}

}  // namespace platform
