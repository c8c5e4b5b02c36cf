/*
 * Tests the platform layer: joining arguments into one command tail, copying a file, writing OUT
 * through an Output, telling whether two paths name one file, and choosing a thread's stack size.
 * An Output is used in one order: open_output, write through output_stream, then commit_output to
 * put the bytes in place or abandon_output to drop them; until commit the target keeps its old
 * contents. The POSIX tests work in a scratch directory per test and change umask, permission bits
 * and the user with fork, so they are compiled out on Windows.
 */
#include "input.hpp"
#include "output.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support.hpp"

namespace {

// One row of the join table: the arguments after the program name and the tail that command_tail
// must give for them.
struct JoinCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    const char* tail;
};
// Names the row by its name alone in gtest's messages, so a failure does not print every argument.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

const JoinCase JOIN_CASES[] = {
    {"NoArguments", {}, ""},
    {"OneArgument", {"in"}, "in"},
    {"JoinedBySingleSpaces", {"a", "b", "-c", "x y"}, "a b -c x y"},
    {"WholeTailAsOne", {"a b -c x y"}, "a b -c x y"},
    {"EmptyArgumentsKeepTheirSpaces", {"a", "", "b"}, "a  b"},
};

class CommandTail : public testing::TestWithParam<JoinCase> {};
TEST_P(CommandTail, JoinsArguments) {
    std::vector<std::string> args = GetParam().args;
    // argv is built as main receives it: the program name first, then pointers into the local copy
    // of the row's arguments, then a null; argc counts all but the null, so {"a", "", "b"} gives
    // argc 4 and must give "a  b".
    std::vector<char*> argv{const_cast<char*>("brenvex")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_STREQ(GetParam().tail, platform::command_tail(static_cast<int>(argv.size() - 1), argv.data()));
}
INSTANTIATE_TEST_SUITE_P(Table, CommandTail, testing::ValuesIn(JOIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

namespace fs = std::filesystem;

// Each test gets a fresh scratch directory holding "in", and TearDown removes it with everything
// left in it.
class PlatformFiles : public testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir("platform");
        // The length 7 is needed: without it the string would stop at the NUL, and the NUL is
        // there to show that a copy carries the bytes after it.
        std::ofstream(dir / "in", std::ios::binary) << std::string("se\0cret", 7);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const char* name) const { return (dir / name).string(); }
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // Lists the directory's entries; tests compare it with the names they expect, so a temporary
    // file left behind by a write shows as an extra name.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
        return found;
    }
    // OUT written the way the pass writes it.
    static bool replace(const std::string& path, const std::string& bytes, unsigned new_mode = 0666) {
        // Returns false if OUT cannot be opened, otherwise the result of the commit.
        platform::Output* out = platform::open_output(path.c_str(), {.new_mode = new_mode});
        if (out == nullptr) return false;
        std::fwrite(bytes.data(), 1, bytes.size(), platform::output_stream(*out));
        return platform::commit_output(out);
    }
    // fs::status follows symlinks, so this is the mode of the file a link points to.
    static fs::perms mode_of(const std::string& path) { return fs::status(path).permissions(); }
    fs::path dir;
};

// Runs `check` in a child process as a user without root's privileges, who
// may write only what the permission bits allow; returns its exit status.
int as_unprivileged_user(const std::function<int()>& check) {
    // The child drops to user and group 65534 only when it runs as root; otherwise it already
    // lacks root's privileges and runs the check as it is.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed before the user, since a process that has given up root can no
        // longer change its group; status 100 tells that the drop failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    // Gives -1 when the wait fails or the child did not exit normally, as when a signal killed it,
    // so such a child never reads as a passing check.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "in" is made 0600 and umask 022 would leave a new file 0644; the copy to "new" must still come
// out 0600, and the copy over the longer "old" must leave none of its old tail.
TEST_F(PlatformFiles, CopyReplacesAndKeepsPrivateFilesPrivate) {
    fs::permissions(at("in"), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(at("old")) << "a longer file that is there before";
    // umask returns the previous mask, which is put back after the copies so later tests see the
    // usual mask.
    const mode_t old_mask = ::umask(022);
    for (const char* to : {"new", "old"}) {
        std::FILE* in = std::fopen(at("in").c_str(), "rb");
        ASSERT_NE(nullptr, in);
        EXPECT_TRUE(platform::copy_file(in, at(to).c_str()));
        std::fclose(in);
    }
    ::umask(old_mask);
    EXPECT_EQ(std::string("se\0cret", 7), read(at("new")));
    EXPECT_EQ(std::string("se\0cret", 7), read(at("old")));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(at("new")).permissions());
}

TEST_F(PlatformFiles, CopyFailureSetsErrno) {
    // errno is cleared first, so a value left by an earlier call cannot make the ENOENT check
    // pass.
    errno = 0;
    std::FILE* in = std::fopen(at("in").c_str(), "rb");
    ASSERT_NE(nullptr, in);
    EXPECT_FALSE(platform::copy_file(in, at("missing/out").c_str()));
    EXPECT_EQ(ENOENT, errno);
    std::fclose(in);
}

TEST_F(PlatformFiles, OutputChangesOnlyWhenCommittedAndStaysPrivateUntilThen) {
    std::ofstream(at("out")) << "old";
    platform::Output* out = platform::open_output(at("out").c_str(), {});
    ASSERT_NE(nullptr, out);
    std::fputs("new contents", platform::output_stream(*out));
    // The flush moves the bytes out of the stdio buffer into the file, so the check that "out"
    // still reads "old" is made with the new bytes written.
    ASSERT_EQ(0, std::fflush(platform::output_stream(*out)));
    struct stat st = {};
    ASSERT_EQ(0, ::fstat(::fileno(platform::output_stream(*out)), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << "others can read what is being written";
    EXPECT_EQ("old", read(at("out")));
    // Only "in" and "out" exist before and after the commit: the bytes in progress are kept under
    // no name in this directory.
    EXPECT_EQ((std::set<std::string>{"in", "out"}), names());
    EXPECT_TRUE(platform::commit_output(out));
    EXPECT_EQ("new contents", read(at("out")));
    EXPECT_EQ((std::set<std::string>{"in", "out"}), names());
}

// An existing OUT keeps its own mode whatever new_mode asks; a new one gets new_mode less umask:
// 0666 with umask 022 gives 0644, and 0600 stays 0600.
TEST_F(PlatformFiles, ExistingOutputKeepsItsModeNewOneGetsItsOwnLessUmask) {
    using P = fs::perms;
    std::ofstream(at("group_readable")) << "old";
    fs::permissions(at("group_readable"), P::owner_read | P::owner_write | P::group_read);
    std::ofstream(at("others_readable")) << "old";
    fs::permissions(at("others_readable"), P::owner_read | P::owner_write | P::others_read);
    const mode_t old_mask = ::umask(022);
    EXPECT_TRUE(replace(at("group_readable"), "new", 0666));
    EXPECT_TRUE(replace(at("others_readable"), "new", 0600));
    EXPECT_TRUE(replace(at("new_scrambled"), "new", 0666));
    EXPECT_TRUE(replace(at("new_private"), "new", 0600));
    ::umask(old_mask);
    EXPECT_EQ(P::owner_read | P::owner_write | P::group_read, mode_of(at("group_readable")));
    EXPECT_EQ(P::owner_read | P::owner_write | P::others_read, mode_of(at("others_readable")));
    EXPECT_EQ(P::owner_read | P::owner_write | P::group_read | P::others_read, mode_of(at("new_scrambled")));
    EXPECT_EQ(P::owner_read | P::owner_write, mode_of(at("new_private")));
}

// A symlink is followed and stays a link: "soft" writes "real", and the dangling "dangling" makes
// "nothing_yet". The hard-linked "one" and "other" must remain one file, which a write replacing
// "one" by another file would split apart.
TEST_F(PlatformFiles, LinksToOutput) {
    std::ofstream(at("real")) << "old";
    fs::create_symlink("real", at("soft"));
    fs::create_symlink("nothing_yet", at("dangling"));
    std::ofstream(at("one")) << "old";
    fs::create_hard_link(at("one"), at("other"));
    EXPECT_TRUE(replace(at("soft"), "through the link"));
    EXPECT_TRUE(replace(at("dangling"), "made by the link"));
    EXPECT_TRUE(replace(at("one"), "new"));
    EXPECT_TRUE(fs::is_symlink(at("soft")));
    EXPECT_EQ("through the link", read(at("real")));
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_EQ("made by the link", read(at("nothing_yet")));
    // A file of several names is one file: written in place, every name sees the result.
    EXPECT_EQ("new", read(at("one")));
    EXPECT_EQ("new", read(at("other")));
    EXPECT_TRUE(fs::equivalent(at("one"), at("other")));
}

TEST_F(PlatformFiles, WhatIsNotARegularFileIsWrittenAsItIs) {
    ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0600));
    std::string received;
    // Opening a FIFO for writing waits for a reader, so the reader thread is started before the
    // write; received is read only after join.
    std::thread reader([&] { received = read(at("fifo")); });
    EXPECT_TRUE(replace(at("fifo"), "through the fifo"));
    reader.join();
    EXPECT_EQ("through the fifo", received);
    EXPECT_TRUE(replace("/dev/null", "gone"));
    // Neither the FIFO nor /dev/null leaves a temporary name in the directory.
    EXPECT_EQ((std::set<std::string>{"in", "fifo"}), names());
}

TEST_F(PlatformFiles, RefusesWhatWritingWouldRefuse) {
    using P = fs::perms;
    // If the unprivileged user cannot enter the directory, every check below would fail for that
    // reason alone, so the test is skipped.
    if (as_unprivileged_user([&] { return ::access(dir.c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
        GTEST_SKIP() << "another user cannot reach " << dir << " (a private TMPDIR): nothing to see";
    std::ofstream(at("read_only")) << "old";
    fs::permissions(at("read_only"), P::owner_read | P::group_read | P::others_read);
    std::ofstream(at("writable")) << "old";
    fs::permissions(at("writable"), P::all);
    // A directory where anyone may make files: only the permission of OUT itself stops the write.
    fs::permissions(dir, P::all);
    // With the directory open to all, a read-only OUT must still be refused with EACCES.
    EXPECT_EQ(0, as_unprivileged_user([&] {
                  errno = 0;
                  return platform::open_output(at("read_only").c_str(), {}) == nullptr && errno == EACCES ? 0 : 1;
              }));
    // No room for a temporary beside OUT: OUT itself receives the result,
    // once whole, from a private file in the temporary folder.
    fs::permissions(dir,
                    P::owner_read | P::owner_exec | P::group_read | P::group_exec | P::others_read | P::others_exec);
    EXPECT_EQ(0, as_unprivileged_user([&] {
                  errno = 0;
                  if (platform::open_output(at("absent").c_str(), {}) != nullptr || errno != EACCES) return 1;
                  // writes starts as Refused, so Staged can only come from open_output having set
                  // it.
                  platform::Writes writes = platform::Writes::Refused;
                  platform::Output* out = platform::open_output(at("writable").c_str(), {}, &writes);
                  if (out == nullptr || writes != platform::Writes::Staged)
                      return 3;  // IN as OUT here is read whole before OUT is written
                  // Each failing step returns its own status (1, 3 or 2), so the parent's
                  // expectation tells which step broke.
                  platform::abandon_output(out);
                  return replace(at("writable"), "written in place") ? 0 : 2;
              }));
    // A sticky directory (as /tmp): renaming over another user's file is not
    // allowed, writing it is, so it is written in place.
    fs::permissions(dir, P::all | P::sticky_bit);
    EXPECT_EQ(0, as_unprivileged_user([&] { return replace(at("writable"), "in a sticky directory") ? 0 : 1; }));
    EXPECT_EQ("in a sticky directory", read(at("writable")));
    // The owner's permissions are restored so the files can be read here and TearDown can remove
    // the directory.
    fs::permissions(dir, P::owner_all);
    EXPECT_EQ("old", read(at("read_only")));
    EXPECT_EQ((std::set<std::string>{"in", "read_only", "writable"}), names());
}

TEST_F(PlatformFiles, ExistingOutputKeepsItsOwnerWhenRunAsRoot) {
    // chown to another user needs root, so without it the case cannot be set up.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    std::ofstream(at("out")) << "old";
    ASSERT_EQ(0, ::chown(at("out").c_str(), 65534, 65534));
    // The replaced OUT must keep user and group 65534 rather than become root's.
    EXPECT_TRUE(replace(at("out"), "new"));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(at("out").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
}

// same_file compares the files the paths name, not the path strings: a path through ".", a hard
// link and a symlink all match "in", while "other" with the same bytes and an absent path do not.
TEST_F(PlatformFiles, SameFileByAnyName) {
    fs::create_hard_link(at("in"), at("hard"));
    fs::create_symlink("in", at("soft"));
    std::ofstream(at("other")) << std::string("se\0cret", 7);
    EXPECT_TRUE(platform::same_file(at("in").c_str(), at("in").c_str()));
    EXPECT_TRUE(platform::same_file(at("in").c_str(), (dir / "." / "in").string().c_str()));
    EXPECT_TRUE(platform::same_file(at("in").c_str(), at("hard").c_str()));
    EXPECT_TRUE(platform::same_file(at("in").c_str(), at("soft").c_str()));
    EXPECT_FALSE(platform::same_file(at("in").c_str(), at("other").c_str()));
    EXPECT_FALSE(platform::same_file(at("in").c_str(), at("absent").c_str()));
}

}  // namespace
#endif

namespace {

// One row of the stack table: the stack limit passed in, from 16 KiB (16 << 10) to all ones for no
// limit.
struct StackCase {
    const char* name;
    std::uint64_t stack_limit;
};
void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

// The limit never decides: under ulimit -v, a thread given a large limit's
// stack could not be had, and the search would run alone, IN read twice.
constexpr StackCase STACK_CASES[] = {{"SmallLimit", std::uint64_t{16} << 10},
                                     {"UsualLimit", std::uint64_t{8} << 20},
                                     {"LargeLimit", std::uint64_t{4} << 30},
                                     {"NoLimit", ~std::uint64_t{0}}};
class ThreadStack : public testing::TestWithParam<StackCase> {};
TEST_P(ThreadStack, IsTheRunsOwnWhateverTheLimit) {
    // Each limit, 16 KiB, 8 MiB, 4 GiB or none, must give the same THREAD_STACK_SIZE.
    EXPECT_EQ(platform::THREAD_STACK_SIZE, platform::thread_stack_size(GetParam().stack_limit));
}
INSTANTIATE_TEST_SUITE_P(Table, ThreadStack, testing::ValuesIn(STACK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
