// Writeback of the output started as the result is written (Linux), rather
// than all of it left to the flush at commit.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "output.hpp"
#include "output_posix.hpp"

namespace platform {

namespace {

// Writeback is started a step at a time, and the run waits only for what was
// started a window before: the disk writes while the run reads and scrambles,
// and the final flush waits for no more than a window. A step of 4 MiB makes
// the calls few beside the bytes they start; a window of eight steps keeps
// the disk busy while the run goes on, and bounds both what the system holds
// for the run and what the flush at commit waits for. More than a window not
// yet started (a result held back a while, see Watch; a hole jumped over)
// is started at once and not waited for here: the disk drains it while the
// run goes on, rather than stopping it, and the flush at commit finds it
// written or on its way.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{4} << 20;
constexpr std::uint64_t WRITEBACK_WINDOW = std::uint64_t{32} << 20;

}  // namespace

void pace_output(std::FILE* out, std::uint64_t written) {
    Pacing& pacing = the_output().pacing;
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
