#include <fstream>

#include "harness.hpp"

// Started with no standard handles at all (`start`, a launcher, a scheduled
// task), the program does its work and writes its log as from a console.
TEST(Detached, WorksAndLogsWithoutStandardHandles) {
    const fs::path dir = scratch_dir("detached");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    SpawnIo io;
    io.detached = true;
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out", io));
    EXPECT_EQ(on_disk(""), read_file(dir / "brenvex.log"));
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "nope out2", io));
    EXPECT_EQ(on_disk("crypt: error: opening: nope  : No such file or directory\n"), read_file(dir / "brenvex.log"));
    expect_files({{"in", TEXT}, {"out", scrambled(TEXT)}}, dir);
    if (!HasFailure()) remove_tree(dir);
}
