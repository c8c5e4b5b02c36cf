#include <unistd.h>

#include <csignal>
#include <fstream>

#include "harness.hpp"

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
    std::ofstream(dir / "in", std::ios::binary) << data;
    for (const bool proc_hidden : {false, true}) {
        for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
            if (proc_hidden && sig == SIGKILL) continue;
            for (const useconds_t delay : {0, 1000, 5000, 20000, 60000}) {
                std::ofstream(dir / "out", std::ios::binary) << "old";
                const Started run = start_in(dir, "in out", {.proc_hidden = proc_hidden});
                ASSERT_NE(NOT_STARTED, run);
                ::usleep(delay);
                ::kill(run, sig);
                if (finish(run) == NO_NAMESPACE) {
                    std::ofstream(dir / "out", std::ios::binary) << "old";
                    continue;  // no mount namespace here (not root): nothing to see
                }
                const Files left = listing(dir);
                const std::string& out = left.at("out");
                const std::string what = std::string(proc_hidden ? "without /proc, " : "") + "signal " +
                                         std::to_string(sig) + " after " + std::to_string(delay) + " us";
                EXPECT_TRUE(out == "old" || out == whole) << what << ": OUT has " << out.size() << " bytes";
                // SIGKILL in the instant between the result's name and its
                // rename over OUT leaves it under that name, whole (the README
                // says so); nothing else is left. Removed once seen, so that
                // the next run is not blamed for it.
                for (const auto& [name, bytes] : left) {
                    if (name == "in" || name == "out") continue;
                    const bool named_whole =
                        sig == SIGKILL && name.starts_with(platform::TEMPORARY_PREFIX) && bytes == whole;
                    EXPECT_TRUE(named_whole) << name << " left, " << what;
                    fs::remove(dir / name);
                }
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
