// The output committed on POSIX systems: the result flushed, given what OUT
// carries and its name, and the name flushed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "carry_posix.hpp"
#include "copy.hpp"
#include "output.hpp"
#include "output_posix.hpp"
#include "process_posix.hpp"
#include "temporary_posix.hpp"

namespace platform {

namespace {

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
bool flush_directory(const Output& output, int file) {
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
bool name_result(const Output& output, int fd) {
    const char* name = output.name.c_str();
    if (!temporary_named() && output.original < 0) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), output.dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
        // Made by another meanwhile: replaced, as an OUT that was there is.
    }
    if (!temporary_named() && !link_temporary(output.dir, fd)) return false;
    return rename_temporary(output.dir, name);
}

}  // namespace

// In order, each for a reason: what OUT carries, given again now that the
// writes are done (they clear set-id bits and file capabilities, and OUT may
// have changed meanwhile); the data, size and metadata on disk (else a
// machine that goes down soon after finds the new name on an empty file);
// then the name; then the name on disk (else it finds the old file, or none).
bool commit_output(std::FILE* out) {
    Output& output = the_output();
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
        ok = ok && name_result(output, fd);
        release_ending_signals(was);
        ok = ok && flush_directory(output, fd);
    }
    ok = close_keeping_errno(out, ok);
    forget_output(output);
    return ok;
}

}  // namespace platform
