// The copy's steps on Linux: the kernel copies where it can, IN's holes stay
// holes, and a new OUT gets IN's permission bits.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "copy.hpp"
#include "output.hpp"

namespace platform {

namespace {

// Bytes asked of copy_file_range at a time: the run can start their writeback
// between calls, as the loop does between writes.
constexpr std::size_t KERNEL_COPY_STEP = std::size_t{8} << 20;

// Copies up to `step` bytes at *read_at in `in` to *at in `out`, a buffer's
// worth at most, through the program, as copy_file_range does in the
// kernel: the bytes copied, 0 at IN's end, -1 (errno set) on failure, the
// offsets advanced past what was written either way.
ssize_t copy_through_buffer(int in, off_t* read_at, int out, off_t* at, std::size_t step) {
    // Static, off the stack, as the loop's: the run copies on one thread at
    // a time. 128 KiB, not the loop's 256: one write of 256 KiB into a fresh
    // file took up to twice the time of two of 128 (ext4, Linux 6.18).
    static char buffer[128 * 1024];
    const ssize_t got = ::pread(in, buffer, std::min(sizeof buffer, step), *read_at);
    for (ssize_t put = 0; put < got;) {
        const ssize_t wrote = ::pwrite(out, buffer + put, static_cast<std::size_t>(got - put), *at);
        if (wrote < 0) return -1;
        put += wrote;
        *at += wrote;
        *read_at += wrote;
    }
    return got;
}

bool kernel_declined(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == EPERM;
}

}  // namespace

// Where both are regular files and neither stream holds bytes of its own: a
// fresh `to` shares `from`'s extents where the file system can (FICLONE: no
// data moves at all), else copy_file_range copies without passing through
// the program. Into a `to` with nothing from its position on, only IN's data
// is copied, by copy_file_range or, where the kernel cannot (two file
// systems), through a buffer: IN's holes stay holes whatever file system
// `to` is on. Both streams are left at their ends, as the loop leaves them;
// after a failure `to` is left where the copy stopped.
Kernel copy_in_kernel(std::FILE* from, std::FILE* to, Output* paced, const Copied& copied_so_far) {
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
    // Only a file with nothing from `at` on reads as zeros where a hole is
    // skipped: where OUT holds old bytes, every byte is written.
    const bool sparse = target.st_size <= at;
    const off_t at_start = at;
    off_t read_at = start;
    bool copied = false;
    bool through_buffer = false;
    // IN's data runs from read_at to here: the holes are looked for once per
    // run of data, since finding one can take a walk over all of it (tmpfs).
    off_t data_end = start;
    for (;;) {
        std::size_t step = KERNEL_COPY_STEP;
        if (sparse && read_at >= data_end) {
            // ENXIO: no data from here on. Any other failure (EINVAL: a file
            // system that cannot say) is taken as data, and copied.
            const off_t data = ::lseek(in, read_at, SEEK_DATA);
            const off_t next = data < 0 && errno == ENXIO ? source.st_size : data < 0 ? read_at : data;
            at += std::max<off_t>(0, next - read_at);
            read_at = std::max(read_at, next);
            data_end = std::max(read_at, ::lseek(in, read_at, SEEK_HOLE));
        }
        if (data_end > read_at) step = std::min(step, static_cast<std::size_t>(data_end - read_at));
        const ssize_t got = through_buffer ? copy_through_buffer(in, &read_at, out, &at, step)
                                           : ::copy_file_range(in, &read_at, out, &at, step, 0);
        if (got == 0) break;
        if (got < 0 && !copied && (through_buffer ? errno == ESPIPE : kernel_declined(errno))) {
            // Not for these files: copy_file_range between two file systems
            // or on one without the call, where the buffer copies IN's data
            // alone into a fresh file; or a file written only in turn (of
            // /proc), which takes no write at an offset. The loop copies
            // every byte then, both streams back where they were.
            if (!through_buffer && sparse) {
                through_buffer = true;
                continue;
            }
            return ::fseeko(from, start, SEEK_SET) == 0 && ::fseeko(to, at_start, SEEK_SET) == 0 ? Kernel::Declined
                                                                                                 : Kernel::Failed;
        }
        if (got < 0) {
            // Left where the copy stopped, so that the caller can tell what reached it.
            const int err = errno;
            static_cast<void>(::fseeko(to, at, SEEK_SET));
            errno = err;
            return Kernel::Failed;
        }
        copied = true;
        if (paced != nullptr) pace_output(*paced, 0, static_cast<std::uint64_t>(at));
        copied_so_far(static_cast<std::uint64_t>(at - at_start));
    }
    // A hole at the end has no byte to copy: the length says it.
    struct stat now = {};
    if (sparse && (::fstat(out, &now) != 0 || (now.st_size < at && ::ftruncate(out, at) != 0))) return Kernel::Failed;
    return ::fseeko(from, read_at, SEEK_SET) == 0 && ::fseeko(to, at, SEEK_SET) == 0 ? Kernel::Copied : Kernel::Failed;
}

// Asked of the file systems, for two regular files, with a clone of nothing
// from past IN's end: one that shares extents gets as far as its own checks
// and refuses the range (EINVAL); one that cannot says so first (EOPNOTSUPP,
// or EXDEV for two file systems). Nothing is cloned either way.
bool copy_would_share(std::FILE* from, Output& output) {
    std::FILE* out = output_stream(output);
    constexpr off_t PAST_THE_END = std::numeric_limits<off_t>::max();
    struct stat source = {};
    struct stat target = {};
    if (::fstat(::fileno(from), &source) != 0 || ::fstat(::fileno(out), &target) != 0 || !S_ISREG(source.st_mode) ||
        !S_ISREG(target.st_mode) || source.st_size >= PAST_THE_END)
        return false;
    file_clone_range nothing = {};
    nothing.src_fd = ::fileno(from);
    nothing.src_offset = static_cast<std::uint64_t>(PAST_THE_END);
    return ::ioctl(::fileno(out), FICLONERANGE, &nothing) != 0 && errno == EINVAL;
}

}  // namespace platform
