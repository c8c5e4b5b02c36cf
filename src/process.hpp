// The process around the run: its command line, its standard streams, the
// log's file, the ending signals and the terminal the progress line is drawn
// on (process_posix.cpp or process_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform {

// The command line after the program's own name, as one writable string that
// lives for the whole run. Linux joins argv[1..] with single spaces; Windows
// ignores both arguments and reads its own command line.
char* command_tail(int argc, char** argv);

// Makes sure that descriptors 0, 1 and 2 are open, so that no file the run
// opens takes one of them: a run started with standard output closed would
// otherwise open IN as descriptor 1, and /dev/stdout would name IN. A path
// that names a stream that was closed (/dev/stdout, /dev/fd/1) is then
// missing to open_file and open_output, as it would be without this. Call it
// first.
void occupy_standard_streams();

// The search's thread needs a few KiB of stack, in a few calls deep: 256 KiB
// is far more than that, under the sanitizers too, and little enough to map
// under any memory limit the run itself meets.
inline constexpr std::size_t THREAD_STACK_SIZE = std::size_t{256} << 10;

// The stack each thread the run starts (the -c search's) is given under a
// stack limit of `stack_limit` bytes (~0: none): the run's own size, never
// the limit, which glibc would take for each. A small limit (ulimit -s 16)
// would leave the thread too little; a large one, more than a memory limit
// (ulimit -v) lets the run map, and the search, with no thread to be had,
// would run alone, first, IN read twice in turn.
constexpr std::size_t thread_stack_size(std::uint64_t /*stack_limit*/) { return THREAD_STACK_SIZE; }

// Gives the threads the run starts the stack thread_stack_size decides for
// the run's stack limit. Call it before any thread starts; nothing to do on
// Windows, which gives a thread the stack the program asks for.
void size_thread_stacks();

// Opens the log file `name` in the current directory, emptied, for text in
// append mode. nullptr where it cannot be created, or where it is a symbolic
// link planted by another user in a shared folder. Room for the run's
// messages is reserved in it, its length unchanged, so that a disk the run
// fills still takes the message that says so.
std::FILE* open_log_file(const char* name);

// The log's length; the log cut back to `length`; the log on disk. So that a
// line can stand at its end while OUT is written into, reach the disk before
// OUT's first byte changes, and be taken back once OUT is whole.
std::uint64_t log_length(std::FILE* log);
bool cut_log(std::FILE* log, std::uint64_t length);
void flush_log(std::FILE* log);

// Whether the run's messages are also for a person: on Linux, standard error
// is a terminal. Never on Windows, whose windowless program has none.
bool messages_on_terminal();

// The run's handler for the ending signals, from its start on, where the
// system has them: whatever ends the run clears the progress line and takes
// a temporary of the run's with it, from the first step that shows a line or
// makes a file; and PID 1, for which the system drops what the default
// would do, is ended by them as any process is. Call it once the log is open.
void handle_ending_signals();

// The progress line, on standard error's terminal (Linux). Its width now in
// columns, 0 where the terminal does not say.
int terminal_width();

// Draws `line` over the one shown. Only while the run is in its terminal's
// foreground process group: in the background it would be drawn over the
// shell's prompt, or the run stopped for it (stty tostop). False, with
// nothing written, where it is not; a line shown before is then the shell's
// to write past, and no longer the run's to clear.
bool show_line(std::string_view line);

// Clears the line shown, where there is one and the run is in the foreground.
void clear_line();

// Whether `path` names the file standard output writes to.
bool is_standard_output(const char* path);

}  // namespace platform
