#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace {

// Standard input and output through pipes, where spawn_in feeds and reads them.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
};

// In the child, between fork and exec: what the run is given, then the
// program, run from the descriptor opened before the fork.
[[noreturn]] void become_program(int program, char** argv, const std::string& dir, const SpawnIo& io,
                                 const Pipes& pipes) {
    // Started as a shell starts it: not ignoring the SIGPIPE that the test
    // process ignores while it feeds a run's standard input.
    std::signal(SIGPIPE, SIG_DFL);
    if (pipes.in[0] >= 0) ::dup2(pipes.in[0], STDIN_FILENO);
    if (pipes.out[1] >= 0) ::dup2(pipes.out[1], STDOUT_FILENO);
    if (!io.stdout_appends_to.empty()) {
        const int appended = ::open(io.stdout_appends_to.c_str(), O_WRONLY | O_APPEND);
        if (appended < 0 || ::dup2(appended, STDOUT_FILENO) < 0) ::_exit(126);
        ::close(appended);
    }
    if (io.stderr_to >= 0 && ::dup2(io.stderr_to, STDERR_FILENO) < 0) ::_exit(126);
    for (int fd : {pipes.in[0], pipes.in[1], pipes.out[0], pipes.out[1]})
        if (fd >= 0) ::close(fd);
    for (int fd : io.closed) ::close(fd);
    if (io.proc_hidden || !io.bound.empty()) {
        bool made = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (made && io.proc_hidden) made = ::umount2("/proc", MNT_DETACH) == 0;
        for (const auto& [file, name] : io.bound)
            if (made) made = ::mount(file.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!made) ::_exit(NO_NAMESPACE);
    }
    if (io.as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(126);
    if (io.file_size_limit >= 0) {
        const auto limit = static_cast<rlim_t>(io.file_size_limit);
        const rlimit fsize{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(126);
    }
    if (::chdir(dir.c_str()) == 0) {
        if (io.stopped) ::raise(SIGSTOP);
        ::fexecve(program, argv, environ);
    }
    ::_exit(127);
}

// The tail is cut at every single space into arguments, which the program
// joins back with single spaces: the same tail, and the joining is exercised.
Started start(const std::string& dir, const std::string& exe, const std::string& tail, const SpawnIo& io,
              const Pipes& pipes) {
    std::vector<std::string> args{exe};
    if (!tail.empty()) {
        std::size_t start = 0;
        for (std::size_t space; (space = tail.find(' ', start)) != std::string::npos; start = space + 1)
            args.push_back(tail.substr(start, space - start));
        args.push_back(tail.substr(start));
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Opened here, and run from the descriptor: a run as another user could
    // not reach a program in a private folder (a checkout in /root).
    const int program = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (program < 0) return NOT_STARTED;
    const pid_t pid = ::fork();
    if (pid == 0) become_program(program, argv.data(), dir, io, pipes);
    ::close(program);
    if (pid < 0) return NOT_STARTED;
    if (io.stopped) {
        // Not returned before it has stopped: a SIGCONT sent earlier would be lost.
        int status = 0;
        if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return NOT_STARTED;
    }
    return pid;
}

}  // namespace

Started start_program_in(const std::string& dir, const std::string& exe, const char* /*name*/, const std::string& tail,
                         const SpawnIo& io) {
    return start(dir, exe, tail, io, {});
}

int finish_program(Started program, const SpawnIo& io) {
    if (program == NOT_STARTED) return -1;
    int status = 0;
    rusage usage{};
    pid_t ended = 0;
    for (int waited_ms = 0; io.time_limit_ms >= 0 && waited_ms < io.time_limit_ms; waited_ms += 5) {
        if ((ended = ::wait4(program, &status, WNOHANG, &usage)) != 0) break;
        ::usleep(5000);
    }
    if (ended == 0) {
        if (io.time_limit_ms >= 0) ::kill(program, SIGKILL);
        ended = ::wait4(program, &status, 0, &usage);
    }
    if (ended != program || !WIFEXITED(status)) return -1;
    if (io.peak_kib != nullptr) *io.peak_kib = usage.ru_maxrss;
    return WEXITSTATUS(status);
}

bool program_running(Started program) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int spawn_in(const std::string& dir, const std::string& exe, const char* /*name*/, const std::string& tail,
             const SpawnIo& io) {
    Pipes pipes;
    if ((io.input && ::pipe(pipes.in) != 0) || (io.output != nullptr && ::pipe(pipes.out) != 0)) return -1;
    const Started program = start(dir, exe, tail, io, pipes);
    std::thread feeder;
    if (io.input) {
        ::close(pipes.in[0]);
        feeder = std::thread([&] {
            // A program that stops reading early closes the pipe: ignore EPIPE.
            std::signal(SIGPIPE, SIG_IGN);
            for (std::size_t at = 0; at < io.input->size();) {
                const ssize_t put = ::write(pipes.in[1], io.input->data() + at, io.input->size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            ::close(pipes.in[1]);
        });
    }
    if (io.output != nullptr) {
        ::close(pipes.out[1]);
        io.output->clear();
        char buffer[65536];
        for (ssize_t got; (got = ::read(pipes.out[0], buffer, sizeof buffer)) > 0;)
            io.output->append(buffer, static_cast<std::size_t>(got));
        ::close(pipes.out[0]);
    }
    if (feeder.joinable()) feeder.join();
    return finish_program(program, io);
}
