#include <fcntl.h>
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
    bool in_place = false;          // OUT itself is written: a device, a FIFO, or no room for a temporary
    std::string target;             // the regular file that receives the result, links followed; empty: in place
    int original = -1;              // the existing OUT that is replaced, open: what the result must carry
    mode_t mode = 0;                // a new OUT's permission bits, as its folder gave them
    char temporary[PATH_MAX] = {};  // a named temporary, until it is renamed; empty otherwise
    bool paced = false;             // a regular file: its writeback can be started and waited for
    std::uint64_t started = 0;      // bytes whose writeback has been started
    std::uint64_t settled = 0;      // bytes whose writeback has been waited for
};
Output output;

// So that a person who finds one left behind (a run killed with SIGKILL at
// the one moment a result has a name of ours) can tell whose it is.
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

// The kernel's rule for links in shared folders (fs.protected_symlinks),
// applied whatever the system says: a link in a sticky, world-writable
// directory (/tmp) is followed only where its owner is the runner or the
// directory's owner. Else another user could point root's run, by a name
// planted in advance, at any file of root's. Each link met on the way to
// `path` is checked, in the order the system would follow them.
bool follows_planted_link(const char* path) {
    const uid_t me = ::geteuid();
    std::string at = path[0] == '/' ? "" : ".";  // walked so far, with no link in it
    std::string rest = path;
    for (int links = 0; !rest.empty() && links < 40;) {
        const std::size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        std::string next = at;
        next += '/';
        next += name;
        struct stat st = {};
        if (::lstat(next.c_str(), &st) != 0) return false;  // nothing there to follow
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        struct stat dir = {};
        constexpr mode_t SHARED = S_ISVTX | S_IWOTH;
        if (::stat(at.empty() ? "/" : at.c_str(), &dir) == 0 && (dir.st_mode & SHARED) == SHARED && st.st_uid != me &&
            st.st_uid != dir.st_uid)
            return true;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), link, sizeof link - 1);
        if (n <= 0) return false;
        std::string to(link, static_cast<std::size_t>(n));
        if (to.front() == '/') at.clear();
        if (!rest.empty()) to += '/';
        rest.insert(0, to);
        ++links;
    }
    return false;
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

// What the system refuses by its nature rather than for want of room or a
// failing disk: where this is why no result of our own can be made beside
// OUT, OUT itself may still be written, as a plain open would. Not a full
// disk or an I/O error: written in place, OUT would be lost half way.
bool refused_here(int err) {
    return err == EACCES || err == EPERM || err == ENOENT || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP;
}

// A temporary in dir with the permission `mode`, as any new file there gets
// it. Unnamed where the file system allows: nothing to clean up, whatever
// ends the run. Else named, made exclusively.
int open_temporary(mode_t mode) {
    const std::string dir = directory_of(output.target);
    if (have_proc()) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Old kernels and some file systems have no unnamed files.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    const sigset_t was = hold_ending_signals();
    int named = -1;
    for (unsigned attempt = 0; attempt < 100 && named < 0; ++attempt) {
        const std::string name =
            dir + "/" + TEMPORARY_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (!set_temporary_name(name)) break;
        named = ::open(output.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (named < 0) output.temporary[0] = '\0';
        if (named < 0 && errno != EEXIST) break;
    }
    release_ending_signals(was);
    return named;
}

// Gives an unnamed temporary a name of its own beside the target, never
// through a name that someone else made first.
bool link_temporary(int fd) {
    const std::string dir = directory_of(output.target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            dir + "/" + TEMPORARY_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (!set_temporary_name(name)) return false;
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), AT_FDCWD, output.temporary, AT_SYMLINK_FOLLOW) == 0)
            return true;
        output.temporary[0] = '\0';
        if (errno != EEXIST) return false;
    }
    return false;
}

// The names of a file's extended attributes that this run can see; empty
// where the file system has none.
bool attribute_names(int fd, std::vector<std::string>* names) {
    names->clear();
    std::string list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: ask again
    }
    for (std::size_t at = 0; at < list.size(); at += names->back().size() + 1) names->emplace_back(list.c_str() + at);
    return true;
}

// One attribute's value; false where the file has none of that name (or
// where reading it fails, errno set).
bool attribute_value(int fd, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// Gives the result `to` what the file `from` carries besides its bytes: its
// owner and group, its extended attributes and no others, and its mode. The
// access ACL is the attribute system.posix_acl_access and the security label
// is security.selinux (or the like), so both come with the attributes. The
// system's calls rather than libacl's perm_copy_fd and libattr's attr_copy_fd:
// these are made for copying to another file, so they leave out what
// /etc/xattr.conf says not to copy, keep attributes that `to` already has and
// `from` lacks (an ACL from the folder's default), and set values that `to`
// already holds (a label the folder gave it, which only a privileged run may
// set). Here `to` takes `from`'s place and must carry exactly what it did.
// False, errno set, where anything cannot be given.
bool carry(int from, int to) {
    struct stat st = {};
    if (::fstat(from, &st) != 0) return false;
    // First: a change of owner clears set-id bits and file capabilities.
    if (::fchown(to, st.st_uid, st.st_gid) != 0) return false;
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(from, &wanted) || !attribute_names(to, &present)) return false;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    std::string value;
    std::string has;
    for (const std::string& name : wanted) {
        if (!attribute_value(from, name, &value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        if (attribute_value(to, name, &has) && has == value) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    // Last: the set-id and sticky bits, which no ACL holds; the permission
    // bits agree with the ACL just given.
    return ::fchmod(to, st.st_mode & 07777) == 0;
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

void forget_output() {
    remove_temporary();  // left by an output that could not be committed
    if (output.original >= 0) ::close(output.original);
    output = Output{};
}

// Fills `output` for `path`: where the result goes, or in_place. False, with
// errno set, where opening `path` for writing would be refused. Creates nothing.
bool resolve_output(const char* path) {
    forget_output();
    if (follows_planted_link(path)) {
        errno = EACCES;  // as the kernel refuses such a link where its rule is on
        return false;
    }
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return false;
    }
    struct stat st = {};
    if (::stat(path, &st) == 0) {
        // A device, a FIFO, and what cannot be renamed over are written in
        // place, as before: they keep target empty.
        if (S_ISREG(st.st_mode)) {
            // Refuse what opening OUT for writing would refuse (no write
            // permission, a read-only file system, another user's file in a
            // sticky directory), with the same error. Kept open: the result
            // takes what it carries from it.
            const int probe = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (probe < 0) return false;
            // The file itself is replaced: a symbolic link to it stays a link.
            char real[PATH_MAX];
            if (replaceable_by_name(probe, st) && ::realpath(path, real) != nullptr && dir_lets_us_replace(real, st)) {
                output.target = real;
                output.original = probe;
            } else {
                ::close(probe);
            }
        }
    } else if (errno != ENOENT) {
        return false;
    } else {
        output.target = where_new_file_goes(path);
    }
    output.in_place = output.target.empty();
    return true;
}

void drop_temporary(int fd) {
    ::close(fd);
    remove_temporary();
}

// The temporary that will replace OUT, or -1: OUT is written in place
// (output.in_place), or refused (errno set). A result that replaces an
// existing OUT is given what OUT carries first, to learn whether it can be:
// where not (another user's file, an attribute only a privileged user may
// set), OUT is written in place, which keeps all of it. It is given all of it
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

// Gives the complete result OUT's name. A new OUT takes it straight from the
// unnamed temporary, so the result never has a name of ours. An existing one
// is replaced by a rename, which moves a name: the temporary gets one just
// before, and SIGKILL between the two leaves it (the README says so).
bool name_result(int fd) {
    if (output.temporary[0] == '\0' && output.original < 0) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), AT_FDCWD, output.target.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) return false;
        // Made by another meanwhile: replaced, as an OUT that was there is.
    }
    if (output.temporary[0] == '\0' && !link_temporary(fd)) return false;
    if (::rename(output.temporary, output.target.c_str()) != 0) return false;
    output.temporary[0] = '\0';
    return true;
}

// fclose after a failure, keeping the failure's errno.
bool close_keeping_errno(std::FILE* out, bool ok) {
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (!ok) errno = err;
    return ok && closed;
}

}  // namespace

void occupy_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // A file of the run's own, unlike any other, so that a path naming it
        // is told apart; /dev/null where the system has no such files.
        int held = ::memfd_create("brenvex: closed standard stream", 0);
        struct stat st = {};
        if (held >= 0 && ::fstat(held, &st) == 0) held_streams[held_count++] = {st.st_dev, st.st_ino};
        if (held < 0) held = ::open("/dev/null", O_RDWR);
        // The lowest free descriptor is fd itself, which the open took.
        if (held != fd) std::exit(1);
    }
}

bool reopen_stderr(const char* name) {
    // A link is followed only if no other user planted it; anything else is
    // opened as it is, so that a link made meanwhile fails the open. In a
    // shared folder no one else can replace a link that passes the check.
    struct stat st = {};
    const bool link = ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
    if (link && follows_planted_link(name)) return false;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (link ? 0 : O_NOFOLLOW), 0666);
    if (fd < 0) return false;
    std::fflush(stderr);
    const bool ok = ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    ::close(fd);
    std::clearerr(stderr);
    return ok;
}

std::FILE* open_file(const char* path, const char* mode) {
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return nullptr;
    }
    return std::fopen(path, mode);
}

std::FILE* open_output(const char* path, unsigned new_mode, bool in_place_allowed) {
    const int fd = prepare_output(path, new_mode);
    if (fd >= 0) {
        std::FILE* stream = ::fdopen(fd, "wb");
        if (stream == nullptr) drop_temporary(fd);
        output.paced = stream != nullptr;
        return stream;
    }
    if (!output.in_place) return nullptr;
    if (!in_place_allowed) {
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    std::FILE* stream = std::fopen(path, "wb");
    struct stat st = {};
    output.paced = stream != nullptr && ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
    return stream;
}

Writes how_output_writes(const char* path) {
    const int fd = prepare_output(path, 0600);
    if (fd >= 0) {
        drop_temporary(fd);
        forget_output();
        return Writes::Replacing;
    }
    const bool in_place = output.in_place;
    const int err = errno;
    forget_output();
    errno = err;
    return in_place ? Writes::InPlace : Writes::Refused;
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

// In order, each for a reason: what OUT carries, given again now that the
// writes are done (they clear set-id bits and file capabilities, and OUT may
// have changed meanwhile); the data, size and metadata on disk (else a
// machine that goes down soon after finds the new name on an empty file);
// then the name; then the name on disk (else it finds the old file, or none).
bool commit_output(std::FILE* out) {
    const int fd = ::fileno(out);
    if (output.in_place)
        return close_keeping_errno(out, std::fflush(out) == 0 && (::fsync(fd) == 0 || cannot_be_flushed(errno)));
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    ok = ok && (output.original >= 0 ? carry(output.original, fd) : ::fchmod(fd, output.mode) == 0);
    ok = ok && ::fsync(fd) == 0;
    const sigset_t was = hold_ending_signals();
    ok = ok && name_result(fd);
    release_ending_signals(was);
    ok = ok && flush_directory_of(output.target, fd);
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

bool copy_file(const char* from, const char* to) {
    if (same_file(from, to)) return true;
    std::FILE* src = open_file(from, "rb");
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
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || !have_proc() ||
        names_closed_stream(path))
        return path;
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
