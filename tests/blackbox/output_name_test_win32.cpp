#include <windows.h>

#include <fstream>

#include "harness.hpp"

// OUT named otherwise than it is stored, by its short (8.3) name or in other
// case: the file receives the result and keeps its stored name.
TEST(OutputNamedOtherwise, KeepsItsStoredName) {
    const fs::path dir = scratch_dir("named");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    const fs::path stored = dir / "LongFileName.data";
    std::ofstream(stored, std::ios::binary) << "old";
    // The 8.3 name the system made for it.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(stored.wstring().c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search) << GetLastError();
    FindClose(search);
    const std::string as_short = fs::path(found.cAlternateFileName).string();
    ASSERT_FALSE(as_short.empty() || as_short == "LongFileName.data") << as_short;
    for (const std::string& typed : {as_short, std::string("LONGFILENAME.DATA")}) {
        SCOPED_TRACE(typed);
        std::ofstream(stored, std::ios::binary) << "old";
        EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in " + typed)) << read_file(dir / "brenvex.log");
        expect_files({{"in", TEXT}, {"LongFileName.data", scrambled(TEXT)}}, dir);
    }
    if (!HasFailure()) remove_tree(dir);
}
