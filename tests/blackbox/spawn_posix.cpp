#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "spawn.hpp"

// The tail is cut at every single space into arguments, which the program
// joins back with single spaces: the same tail, and the joining is exercised.
int spawn_in(const std::string& dir, const std::string& exe, const char* /*name*/, const std::string& tail,
             const SpawnIo& io) {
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

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if ((io.input && ::pipe(in_pipe) != 0) || (io.output != nullptr && ::pipe(out_pipe) != 0)) return -1;
    // Opened here, and run from the descriptor: a run as another user could
    // not reach a program in a private folder (a checkout in /root).
    const int program = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (program < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (io.input) ::dup2(in_pipe[0], STDIN_FILENO);
        if (io.output != nullptr) ::dup2(out_pipe[1], STDOUT_FILENO);
        if (!io.stdout_appends_to.empty()) {
            const int appended = ::open(io.stdout_appends_to.c_str(), O_WRONLY | O_APPEND);
            if (appended < 0 || ::dup2(appended, STDOUT_FILENO) < 0) ::_exit(126);
            ::close(appended);
        }
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            if (fd >= 0) ::close(fd);
        for (int fd : io.closed) ::close(fd);
        if (io.as_nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        if (io.file_size_limit >= 0) {
            const auto limit = static_cast<rlim_t>(io.file_size_limit);
            const rlimit fsize{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(126);
        }
        if (::chdir(dir.c_str()) == 0) ::fexecve(program, argv.data(), environ);
        ::_exit(127);
    }
    ::close(program);
    std::thread feeder;
    if (io.input) {
        ::close(in_pipe[0]);
        feeder = std::thread([&] {
            // A program that stops reading early closes the pipe: ignore EPIPE.
            std::signal(SIGPIPE, SIG_IGN);
            for (std::size_t at = 0; at < io.input->size();) {
                const ssize_t put = ::write(in_pipe[1], io.input->data() + at, io.input->size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            ::close(in_pipe[1]);
        });
    }
    if (io.output != nullptr) {
        ::close(out_pipe[1]);
        io.output->clear();
        char buffer[65536];
        for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
            io.output->append(buffer, static_cast<std::size_t>(got));
        ::close(out_pipe[0]);
    }
    if (feeder.joinable()) feeder.join();
    int status = 0;
    rusage usage{};
    if (pid < 0) return -1;
    pid_t ended = 0;
    for (int waited_ms = 0; io.time_limit_ms >= 0 && waited_ms < io.time_limit_ms; waited_ms += 5) {
        if ((ended = ::wait4(pid, &status, WNOHANG, &usage)) != 0) break;
        ::usleep(5000);
    }
    if (ended == 0) {
        if (io.time_limit_ms >= 0) ::kill(pid, SIGKILL);
        ended = ::wait4(pid, &status, 0, &usage);
    }
    if (ended != pid || !WIFEXITED(status)) return -1;
    if (io.peak_kib != nullptr) *io.peak_kib = usage.ru_maxrss;
    return WEXITSTATUS(status);
}
