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
    const int status = finish(start_in(dir, "in out", {.bound = {{(dir / "bound").string(), (dir / "out").string()}}}));
    if (status == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(0, status) << read_file(dir / "brenvex.log");
    EXPECT_TRUE(scrambled(data) == read_file(dir / "bound")) << "the bound file was not written";
    if (!HasFailure()) remove_tree(dir);
}
