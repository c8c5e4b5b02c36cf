#include <fstream>

#include "harness.hpp"
#include "runs_win32.hpp"

// Ended by TerminateProcess at any moment (Task Manager, a job's time limit),
// a run leaves OUT as it was or whole, and no partial temporary: the temporary
// is marked for deletion until it is complete (but for the instant between
// its making and its mark, which leaves it empty). So does a copy made by -c.
// A kill during the move itself, which no program can make one step with taking
// back the mark, may leave the whole result as .brenvex-PID-N; and as Wine's
// ReplaceFileW moves OUT aside and deletes it before it moves the result in,
// there it may leave OUT's name free, the whole result beside it.
TEST(Killed, LeavesOutputOldOrWhole) {
    const fs::path dir = scratch_dir("killed");
    const std::string data = painted(64 * CHUNK_SIZE);
    const std::string marked = "needle\n" + data;
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "marked", std::ios::binary) << marked;
    const std::pair<std::string, std::string> runs[] = {{"in out", scrambled(data)},
                                                        {"marked out -c \"needle\"", marked}};
    for (const auto& [tail, whole] : runs) {
        // A warm run of this size takes about 100 ms under Wine, half of it the pass.
        for (const DWORD delay : {0, 15, 30, 45, 60, 75, 90, 120, 160}) {
            std::ofstream(dir / "out", std::ios::binary) << "old";
            const HANDLE run = start_in(dir, tail);
            ASSERT_NE(nullptr, run) << "CreateProcessW: error " << GetLastError();
            Sleep(delay);
            TerminateProcess(run, 9);
            finish(run);
            const std::string after = tail + ", after " + std::to_string(delay) + " ms: ";
            bool result_kept = false;
            for (const auto& [name, bytes] : listing(dir)) {
                if (name == "in" || name == "marked") continue;
                result_kept |= bytes == whole;
                // Empty beside OUT: Wine's ReplaceFileW makes a file of its own
                // (rf*.tmp) to move OUT onto, and a kill between the making of
                // the temporary and its mark (two calls) leaves it empty.
                EXPECT_TRUE(bytes == "old" || bytes == whole || (name != "out" && bytes.empty()))
                    << after << name << " has " << bytes.size() << " bytes";
                if (name != "out") fs::remove(dir / name);
            }
            if (!fs::exists(dir / "out")) {
                EXPECT_TRUE(result_kept) << after << "OUT is gone, and no whole result in its place";
            }
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
