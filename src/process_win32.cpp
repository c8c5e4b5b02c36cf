// The process on Windows: the command line read wide, and the log's file.
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "process.hpp"
#include "win32.hpp"
#include "words.hpp"

namespace platform {

namespace {

// Room for a run's messages, reserved in the log when it is opened: a few
// lines, each with a path or two.
constexpr LONGLONG LOG_ROOM = LONGLONG{64} << 10;

}  // namespace

char* command_tail(int /*argc*/, char** /*argv*/) {
    static std::string line;
    line = narrow(GetCommandLineW());
    return tail_of_command_line(line.data());
}

// The C runtime keeps descriptors 0 to 2 for the standard streams, open or
// not, and no path names them: nothing to do here.
void occupy_standard_streams() {}

// Windows gives a thread the stack the program asks for, whatever else.
void size_thread_stacks() {}

// Text mode: each line feed reaches the log as CR LF. A stream of its own,
// not the standard error stream reopened: started without standard handles,
// that stream has no descriptor, and the C runtime (Wine's, at least) cannot
// reopen it. Emptied, then opened again to append, as on Linux.
std::FILE* open_log_file(const char* name) {
    std::FILE* emptied = _wfopen(wide_path(name).c_str(), L"w");
    if (emptied == nullptr || std::fclose(emptied) != 0) return nullptr;
    std::FILE* log = _wfopen(wide_path(name).c_str(), L"a");
    // Room for the run's messages, its length unchanged; where the system
    // reserves none, the messages take their room as they come.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = LOG_ROOM;
    if (log != nullptr) SetFileInformationByHandle(handle_of(_fileno(log)), FileAllocationInfo, &room, sizeof room);
    return log;
}

std::uint64_t log_length(std::FILE* log) {
    const __int64 length = _filelengthi64(_fileno(log));
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

bool cut_log(std::FILE* log, std::uint64_t length) {
    return _chsize_s(_fileno(log), static_cast<__int64>(length)) == 0;
}

void flush_log(std::FILE* log) {
    if (std::fflush(log) == 0) static_cast<void>(_commit(_fileno(log)));
}

bool messages_on_terminal() { return false; }

// Exit processing removes a temporary (temporary_win32.cpp), and there is no
// progress line to clear.
void handle_ending_signals() {}

int terminal_width() { return 0; }

bool show_line(std::string_view /*line*/) { return false; }

void clear_line() {}

bool is_standard_output(const char* /*path*/) { return false; }

}  // namespace platform
