// The log shared by runs, and a FIFO as the log (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    // Long messages, and all runs let go at once: each is started stopped.
    const std::string name = std::string(200, 'n') + "_of_run_";
    std::vector<Started> runs;
    runs.reserve(24);
    for (int i = 0; i < 24; ++i) runs.push_back(start_in(dir, name + std::to_string(i) + " out", {.stopped = true}));
    for (const Started run : runs)
        if (run != NOT_STARTED) ::kill(run, SIGCONT);
    for (const Started run : runs) EXPECT_EQ(1, finish(run));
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

    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out", {.time_limit_ms = 5000}))
        << "with no reader, the run still waited after 5 s, or failed otherwise";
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
    const Started run = start_in(dir, "nope out");
    ASSERT_NE(NOT_STARTED, run);
    // Drained once the run waits in its write (or, losing the message, has ended).
    const std::string in_write = std::to_string(SYS_write) + " ";
    const fs::path syscall = fs::path("/proc") / std::to_string(run) / "syscall";
    for (int waited_ms = 0; waited_ms < 10000 && running(run) && !read_file(syscall).starts_with(in_write);
         waited_ms += 2)
        ::usleep(2000);
    ::fcntl(reader, F_SETFL, 0);
    std::string got(full.size(), '\0');
    ASSERT_EQ(room, ::read(reader, got.data(), got.size()));
    const int status = finish(run);
    ::close(filler);
    EXPECT_EQ("crypt: error: opening: nope  : No such file or directory\n", drain(reader));
    EXPECT_EQ(1, status);
    ::close(reader);
    if (!HasFailure()) remove_tree(dir);
}
