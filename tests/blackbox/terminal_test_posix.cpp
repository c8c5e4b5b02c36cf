// What a person at a terminal is shown (Linux).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
