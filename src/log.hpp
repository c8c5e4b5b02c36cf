// The log: brenvex.log in the current directory, emptied by every run, the one
// place every message goes, and the log's own texts for error numbers.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

inline constexpr char LOG_FILE_NAME[] = "brenvex.log";

struct ErrorText {
    int number;
    const char* text;
};

// Keyed by the conditions' names, so each platform supplies its own numbers.
// Deliberately not strerror: several of these wordings differ from it.
inline constexpr ErrorText ERROR_TEXT_TABLE[] = {
    {ENOENT, "No such file or directory"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file number"},
    {ECHILD, "No spawned processes"},
    {EAGAIN, "No more processes or not enough memory or maximum nesting level reached"},
    {ENOMEM, "Not enough memory"},
    {EACCES, "Permission denied"},
    {EEXIST, "File exists"},
    {EXDEV, "Cross-device link"},
    {EINVAL, "Invalid argument"},
    {EMFILE, "Too many open files"},
    {ENOSPC, "No space left on device"},
    {EDOM, "Math argument"},
    {ERANGE, "Result too large"},
    {EDEADLOCK, "Resource deadlock would occur"},
};

// Opens the log, emptied, then written in append mode. After a failure
// nothing more can be reported; where standard error is a terminal, one
// line there says why the log could not be made.
bool open_log();

// A message made from a printf-style format, as log_message writes it.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...);

// Writes one message to the log, printf-style, in one write; on Linux to a
// terminal too, where standard error was one when the log was opened. To
// standard error while no log is open (a test that calls the parts directly).
[[gnu::format(printf, 1, 2)]] void log_message(const char* format, ...);

// Writes `text` as it stands, as log_message does, allocating nothing: for
// a run out of memory.
void log_text(std::string_view text);

// A line that stands at the log's end while OUT is written into, saying
// where the whole result is and how to finish: written and flushed to disk
// before OUT's first byte changes, so that a run cut short there (kill -9, a
// power cut) leaves a log that tells. Messages written meanwhile come before
// it. Taken back once OUT is whole (withdraw_standing_line); left, and shown
// on the terminal too, where the run ends before (keep_standing_line).
void log_standing_line(std::string text);
void withdraw_standing_line();
void keep_standing_line();

// The table's text for err, or "Unknown error <err>".
std::string errno_text(int err);

// Writes prefix, " : ", errno_text(err) and a line feed to the log.
void log_errno_text(const char* prefix, int err);
