// The result written into OUT itself, where OUT cannot be replaced (a file
// of several names, a device, a folder that takes no name of ours...): the
// private file it is made whole in first, the name that file gets before
// OUT changes, and the one step that changes OUT, with the lock that orders
// two runs and the ending signals held while it lasts. Where no private
// file can be had, OUT is emptied and written as the run goes.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "copy.hpp"
#include "posix.hpp"

namespace platform {

namespace {

// Where OUT receives the result itself, the result is made whole first, in a
// private unnamed file, and written into OUT only at the end: a run that
// fails before (an unreadable input, a full disk) leaves OUT as it was. It
// is made beside OUT where the folder lets a name be made and removed, since
// it gets one before OUT changes; else in the temporary folder. Where no such
// file can be made, OUT is written as the run goes.
// A folder that reports less free room than `length` (the result's, where
// known) is passed over too.
void open_staging(Output& output, std::uint64_t length) {
    std::vector<std::string> folders = temporary_folders();
    if (output.names_removable) folders.insert(folders.begin(), std::string());  // empty: OUT's
    for (const std::string& folder : folders) {
        const int dir = folder.empty() ? ::dup(output.dir) : ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int fd =
            dir < 0 || !room_for(dir, length) ? -1 : ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            output.staging = fd;
            output.staging_dir = dir;
            output.staging_folder = folder;
            return;
        }
        if (dir >= 0) ::close(dir);
    }
}

// The kernel's interface for exchanging two files' contents on XFS, as its
// header declares it (xfslibs-dev 6.10 and later; Debian 12's predates it).
struct ExchangeRange {
    std::int32_t file1_fd;
    std::uint32_t pad;
    std::uint64_t file1_offset;
    std::uint64_t file2_offset;
    std::uint64_t length;
    std::uint64_t flags;
};
constexpr unsigned long EXCHANGE_RANGE = _IOW('X', 129, ExchangeRange);
constexpr std::uint64_t EXCHANGE_TO_EOF = 1;  // the whole of both, lengths too
constexpr std::uint64_t EXCHANGE_DSYNC = 2;   // on disk before the call returns

// XFS exchanges two files' contents in one step that not even a power cut
// splits (Linux 6.10 and later, where the file system has the feature): OUT
// goes from old to whole at once, and nothing is copied. Declined, with
// nothing changed, wherever it cannot be (another file system, the result
// staged on another, OUT not readable to us, /proc hidden).
bool exchanged_into(int out, int staged) {
    // Both must be open for reading and writing; OUT was opened for writing.
    const int both = have_proc() ? ::open(path_of_descriptor(out).c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (both < 0) return false;
    ExchangeRange range = {};
    range.file1_fd = staged;
    range.flags = EXCHANGE_TO_EOF | EXCHANGE_DSYNC;
    const bool done = ::ioctl(both, EXCHANGE_RANGE, &range) == 0;
    ::close(both);
    return done;
}

// Where sharing extents is not for these files (another file system, one
// that cannot), the clone changed nothing.
bool cannot_clone(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == EBADF || err == EPERM ||
           err == ENOSYS;
}

// Writing clears set-id bits: given back where we may, as the file's owner.
void give_back_mode(int out, const struct stat& was, const struct stat& now) {
    if ((now.st_mode & 07777) != (was.st_mode & 07777)) static_cast<void>(::fchmod(out, was.st_mode & 07777));
}

// Where no room can be reserved (FUSE, some network file systems), the free
// room the file system reports, against what the result needs beyond the
// blocks OUT has: short of it, the write would stop part way. A file system
// that reports room it does not have still can (the README says so).
bool room_reported(int out, off_t length, const struct stat& st) {
    const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const auto needed = static_cast<std::uint64_t>(length);
    return needed <= held || room_for(out, needed - held);
}

// Room for the whole result, taken before OUT's first byte changes, and the
// file-size limit met: where either is lacking the run fails with OUT as it
// was. Extents shared with another file (a clone's) are made OUT's own too,
// since writing over them takes new room. A file system without fallocate
// reserves nothing: its reported free room is checked instead.
bool reserve_room(int out, off_t length) {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(length) > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    const auto unsupported = [] { return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL; };
    struct stat st = {};
    if (length == 0 || ::fstat(out, &st) != 0) return length == 0;
    const off_t shared = std::min(length, st.st_size);
    bool refused = false;  // no reservation here at all
    const bool reserved =
        (shared == 0 || ::fallocate(out, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, shared) == 0 ||
         unsupported()) &&
        (::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, length) == 0 || (refused = unsupported()));
    if (reserved && refused && !room_reported(out, length, st)) {
        errno = ENOSPC;
        return false;
    }
    if (reserved) return true;
    // A reservation that failed part way keeps the room it took past OUT's
    // end, which no one could use: given back, as cutting OUT to its own
    // length frees it (where that is still its length: nothing else wrote to
    // it meanwhile), with OUT's modification time and set-id bits.
    const int err = errno;
    struct stat now = {};
    if (::fstat(out, &now) == 0 && now.st_size == st.st_size && ::ftruncate(out, st.st_size) == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        static_cast<void>(::futimens(out, times));
    }
    if (::fstat(out, &now) == 0) give_back_mode(out, st, now);
    errno = err;
    return false;
}

// write_staged_result's steps, under its lock and with the ending signals held.
bool into_out(Output& output, std::FILE* staged, off_t length) {
    const int fd = ::fileno(staged);
    struct stat was = {};
    if (!output.makes_out && ::fstat(output.original, &was) == 0 && exchanged_into(output.original, fd)) {
        struct stat now = {};
        if (::fstat(output.original, &now) != 0 || now.st_size != length) return false;
        give_back_mode(output.original, was, now);
        return true;
    }
    // Where the system gives no name by a descriptor (/proc hidden, and the
    // run unprivileged), OUT is written all the same: the README says what a
    // cut then leaves. Any other failure is the disk's: OUT is left alone.
    if (output.original >= 0) {
        say_kept_for(output.original, output.dir);
        mark_kept_for(fd, output.original);
    }
    const bool named = link_temporary(output.staging_dir, fd);
    if (!named && errno != ENOENT && errno != EPERM && errno != EOPNOTSUPP) return false;
    if (named && !flush_directory(output.staging_dir, fd)) return false;
    if (named) keep_temporary();
    if (output.makes_out) {
        output.original = ::openat(output.dir, output.name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, output.mode);
        if (output.original < 0) {
            drop_kept_temporary();
            return false;
        }
    }
    const int out = output.original;
    if (::fstat(out, &was) != 0) {
        drop_kept_temporary();  // OUT is untouched
        return false;
    }
    // Where the file system shares extents (XFS, btrfs), OUT takes the staged
    // result's own and no room is needed beyond it; else the room is taken
    // first and the bytes written.
    bool ok = ::ioctl(out, FICLONE, fd) == 0;
    if (!ok && !cannot_clone(errno)) return false;
    if (!ok && !reserve_room(out, length)) {
        drop_kept_temporary();
        return false;
    }
    if (!ok) {
        std::FILE* into = stream_of(::dup(out), "wb");
        if (into == nullptr) {
            drop_kept_temporary();  // OUT is untouched
            return false;
        }
        // Unbuffered, so that where a write fails the position says whether
        // any byte reached OUT: where none did, OUT is as it was and the name
        // goes. Written as it comes, from OUT's start: what is regular to stat
        // may not seek (a file of /proc). Every byte of the staged file must
        // be read back.
        output.progress.start("writing into OUT", static_cast<std::uint64_t>(length));
        ok = std::setvbuf(into, nullptr, _IONBF, 0) == 0 && ::fseeko(staged, 0, SEEK_SET) == 0 &&
             copy_stream(staged, into, nullptr, output.progress.show) && ::ftello(staged) == length;
        output.progress.end();
        if (!ok && ::ftello(into) == 0) drop_kept_temporary();
        ok = close_keeping_errno(into, ok);
    }
    struct stat now = {};
    if (!ok || ::ftruncate(out, length) != 0 || ::fstat(out, &now) != 0) return false;
    give_back_mode(out, was, now);
    if (::fsync(out) != 0 || (output.makes_out && !flush_directory(output.dir, out))) return false;
    drop_kept_temporary();
    return true;
}

}  // namespace

Writes writes_into(Output& output, std::uint64_t length) {
    if (output.original >= 0 || output.makes_out) open_staging(output, length);
    return output.staging >= 0 ? Writes::Staged : Writes::AsItGoes;
}

std::FILE* open_into(Output& output, const char* path) {
    if (output.writes == Writes::Staged) {
        const int staging = output.staging;
        output.staging = -1;
        // Paced too: it is flushed before OUT changes.
        output.pacing.on = true;
        return stream_of(staging, "w+b");
    }
    if (output.original < 0 && !output.makes_out) {
        // A device, a FIFO, a terminal: written as it is, as it comes.
        if (output.dir < 0) return std::fopen(path, "wb");
        return stream_of(::openat(output.dir, output.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC), "wb");
    }
    // Where nothing can be staged, a regular OUT is emptied, or made, and
    // written as the run goes, the ending signals held until it is flushed:
    // one that comes meanwhile ends the run with OUT whole.
    if (output.original >= 0) lock_output(output.original);
    output.signals_held.emplace();
    const int fd = output.makes_out ? ::openat(output.dir, output.name.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, output.mode)
                                    : ::dup(output.original);
    std::FILE* stream = stream_of(fd, "wb");
    if (stream == nullptr) return nullptr;
    if (::ftruncate(::fileno(stream), 0) != 0) {
        close_keeping_errno(stream, false);
        return nullptr;
    }
    output.pacing.on = true;
    return stream;
}

// The staged result into OUT, each step for a reason. It is on disk and,
// unless it is exchanged into OUT in one step, under a name of ours, that
// name on disk too: from OUT's first changed byte until OUT is flushed,
// whatever cuts the run short (kill -9, a power cut) leaves OUT old, or
// whole, or the whole result under that name. OUT's room is reserved and the
// size limit met first: a full disk or a limit fails the run with OUT as it
// was. The ending signals wait meanwhile, and end the run right after, OUT
// whole; where a step fails, they wait past the message of why. OUT is cut to the result's length (a longer OUT keeps
// no old tail), gets back set-id bits the writes cleared where we may, and is flushed; only then does the name go.
bool write_staged_result(Output& output, std::FILE* staged) {
    const off_t length = ::ftello(staged);
    if (length < 0 || ::fsync(::fileno(staged)) != 0) return false;
    if (output.original >= 0) lock_output(output.original);
    HeldSignals held;
    const bool ok = into_out(output, staged, length);
    // Not made whole: the signal waits on, past the message of why.
    if (!ok) held.keep_until_exit();
    return ok;
}

void lock_output(int out) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Interrupted only by a signal the run ignores, or one that ended it.
    while (::fcntl(out, F_OFD_SETLKW, &whole) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
