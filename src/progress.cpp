#include "progress.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A run that takes less than a second shows nothing; a longer one, a line
// four times a second: often enough to see it move, rarely enough to cost
// nothing and to be read.
constexpr auto FIRST_LINE_AFTER = std::chrono::seconds(1);
constexpr auto LINE_EVERY = std::chrono::milliseconds(250);

struct Step {
    const char* doing = nullptr;  // nullptr: no step, or nowhere to show it
    std::uint64_t total = 0;
    Clock::time_point started;
    Clock::time_point next_line;
};
Step step;
bool hidden = false;  // no line for the rest of the run

// Bytes as a person reads them: 812 KiB, 1.4 GiB.
void put_bytes(char* out, std::size_t size, double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        bytes /= 1024;
        ++unit;
    }
    std::snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

// The line, in `line`, that fits in `width` columns (0: any) with one left
// over, since a terminal may wrap a line that fills its row: what the step
// does and how far it is (the share, or the bytes where the size is not
// known), then the bytes, then the rate, as far as they fit. Its length; 0
// where not even the first two fit. Into a buffer of the caller's: the
// search's thread draws too, where nothing may throw.
std::size_t fit_line(char* line, std::size_t size, std::size_t width, const char* share, const char* bytes,
                     const char* rate) {
    const bool known = *share != '\0';
    const char* pieces[] = {known ? share : bytes, known ? bytes : rate, known ? rate : nullptr};
    for (std::size_t kept = known ? 3 : 2; kept >= 1; --kept) {
        std::size_t length = static_cast<std::size_t>(std::snprintf(line, size, "%s", step.doing));
        for (std::size_t i = 0; i < kept && length < size; ++i)
            length += static_cast<std::size_t>(
                std::snprintf(line + length, size - length, "%s%s", i == 0 ? " " : "  ", pieces[i]));
        if (length < size && (width == 0 || length < width)) return length;
    }
    return 0;
}

}  // namespace

void hide_progress() {
    end_progress();
    hidden = true;
}

void start_progress(const char* doing, std::uint64_t total) {
    static const bool to_terminal = platform::messages_on_terminal();
    end_progress();
    step = Step{};
    if (!to_terminal || hidden) return;
    step.doing = doing;
    step.total = total;
    step.started = Clock::now();
    step.next_line = step.started + FIRST_LINE_AFTER;
}

void show_progress(std::uint64_t done) {
    if (step.doing == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (now < step.next_line) return;
    step.next_line = now + LINE_EVERY;
    const double seconds = std::chrono::duration<double>(now - step.started).count();
    char share[16] = "";
    if (step.total > 0)
        std::snprintf(share, sizeof share, "%3.0f%%",
                      100.0 * static_cast<double>(done) / static_cast<double>(step.total));
    char bytes[32];
    char rate[32];
    put_bytes(bytes, sizeof bytes, static_cast<double>(done));
    put_bytes(rate, sizeof rate, static_cast<double>(done) / seconds);
    std::strncat(rate, "/s", sizeof rate - std::strlen(rate) - 1);
    // The width as it is now: a terminal may be made narrower at any time.
    char line[256];
    const std::size_t length =
        fit_line(line, sizeof line, static_cast<std::size_t>(platform::terminal_width()), share, bytes, rate);
    if (length == 0)
        platform::clear_line();
    else
        platform::show_line({line, length});
}

void end_progress() { platform::clear_line(); }

platform::Progress progress_line() { return {start_progress, show_progress, end_progress}; }
