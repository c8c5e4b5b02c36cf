#include <cstdint>
#include <fstream>

#include "harness.hpp"
#include "runs_win32.hpp"

// Ended by TerminateProcess at any moment (Task Manager, a job's time limit),
// a run leaves OUT as it was or whole, and no partial temporary: the temporary
// is marked for deletion until it is complete (but for the instant between
// its making and its mark, which leaves it empty). So does a copy made by -c.
// A kill during the move itself, which no program can make one step with taking
// back the mark, may leave the whole result as .brenvex-PID-N; OUT's name is
// never free, as the move replaces OUT in one step.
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
            for (const auto& [name, bytes] : listing(dir)) {
                if (name == "in" || name == "marked") continue;
                // Empty beside OUT: a kill between the making of the temporary
                // and its mark (two calls) leaves it empty.
                EXPECT_TRUE(bytes == "old" || bytes == whole || (name != "out" && bytes.empty()))
                    << after << name << " has " << bytes.size() << " bytes";
                if (name != "out") fs::remove(dir / name);
            }
            EXPECT_TRUE(fs::exists(dir / "out")) << after << "OUT's name is free";
        }
    }
    if (!HasFailure()) remove_tree(dir);
}

namespace {

// Moments to end a run at besides delays: as soon as OUT begins to receive
// the result; never, the run ending by itself.
constexpr DWORD WHEN_OUT_GROWS = INFINITE;
constexpr DWORD NEVER = INFINITE - 1;

std::uint64_t size_of(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data) == FALSE) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// OUT written in place, ended by TerminateProcess at moments after the run
// began its output (the pass, the flushes, the writing into OUT, the
// removal) and as soon as OUT grows: OUT is as it was or whole, or else the
// whole result is there as .brenvex-PID-N (beside OUT or in the user's
// temporary folder), and the log says where, never OUT part written with
// nothing whole beside it. A
// temporary left is whole, or empty (a kill between its making and its
// mark). Not ended, the run leaves OUT whole and no temporary anywhere.
// `held`: while another program holds OUT, sharing writing.
void kill_runs_in_place(const fs::path& dir, const std::string& out_name, bool held) {
    const std::string data = painted(64 * CHUNK_SIZE);
    const std::string whole = scrambled(data);
    std::ofstream(dir / "in", std::ios::binary) << data;
    const fs::path out = dir / out_name;
    // A warm run of this size takes about 250 ms under Wine from the making
    // of its temporary, half of it the pass.
    for (const DWORD delay :
         {DWORD{0}, DWORD{40}, DWORD{80}, DWORD{120}, DWORD{160}, DWORD{240}, WHEN_OUT_GROWS, NEVER}) {
        std::ofstream(out, std::ios::binary) << "old";
        const HANDLE holder = held ? CreateFileW(out.wstring().c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                                   : INVALID_HANDLE_VALUE;
        const HANDLE run = start_in(dir, "in " + out_name);
        ASSERT_NE(nullptr, run) << "CreateProcessW: error " << GetLastError();
        const DWORD pid = GetProcessId(run);
        const auto temporaries = [&] {
            std::vector<fs::path> found = temporaries_of(pid, out.parent_path());
            for (const fs::path& elsewhere : temporaries_of(pid, temporary_folder())) found.push_back(elsewhere);
            return found;
        };
        // Its output begun: a temporary made, or else OUT itself changed.
        while (running(run) && temporaries().empty() && size_of(out) == 3) {
        }
        if (delay == WHEN_OUT_GROWS) {
            while (running(run) && size_of(out) == 3) {
            }
        } else if (delay != NEVER) {
            Sleep(delay);
        }
        if (delay != NEVER) TerminateProcess(run, 9);
        const int status = finish(run);
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        const std::string after = delay == WHEN_OUT_GROWS ? "as OUT grew: "
                                  : delay == NEVER        ? "not ended: "
                                                          : std::to_string(delay) + " ms after the output began: ";
        if (delay == NEVER) {
            EXPECT_EQ(0, status) << read_file(dir / "brenvex.log");
            EXPECT_EQ(std::vector<fs::path>{}, temporaries()) << after;
        }
        // OUT part written: the log already says where the whole result is.
        const std::string now = read_file(out);
        if (now != "old" && now != whole) {
            const std::string log = read_file(dir / "brenvex.log");
            const std::string before = "The whole result is in ";
            const std::size_t at = log.find(before);
            const std::size_t end = log.find("; write it into OUT to finish.", at);
            const std::string said = at == std::string::npos || end == std::string::npos
                                         ? std::string()
                                         : log.substr(at + before.size(), end - at - before.size());
            EXPECT_TRUE(!said.empty() && read_file(said) == whole)
                << after << "OUT has " << now.size()
                << " bytes, and the log does not say where the whole result is: " << log;
        }
        bool whole_kept = false;
        for (const fs::path& left : temporaries()) {
            const std::string bytes = read_file(left);
            whole_kept |= bytes == whole;
            EXPECT_TRUE(bytes == whole || bytes.empty()) << after << left << " has " << bytes.size() << " bytes";
            fs::remove(left);
        }
        EXPECT_TRUE(now == "old" || now == whole || whole_kept)
            << after << "OUT has " << now.size() << " bytes, and no whole result is kept";
        if (delay == NEVER) {
            EXPECT_TRUE(now == whole) << after << "OUT has " << now.size() << " bytes";
        }
    }
}

}  // namespace

// Held by another program that shares writing: the result is made whole beside OUT.
TEST(Killed, HeldOutputLeftOldOrWholeOrTheWholeResultKept) {
    const fs::path dir = scratch_dir("killed_held");
    kill_runs_in_place(dir, "out", true);
    if (!HasFailure()) remove_tree(dir);
}

// In a folder that takes no new file (chattr +i, as root): the result is made
// whole in the user's temporary folder.
TEST(Killed, OutputInALockedFolderLeftOldOrWholeOrTheWholeResultKept) {
    const fs::path dir = scratch_dir("killed_locked");
    fs::create_directory(dir / "locked");
    std::ofstream(dir / "locked" / "out", std::ios::binary) << "old";
    const std::wstring locked = L"'" + linux_path(dir / "locked") + L"'";
    if (!linux_shell_ran(L"chattr +i " + locked, dir)) GTEST_SKIP() << "chattr +i failed: not root?";
    kill_runs_in_place(dir, "locked\\out", false);
    EXPECT_TRUE(linux_shell_ran(L"chattr -i " + locked, dir));
    if (!HasFailure()) remove_tree(dir);
}
