// The temporary that becomes OUT on POSIX systems, and its removal at any
// exit or ending signal.
#include "posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.hpp"
#include "temporary.hpp"

namespace platform {

namespace {

constexpr char RESULT_LEFT[] = "The whole result is also in %s: it could not be removed.\n";
constexpr char EARLIER_RESULT[] = "An earlier run was cut short writing into OUT: its whole result is in %s.\n";

// What a kept result carries to say whose it is: OUT's device and inode.
constexpr char KEPT_FOR[] = "user.brenvex.out";

std::string identity(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

// A named temporary is the only thing a run can leave behind, so its name
// lives here alone, where exit processing and the signal handler remove it:
// a fixed array, since a handler may not allocate. The only state the
// handler reads.
struct Slot {
    int dir = -1;                    // the folder that holds it, open as long as it has a name
    char name[NAME_MAX + 1] = {};    // empty: no name of ours
    volatile sig_atomic_t kept = 0;  // it holds the result that OUT is receiving: left where it is
};
Slot slot;
std::string kept_path;  // where the log says the kept result is; not for the handler

extern "C" void remove_temporary_and_die(int sig) {
    clear_line_on_signal();
    if (slot.name[0] != '\0' && slot.kept == 0) ::unlinkat(slot.dir, slot.name, 0);
    end_by_signal(sig);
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

// At exit: a kept result is said in the log (after the run's own message of
// why it failed), anything else of ours removed.
void leave_temporary_at_exit() {
    if (slot.kept != 0 && slot.name[0] != '\0') {
        keep_standing_line();
        slot.name[0] = '\0';
    }
    remove_temporary();
}

// The name's removal on disk too, so that a machine that goes down right
// after the run does not find the whole result under it again.
bool remove_and_flush(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0) return false;
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return true;
    static_cast<void>(::fsync(readable));
    ::close(readable);
    return true;
}

}  // namespace

void remove_temporary() {
    if (slot.kept != 0) return;
    if (slot.name[0] != '\0') ::unlinkat(slot.dir, slot.name, 0);
    slot.name[0] = '\0';
}

void keep_temporary() {
    char folder[PATH_MAX];
    const ssize_t n = ::readlink(path_of_descriptor(slot.dir).c_str(), folder, sizeof folder);
    const bool known = n > 0 && static_cast<std::size_t>(n) < sizeof folder;
    kept_path = (known ? std::string(folder, static_cast<std::size_t>(n)) + "/" : std::string()) + slot.name;
    slot.kept = 1;
    log_standing_line(formatted(RESULT_KEPT, kept_path.c_str()));
}

// OUT is whole, or found untouched: the name is only in the way now, and
// where it stays, said.
void drop_kept_temporary() {
    slot.kept = 0;
    const bool removed = slot.name[0] == '\0' || remove_and_flush(slot.dir, slot.name);
    slot.name[0] = '\0';
    withdraw_standing_line();
    if (!removed) log_message(RESULT_LEFT, kept_path.c_str());
}

// SIGKILL cannot be caught, which is why a temporary has no name where the
// file system allows it.
void remove_temporary_on_every_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    std::atexit(leave_temporary_at_exit);
    on_ending_signals(remove_temporary_and_die);
}

int open_unnamed_temporary(int dir, mode_t mode) {
    if (!have_proc()) {
        errno = EOPNOTSUPP;  // it could not be named: no path by its descriptor
        return -1;
    }
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Old kernels and some file systems have no unnamed files.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

int open_named_temporary(int dir, mode_t mode) {
    // Made exclusively: never a file someone else made first.
    const HeldSignals held;
    int named = -1;
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES && named < 0 && set_temporary_name(dir, attempt); ++attempt) {
        named = ::openat(dir, slot.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named < 0) slot.name[0] = '\0';
        if (named < 0 && errno != EEXIST) break;
    }
    return named;
}

// Through /proc, or where it is hidden, by the descriptor itself, which the
// system allows a privileged run.
bool link_temporary(int dir, int fd) {
    const bool proc = have_proc();
    const std::string from = proc ? path_of_descriptor(fd) : "";
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES && set_temporary_name(dir, attempt); ++attempt) {
        const bool linked = proc ? ::linkat(AT_FDCWD, from.c_str(), dir, slot.name, AT_SYMLINK_FOLLOW) == 0
                                 : ::linkat(fd, "", dir, slot.name, AT_EMPTY_PATH) == 0;
        if (linked) return true;
        slot.name[0] = '\0';
        if (errno != EEXIST) return false;
    }
    return false;
}

void mark_kept_for(int fd, int out) {
    struct stat st = {};
    if (::fstat(out, &st) != 0) return;
    const std::string id = identity(st);
    static_cast<void>(::fsetxattr(fd, KEPT_FOR, id.data(), id.size(), 0));
}

void say_kept_for(int out, int out_dir) {
    struct stat st = {};
    if (::fstat(out, &st) != 0) return;
    const std::string id = identity(st);
    std::vector<std::string> folders = temporary_folders();
    folders.insert(folders.begin(), path_of_descriptor(out_dir));
    std::vector<std::string> seen;  // each folder once, however it was named
    for (const std::string& folder : folders) {
        DIR* listing = ::opendir(folder.c_str());
        struct stat at = {};
        if (listing != nullptr && ::fstat(::dirfd(listing), &at) == 0) {
            const std::string place = identity(at);
            if (std::find(seen.begin(), seen.end(), place) != seen.end()) {
                ::closedir(listing);
                continue;
            }
            seen.push_back(place);
        }
        if (listing == nullptr) continue;
        while (const struct dirent* entry = ::readdir(listing)) {
            if (std::strncmp(entry->d_name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1) != 0) continue;
            // A regular file of ours alone, looked at before it is opened:
            // another user's file, a FIFO or a device of that name says
            // nothing of ours, and is not opened.
            struct stat kept = {};
            const bool regular = ::fstatat(::dirfd(listing), entry->d_name, &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISREG(kept.st_mode) && kept.st_uid == ::geteuid();
            const int fd =
                regular ? ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                        : -1;
            char mark[64];
            const ssize_t n = fd < 0 ? -1 : ::fgetxattr(fd, KEPT_FOR, mark, sizeof mark);
            const bool ours = n > 0 && std::string(mark, static_cast<std::size_t>(n)) == id;
            if (ours) {
                char place[PATH_MAX];
                const ssize_t got = ::readlink(path_of_descriptor(fd).c_str(), place, sizeof place);
                const std::string path = got > 0 && static_cast<std::size_t>(got) < sizeof place
                                             ? std::string(place, static_cast<std::size_t>(got))
                                             : folder + "/" + entry->d_name;
                log_message(EARLIER_RESULT, path.c_str());
            }
            if (fd >= 0) ::close(fd);
        }
        ::closedir(listing);
    }
}

bool temporary_named() { return slot.name[0] != '\0'; }

bool rename_temporary(int dir, const char* name) {
    if (::renameat(slot.dir, slot.name, dir, name) != 0) return false;
    slot.name[0] = '\0';
    return true;
}

}  // namespace platform
