// Writeback of the output started as the result is written (Linux), rather
// than all of it left to the flush at commit.
#include <fcntl.h>

#include <algorithm>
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
// for the run and what the flush at commit waits for. A result held back a
// while (see Watch) is started at once and waited for at most two steps a
// step: the disk drains it while the run goes on, rather than stopping it.
constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{4} << 20;
constexpr std::uint64_t WRITEBACK_WINDOW = std::uint64_t{32} << 20;

}  // namespace

void pace_output(std::FILE* out, std::uint64_t written) {
    Pacing& pacing = the_output().pacing;
    if (!pacing.on || written < pacing.started + WRITEBACK_STEP) return;
    // A failure here shows again, and is reported, when the output is committed.
    if (std::fflush(out) != 0) return;
    const int fd = ::fileno(out);
    ::sync_file_range(fd, static_cast<off_t>(pacing.started), static_cast<off_t>(written - pacing.started),
                      SYNC_FILE_RANGE_WRITE);
    pacing.started = written;
    if (written <= pacing.settled + WRITEBACK_WINDOW) return;
    const std::uint64_t settle = std::min(written - WRITEBACK_WINDOW, pacing.settled + 2 * WRITEBACK_STEP);
    ::sync_file_range(fd, static_cast<off_t>(pacing.settled), static_cast<off_t>(settle - pacing.settled),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    pacing.settled = settle;
}

}  // namespace platform
