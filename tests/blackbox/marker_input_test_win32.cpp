#include <fstream>

#include "harness.hpp"
#include "runs_win32.hpp"

// With -c, IN is the file opened at the start: another file put in its place
// by name during the run (from Linux, as a sync tool under Wine would, where
// no Windows share mode stops it) is neither copied nor scrambled. Put there
// before the run opened IN, it is what the run searched, and is scrambled
// (it holds no marker); never is OUT the plain bytes of a file not searched.
TEST(MarkerOption, ActsOnTheInputItOpened) {
    const fs::path dir = scratch_dir("renamed");
    const std::string marker = "MARKER-XYZ";
    const std::string data(64 * CHUNK_SIZE, 'x');  // text: no byte 26 ends the search early
    const std::string other = "SECRET PLAIN TEXT\n";
    for (const bool found : {true, false}) {
        for (const DWORD delay_ms : {0, 50, 200}) {
            SCOPED_TRACE(std::string(found ? "marker found" : "marker absent") + ", moved after " +
                         std::to_string(delay_ms) + " ms");
            const std::string in = found ? data + marker : data;
            std::ofstream(dir / "in", std::ios::binary) << in;
            std::ofstream(dir / "new", std::ios::binary) << other;
            fs::remove(dir / "out");
            const std::wstring from = linux_path(dir / "new");
            const std::wstring to = linux_path(dir / "in");
            ASSERT_FALSE(from.empty() || to.empty()) << "not under Wine";
            const HANDLE run = start_in(dir, "in out -c \"" + marker + "\"");
            ASSERT_NE(nullptr, run);
            Sleep(delay_ms);
            std::wstring move = L"/bin/mv -f ";
            move.append(from).append(L" ").append(to);
            run_under_linux(move, [&] { return !fs::exists(dir / "new"); });
            EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
            const std::string out = read_file(dir / "out");
            EXPECT_TRUE(out == (found ? in : scrambled(in)) || out == scrambled(other))
                << "OUT has " << out.size() << " bytes" << (out == other ? ": the other file's, plain" : "");
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
