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

// A link (made on Linux) to a file whose name no Windows file can have, a
// colon in it: no move can make that name, so the file is written into, the
// result whole in a temporary of the run's own first. The link stays one.
TEST(OutputNamedOtherwise, LinkToANameWindowsCannotHave) {
    const fs::path dir = scratch_dir("colon");
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    const std::wstring linux_dir = linux_path(dir);
    ASSERT_FALSE(linux_dir.empty()) << "not under Wine";
    const std::wstring at = L"cd '" + linux_dir + L"' && ";
    run_under_linux(L"/bin/sh -c \"" + at + L"mkdir sub && printf old >sub/c:d.dat && ln -s sub/c:d.dat out\"",
                    [&dir] { return fs::exists(dir / "out"); });
    ASSERT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out")) << read_file(dir / "brenvex.log");
    EXPECT_EQ(on_disk(""), read_file(dir / "brenvex.log"));
    EXPECT_TRUE(read_file(dir / "out") == scrambled(TEXT)) << "the file the link leads to lacks the result";
    const fs::path still_a_link = dir / "still_a_link";
    run_under_linux(L"/bin/sh -c \"" + at +
                        L"test -L out && cmp -s out sub/c:d.dat && ls -A sub >listing && mv listing still_a_link\"",
                    [&still_a_link] { return fs::exists(still_a_link); });
    EXPECT_EQ("c:d.dat\n", read_file(still_a_link)) << "a link no more, or something left beside its file";
    const fs::path gone = dir / "gone";
    run_under_linux(L"/bin/sh -c \"" + at + L"rm -r sub out still_a_link && : >gone\"",
                    [&gone] { return fs::exists(gone); });
    if (!HasFailure()) remove_tree(dir);
}
