// The log shared by runs, and a FIFO as the log (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness.hpp"

// Runs in one folder at once: each message reaches the shared log whole, in
// a line of its own.
TEST(Log, RunsInOneFolderNeverMixInsideALine) {
    const fs::path dir = scratch_dir("parallel");
    // Long messages, and all runs let go at once (the pipe's closing).
    const std::string name = std::string(200, 'n') + "_of_run_";
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    std::vector<pid_t> runs;
    for (int i = 0; i < 24; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte = 0;
            if (::read(gate[0], &byte, 1) < 0) ::_exit(126);
            const std::string in = name + std::to_string(i);
            if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, in.c_str(), "out", nullptr);
            ::_exit(127);
        }
        runs.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : runs) ::waitpid(pid, nullptr, 0);
    std::istringstream log(read_file(dir / "brenvex.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        const std::string head = "crypt: error: opening: " + name;
        const std::string tail = "  : No such file or directory";
        EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail) &&
                    line.find_first_not_of("0123456789", head.size()) == line.size() - tail.size())
            << "a mixed line: " << line.substr(0, 60) << "..."
            << line.substr(std::max<std::size_t>(line.size(), 60) - 60);
    }
    EXPECT_LT(0, lines);
    if (!HasFailure()) remove_tree(dir);
}

// A FIFO as the log, with a reader: the reader gets the messages and the run
// ends as it would. With none, the run does not wait for one: status 1 at
// once, nothing done (a run that still waits after a few seconds is ended).
TEST(Log, FifoGetsTheMessagesOrIsNotWaitedFor) {
    const fs::path dir = scratch_dir("fifo_log");
    const fs::path log = dir / "brenvex.log";
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "nope out"));
    EXPECT_EQ("crypt: error: opening: nope  : No such file or directory\n", drain(reader));
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out"));
    EXPECT_EQ("", drain(reader));
    ::close(reader);
    expect_files({{"in", TEXT}, {"out", scrambled(TEXT)}}, dir);
    fs::remove(dir / "out");

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
        ::_exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited_ms = 0; (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited_ms < 5000; waited_ms += 10)
        ::usleep(10000);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "with no reader, the run still waited after 5 s";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << " with no reader";
    }
    expect_files({{"in", TEXT}}, dir);
    if (!HasFailure()) remove_tree(dir);
}

// A FIFO as the log whose reader is slow: the run waits for room, as any
// writer of a log does, rather than lose its message. The pipe is made as
// small as it goes and filled before the run starts; then it is drained.
TEST(Log, FifoWithASlowReaderLosesNoMessage) {
    const fs::path dir = scratch_dir("slow_log");
    const fs::path log = dir / "brenvex.log";
    ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    ASSERT_LE(0, filler);
    const int room = ::fcntl(filler, F_SETPIPE_SZ, 4096);
    ASSERT_LT(0, room);
    const std::string full(static_cast<std::size_t>(room), 'x');
    ASSERT_EQ(room, ::write(filler, full.data(), full.size()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "nope", "out", nullptr);
        ::_exit(127);
    }
    // Drained once the run waits in its write (or, losing the message, has ended).
    const std::string in_write = std::to_string(SYS_write) + " ";
    int status = 0;
    bool ended = false;
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 2) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (ended || read_file(fs::path("/proc") / std::to_string(pid) / "syscall").starts_with(in_write)) break;
        ::usleep(2000);
    }
    ::fcntl(reader, F_SETFL, 0);
    std::string got(full.size(), '\0');
    ASSERT_EQ(room, ::read(reader, got.data(), got.size()));
    if (!ended) {
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    }
    ::close(filler);
    EXPECT_EQ("crypt: error: opening: nope  : No such file or directory\n", drain(reader));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    ::close(reader);
    if (!HasFailure()) remove_tree(dir);
}
