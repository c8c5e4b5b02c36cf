#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.hpp"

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

std::FILE* open_file(const char* path, const char* mode) { return std::fopen(path, mode); }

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
    bool in_place = false;  // OUT itself is written: a device, a FIFO, or no room for a temporary
    std::string target;     // the regular file that receives the result, links followed; empty: in place
    mode_t mode = 0;        // the result's permission bits
    bool existed = false;   // target was there: it keeps its owner and group where we may set them
    uid_t owner = 0;
    gid_t group = 0;
    char temporary[PATH_MAX] = {};  // a named temporary, until it is renamed; empty otherwise
    bool paced = false;             // a regular file: its writeback can be started and waited for
    std::uint64_t started = 0;      // bytes whose writeback has been started
    std::uint64_t settled = 0;      // bytes whose writeback has been waited for
};
Output output;

// So that a person who finds one left behind (a run killed with SIGKILL where
// the file system has no unnamed files) can tell whose it is.
constexpr char TEMPORARY_PREFIX[] = ".brenvex-";

void remove_temporary() {
    if (output.temporary[0] != '\0') ::unlink(output.temporary);
    output.temporary[0] = '\0';
}

extern "C" void remove_temporary_and_die(int sig) {
    if (output.temporary[0] != '\0') ::unlink(output.temporary);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int CLEAN_UP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Past a file-size limit a write then fails with EFBIG, which is reported,
// instead of killing the run with nothing in the log.
void report_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

// Where /proc is not mounted (a chroot, some containers), a file has no path
// by its descriptor: no unnamed temporary, and a pipe is not copied aside.
bool have_proc() { return ::access("/proc/self/fd", X_OK) == 0; }

// Exit processing and SIGINT, SIGTERM and SIGHUP remove a named temporary;
// SIGKILL cannot be caught, which is why a temporary has no name where the
// file system allows it.
void clean_up_on_every_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    std::atexit(remove_temporary);
    for (int sig : CLEAN_UP_SIGNALS) {
        struct sigaction was = {};
        // A run started to ignore a signal (nohup, a background job) keeps ignoring it.
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            std::signal(sig, remove_temporary_and_die);
    }
    report_file_size_limit();
}

// While a temporary's name is being made or moved, the handler must not see
// a name that is not ours yet, or is no longer.
sigset_t hold_clean_up_signals() {
    sigset_t held;
    sigset_t was;
    sigemptyset(&held);
    for (int sig : CLEAN_UP_SIGNALS) sigaddset(&held, sig);
    ::sigprocmask(SIG_BLOCK, &held, &was);
    return was;
}

void release_clean_up_signals(const sigset_t& was) { ::sigprocmask(SIG_SETMASK, &was, nullptr); }

bool set_temporary_name(const std::string& name) {
    if (name.size() >= sizeof output.temporary) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(output.temporary, name.c_str(), name.size() + 1);
    return true;
}

// Where a new file that `path` names goes: a symbolic link to a file not yet
// there names the place its target will have. Links are followed one by one.
std::string where_new_file_goes(const char* path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) break;
        const std::string to(link, static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        if (to.front() == '/' || slash == std::string::npos) {
            at = to;
        } else {
            at.resize(slash + 1);  // relative to the link's own directory
            at += to;
        }
    }
    return at;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the rest of `from` to `to`; false on a read or write error, errno
// as it left it. `paced`: `to` is the run's output.
bool copy_stream(std::FILE* from, std::FILE* to, bool paced) {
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

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// An unnamed temporary in dir: nothing to clean up, whatever ends the run.
// Where the file system has no such thing, a named one, made exclusively.
int open_temporary() {
    const std::string dir = directory_of(output.target);
    if (have_proc()) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // Old kernels and some file systems have no unnamed files.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    const sigset_t was = hold_clean_up_signals();
    int named = -1;
    if (set_temporary_name(dir + "/" + TEMPORARY_PREFIX + "XXXXXX")) {
        named = ::mkostemp(output.temporary, O_CLOEXEC);  // mode 0600
        if (named < 0) output.temporary[0] = '\0';
    }
    release_clean_up_signals(was);
    return named;
}

// Gives an unnamed temporary a name of its own beside the target, never
// through a name that someone else made first.
bool link_temporary(int fd) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    const std::string dir = directory_of(output.target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            dir + "/" + TEMPORARY_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (!set_temporary_name(name)) return false;
        if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, output.temporary, AT_SYMLINK_FOLLOW) == 0) return true;
        output.temporary[0] = '\0';
        if (errno != EEXIST) return false;
    }
    return false;
}

// What can be written but not renamed over is written in place, as a plain
// open would: a file with no name left (/dev/fd/N of a deleted file), and a
// mount point (a file bound into a container).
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
bool dir_lets_us_replace(const std::string& target, const struct stat& st) {
    struct stat dir = {};
    if (::stat(directory_of(target).c_str(), &dir) != 0) return false;
    const uid_t me = ::geteuid();
    return (dir.st_mode & S_ISVTX) == 0 || me == 0 || st.st_uid == me || dir.st_uid == me;
}

// Fills `output` for `path`: where the result goes and with which mode, or
// in_place. False, with errno set, where opening `path` for writing would be
// refused. Creates nothing.
bool resolve_output(const char* path, unsigned new_mode) {
    remove_temporary();  // left by an output that could not be committed
    output = Output{};
    struct stat st = {};
    if (::stat(path, &st) == 0) {
        output.existed = true;
        output.mode = st.st_mode & 07777;
        output.owner = st.st_uid;
        output.group = st.st_gid;
        // A device, a FIFO, and what cannot be renamed over are written in
        // place, as before: they keep target empty.
        if (S_ISREG(st.st_mode)) {
            // Refuse what opening OUT for writing would refuse (no write
            // permission, a read-only file system, another user's file in a
            // sticky directory), with the same error.
            const int probe = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (probe < 0) return false;
            const bool replaceable = replaceable_by_name(probe, st);
            ::close(probe);
            // The file itself is replaced: a symbolic link to it stays a link.
            char real[PATH_MAX];
            if (replaceable && ::realpath(path, real) != nullptr && dir_lets_us_replace(real, st)) output.target = real;
        }
    } else if (errno != ENOENT) {
        return false;
    } else {
        output.target = where_new_file_goes(path);
        output.mode = static_cast<mode_t>(new_mode) & 0777 & ~current_umask();
    }
    output.in_place = output.target.empty();
    return true;
}

// Whether an fsync error only says that the file has nothing to flush to (a
// pipe, a terminal, a device) rather than that flushing failed.
bool cannot_be_flushed(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS; }

// A rename reaches the disk with its directory. Where the directory cannot be
// read, the renamed file's own flush takes it there: the rename changed the
// file too, and Linux's journalling file systems commit the two together.
bool flush_directory_of(const std::string& target, int file) {
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ::fsync(file) == 0;
    const bool ok = ::fsync(dir) == 0 || cannot_be_flushed(errno);
    const int err = errno;
    ::close(dir);
    errno = err;
    return ok;
}

// fclose after a failure, keeping the failure's errno.
bool close_keeping_errno(std::FILE* out, bool ok) {
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (!ok) errno = err;
    return ok && closed;
}

}  // namespace

std::FILE* open_output(const char* path, unsigned new_mode, bool in_place_allowed) {
    if (!resolve_output(path, new_mode)) return nullptr;
    if (output.in_place && !in_place_allowed) {
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    std::FILE* stream = nullptr;
    if (!output.in_place) {
        clean_up_on_every_exit();
        const int fd = open_temporary();
        if (fd >= 0) {
            stream = ::fdopen(fd, "wb");
            if (stream == nullptr) ::close(fd);
            output.paced = stream != nullptr;
            return stream;
        }
        // A directory we may not write to, with an OUT we may: write OUT
        // itself, as a plain open would.
        if (!output.existed || (errno != EACCES && errno != EPERM) || !in_place_allowed) return nullptr;
        output.in_place = true;
    }
    stream = std::fopen(path, "wb");
    struct stat st = {};
    output.paced = stream != nullptr && ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
    return stream;
}

bool replaceable(const char* path) {
    if (!resolve_output(path, 0)) return false;
    const std::string dir = directory_of(output.target);
    return !output.in_place && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

namespace {
// The private copy that rereadable made of a pipe, if any: a regular file,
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

// In order, each for a reason: the data, size and mode on disk (else a
// machine that goes down soon after finds the new name on an empty file);
// then the name; then the name on disk (else it finds the old file, or none).
bool commit_output(std::FILE* out) {
    const int fd = ::fileno(out);
    if (output.in_place)
        return close_keeping_errno(out, std::fflush(out) == 0 && (::fsync(fd) == 0 || cannot_be_flushed(errno)));
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    // Where we may (as root, or the owner choosing a group of ours), an
    // existing OUT keeps its owner and group; otherwise the result is ours.
    // The mode comes after, since a change of owner clears set-id bits.
    if (ok && output.existed) {
        [[maybe_unused]] const int kept = ::fchown(fd, output.owner, output.group);
    }
    ok = ok && ::fchmod(fd, output.mode) == 0 && ::fsync(fd) == 0;
    const sigset_t was = hold_clean_up_signals();
    ok = ok && (output.temporary[0] != '\0' || link_temporary(fd));
    ok = ok && ::rename(output.temporary, output.target.c_str()) == 0;
    if (ok) output.temporary[0] = '\0';
    release_clean_up_signals(was);
    ok = ok && flush_directory_of(output.target, fd);
    return close_keeping_errno(out, ok);
}

void abandon_output(std::FILE* out) {
    std::fclose(out);
    remove_temporary();
}

bool copy_file(const char* from, const char* to) {
    if (same_file(from, to)) return true;
    std::FILE* src = std::fopen(from, "rb");
    if (src == nullptr) return false;
    struct stat st = {};
    // As cp does: a new file gets the input's permission bits less the umask,
    // so a private input does not become a readable copy.
    std::FILE* dst = ::fstat(::fileno(src), &st) == 0 ? open_output(to, st.st_mode & 0777) : nullptr;
    if (dst == nullptr) {
        const int err = errno;
        std::fclose(src);
        errno = err;
        return false;
    }
    // On failure exit processing removes what was written.
    return copy_stream(src, dst, true) && commit_output(dst);
}

const char* rereadable(const char* path) {
    struct stat st = {};
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || !have_proc()) return path;
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return path;
    // A device that can seek reads the same bytes again; a pipe, a FIFO, a
    // socket or a terminal does not.
    if (::lseek(::fileno(in), 0, SEEK_CUR) >= 0 || errno != ESPIPE) {
        std::fclose(in);
        return path;
    }
    report_file_size_limit();
    // Unnamed, and gone with the process however it ends.
    std::FILE* copy = std::tmpfile();
    if (copy == nullptr) return nullptr;
    if (!copy_stream(in, copy, false) || std::fflush(copy) != 0) return nullptr;
    std::fclose(in);
    // The plain copy of a pipe gets the pipe's permission bits, as it would
    // have; a scrambled result, 0666 less the umask, as it would have.
    ::fchmod(::fileno(copy), st.st_mode & 0777);
    struct stat aside = {};
    if (::fstat(::fileno(copy), &aside) == 0) {
        read_aside_device = aside.st_dev;
        read_aside_inode = aside.st_ino;
    }
    static std::string again;
    again = "/proc/self/fd/" + std::to_string(::fileno(copy));
    return again.c_str();
}

bool text_mode_changes_bytes() { return false; }

}  // namespace platform
