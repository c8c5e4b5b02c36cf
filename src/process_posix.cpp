// The process on POSIX systems: the command tail, the standard streams occupied
// for the run, the log's file, the thread stacks, /proc and the progress
// line's terminal.
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "posix.hpp"
#include "process.hpp"

namespace platform {

namespace {

// Standard streams that were closed when the run started, occupied by files of
// the run's own: a path that names one of them names a closed stream.
struct Occupied {
    dev_t device;
    ino_t inode;
};
Occupied occupied_streams[3] = {};
int occupied_count = 0;

// Room for a run's messages, reserved in the log when it is opened: a few
// lines, each with a path or two of up to PATH_MAX bytes.
constexpr off_t LOG_ROOM = off_t{64} << 10;

// Whether a progress line is on the terminal, for the signal handler too.
// Set before the line is written: a signal that comes during the write
// clears what reached the terminal.
volatile std::sig_atomic_t line_shown = 0;

constexpr char CLEAR_LINE[] = "\r\033[K";  // back to the line's start, and the rest of it cleared

// Writes `text` to standard error where the run is in its terminal's
// foreground process group; false, nothing written, where it is not. Only
// what a signal handler may call. SIGTTOU is held meanwhile: a shell may take
// the terminal between the check and the write (the run stopped with ^Z,
// then `bg`), and with `stty tostop` the write would then stop the run, again
// at each SIGCONT, since the write starts over; held, the write goes through
// instead, one line over the prompt at worst, and the run is never stopped
// for a progress line.
bool write_in_foreground(const char* text, std::size_t size) {
    sigset_t ttou;
    sigset_t was;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &was);
    const bool foreground = ::tcgetpgrp(STDERR_FILENO) == ::getpgrp();
    for (std::size_t at = 0; foreground && at < size;) {
        const ssize_t put = ::write(STDERR_FILENO, text + at, size - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return foreground;
}

}  // namespace

char* command_tail(int argc, char** argv) {
    static std::string tail;
    tail.clear();
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail.data();
}

void occupy_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // A file of the run's own, unlike any other, so that a path naming it
        // is told apart; /dev/null only where the system makes no such files.
        int own = ::memfd_create("brenvex: closed standard stream", 0);
        if (own < 0) own = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
        struct stat st = {};
        if (own >= 0 && ::fstat(own, &st) == 0) occupied_streams[occupied_count++] = {st.st_dev, st.st_ino};
        if (own < 0) own = ::open("/dev/null", O_RDWR);
        // The lowest free descriptor is fd itself, which the open took.
        if (own != fd) std::exit(1);
    }
}

void size_thread_stacks() {
    struct rlimit stack = {};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0) stack.rlim_cur = RLIM_INFINITY;
    const std::size_t size = thread_stack_size(stack.rlim_cur == RLIM_INFINITY ? ~std::uint64_t{0} : stack.rlim_cur);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    if (::pthread_attr_setstacksize(&attr, size) == 0) ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

bool names_closed_stream(const char* path) {
    struct stat st = {};
    if (occupied_count == 0 || ::stat(path, &st) != 0) return false;
    for (int i = 0; i < occupied_count; ++i)
        if (occupied_streams[i].device == st.st_dev && occupied_streams[i].inode == st.st_ino) return true;
    return false;
}

std::FILE* open_log_file(const char* name) {
    int dir = -1;
    std::string place;
    int fd = -1;
    // Not blocking: a FIFO with no reader is a log that cannot be put in
    // place (ENXIO), rather than a run that waits for ever.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    switch (walk_to(name, &dir, &place)) {
        case Walk::Refused:
            return nullptr;
        case Walk::AsNamed:
            fd = ::open(name, FLAGS, 0666);
            break;
        case Walk::Placed: {
            // A FIFO or file planted in a shared folder is refused (links are,
            // by the walk): checked before the open, so that a planted file is
            // not emptied and a planted FIFO's reader never sees us come, and
            // again on what was opened, in case it was planted in between.
            struct stat st = {};
            const bool found_planted = ::fstatat(dir, place.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && planted(dir, st);
            if (!found_planted) fd = ::openat(dir, place.c_str(), FLAGS | O_NOFOLLOW, 0666);
            if (found_planted || (fd >= 0 && ::fstat(fd, &st) == 0 && planted(dir, st))) {
                if (fd >= 0) ::close(fd);
                fd = -1;
                errno = EACCES;
            }
            ::close(dir);
            break;
        }
    }
    // Blocking from here on, as any log: a reader that is there gets every message.
    if (fd >= 0 && ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        errno = err;
    }
    // Where the file system has no such reservation (or the log is a FIFO),
    // the messages take their room as they come.
    if (fd >= 0) static_cast<void>(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, LOG_ROOM));
    return stream_of(fd, "a");
}

std::uint64_t log_length(std::FILE* log) {
    struct stat st = {};
    return ::fstat(::fileno(log), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool cut_log(std::FILE* log, std::uint64_t length) {
    return ::ftruncate(::fileno(log), static_cast<off_t>(length)) == 0;
}

void flush_log(std::FILE* log) {
    if (std::fflush(log) == 0) static_cast<void>(::fdatasync(::fileno(log)));
}

bool messages_on_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void handle_ending_signals() { remove_temporary_on_every_exit(); }

int terminal_width() {
    struct winsize size = {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool show_line(std::string_view line) {
    // In one write, and without allocating: the search's thread draws too.
    char text[512];
    const std::size_t length = std::min(line.size(), sizeof text - (sizeof CLEAR_LINE - 1));
    text[0] = '\r';
    std::memcpy(text + 1, line.data(), length);
    std::memcpy(text + 1 + length, CLEAR_LINE + 1, sizeof CLEAR_LINE - 2);
    line_shown = 1;
    if (write_in_foreground(text, length + sizeof CLEAR_LINE - 1)) return true;
    line_shown = 0;
    return false;
}

void clear_line() {
    if (line_shown != 0) write_in_foreground(CLEAR_LINE, sizeof CLEAR_LINE - 1);
    line_shown = 0;
}

void clear_line_on_signal() {
    if (line_shown != 0) write_in_foreground(CLEAR_LINE, sizeof CLEAR_LINE - 1);
}

bool is_standard_output(const char* path) {
    struct stat named = {};
    struct stat out = {};
    return ::stat(path, &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

std::vector<std::string> temporary_folders() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::vector<std::string> folders;
    if (tmpdir != nullptr && *tmpdir != '\0' && std::string(tmpdir) != "/tmp") folders.emplace_back(tmpdir);
    folders.emplace_back("/tmp");
    return folders;
}

bool have_proc() { return ::access("/proc/self/fd", X_OK) == 0; }

std::string path_of_descriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::FILE* stream_of(int fd, const char* mode) {
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, mode);
    if (stream == nullptr && fd >= 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

}  // namespace platform
