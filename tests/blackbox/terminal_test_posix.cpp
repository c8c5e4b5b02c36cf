// What a person at a terminal is shown (Linux).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

// Output of a shell command, run in dir.
std::string output_of(const fs::path& dir, const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(("cd '" + dir.string() + "' && " + command).c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, got);
        ::pclose(p);
    }
    return out;
}

// Runs the program with `tail` in dir, as nobody where we are root, with
// standard error on a pseudo-terminal of its own or on a pipe: its status
// (-1 where it could not be run) and what standard error got.
std::pair<int, std::string> run_showing_errors(const fs::path& dir, const std::string& tail, bool terminal) {
    int ours = -1;
    int theirs = -1;
    if (terminal) {
        ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = ours >= 0 && ::grantpt(ours) == 0 && ::unlockpt(ours) == 0 ? ::ptsname(ours) : nullptr;
        theirs = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    } else {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ours = ends[0];
            theirs = ends[1];
        }
    }
    const Started run =
        ours >= 0 && theirs >= 0 ? start_in(dir, tail, {.as_nobody = true, .stderr_to = theirs}) : NOT_STARTED;
    if (theirs >= 0) ::close(theirs);
    std::string got;
    char buffer[4096];
    // A terminal's reader gets EIO once no one has it open any more.
    for (ssize_t n; run != NOT_STARTED && (n = ::read(ours, buffer, sizeof buffer)) != 0;) {
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    if (ours >= 0) ::close(ours);
    return {finish(run), got};
}
// The shares a progress line labelled `doing` showed, in order.
std::vector<int> shares_shown(const std::string& shown, const std::string& doing) {
    std::vector<int> shares;
    const std::string line = "\r" + doing + " ";
    for (std::size_t at = 0; (at = shown.find(line, at)) != std::string::npos; ++at)
        shares.push_back(std::atoi(shown.c_str() + at + line.size()));
    return shares;
}

bool rising(const std::vector<int>& shares) {
    return shares.size() >= 2 && std::is_sorted(shares.begin(), shares.end()) && shares.front() < shares.back();
}

// How a run is started at a terminal of its own.
struct Job {
    int columns = 80;
    bool tostop = false;             // stty tostop: a background job that writes to the terminal is stopped
    bool background = false;         // started as `brenvex ... &`
    int input = -1;                  // standard input on this descriptor; else the terminal, as a shell gives it
    int output = -1;                 // standard output likewise
    bool own_pid_namespace = false;  // the run as PID 1 of a PID namespace of its own
};

// What the shell tells the test, in one write each.
struct Report {
    char what;  // 'P' the run's process id, 'S' stopped by the signal, 'E' ended with the wait status,
                // 'A' a command done, 'N' no PID namespace to be had
    int value;
};

// The run in a session whose controlling terminal is a pseudo-terminal the
// test reads, in a process group of its own, beside a small shell (the
// session's leader, a child of the test) that hands the terminal to the run
// or takes it back, as `fg` and `bg` do, and tells when the run stops or
// ends. The run's group is not orphaned, so that a write from the background
// stops it under tostop, as at a real shell.
class AtTerminal {
public:
    AtTerminal(const fs::path& dir, const std::string& tail, const Job& job) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name =
            master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
        int commands[2] = {-1, -1};
        int reports[2] = {-1, -1};
        const int program = ::open(BRENVEX_EXE, O_RDONLY | O_CLOEXEC);
        if (name == nullptr || program < 0 || ::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0)
            return;
        // Made before the fork: the shell only makes calls a signal handler could.
        const std::string terminal = name;
        const std::string folder = dir.string();
        std::vector<std::string> args{BRENVEX_EXE};
        for (std::size_t at = 0; at <= tail.size();) {
            const std::size_t space = std::min(tail.find(' ', at), tail.size());
            args.push_back(tail.substr(at, space - at));
            at = space + 1;
        }
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        shell_ = ::fork();
        if (shell_ == 0) be_shell(terminal.c_str(), folder.c_str(), job, program, argv.data(), commands[0], reports[1]);
        ::close(program);
        ::close(commands[0]);
        ::close(reports[1]);
        commands_ = commands[1];
        reports_ = reports[0];
        while (run_ == 0 && !ended_ && !refused_ && pump(20'000)) {
        }
    }
    AtTerminal(const AtTerminal&) = delete;
    AtTerminal& operator=(const AtTerminal&) = delete;
    ~AtTerminal() {
        if (run_ > 0 && !ended_) ::kill(run_, SIGKILL);
        finish();
        for (int fd : {master_, commands_, reports_})
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return run_ > 0; }
    bool refused() const { return refused_; }  // no PID namespace could be made
    pid_t pid() const { return run_; }

    // The progress lines drawn so far: the text between a carriage return
    // and the end-of-line clearing, a clearing alone left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> drawn;
        for (std::size_t at = 0; (at = shown_.find('\r', at)) != std::string::npos;) {
            const std::size_t end = shown_.find("\033[K", ++at);
            if (end != std::string::npos && end > at && shown_.find('\r', at) >= end)
                drawn.push_back(shown_.substr(at, end - at));
        }
        return drawn;
    }

    // Reads the terminal until `count` progress lines have been drawn in
    // all; false where the run ended first, or none came for long.
    bool wait_for_lines(std::size_t count) {
        while (lines().size() < count && !ended_)
            if (!pump(20'000)) return false;
        return lines().size() >= count;
    }

    // Reads the terminal for `ms`, or until the run ends; whether nothing
    // was written to it meanwhile.
    bool quiet_for(int ms) {
        const std::size_t before = shown_.size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto now = std::chrono::steady_clock::now(); now < until && !(ended_ && closed_);
             now = std::chrono::steady_clock::now())
            pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
        return shown_.size() == before;
    }

    // As ^Z then `bg`, or `fg`: the run stopped, the terminal handed over
    // while it is, and the run let go on. What it wrote before it stopped is
    // read first.
    void to_background() { move('b'); }
    void to_foreground() { move('f'); }

    void send(int sig) const {
        if (run_ > 0 && !ended_) ::kill(run_, sig);
    }

    // Waits for the run's end and for the terminal to be closed (a run that
    // has not ended within 20 s is killed); its wait status.
    int finish() {
        if (commands_ >= 0) ::close(commands_);
        commands_ = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shell_ > 0 && !(ended_ && closed_)) {
            if (std::chrono::steady_clock::now() > until) send(SIGKILL);
            if (!pump(1000) && refused_) break;
        }
        if (shell_ > 0) ::waitpid(shell_, nullptr, 0);
        shell_ = -1;
        return status_;
    }

    const std::string& shown() const { return shown_; }
    // The stops that were not the test's own: by the terminal (SIGTTOU).
    const std::vector<int>& stops() const { return stops_; }

private:
    // The session's leader, after the fork: async-signal-safe calls only.
    [[noreturn]] static void be_shell(const char* terminal, const char* dir, const Job& job, int program, char** argv,
                                      int commands, int reports) {
        const auto report = [reports](char what, int value) {
            const Report r{what, value};
            if (::write(reports, &r, sizeof r) != sizeof r) ::_exit(1);
        };
        ::setsid();
        const int tty = ::open(terminal, O_RDWR);  // the session's controlling terminal from here
        if (tty < 0) ::_exit(1);
        const winsize size{static_cast<unsigned short>(24), static_cast<unsigned short>(job.columns), 0, 0};
        ::ioctl(tty, TIOCSWINSZ, &size);
        termios modes{};
        if (job.tostop && ::tcgetattr(tty, &modes) == 0) {
            modes.c_lflag |= TOSTOP;
            ::tcsetattr(tty, TCSANOW, &modes);
        }
        ::signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal over from the background too
        if (job.own_pid_namespace && ::unshare(CLONE_NEWPID) != 0) {
            report('N', errno);
            ::_exit(0);
        }
        const pid_t run = ::fork();
        if (run == 0) {
            ::setpgid(0, 0);
            if (!job.background) ::tcsetpgrp(tty, ::getpgrp());
            ::signal(SIGTTOU, SIG_DFL);
            ::dup2(job.input >= 0 ? job.input : tty, STDIN_FILENO);
            ::dup2(job.output >= 0 ? job.output : tty, STDOUT_FILENO);
            ::dup2(tty, STDERR_FILENO);
            if (::chdir(dir) == 0) ::fexecve(program, argv, environ);
            ::_exit(127);
        }
        ::setpgid(run, run);
        if (!job.background) ::tcsetpgrp(tty, run);
        // Nothing of the test's held open here: a pipe's end the test
        // closes must end the run's input.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != tty && fd != commands && fd != reports) ::close(fd);
        report('P', run);
        for (bool listening = true;;) {
            pollfd command{commands, POLLIN, 0};
            char what = 0;
            if (::poll(&command, listening ? 1 : 0, 10) > 0) {
                listening = ::read(commands, &what, 1) == 1;
                if (listening) {
                    ::tcsetpgrp(tty, what == 'f' ? run : ::getpgrp());
                    report('A', 0);
                }
            }
            int status = 0;
            if (::waitpid(run, &status, WUNTRACED | WNOHANG) != run) continue;
            if (!WIFSTOPPED(status)) {
                report('E', status);
                ::_exit(0);
            }
            report('S', WSTOPSIG(status));
            // Stopped by the terminal, the run would wait for the user: ended.
            if (WSTOPSIG(status) != SIGSTOP) ::kill(run, SIGKILL);
        }
    }

    // Reads what comes from the terminal and the shell within `ms`; false
    // where nothing came.
    bool pump(int ms) {
        pollfd fds[2] = {{closed_ ? -1 : master_, POLLIN, 0}, {reports_, POLLIN, 0}};
        if ((closed_ && reports_ < 0) || ::poll(fds, 2, ms) <= 0) return false;
        char buffer[4096];
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
            closed_ = n <= 0 && errno != EINTR && errno != EAGAIN;  // EIO once the terminal is no one's
        }
        Report r{};
        if (fds[1].revents != 0) {
            if (::read(reports_, &r, sizeof r) != sizeof r) {
                ended_ = true;  // the shell is gone
                ::close(reports_);
                reports_ = -1;
                return true;
            }
            if (r.what == 'P') run_ = r.value;
            if (r.what == 'S' && r.value == SIGSTOP) ++test_stops_;
            if (r.what == 'S' && r.value != SIGSTOP) stops_.push_back(r.value);
            if (r.what == 'E') {
                ended_ = true;
                status_ = r.value;
            }
            if (r.what == 'A') ++acks_;
            if (r.what == 'N') refused_ = ended_ = closed_ = true;
        }
        return true;
    }

    void move(char to) {
        const int stops = test_stops_;
        const int acks = acks_;
        send(SIGSTOP);
        while (test_stops_ == stops && !ended_ && pump(20'000)) {
        }
        while (pump(0)) {
        }
        if (ended_) return;
        const bool told = ::write(commands_, &to, 1) == 1;
        while (told && acks_ == acks && !ended_ && pump(20'000)) {
        }
        send(SIGCONT);
    }

    int master_ = -1;
    int commands_ = -1;
    int reports_ = -1;
    pid_t shell_ = -1;
    pid_t run_ = 0;
    std::string shown_;
    bool ended_ = false;
    bool closed_ = false;
    bool refused_ = false;
    int status_ = -1;
    int test_stops_ = 0;
    int acks_ = 0;
    std::vector<int> stops_;
};

// Zeros into a pipe's end until stopped, a few tens of MiB a second: a
// piped IN that lasts as long as the test wants, without filling a disk.
class Feeder {
public:
    explicit Feeder(int fd)
        : fd_(fd), thread_([this] {
              std::signal(SIGPIPE, SIG_IGN);  // a run that ends closes the pipe
              static const std::string zeros(64 << 10, '\0');
              while (!stop_ && ::write(fd_, zeros.data(), zeros.size()) > 0) ::usleep(1000);
          }) {}
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    ~Feeder() { stop(); }
    // IN ends here.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A run long enough to show lines at any speed this suite meets, ended by
// the test: 64 GiB of holes, which cost no disk.
fs::path lasting_input(const fs::path& dir) {
    std::ofstream(dir / "in", std::ios::binary).close();
    fs::resize_file(dir / "in", std::uintmax_t{64} << 30);
    return dir / "in";
}

bool ended_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

}  // namespace

// A person at a terminal sees every message the log gets, the help included
// (a pseudo-terminal made by `script`); where standard error is a file or a
// pipe, nothing is written there, and the log gets the same either way.
TEST(Terminal, ShowsWhatTheLogGetsToAPersonOnly) {
    if (!have_commands("script")) GTEST_SKIP() << "needs script (Debian: bsdutils)";
    const fs::path dir = scratch_dir("terminal");
    const std::string exe = std::string("'") + BRENVEX_EXE + "'";
    const std::string missing = "crypt: error: opening: nope  : No such file or directory\n";
    const auto on_terminal = [](const std::string& text) {  // a terminal ends lines with CR LF
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    };
    EXPECT_EQ(on_terminal(missing), output_of(dir, "script -qec \"" + exe + " nope out\" /dev/null"));
    EXPECT_EQ(missing, read_file(dir / "brenvex.log"));
    EXPECT_EQ(on_terminal(HELP), output_of(dir, "script -qec \"" + exe + " -h\" /dev/null"));
    EXPECT_EQ(HELP, read_file(dir / "brenvex.log"));
    EXPECT_EQ("", output_of(dir, exe + " nope out 2>&1"));
    EXPECT_EQ(missing, read_file(dir / "brenvex.log"));
    if (!HasFailure()) remove_tree(dir);
}

// Where the log cannot be made (a folder the user may not write), nothing is
// done, and a person at a terminal is told why in one line; the help and
// the run with no words too. Without a terminal nothing is shown.
TEST(Terminal, ToldWhyTheLogCannotBeMade) {
    const fs::path dir = scratch_dir("no_log");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::permissions(dir, static_cast<fs::perms>(0555));
    if (::geteuid() == 0 && !reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir;
    const std::string told = "brenvex: cannot open brenvex.log: Permission denied\r\n";
    for (const std::string tail : {"in open/out", "-h", ""}) {
        for (const bool terminal : {true, false}) {
            const auto [status, shown] = run_showing_errors(dir, tail, terminal);
            SCOPED_TRACE(testing::Message() << (tail.empty() ? "no words" : tail)
                                            << (terminal ? ", at a terminal" : ", standard error a pipe"));
            EXPECT_EQ(1, status);
            EXPECT_EQ(terminal ? told : "", shown);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "brenvex.log"));
    EXPECT_TRUE(fs::is_empty(dir / "open")) << "something was done";
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    if (!HasFailure()) remove_tree(dir);
}

// A run that lasts shows how far it is on one line that it rewrites, the
// share rising, and clears it at its end; the log gets none of it, nor does
// standard error as a file. Slowed by strace (each write held 100 ms), the run
// outlasts the second after which the line first shows.
TEST(Terminal, LongRunShowsHowFarItIsAndClearsTheLine) {
    if (!have_commands("script") || !have_commands("strace")) GTEST_SKIP() << "needs script and strace";
    const fs::path dir = scratch_dir("progress");
    const std::string data = painted(16 * CHUNK_SIZE);
    std::ofstream(dir / "in", std::ios::binary) << data;
    // LeakSanitizer, in the sanitized build, cannot run under ptrace.
    const std::string slowed = "ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e inject=write:delay_exit=100000 '" +
                               std::string(BRENVEX_EXE) + "' in ";
    const std::string shown = output_of(dir, "script -qec \"" + slowed + "out\" /dev/null");
    EXPECT_TRUE(rising(shares_shown(shown, "scrambling"))) << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << "the line is not cleared at the end: " << shown;
    EXPECT_EQ("", read_file(dir / "brenvex.log"));
    EXPECT_TRUE(scrambled(data) == read_file(dir / "out"));
    output_of(dir, slowed + "again 2>errors");
    EXPECT_EQ("", read_file(dir / "errors"));
    if (!HasFailure()) remove_tree(dir);
}

// With -c, where the search cannot run beside the pass (here /proc is hidden,
// so IN has no second stream), it is made first, alone, and shows how far it
// is too. Each read held 100 ms: the search's 32 pieces outlast the second.
TEST(Terminal, SearchMadeAloneShowsHowFarItIs) {
#ifdef BRENVEX_SANITIZED
    GTEST_SKIP() << "the sanitizers need /proc, which this test hides";
#endif
    if (::geteuid() != 0 || !have_commands("script") || !have_commands("strace") || !have_commands("unshare"))
        GTEST_SKIP() << "needs root, script, strace and unshare";
    const fs::path dir = scratch_dir("search_progress");
    const std::string data = painted(2 * CHUNK_SIZE);
    std::ofstream(dir / "in", std::ios::binary) << data;
    const std::string shown =
        output_of(dir,
                  "script -qec \"unshare --mount --propagation private sh -c 'mount -t tmpfs none /proc && exec "
                  "strace -o /dev/null -e inject=read:delay_exit=100000 " +
                      std::string(BRENVEX_EXE) + " in out -c absent'\" /dev/null");
    EXPECT_TRUE(rising(shares_shown(shown, "searching"))) << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << "the line is not cleared at the end: " << shown;
    EXPECT_EQ("", read_file(dir / "brenvex.log"));
    EXPECT_TRUE(scrambled(data) == read_file(dir / "out"));
    if (!HasFailure()) remove_tree(dir);
}

// The progress line fits the terminal's width as it is, dropping the rate,
// then the bytes, so it never wraps onto rows that stay behind; and a signal
// that ends the run clears it first, so that the prompt stands on a clean line.
struct WidthCase {
    const char* name;
    int columns;
    int signal;
};
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }
class LineWidth : public testing::TestWithParam<WidthCase> {};
TEST_P(LineWidth, FitsAndIsClearedBySignal) {
    const WidthCase& c = GetParam();
    const fs::path dir = scratch_dir("width");
    lasting_input(dir);
    AtTerminal run(dir, "in /dev/null", {.columns = c.columns});
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.wait_for_lines(3)) << run.shown();
    run.send(c.signal);
    EXPECT_TRUE(ended_by(run.finish(), c.signal));
    for (const std::string& line : run.lines()) {
        EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns)) << line;
        EXPECT_TRUE(line.starts_with("scrambling ") && line.find('%') != std::string::npos) << line;
    }
    EXPECT_TRUE(run.shown().ends_with("\r\033[K")) << "the line is left at the end: " << run.shown();
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(Table, LineWidth,
                         testing::Values(WidthCase{"Columns20EndedBySigint", 20, SIGINT},
                                         WidthCase{"Columns40EndedBySigterm", 40, SIGTERM}),
                         NAME);

// Where a line would be in the way, or is not worth drawing, the terminal
// gets nothing at all: a terminal too narrow for the share; OUT the standard
// output, whatever reads it (a pager) may be drawing there, by its name or
// as the same file; a run shorter than the second after which the first
// line comes. Each but the last outlasts that second and two redraws.
struct NoLineCase {
    const char* name;
    std::string tail;
    int columns = 80;
    const char* output = nullptr;  // standard output: "pipe", or a file; else the terminal
};
void PrintTo(const NoLineCase& c, std::ostream* os) { *os << c.name; }
class NoLine : public testing::TestWithParam<NoLineCase> {};
TEST_P(NoLine, NothingOnTheTerminal) {
    const NoLineCase& c = GetParam();
    const fs::path dir = scratch_dir("no_line");
    lasting_input(dir);
    const std::string small = painted(4 * CHUNK_SIZE + 3);
    std::ofstream(dir / "small", std::ios::binary) << small;
    int ends[2] = {-1, -1};
    if (c.output != nullptr && c.output == std::string("pipe")) {
        ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    }
    if (c.output != nullptr && ends[1] < 0) ends[1] = ::open(c.output, O_WRONLY | O_CLOEXEC);
    std::thread reader;
    {
        AtTerminal run(dir, c.tail, {.columns = c.columns, .output = ends[1]});
        if (ends[1] >= 0) ::close(ends[1]);
        if (ends[0] >= 0)
            reader = std::thread([fd = ends[0]] {
                drain(fd);
                ::close(fd);
            });
        ASSERT_TRUE(run.started());
        EXPECT_TRUE(run.quiet_for(1500)) << run.shown();
        run.send(SIGINT);
        const int status = run.finish();
        EXPECT_EQ("", run.shown());
        if (c.tail.starts_with("small")) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_TRUE(scrambled(small) == read_file(dir / "out"));
        } else {
            EXPECT_TRUE(ended_by(status, SIGINT)) << "the run ended before the test ended it: " << status;
        }
    }
    if (reader.joinable()) reader.join();
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(
    Table, NoLine,
    testing::Values(NoLineCase{.name = "TooNarrowForTheShare", .tail = "in /dev/null", .columns = 12},
                    NoLineCase{.name = "OutIsStandardOutput", .tail = "in /dev/stdout", .output = "pipe"},
                    NoLineCase{.name = "OutIsTheFileOfStandardOutput", .tail = "in /dev/null", .output = "/dev/null"},
                    NoLineCase{.name = "QuickRun", .tail = "small out"}),
    NAME);

// A job in the background draws nothing and is never stopped for a line
// (with stty tostop, a write to the terminal would stop it), whether started
// there or moved there as ^Z and `bg` do; brought back with `fg`, it draws
// again. Each stays in the background past its first second and two redraws.
struct BackgroundCase {
    const char* name;
    bool tostop;
    bool moved;  // started in the foreground, moved once its line shows
};
void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }
class Background : public testing::TestWithParam<BackgroundCase> {};
TEST_P(Background, DrawsNothingAndGoesOn) {
    const BackgroundCase& c = GetParam();
    const fs::path dir = scratch_dir("background");
    lasting_input(dir);
    AtTerminal run(dir, "in /dev/null", {.tostop = c.tostop, .background = !c.moved});
    ASSERT_TRUE(run.started());
    if (c.moved) {
        EXPECT_TRUE(run.wait_for_lines(1)) << run.shown();
        run.to_background();
    }
    const std::size_t drawn = run.lines().size();
    EXPECT_TRUE(run.quiet_for(c.moved ? 1000 : 1500)) << "drawn in the background: " << run.shown();
    run.to_foreground();
    EXPECT_TRUE(run.wait_for_lines(drawn + 1)) << "not drawn in the foreground again: " << run.shown();
    run.send(SIGINT);
    EXPECT_TRUE(ended_by(run.finish(), SIGINT));
    EXPECT_TRUE(run.stops().empty()) << "stopped by signal " << run.stops().front();
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(Table, Background,
                         testing::Values(BackgroundCase{"Started", false, false},
                                         BackgroundCase{"StartedWithTostop", true, false},
                                         BackgroundCase{"MovedWithTostop", true, true}),
                         NAME);

// With -c, a piped IN is saved aside before the search: that shows how far
// it is too, in bytes (its size is not known), and is cleared on SIGINT.
TEST(Terminal, SavingPipedInputShowsHowFarItIs) {
    const fs::path dir = scratch_dir("saving");
    int ends[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    AtTerminal run(dir, "/dev/stdin /dev/null -c absent", {.input = ends[0]});
    ::close(ends[0]);
    Feeder feeder(ends[1]);
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.wait_for_lines(2)) << run.shown();
    run.send(SIGINT);
    feeder.stop();
    EXPECT_TRUE(ended_by(run.finish(), SIGINT));
    for (const std::string& line : run.lines())
        EXPECT_TRUE(line.starts_with("saving standard input ") && line.find('%') == std::string::npos) << line;
    EXPECT_TRUE(run.shown().ends_with("\r\033[K")) << run.shown();
    if (!HasFailure()) remove_tree(dir);
}

// The first process of a PID namespace (a container without an init) is
// spared by the system every signal it has no handler for; the run's handler
// ends it all the same. A container's stop (SIGTERM, from outside) ends the
// run with OUT as it was, nothing left, and the line cleared.
TEST(Terminal, FirstProcessOfANamespaceEndsBySigterm) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a PID namespace";
    const fs::path dir = scratch_dir("pid_one");
    std::ofstream(dir / "out", std::ios::binary) << "old";
    int ends[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    AtTerminal run(dir, "/dev/stdin out", {.input = ends[0], .own_pid_namespace = true});
    ::close(ends[0]);
    Feeder feeder(ends[1]);
    if (run.refused()) GTEST_SKIP() << "no PID namespace to be had here";
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.wait_for_lines(1)) << run.shown();
    run.send(SIGTERM);
    feeder.stop();
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "wait status " << status;
    expect_files({{"out", "old"}}, dir);
    EXPECT_TRUE(run.shown().ends_with("\r\033[K")) << run.shown();
    if (!HasFailure()) remove_tree(dir);
}
