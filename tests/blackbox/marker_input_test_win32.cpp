#include <fstream>

#include "harness.hpp"
#include "runs_win32.hpp"

// With -c, IN is the file opened at the start: another file that holds the
// marker, put in its place by name during the run (from Linux, as a sync
// tool under Wine would, where no Windows share mode stops it; at the moment
// the run's temporary appears, while the run waits for a program that holds
// OUT, with IN open and not yet searched, or after a delay), is neither
// searched nor copied. Put there before the run opened IN, it is what the run searched,
// and is copied; never is OUT the plain bytes of a file that lacks the marker.
TEST(MarkerOption, ActsOnTheInputItOpened) {
    const fs::path dir = scratch_dir("renamed");
    const std::string marker = "MARKER-XYZ";
    const std::string data(64 * CHUNK_SIZE, 'x');  // text: no byte 26 ends the search early
    const std::string other = "SECRET PLAIN TEXT " + marker + "\n";
    constexpr DWORD WHEN_THE_TEMPORARY_APPEARS = INFINITE;
    constexpr DWORD WHILE_OUT_IS_HELD = INFINITE - 1;
    for (const bool found : {true, false}) {
        for (const DWORD delay_ms : {WHEN_THE_TEMPORARY_APPEARS, WHILE_OUT_IS_HELD, DWORD{0}, DWORD{50}, DWORD{200}}) {
            SCOPED_TRACE(std::string(found ? "marker found" : "marker absent") + ", moved " +
                         (delay_ms == WHEN_THE_TEMPORARY_APPEARS ? "as the temporary appears"
                          : delay_ms == WHILE_OUT_IS_HELD        ? "while OUT is held"
                                                                 : "after " + std::to_string(delay_ms) + " ms"));
            const std::string in = found ? data + marker : data;
            std::ofstream(dir / "in", std::ios::binary) << in;
            std::ofstream(dir / "new", std::ios::binary) << other;
            fs::remove(dir / "out");
            HANDLE held = INVALID_HANDLE_VALUE;
            if (delay_ms == WHILE_OUT_IS_HELD) {
                // The run opens IN, then waits up to 2 s for OUT before its search starts.
                std::ofstream(dir / "out", std::ios::binary) << "old";
                held = CreateFileW((dir / "out").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, held);
            }
            const std::wstring from = linux_path(dir / "new");
            const std::wstring to = linux_path(dir / "in");
            ASSERT_FALSE(from.empty() || to.empty()) << "not under Wine";
            const HANDLE run = start_in(dir, "in out -c \"" + marker + "\"");
            ASSERT_NE(nullptr, run);
            if (delay_ms == WHEN_THE_TEMPORARY_APPEARS) {
                while (running(run) && temporaries_of(GetProcessId(run), dir).empty()) {
                }
            } else if (delay_ms == WHILE_OUT_IS_HELD) {
                Sleep(300);
            } else {
                Sleep(delay_ms);
            }
            std::wstring move = L"/bin/mv -f ";
            move.append(from).append(L" ").append(to);
            run_under_linux(move, [&] { return !fs::exists(dir / "new"); });
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
            const std::string out = read_file(dir / "out");
            EXPECT_TRUE(out == (found ? in : scrambled(in)) || out == other)
                << "OUT has " << out.size() << " bytes" << (out == in ? ": IN's, plain" : "");
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
