#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

// What can be written but not renamed over is written in place: a file
// bound onto OUT's name, as in a container. Run in a mount namespace of its
// own, as root.
TEST(InPlace, FileBoundOntoOutput) {
    const fs::path dir = scratch_dir("bound");
    const std::string data = painted(5000);
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "bound", std::ios::binary) << "old";
    std::ofstream(dir / "out", std::ios::binary) << "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "bound").c_str(), (dir / "out").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(125);
        if (::chdir(dir.c_str()) == 0) ::execl(BRENVEX_EXE, BRENVEX_EXE, "in", "out", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir / "brenvex.log");
    EXPECT_TRUE(scrambled(data) == read_file(dir / "bound")) << "the bound file was not written";
    if (!HasFailure()) remove_tree(dir);
}
