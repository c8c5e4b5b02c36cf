#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "carry_posix.hpp"
#include "platform.hpp"
#include "walk_posix.hpp"

namespace platform {

char* command_tail(int argc, char** argv) {
    static std::string tail;
    tail.clear();
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail.data();
}

std::string marker_in_code_page(const char* /*marker*/) { return {}; }

bool same_file(const char* a, const char* b) {
    struct stat sa = {};
    struct stat sb = {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The run's one output. A temporary that has a name is the only thing a run
// can leave behind, so its name lives here alone, where exit processing and
// the signal handler remove it: a fixed array, since a handler may not allocate.
struct Output {
    bool in_place = false;  // OUT itself receives the result: a device, a FIFO, a file that cannot be replaced
    int dir = -1;           // the folder that holds OUT, or will (O_PATH); -1: OUT is used as named
    std::string name;       // OUT's name in dir, never a link; empty where OUT is used as named
    int original = -1;      // an existing regular OUT, open for writing: what the result carries, or receives
    bool staged = false;    // in place: the result is made whole apart, and written into OUT at the end
    mode_t mode = 0;        // a new OUT's permission bits, as its folder gave them
    char temporary[NAME_MAX + 1] = {};  // a named temporary's name in dir, until it is renamed; empty otherwise
    bool paced = false;                 // a regular file: its writeback can be started and waited for
    std::uint64_t started = 0;          // bytes whose writeback has been started
    std::uint64_t settled = 0;          // bytes whose writeback has been waited for
};
Output output;

// So that a person who finds one left behind (a run killed with SIGKILL at
// the one moment a result has a name of ours) can tell whose it is.
constexpr char TEMPORARY_PREFIX[] = ".brenvex-";

void remove_temporary() {
    if (output.temporary[0] != '\0') ::unlinkat(output.dir, output.temporary, 0);
    output.temporary[0] = '\0';
}

extern "C" void remove_temporary_and_die(int sig) {
    if (output.temporary[0] != '\0') ::unlinkat(output.dir, output.temporary, 0);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every signal whose default action ends the process and that can be caught.
// Not SIGXFSZ: it is ignored, so that a write past a file-size limit fails
// with EFBIG, which is reported, rather than ending the run with nothing in
// the log. The real-time signals end it too; they are added where used.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS) sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
    return set;
}

void report_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

// Where /proc is not mounted (a chroot, some containers), a file has no path
// by its descriptor: no unnamed temporary, and a pipe is not copied aside.
bool have_proc() { return ::access("/proc/self/fd", X_OK) == 0; }

std::string path_of_descriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Exit processing and every ending signal remove a named temporary; SIGKILL
// cannot be caught, which is why a temporary has no name where the file
// system allows it.
void clean_up_on_every_exit() {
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

// While a temporary's name is being made or moved, the handler must not see
// a name that is not ours yet, or is no longer.
sigset_t hold_ending_signals() {
    const sigset_t held = ending_signals();
    sigset_t was;
    ::sigprocmask(SIG_BLOCK, &held, &was);
    return was;
}

void release_ending_signals(const sigset_t& was) { ::sigprocmask(SIG_SETMASK, &was, nullptr); }

// The temporary's name for the attempt: the run's own, so that two runs never
// take each other's.
bool set_temporary_name(unsigned attempt) {
    const std::string name = TEMPORARY_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (name.size() >= sizeof output.temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(output.temporary, name.c_str(), name.size() + 1);
    return true;
}

// Standard streams that were closed when the run started, held by files of
// the run's own: a path that names one of them names a closed stream.
struct Held {
    dev_t device;
    ino_t inode;
};
Held held_streams[3] = {};
int held_count = 0;

bool names_closed_stream(const char* path) {
    struct stat st = {};
    if (held_count == 0 || ::stat(path, &st) != 0) return false;
    for (int i = 0; i < held_count; ++i)
        if (held_streams[i].device == st.st_dev && held_streams[i].inode == st.st_ino) return true;
    return false;
}

enum class Kernel { Copied, Failed, Declined };

// Bytes asked of copy_file_range at a time: the run can start their writeback
// between calls, as the loop does between writes.
constexpr std::size_t KERNEL_COPY_STEP = std::size_t{8} << 20;

// The copy made in the kernel, where both are regular files and neither
// stream holds bytes of its own: a fresh `to` shares `from`'s extents where
// the file system can (FICLONE: no data moves at all), else copy_file_range
// copies without passing through the program. Declined, with nothing
// written, where neither can; then the loop copies. Both streams are left
// at their ends, as the loop leaves them.
Kernel copy_in_kernel(std::FILE* from, std::FILE* to, bool paced) {
    const int in = ::fileno(from);
    const int out = ::fileno(to);
    struct stat source = {};
    struct stat target = {};
    const off_t start = ::ftello(from);
    // An empty size is no proof of an empty file: the files of /proc say 0
    // and hold bytes, which only reading shows.
    if (std::fflush(to) != 0 || start < 0 || ::fstat(in, &source) != 0 || ::fstat(out, &target) != 0 ||
        !S_ISREG(source.st_mode) || !S_ISREG(target.st_mode) || source.st_size <= start)
        return Kernel::Declined;
    off_t at = ::lseek(out, 0, SEEK_CUR);
    if (at < 0) return Kernel::Declined;
    if (start == 0 && at == 0 && target.st_size == 0 && ::ioctl(out, FICLONE, in) == 0) {
        struct stat cloned = {};
        if (::fstat(out, &cloned) != 0) return Kernel::Failed;
        return ::fseeko(from, cloned.st_size, SEEK_SET) == 0 && ::fseeko(to, cloned.st_size, SEEK_SET) == 0
                   ? Kernel::Copied
                   : Kernel::Failed;
    }
    off_t read_at = start;
    for (;;) {
        const ssize_t got = ::copy_file_range(in, &read_at, out, &at, KERNEL_COPY_STEP, 0);
        if (got == 0) break;
        if (got < 0) {
            // Not for these files (another file system, one without the
            // call): the loop copies them, unless bytes were copied already.
            const bool declined = read_at == start && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                                       errno == EOPNOTSUPP || errno == EBADF || errno == EPERM);
            return declined ? Kernel::Declined : Kernel::Failed;
        }
        if (paced) pace_output(to, static_cast<std::uint64_t>(at));
    }
    return ::fseeko(from, read_at, SEEK_SET) == 0 && ::fseeko(to, at, SEEK_SET) == 0 ? Kernel::Copied : Kernel::Failed;
}

// Copies the rest of `from` to `to`; false on a read or write error, errno
// as it left it. `paced`: `to` is the run's output.
bool copy_stream(std::FILE* from, std::FILE* to, bool paced) {
    switch (copy_in_kernel(from, to, paced)) {
        case Kernel::Copied:
            return true;
        case Kernel::Failed:
            return false;
        case Kernel::Declined:
            break;
    }
    static char buffer[256 * 1024];
    std::size_t got = 0;
    std::uint64_t written = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
        if (std::fwrite(buffer, 1, got, to) != got) return false;
        written += got;
        if (paced) pace_output(to, written);
    }
    return std::ferror(from) == 0;
}

// What the system refuses by its nature rather than for want of room or a
// failing disk: where this is why no result of our own can be made beside
// OUT, or given what OUT carries, OUT itself may still be written, as a plain
// open would. (EINVAL: an owner that a user namespace does not map.)
bool refused_here(int err) {
    return err == EACCES || err == EPERM || err == ENOENT || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP ||
           err == EINVAL || err == EOVERFLOW;
}

// A temporary in OUT's folder with the permission `mode`, as any new file
// there gets it. Unnamed where the file system allows: nothing to clean up,
// whatever ends the run. Else named, made exclusively.
int open_temporary(mode_t mode) {
    if (have_proc()) {
        const int fd = ::openat(output.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Old kernels and some file systems have no unnamed files.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    const sigset_t was = hold_ending_signals();
    int named = -1;
    for (unsigned attempt = 0; attempt < 100 && named < 0 && set_temporary_name(attempt); ++attempt) {
        named = ::openat(output.dir, output.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (named < 0) output.temporary[0] = '\0';
        if (named < 0 && errno != EEXIST) break;
    }
    release_ending_signals(was);
    return named;
}

// Gives an unnamed temporary a name of its own beside OUT, never through a
// name that someone else made first.
bool link_temporary(int fd) {
    for (unsigned attempt = 0; attempt < 100 && set_temporary_name(attempt); ++attempt) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), output.dir, output.temporary, AT_SYMLINK_FOLLOW) == 0)
            return true;
        output.temporary[0] = '\0';
        if (errno != EEXIST) return false;
    }
    return false;
}

// What can be written but not renamed over is written in place, as a plain
// open would: a file with no name left, and a mount point (a file bound into
// a container).
bool replaceable_by_name(int fd, const struct stat& st) {
    if (st.st_nlink == 0) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx = {};
    const bool mount_root = ::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
                            (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return !mount_root;
#else
    static_cast<void>(fd);
    return true;
#endif
}

// A sticky directory (/tmp) lets only the owner of a file or of the directory
// rename over it.
bool dir_lets_us_replace(int dir, const struct stat& st) {
    struct stat folder = {};
    if (::fstat(dir, &folder) != 0) return false;
    const uid_t me = ::geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || folder.st_uid == me;
}

// A folder that takes new names but lets none be removed or renamed over
// (chattr +a): OUT there is written in place, and nothing of ours is ever
// given a name in it, since no one could remove it.
bool append_only(int dir) {
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool got = readable >= 0 && ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
    if (readable >= 0) ::close(readable);
    return got && (flags & FS_APPEND_FL) != 0;
}

void close_if_open(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

void forget_output() {
    remove_temporary();  // left by an output that could not be committed
    close_if_open(&output.original);
    close_if_open(&output.dir);
    output = Output{};
}

// Fills `output` for `path`: where the result goes, or in_place. False, with
// errno set, where opening `path` for writing would be refused. Creates nothing.
bool resolve_output(const char* path) {
    forget_output();
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return false;
    }
    switch (walk_to(path, &output.dir, &output.name)) {
        case Walk::Refused:
            return false;
        case Walk::AsNamed: {
            output.in_place = true;
            // Named through /proc (/dev/stdout of a file), a regular file
            // receives the result whole, as any file written in place.
            struct stat st = {};
            if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
            output.original = ::open(path, O_WRONLY | O_CLOEXEC);
            return output.original >= 0;
        }
        case Walk::Placed:
            break;
    }
    struct stat st = {};
    if (::fstatat(output.dir, output.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;  // true: a new file
    if (S_ISLNK(st.st_mode)) {
        errno = EACCES;  // planted since the walk: not followed
        return false;
    }
    // A device and a FIFO are written as they are.
    if (!S_ISREG(st.st_mode)) {
        output.in_place = true;
        return true;
    }
    // Refused where opening OUT for writing is (no write permission, a
    // read-only file system, another user's file in a sticky directory),
    // with the same error. Kept open: the result takes what OUT carries from
    // it, or is written into it.
    output.original = ::openat(output.dir, output.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (output.original < 0) return false;
    // A file of several names is one file to all of them: written in place,
    // every name sees the result, as with cp.
    output.in_place = st.st_nlink > 1 || !replaceable_by_name(output.original, st) ||
                      !dir_lets_us_replace(output.dir, st) || append_only(output.dir);
    return true;
}

void drop_temporary(int fd) {
    ::close(fd);
    remove_temporary();
}

// The temporary that will replace OUT, or -1: OUT receives the result itself
// (output.in_place), or is refused (errno set). A result that replaces an
// existing OUT is given what OUT carries first, to learn whether it can be:
// where not (another user's file, an attribute only a privileged user may
// set), OUT receives it instead, which keeps all of it. It is given all of it
// again at the end, since writing clears set-id bits and file capabilities.
int prepare_output(const char* path, unsigned new_mode) {
    if (!resolve_output(path) || output.in_place) return -1;
    clean_up_on_every_exit();
    const bool existed = output.original >= 0;
    const int fd = open_temporary(existed ? 0600 : static_cast<mode_t>(new_mode & 0777));
    struct stat st = {};
    // Private while it is written: the bits it is to have are set back at the end.
    const bool ready =
        fd >= 0 && (existed ? carry(output.original, fd) : ::fstat(fd, &st) == 0) && ::fchmod(fd, 0600) == 0;
    if (ready) {
        output.mode = st.st_mode & 07777;
        return fd;
    }
    const int err = errno;
    if (fd >= 0) drop_temporary(fd);
    output.in_place = existed && refused_here(err);
    errno = err;
    return -1;
}

// fclose after a failure, keeping the failure's errno.
bool close_keeping_errno(std::FILE* out, bool ok) {
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (!ok) errno = err;
    return ok && closed;
}

// A stream over `fd`, which it then owns; nullptr where `fd` is -1 (errno as
// the open left it), or where no stream can be made (`fd` closed, errno kept).
std::FILE* stream_of(int fd, const char* mode) {
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, mode);
    if (stream == nullptr && fd >= 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

// Where OUT receives the result itself, the result is made whole first, in a
// private unnamed file (beside OUT where its folder allows, else in the
// temporary folder), and written into OUT only at the end: a run that fails
// before (an unreadable input, a full disk) leaves OUT as it was. Where no
// such file can be made, OUT is written as the run goes.
int open_staging() {
    const int beside = ::openat(output.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (beside >= 0) return beside;
    const char* tmpdir = std::getenv("TMPDIR");
    const int aside =
        ::open(tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return aside;
}

// Whether an fsync error only says that the file has nothing to flush to (a
// pipe, a terminal, a device) rather than that flushing failed.
bool cannot_be_flushed(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS; }

// The staged result written into OUT from its start, OUT cut to its length,
// its set-id bits given back where the writes cleared them and we may, and
// all of it flushed.
bool write_staged_result(std::FILE* staged, int out) {
    struct stat was = {};
    std::FILE* into = stream_of(::fstat(out, &was) == 0 ? ::dup(out) : -1, "wb");
    if (into == nullptr) return false;
    // Written as it comes, from OUT's start: what is regular to stat may not
    // seek (a file of /proc). The pass left the staged file at its end, so
    // its length is known, and every byte of it must be read back.
    const off_t length = ::ftello(staged);
    bool ok = length >= 0 && ::fseeko(staged, 0, SEEK_SET) == 0 && copy_stream(staged, into, false) &&
              ::ftello(staged) == length;
    ok = close_keeping_errno(into, ok);
    struct stat now = {};
    if (!ok || ::ftruncate(out, length) != 0 || ::fstat(out, &now) != 0) return false;
    if ((now.st_mode & 07777) != (was.st_mode & 07777)) static_cast<void>(::fchmod(out, was.st_mode & 07777));
    return ::fsync(out) == 0;
}

// A rename reaches the disk with its directory. Where the directory cannot be
// read, the renamed file's own flush takes it there: the rename changed the
// file too, and Linux's journalling file systems commit the two together.
bool flush_directory(int file) {
    const int dir = ::openat(output.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ::fsync(file) == 0;
    const bool ok = ::fsync(dir) == 0 || cannot_be_flushed(errno);
    const int err = errno;
    ::close(dir);
    errno = err;
    return ok;
}

// Gives the complete result OUT's name. A new OUT takes it straight from the
// unnamed temporary, so the result never has a name of ours. An existing one
// is replaced by a rename, which moves a name: the temporary gets one just
// before, and SIGKILL between the two leaves it (the README says so).
bool name_result(int fd) {
    const char* name = output.name.c_str();
    if (output.temporary[0] == '\0' && output.original < 0) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), output.dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
        // Made by another meanwhile: replaced, as an OUT that was there is.
    }
    if (output.temporary[0] == '\0' && !link_temporary(fd)) return false;
    if (::renameat(output.dir, output.temporary, output.dir, name) != 0) return false;
    output.temporary[0] = '\0';
    return true;
}

}  // namespace

void occupy_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // A file of the run's own, unlike any other, so that a path naming it
        // is told apart; /dev/null only where the system makes no such files.
        int held = ::memfd_create("brenvex: closed standard stream", 0);
        if (held < 0) held = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
        struct stat st = {};
        if (held >= 0 && ::fstat(held, &st) == 0) held_streams[held_count++] = {st.st_dev, st.st_ino};
        if (held < 0) held = ::open("/dev/null", O_RDWR);
        // The lowest free descriptor is fd itself, which the open took.
        if (held != fd) std::exit(1);
    }
}

std::FILE* open_log_file(const char* name) {
    int dir = -1;
    std::string place;
    int fd = -1;
    // Not blocking: a FIFO with no reader is a log that cannot be put in
    // place (ENXIO), rather than a run that waits for ever.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    switch (walk_to(name, &dir, &place)) {
        case Walk::Refused:
            return nullptr;
        case Walk::AsNamed:
            fd = ::open(name, FLAGS, 0666);
            break;
        case Walk::Placed: {
            // A FIFO or file planted in a shared folder is refused (links are,
            // by the walk): checked before the open, so that a planted file is
            // not emptied and a planted FIFO's reader never sees us come, and
            // again on what was opened, in case it was planted in between.
            struct stat st = {};
            const bool found_planted = ::fstatat(dir, place.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && planted(dir, st);
            if (!found_planted) fd = ::openat(dir, place.c_str(), FLAGS | O_NOFOLLOW, 0666);
            if (found_planted || (fd >= 0 && ::fstat(fd, &st) == 0 && planted(dir, st))) {
                if (fd >= 0) ::close(fd);
                fd = -1;
                errno = EACCES;
            }
            ::close(dir);
            break;
        }
    }
    // Blocking from here on, as any log: a reader that is there gets every message.
    if (fd >= 0 && ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        errno = err;
    }
    return stream_of(fd, "a");
}

bool messages_on_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::FILE* open_file(const char* path, const char* mode) {
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return nullptr;
    }
    return std::fopen(path, mode);
}

std::FILE* open_output(const char* path, unsigned new_mode, bool as_it_goes_allowed) {
    const int fd = prepare_output(path, new_mode);
    if (fd >= 0) {
        std::FILE* stream = ::fdopen(fd, "wb");
        if (stream == nullptr) drop_temporary(fd);
        output.paced = stream != nullptr;
        return stream;
    }
    if (!output.in_place) return nullptr;
    const int staging = output.original >= 0 ? open_staging() : -1;
    output.staged = staging >= 0;
    if (!output.staged && !as_it_goes_allowed) {
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    if (output.original < 0) {
        // A device, a FIFO, a terminal: written as it is, as it comes.
        if (output.dir < 0) return std::fopen(path, "wb");
        return stream_of(::openat(output.dir, output.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC), "wb");
    }
    std::FILE* stream = output.staged ? stream_of(staging, "w+b") : stream_of(::dup(output.original), "wb");
    if (stream == nullptr) return nullptr;
    // Where nothing can be staged, OUT is emptied and written as the run goes.
    if (!output.staged && ::ftruncate(::fileno(stream), 0) != 0) {
        close_keeping_errno(stream, false);
        return nullptr;
    }
    output.paced = !output.staged;
    return stream;
}

Writes how_output_writes(const char* path) {
    const int fd = prepare_output(path, 0600);
    if (fd >= 0) drop_temporary(fd);
    const int staging = fd < 0 && output.in_place && output.original >= 0 ? open_staging() : -1;
    if (staging >= 0) ::close(staging);
    const Writes how = fd >= 0           ? Writes::Replacing
                       : staging >= 0    ? Writes::Staged
                       : output.in_place ? Writes::InPlace
                                         : Writes::Refused;
    const int err = errno;
    forget_output();
    errno = err;
    return how;
}

namespace {
// The private copy that read_aside made of a pipe, if any: a regular file,
// but what it holds came from something without meaningful bits.
dev_t read_aside_device = 0;
ino_t read_aside_inode = 0;
}  // namespace

unsigned new_output_mode(std::FILE* in) {
    struct stat st = {};
    const bool read_aside = ::fstat(::fileno(in), &st) == 0 && read_aside_inode != 0 &&
                            st.st_dev == read_aside_device && st.st_ino == read_aside_inode;
    if (S_ISREG(st.st_mode) && !read_aside) return st.st_mode & 0777;
    return 0666;
}

// Writeback is started a step at a time, and the run waits only for what was
// started a window before: the disk writes while the run reads and scrambles,
// and the final flush waits for no more than a window.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{4} << 20;
constexpr std::uint64_t WRITEBACK_WINDOW = std::uint64_t{32} << 20;

void pace_output(std::FILE* out, std::uint64_t written) {
    if (!output.paced || written < output.started + WRITEBACK_STEP) return;
    // A failure here shows again, and is reported, when the output is committed.
    if (std::fflush(out) != 0) return;
    const int fd = ::fileno(out);
    ::sync_file_range(fd, static_cast<off_t>(output.started), static_cast<off_t>(written - output.started),
                      SYNC_FILE_RANGE_WRITE);
    output.started = written;
    if (written <= output.settled + WRITEBACK_WINDOW) return;
    const std::uint64_t settle = written - WRITEBACK_WINDOW;
    ::sync_file_range(fd, static_cast<off_t>(output.settled), static_cast<off_t>(settle - output.settled),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    output.settled = settle;
}

// In order, each for a reason: what OUT carries, given again now that the
// writes are done (they clear set-id bits and file capabilities, and OUT may
// have changed meanwhile); the data, size and metadata on disk (else a
// machine that goes down soon after finds the new name on an empty file);
// then the name; then the name on disk (else it finds the old file, or none).
bool commit_output(std::FILE* out) {
    const int fd = ::fileno(out);
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (output.in_place && output.staged) {
        ok = ok && write_staged_result(out, output.original);
    } else if (output.in_place) {
        ok = ok && (::fsync(fd) == 0 || cannot_be_flushed(errno));
    } else {
        ok = ok && (output.original >= 0 ? carry(output.original, fd) : ::fchmod(fd, output.mode) == 0);
        ok = ok && ::fsync(fd) == 0;
        const sigset_t was = hold_ending_signals();
        ok = ok && name_result(fd);
        release_ending_signals(was);
        ok = ok && flush_directory(fd);
    }
    ok = close_keeping_errno(out, ok);
    const int err = errno;
    forget_output();
    errno = err;
    return ok;
}

void abandon_output(std::FILE* out) {
    std::fclose(out);
    forget_output();
}

bool copy_file(std::FILE* from, const char* to) {
    struct stat st = {};
    // As cp does: a new file gets the input's permission bits less the umask,
    // so a private input does not become a readable copy.
    std::FILE* dst = ::fstat(::fileno(from), &st) == 0 ? open_output(to, st.st_mode & 0777) : nullptr;
    // On failure exit processing removes what was written.
    return dst != nullptr && copy_stream(from, dst, true) && commit_output(dst);
}

std::FILE* read_aside(std::FILE* in) {
    // A device that can seek reads the same bytes again; a pipe, a FIFO, a
    // socket or a terminal does not.
    struct stat st = {};
    if (::fstat(::fileno(in), &st) != 0) return nullptr;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || ::lseek(::fileno(in), 0, SEEK_CUR) >= 0 || errno != ESPIPE)
        return in;
    report_file_size_limit();
    // Unnamed, and gone with the process however it ends.
    std::FILE* copy = std::tmpfile();
    if (copy == nullptr || !copy_stream(in, copy, false) || std::fflush(copy) != 0 ||
        std::fseek(copy, 0, SEEK_SET) != 0)
        return nullptr;
    std::fclose(in);
    // The plain copy of a pipe gets the pipe's permission bits, as it would
    // have; a scrambled result, 0666 less the umask, as it would have.
    ::fchmod(::fileno(copy), st.st_mode & 0777);
    struct stat aside = {};
    if (::fstat(::fileno(copy), &aside) == 0) {
        read_aside_device = aside.st_dev;
        read_aside_inode = aside.st_ino;
    }
    return copy;
}

std::FILE* read_again(std::FILE* in, const char* mode) {
    if (!have_proc()) {
        errno = ENOENT;
        return nullptr;
    }
    // Through the descriptor: the file open as `in`, whatever its name now leads to.
    return std::fopen(path_of_descriptor(::fileno(in)).c_str(), mode);
}

bool text_mode_changes_bytes() { return false; }

}  // namespace platform
