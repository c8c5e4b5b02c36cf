#include <windows.h>

#include <fstream>

#include "harness.hpp"

// A hidden or system OUT is replaced like any other and keeps those
// attributes, as IN as OUT does; a -c copy of a hidden IN (which the copy
// makes hidden too) can be made again over itself. A read-only OUT is refused.
TEST(Hidden, ReplacedKeepingItsAttributes) {
    const fs::path dir = scratch_dir("hidden");
    const auto attributes = [&](const char* name) { return GetFileAttributesW((dir / name).wstring().c_str()); };
    const auto set = [&](const char* name, DWORD flags) { SetFileAttributesW((dir / name).wstring().c_str(), flags); };
    constexpr DWORD HIDDEN_SYSTEM = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    std::ofstream(dir / "out", std::ios::binary) << "old";
    std::ofstream(dir / "self", std::ios::binary) << TEXT;
    std::ofstream(dir / "marked", std::ios::binary) << TEXT;
    std::ofstream(dir / "read_only", std::ios::binary) << "old";
    set("out", HIDDEN_SYSTEM);
    set("self", FILE_ATTRIBUTE_HIDDEN);
    set("marked", FILE_ATTRIBUTE_HIDDEN);
    set("read_only", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out")) << read_file(dir / "brenvex.log");
    EXPECT_EQ(HIDDEN_SYSTEM, attributes("out") & HIDDEN_SYSTEM);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "self self")) << read_file(dir / "brenvex.log");
    EXPECT_NE(0u, attributes("self") & FILE_ATTRIBUTE_HIDDEN);
    for (int time = 0; time < 2; ++time)
        EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "marked copy -c \"needle\""))
            << "copy " << time << ": " << read_file(dir / "brenvex.log");
    EXPECT_EQ(1, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in read_only"));
    EXPECT_EQ(on_disk("crypt: error: opening: read_only  : Permission denied\n"), read_file(dir / "brenvex.log"));
    for (const char* name : {"out", "self", "marked", "copy", "read_only"}) set(name, FILE_ATTRIBUTE_NORMAL);
    expect_files({{"in", TEXT},
                  {"out", scrambled(TEXT)},
                  {"self", scrambled(TEXT)},
                  {"marked", TEXT},
                  {"copy", TEXT},
                  {"read_only", "old"}},
                 dir);
    if (!HasFailure()) remove_tree(dir);
}
