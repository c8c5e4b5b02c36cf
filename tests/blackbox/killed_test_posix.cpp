#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>

#include "harness.hpp"

namespace {

// How long a moment of the run is waited for: generous, for a loaded machine.
constexpr auto MOMENT_LIMIT = std::chrono::seconds(60);

// Polls `state` until it holds (true), the run has ended or MOMENT_LIMIT has
// passed (false).
bool reached(Started run, const std::function<bool()>& state) {
    const auto give_up = std::chrono::steady_clock::now() + MOMENT_LIMIT;
    while (!state()) {
        if (!running(run) || std::chrono::steady_clock::now() > give_up) return state();
        ::usleep(1000);
    }
    return true;
}

// The run waits in the open of IN, a FIFO no one writes yet: the only open
// of the run that waits, seen once its log is made.
bool waits_to_open_input(Started run, const fs::path& dir) {
    const std::string in_open = std::to_string(SYS_openat) + " ";
    return fs::exists(dir / "brenvex.log") &&
           read_file(fs::path("/proc") / std::to_string(run) / "syscall").starts_with(in_open);
}

// The size of the file the run has open for its result (unnamed, or
// .brenvex-PID-N without /proc): a file on dir's file system that is neither
// OUT nor the log. -1 while it has none.
long long temporary_size(Started run, const fs::path& dir) {
    struct stat folder {};
    struct stat out {};
    struct stat log {};
    if (::stat(dir.c_str(), &folder) != 0) return -1;
    if (::stat((dir / "out").c_str(), &out) != 0) out.st_ino = 0;
    if (::stat((dir / "brenvex.log").c_str(), &log) != 0) log.st_ino = 0;
    std::error_code gone;  // the run may end while its descriptors are read
    for (auto fd = fs::directory_iterator(fs::path("/proc") / std::to_string(run) / "fd", gone);
         !gone && fd != fs::directory_iterator(); fd.increment(gone)) {
        struct stat file {};
        if (::stat(fd->path().c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_dev == folder.st_dev &&
            file.st_ino != out.st_ino && file.st_ino != log.st_ino)
            return file.st_size;
    }
    return -1;
}

// Opens the FIFO IN for writing once the run has opened it for reading, and
// writes `bytes` into it as the run reads them: false where the run ended or
// stopped reading first. `writer` is left open.
bool feed(Started run, const fs::path& in, const std::string& bytes, int& writer) {
    // ENXIO until there is a reader.
    if (!reached(run, [&] { return (writer = ::open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        return false;
    std::size_t put = 0;
    return reached(run, [&] {
        pollfd room{writer, POLLOUT, 0};
        if (::poll(&room, 1, 0) > 0) {
            const ssize_t n = ::write(writer, bytes.data() + put, bytes.size() - put);
            if (n > 0) put += static_cast<std::size_t>(n);
        }
        return put == bytes.size();
    });
}

// What OUT may be after a kill at a moment. No run replaces OUT before it has
// read IN's end: IN could go on.
enum class Out { Old, OldOrWhole, Whole };
// How far IN, a FIFO, is written before the kill.
enum class Fed { Nothing, Opened, Half, All, AllAndEnded };
// What the kill waits for once IN is so far.
enum class Until { OpeningInput, TemporaryHoldsWhatWasFed, OutputWhole, Nothing };

struct Moment {
    const char* name;
    Fed fed;
    Until until;
    Out out;
};

// From before OUT is opened to after it is complete. Until IN ends, the run
// waits for more at a known point: there the kill finds it.
constexpr Moment MOMENTS[] = {
    {"while it waits to open IN", Fed::Nothing, Until::OpeningInput, Out::Old},
    {"with its temporary made and nothing in it", Fed::Opened, Until::TemporaryHoldsWhatWasFed, Out::Old},
    {"while the result is half written", Fed::Half, Until::TemporaryHoldsWhatWasFed, Out::Old},
    {"with the whole result written and IN not ended", Fed::All, Until::TemporaryHoldsWhatWasFed, Out::Old},
    {"as IN ends", Fed::AllAndEnded, Until::Nothing, Out::OldOrWhole},
    {"after OUT is whole", Fed::AllAndEnded, Until::OutputWhole, Out::Whole},
};

}  // namespace

// Killed at any moment, from before OUT is opened to after it is complete, a
// run leaves OUT as it was or whole, and no other file. Also without /proc,
// where the temporary has a name until it is complete: a handler removes it
// on every signal that ends the run and can be caught (SIGKILL cannot). That
// each of those signals reaches the handler, the process test shows, with a
// run held while its temporary is open (tests/process).
TEST(Killed, LeavesOutputOldOrWhole) {
    const fs::path dir = scratch_dir("killed");
    const std::string data = painted(32 * CHUNK_SIZE);
    const std::string whole = scrambled(data);
    const fs::path in = dir / "in";
    ASSERT_EQ(0, ::mkfifo(in.c_str(), 0644));
    std::signal(SIGPIPE, SIG_IGN);  // a run killed while IN is written
    for (const bool proc_hidden : {false, true}) {
        for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
            if (proc_hidden && sig == SIGKILL) continue;
            for (const Moment& moment : MOMENTS) {
                const std::string what = std::string(proc_hidden ? "without /proc, " : "") + "signal " +
                                         std::to_string(sig) + " " + moment.name;
                std::ofstream(dir / "out", std::ios::binary) << "old";
                fs::remove(dir / "brenvex.log");
                const Started run = start_in(dir, "in out", {.proc_hidden = proc_hidden});
                ASSERT_NE(NOT_STARTED, run);
                const std::size_t fed = moment.fed == Fed::Half                                    ? data.size() / 2
                                        : moment.fed == Fed::All || moment.fed == Fed::AllAndEnded ? data.size()
                                                                                                   : 0;
                int writer = -1;
                bool there = moment.fed == Fed::Nothing || feed(run, in, data.substr(0, fed), writer);
                if (there && moment.fed == Fed::AllAndEnded) {
                    ::close(writer);
                    writer = -1;
                }
                if (there && moment.until == Until::OpeningInput)
                    there = reached(run, [&] { return waits_to_open_input(run, dir); });
                if (there && moment.until == Until::TemporaryHoldsWhatWasFed)
                    there = reached(run, [&] { return temporary_size(run, dir) == static_cast<long long>(fed); });
                if (there && moment.until == Until::OutputWhole)
                    there = reached(run, [&] {
                        std::error_code none;
                        return fs::file_size(dir / "out", none) == whole.size();
                    });
                ::kill(run, sig);
                if (writer >= 0) ::close(writer);
                if (finish(run) == NO_NAMESPACE) continue;  // no mount namespace here (not root): nothing to see
                EXPECT_TRUE(there) << what << ": not reached within " << MOMENT_LIMIT.count()
                                   << " s, or the run ended first; log: " << read_file(dir / "brenvex.log");
                const Files left = listing(dir);
                const std::string& out = left.at("out");
                const bool as_expected = moment.out == Out::Old     ? out == "old"
                                         : moment.out == Out::Whole ? out == whole
                                                                    : out == "old" || out == whole;
                EXPECT_TRUE(as_expected) << what << ": OUT has " << out.size() << " bytes";
                for (const auto& [name, bytes] : left) {
                    if (name == "in" || name == "out") continue;
                    ADD_FAILURE() << name << " left, " << what;
                    fs::remove(dir / name);  // not to be told again by the next run
                }
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
