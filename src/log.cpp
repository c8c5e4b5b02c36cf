#include "log.hpp"

#include <cstdarg>
#include <cstdio>

#include "platform.hpp"

namespace {

std::FILE* log_file = nullptr;

}  // namespace

bool open_log() {
    log_file = platform::open_log_file(LOG_FILE_NAME);
    // Unbuffered: a message is written whole as soon as it is made, so the
    // log holds it even if the run is ended by a signal right after.
    if (log_file != nullptr) std::setvbuf(log_file, nullptr, _IONBF, 0);
    return log_file != nullptr;
}

void log_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(log_file != nullptr ? log_file : stderr, format, args);
    va_end(args);
}

std::string errno_text(int err) {
    for (const ErrorText& row : ERROR_TEXT_TABLE)
        if (row.number == err) return row.text;
    return "Unknown error " + std::to_string(err);
}

void log_errno_text(const char* prefix, int err) { log_message("%s : %s\n", prefix, errno_text(err).c_str()); }
