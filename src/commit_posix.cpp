// The output committed on POSIX systems, one way per mode: a result that
// replaces OUT flushed, given what OUT carries and its name, and the name
// flushed; a staged one written into OUT (into_posix.cpp); OUT written as
// the run went, flushed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "posix.hpp"

namespace platform {

namespace {

// Gives the complete result OUT's name. A new OUT takes it straight from the
// unnamed temporary, so the result never has a name of ours. An existing one
// is replaced by a rename, which moves a name: the temporary gets one just
// before, and SIGKILL between the two leaves it (the README says so).
bool name_result(const Output& output, int fd) {
    const char* name = output.name.c_str();
    if (!temporary_named() && output.original < 0) {
        if (::linkat(AT_FDCWD, path_of_descriptor(fd).c_str(), output.dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
        // Made by another meanwhile: replaced, as an OUT that was there is,
        // but where a name of ours could not be removed again.
        if (errno != EEXIST || !output.names_removable) return false;
    }
    if (!temporary_named() && !link_temporary(output.dir, fd)) return false;
    return rename_temporary(output.dir, name);
}

// In order, each for a reason: what OUT carries, given again now that the
// writes are done (they clear set-id bits and file capabilities, and OUT may
// have changed meanwhile); the data, size and metadata on disk (else a
// machine that goes down soon after finds the new name on an empty file);
// then the name; then the name on disk (else it finds the old file, or none).
bool commit_replacing(const Output& output, int fd) {
    if (!(output.original >= 0 ? carry(output.original, fd) : ::fchmod(fd, output.mode) == 0)) return false;
    if (::fsync(fd) != 0) return false;
    bool named = false;
    {
        const HeldSignals held;
        named = name_result(output, fd);
    }
    return named && flush_directory(output.dir, fd);
}

// OUT itself, written as the run went: flushed, and a new one's name too.
bool commit_as_it_goes(const Output& output, int fd) {
    if (::fsync(fd) != 0 && !cannot_be_flushed(errno)) return false;
    return !output.makes_out || flush_directory(output.dir, fd);
}

}  // namespace

bool cannot_be_flushed(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS; }

// A rename reaches the disk with its directory. Where the directory cannot be
// read, the renamed file's own flush takes it there: the rename changed the
// file too, and Linux's journalling file systems commit the two together.
bool flush_directory(int folder, int file) {
    const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return ::fsync(file) == 0;
    const bool ok = ::fsync(dir) == 0 || cannot_be_flushed(errno);
    const int err = errno;
    ::close(dir);
    errno = err;
    return ok;
}

bool commit_output(Output* committed) {
    Output& output = *committed;
    std::FILE* out = output.stream;
    output.stream = nullptr;
    const int fd = ::fileno(out);
    bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    switch (output.writes) {
        case Writes::Replacing:
            ok = ok && commit_replacing(output, fd);
            break;
        case Writes::Staged:
            ok = ok && write_staged_result(output, out);
            break;
        case Writes::AsItGoes:
            ok = ok && commit_as_it_goes(output, fd);
            break;
        case Writes::Refused:
            ok = false;
            break;
    }
    ok = close_keeping_errno(out, ok);
    if (ok) output.signals_held.reset();  // OUT is whole: a signal that waited ends the run now
    drop_output(committed);
    return ok;
}

}  // namespace platform
