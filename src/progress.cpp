#include "progress.hpp"

#include <chrono>
#include <cstdio>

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
    bool shown = false;
};
Step step;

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

}  // namespace

void start_progress(const char* doing, std::uint64_t total) {
    static const bool to_terminal = platform::messages_on_terminal();
    end_progress();
    step = Step{};
    if (!to_terminal) return;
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
    char bytes[32];
    char rate[32];
    put_bytes(bytes, sizeof bytes, static_cast<double>(done));
    put_bytes(rate, sizeof rate, static_cast<double>(done) / seconds);
    char share[16] = "";
    if (step.total > 0)
        std::snprintf(share, sizeof share, "%3.0f%%  ",
                      100.0 * static_cast<double>(done) / static_cast<double>(step.total));
    // Back to the line's start, and the rest of the line cleared.
    std::fprintf(stderr, "\r%s %s%s  %s/s\033[K", step.doing, share, bytes, rate);
    std::fflush(stderr);
    step.shown = true;
}

void end_progress() {
    if (step.shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    step.shown = false;
}
