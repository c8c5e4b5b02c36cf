// Where the run's output goes on POSIX systems, its opening and the pacing of
// its writeback: the steps behind output_steps.cpp.
#include "posix.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

// Writeback is started a step at a time, and the run waits only for what was
// started a window before: the disk writes while the run reads and scrambles,
// and the final flush waits for no more than a window. A step of 4 MiB makes
// the calls few beside the bytes they start; a window of eight steps keeps
// the disk busy while the run goes on, and bounds both what the system holds
// for the run and what the flush at commit waits for. More than a window not
// yet started (a hole jumped over) is started at once and not waited for here: the disk drains it while the
// run goes on, rather than stopping it, and the flush at commit finds it
// written or on its way.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{4} << 20;
constexpr std::uint64_t WRITEBACK_WINDOW = std::uint64_t{32} << 20;

// What the system refuses by its nature rather than for want of room or a
// failing disk: where this is why no result of our own can be made beside
// OUT, or given what OUT carries, OUT itself may still be written, as a plain
// open would. (EINVAL: an owner that a user namespace does not map.)
bool refused_here(int err) {
    return err == EACCES || err == EPERM || err == ENOENT || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP ||
           err == EINVAL || err == EOVERFLOW;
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

// Whether a name of ours in `dir` could be removed again. Not in a folder
// that takes new names but lets none be removed or renamed over (chattr +a),
// nor where that cannot be seen: a FUSE file system shows no flags and may
// sit over such a folder. There nothing of ours is ever given a name: no one
// could remove it.
bool names_removable(int dir) {
    const int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool got = readable >= 0 && ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0;
    if (readable >= 0) ::close(readable);
    if (got) return (flags & FS_APPEND_FL) == 0;
    struct statfs fs = {};
    return ::fstatfs(dir, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC;
}

void close_if_open(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// What OUT is to the run: a file the result can replace (or a new one), a
// file that must receive the result itself, or refused.
enum class Found { Replaceable, WrittenInto, Refused };

// Fills `output` for `path`. Refused, with errno set, where opening `path`
// for writing would be refused. Creates nothing.
Found resolve_output(Output& output, const char* path) {
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return Found::Refused;
    }
    switch (walk_to(path, &output.dir, &output.name)) {
        case Walk::Refused:
            return Found::Refused;
        case Walk::AsNamed: {
            // Named through /proc (/dev/stdout of a file), a regular file
            // receives the result whole, as any file written in place.
            struct stat st = {};
            if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return Found::WrittenInto;
            output.original = ::open(path, O_WRONLY | O_CLOEXEC);
            return output.original >= 0 ? Found::WrittenInto : Found::Refused;
        }
        case Walk::Placed:
            break;
    }
    output.names_removable = names_removable(output.dir);
    struct stat st = {};
    if (::fstatat(output.dir, output.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Found::Replaceable : Found::Refused;  // a new file, or none
    if (S_ISLNK(st.st_mode)) {
        errno = EACCES;  // planted since the walk: not followed
        return Found::Refused;
    }
    // A device and a FIFO are written as they are.
    if (!S_ISREG(st.st_mode)) return Found::WrittenInto;
    // Refused where opening OUT for writing is (no write permission, a
    // read-only file system, another user's file in a sticky directory),
    // with the same error. Kept open: the result takes what OUT carries from
    // it, or is written into it.
    output.original = ::openat(output.dir, output.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (output.original < 0) return Found::Refused;
    // A file of several names is one file to all of them: written in place,
    // every name sees the result, as with cp.
    const bool into = st.st_nlink > 1 || !replaceable_by_name(output.original, st) ||
                      !dir_lets_us_replace(output.dir, st) || !output.names_removable;
    return into ? Found::WrittenInto : Found::Replaceable;
}

// A stream over the prepared temporary.
bool open_temporary_stream(Output& output) {
    const int fd = output.prepared;
    output.prepared = -1;
    output.stream = stream_of(fd, "wb");
    if (output.stream == nullptr) remove_temporary();
    output.pacing.on = output.stream != nullptr;
    return output.pacing.on;
}

}  // namespace

Output* new_output() { return new Output; }

void drop_output(Output* output) {
    const int err = errno;
    if (output->stream != nullptr) std::fclose(output->stream);
    close_if_open(&output->prepared);
    remove_temporary();  // left by an output that could not be committed
    close_if_open(&output->staging);
    close_if_open(&output->staging_dir);
    close_if_open(&output->original);
    close_if_open(&output->dir);
    // An OUT not made whole: a signal that came while it was written into
    // waits on, past the message of why (commit_output lets it come once
    // OUT is whole).
    if (output->signals_held) output->signals_held->keep_until_exit();
    delete output;
    errno = err;
}

std::FILE* output_stream(Output& output) { return output.stream; }

bool room_for(int fd, std::uint64_t needed) {
    struct statvfs fs = {};
    if (needed == 0 || ::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return true;
    return (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * std::uint64_t{fs.f_frsize} >= needed;
}

int write_error(const Output& /*output*/, int err) { return err; }

std::string made_apart_in(const Output& output) {
    return output.writes == Writes::Staged && output.stream != nullptr ? output.staging_folder : "";
}

// A result that replaces an existing OUT is given what OUT carries first, to
// learn whether it can be: where not (another user's file, an attribute only
// a privileged user may set), OUT receives it instead, which keeps all of
// it. It is given all of it again at the end, since writing clears set-id
// bits and file capabilities. A copy's new OUT gets the permission bits of
// what it copies, as cp gives them, so a private file gives a private copy.
Writes prepare_output(Output& output, const char* path, const OutputFor& what) {
    // From the first output on: a named temporary, or the staged result's
    // name, goes with any ending signal, and a file-size limit is reported.
    remove_temporary_on_every_exit();
    output.progress = what.progress;
    struct stat source = {};
    if (what.copy_of != nullptr && ::fstat(::fileno(what.copy_of), &source) != 0) return Writes::Refused;
    const unsigned new_mode = what.copy_of != nullptr ? source.st_mode : what.new_mode;
    switch (resolve_output(output, path)) {
        case Found::Refused:
            return Writes::Refused;
        case Found::WrittenInto:
            return writes_into(output, what.length);
        case Found::Replaceable:
            break;
    }
    const bool existed = output.original >= 0;
    const mode_t mode = existed ? 0600 : static_cast<mode_t>(new_mode & 0777);
    int fd = open_unnamed_temporary(output.dir, mode);
    if (fd < 0 && errno == EOPNOTSUPP) {
        // A new OUT in a folder that would keep any name of ours, where the
        // result cannot take OUT's name straight from an unnamed file: made
        // whole apart, and OUT made from it at the end.
        if (!output.names_removable) {
            output.makes_out = true;
            output.mode = mode;
            return writes_into(output, what.length);
        }
        fd = open_named_temporary(output.dir, mode);
    }
    struct stat st = {};
    // Private while it is written: the bits it is to have are set back at the end.
    const bool ready =
        fd >= 0 && (existed ? carry(output.original, fd) : ::fstat(fd, &st) == 0) && ::fchmod(fd, 0600) == 0;
    if (ready) {
        output.mode = st.st_mode & 07777;
        output.prepared = fd;
        return Writes::Replacing;
    }
    const int err = errno;
    if (fd >= 0) ::close(fd);
    remove_temporary();
    if (existed && refused_here(err)) return writes_into(output, what.length);
    errno = err;
    return Writes::Refused;
}

bool open_output_stream(Output& output, Writes writes, const char* path) {
    output.writes = writes;
    if (output.writes == Writes::Replacing) return open_temporary_stream(output);
    output.stream = open_into(output, path);
    return output.stream != nullptr;
}

bool close_keeping_errno(std::FILE* out, bool ok) {
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (!ok) errno = err;
    return ok && closed;
}

// Writeback of the output started as the result is written, rather than
// all of it left to the flush at commit.
void pace_output(Output& output, std::uint64_t from, std::uint64_t written) {
    Pacing& pacing = output.pacing;
    std::FILE* out = output.stream;
    if (pacing.started < from) {
        pacing.started = from;
        pacing.settled = from;
    }
    if (!pacing.on || written < pacing.started + WRITEBACK_STEP) return;
    // A failure here shows again, and is reported, when the output is committed.
    if (std::fflush(out) != 0) return;
    const int fd = ::fileno(out);
    const bool backlog = written > pacing.started + WRITEBACK_WINDOW;
    ::sync_file_range(fd, static_cast<off_t>(pacing.started), static_cast<off_t>(written - pacing.started),
                      SYNC_FILE_RANGE_WRITE);
    pacing.started = written;
    if (backlog) pacing.settled = written;
    if (written <= pacing.settled + WRITEBACK_WINDOW) return;
    const std::uint64_t settle = written - WRITEBACK_WINDOW;
    ::sync_file_range(fd, static_cast<off_t>(pacing.settled), static_cast<off_t>(settle - pacing.settled),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    pacing.settled = settle;
}

}  // namespace platform
