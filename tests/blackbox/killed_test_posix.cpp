#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "harness.hpp"

// Killed at any moment, from before OUT is opened to after it is complete, a
// run leaves OUT as it was or whole, and no other file. Also without /proc,
// where the temporary has a name until it is complete: a handler removes it
// on every signal that ends the run and can be caught (SIGKILL cannot).
TEST(Killed, LeavesOutputOldOrWhole) {
    const fs::path dir = scratch_dir("killed");
    const std::string data = painted(32 * CHUNK_SIZE);
    const std::string whole = scrambled(data);
    std::ofstream(dir / "in", std::ios::binary) << data;
    for (const bool without_proc : {false, true}) {
        for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                              SIGVTALRM, SIGPROF, SIGRTMIN}) {
            if (without_proc && sig == SIGKILL) continue;
            // The other ending signals once, while the temporary is written
            // (a run takes a few hundred milliseconds): it is the same handler.
            const bool each_moment = sig == SIGKILL || sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
            if (!without_proc && !each_moment) continue;
            for (const useconds_t delay : {0, 1000, 5000, 20000, 60000}) {
                if (!each_moment && delay != 20000) continue;
                std::ofstream(dir / "out", std::ios::binary) << "old";
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // A mount namespace of its own, where /proc is gone.
                    if (without_proc && (::unshare(CLONE_NEWNS) != 0 ||
                                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                         ::umount2("/proc", MNT_DETACH) != 0))
                        ::_exit(125);
                    if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
                    ::_exit(127);
                }
                ::usleep(delay);
                ::kill(pid, sig);
                int status = 0;
                ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
                if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
                    std::ofstream(dir / "out", std::ios::binary) << "old";
                    continue;  // no mount namespace here (not root): nothing to see
                }
                const Files left = listing(dir);
                const std::string& out = left.at("out");
                const std::string run = std::string(without_proc ? "without /proc, " : "") + "signal " +
                                        std::to_string(sig) + " after " + std::to_string(delay) + " us";
                EXPECT_TRUE(out == "old" || out == whole) << run << ": OUT has " << out.size() << " bytes";
                for (const auto& [name, bytes] : left)
                    EXPECT_TRUE(name == "in" || name == "out") << name << " left, " << run;
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
