#include "log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "process.hpp"
#include "progress.hpp"

namespace {

constexpr char CANNOT_OPEN_LOG[] = "brenvex: cannot open %s: %s\n";

std::FILE* log_file = nullptr;
bool on_terminal = false;  // a person at a terminal sees each message too

// The standing line, and where in the log it begins while it stands there.
struct Standing {
    std::string text;
    std::uint64_t at = 0;   // where it begins in the log
    std::uint64_t end = 0;  // and ends (text mode may write more bytes than it has)
    bool stands = false;    // at the log's end, as far as this run knows
    bool written = false;   // in the log, at its end or before another run's messages
};
Standing standing;

}  // namespace

bool open_log() {
    on_terminal = platform::messages_on_terminal();
    log_file = platform::open_log_file(LOG_FILE_NAME);
    if (log_file == nullptr) {
        // Nowhere else to say it: the person at the terminal, if any, is told.
        const int err = errno;
        if (on_terminal) std::fprintf(stderr, CANNOT_OPEN_LOG, LOG_FILE_NAME, std::strerror(err));
        return false;
    }
    // Unbuffered: each message reaches the log in the one write made for it.
    std::setvbuf(log_file, nullptr, _IONBF, 0);
    return true;
}

namespace {

std::string vformatted(const char* format, va_list args) {
    std::string text(256, '\0');
    for (;;) {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(text.data(), text.size(), format, again);
        va_end(again);
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(static_cast<std::size_t>(n) + 1);
    }
}

}  // namespace

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatted(format, args);
    va_end(args);
    return text;
}

void log_message(const char* format, ...) {
    // Made whole first, then written at once: in append mode, the messages
    // of runs that share a folder never mix inside a line.
    va_list args;
    va_start(args, format);
    const std::string text = vformatted(format, args);
    va_end(args);
    log_text(text);
}

namespace {

// Off the log's end, where it is still the last thing there: a run that
// started since (and emptied the log) or wrote after it keeps its own.
bool take_back_standing() {
    if (!standing.stands) return false;
    standing.stands = false;
    if (platform::log_length(log_file) != standing.end) return false;
    if (!platform::cut_log(log_file, standing.at)) return false;
    standing.written = false;
    return true;
}

void put_standing() {
    standing.at = platform::log_length(log_file);
    standing.stands = std::fwrite(standing.text.data(), 1, standing.text.size(), log_file) == standing.text.size();
    standing.end = platform::log_length(log_file);
    standing.written = standing.stands;
}

}  // namespace

void log_standing_line(std::string text) {
    if (log_file == nullptr) return;
    standing.text = std::move(text);
    put_standing();
    platform::flush_log(log_file);
}

void withdraw_standing_line() {
    if (log_file != nullptr) take_back_standing();
    standing = {};
}

void keep_standing_line() {
    if (log_file == nullptr || standing.text.empty()) return;
    if (!standing.written) put_standing();
    standing.stands = false;
    if (on_terminal) {
        end_progress();
        std::fwrite(standing.text.data(), 1, standing.text.size(), stderr);
    }
    standing.text.clear();
}

void log_text(std::string_view text) {
    // A message comes before the standing line, which stays the log's last.
    const bool moved = log_file != nullptr && take_back_standing();
    std::fwrite(text.data(), 1, text.size(), log_file != nullptr ? log_file : stderr);
    if (moved) put_standing();
    if (log_file != nullptr && on_terminal) {
        end_progress();  // a line of its own, not over the progress line
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

std::string errno_text(int err) {
    for (const ErrorText& row : ERROR_TEXT_TABLE)
        if (row.number == err) return row.text;
    return "Unknown error " + std::to_string(err);
}

void log_errno_text(const char* prefix, int err) { log_message("%s : %s\n", prefix, errno_text(err).c_str()); }
