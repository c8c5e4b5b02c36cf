#include <fstream>
#include <functional>
#include <system_error>

#include "harness.hpp"
#include "runs_win32.hpp"

namespace {

// How long a moment of the run is waited for: 32-bit Wine runs under qemu, slowly.
constexpr ULONGLONG MOMENT_LIMIT_MS = 60'000;

// Polls `state` until it holds (true), the run has ended or MOMENT_LIMIT_MS
// has passed (false).
bool reached(HANDLE run, const std::function<bool()>& state) {
    const ULONGLONG give_up = GetTickCount64() + MOMENT_LIMIT_MS;
    while (!state()) {
        if (!running(run) || GetTickCount64() > give_up) return state();
        Sleep(1);
    }
    return true;
}

// What the other file is moved over IN at.
enum class Until { Started, LogAppears, TemporaryAppears, TemporaryGrows, OutputWhole };
// Which file OUT may be made from: the one the run opened as IN, or the one
// put in its place.
enum class From { Other, Either, Opened };

struct Moment {
    const char* name;
    Until until;
    bool out_held;  // by another program that shares reading and writing, not deleting
    From from;
};

// The run opens its log, then IN, then makes its temporary; where OUT is held
// it waits up to 2 s for it in between, with IN open and not yet searched.
constexpr Moment MOMENTS[] = {
    {"before the run starts", Until::Started, false, From::Other},
    {"as the run's log appears", Until::LogAppears, false, From::Either},
    {"while OUT is held, from the log's appearance", Until::LogAppears, true, From::Either},
    {"as the temporary appears", Until::TemporaryAppears, false, From::Opened},
    {"while the result is written", Until::TemporaryGrows, false, From::Opened},
    {"after OUT is whole", Until::OutputWhole, false, From::Opened},
};

}  // namespace

// With -c, IN is the file opened at the start: another file that holds the
// marker, put in its place by name during the run (from Linux, as a sync
// tool under Wine would, where no Windows share mode stops it), is neither
// searched nor copied, whether it comes as the temporary appears, while the
// run waits for a program that holds OUT, with IN open and not yet searched,
// while the result is written or after. Put there before the run opened IN,
// it is what the run searched, and is copied; never is OUT the plain bytes of
// a file that lacks the marker.
TEST(MarkerOption, ActsOnTheInputItOpened) {
    const fs::path dir = scratch_dir("renamed");
    const std::string marker = "MARKER-XYZ";
    const std::string data(64 * CHUNK_SIZE, 'x');  // text: no byte 26 ends the search early
    const std::string other = "SECRET PLAIN TEXT " + marker + "\n";
    for (const bool found : {true, false}) {
        for (const Moment& moment : MOMENTS) {
            SCOPED_TRACE(std::string(found ? "marker found" : "marker absent") + ", moved " + moment.name);
            const std::string in = found ? data + marker : data;
            const std::string result = found ? in : scrambled(in);
            std::ofstream(dir / "in", std::ios::binary) << in;
            std::ofstream(dir / "new", std::ios::binary) << other;
            fs::remove(dir / "out");
            fs::remove(dir / "brenvex.log");
            HANDLE held = INVALID_HANDLE_VALUE;
            if (moment.out_held) {
                std::ofstream(dir / "out", std::ios::binary) << "old";
                held = CreateFileW((dir / "out").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, held);
            }
            const std::wstring from = linux_path(dir / "new");
            const std::wstring to = linux_path(dir / "in");
            ASSERT_FALSE(from.empty() || to.empty()) << "not under Wine";
            std::wstring move = L"/bin/mv -f ";
            move.append(from).append(L" ").append(to);
            const auto moved = [&] { return !fs::exists(dir / "new"); };
            if (moment.until == Until::Started) run_under_linux(move, moved);
            const HANDLE run = start_in(dir, "in out -c \"" + marker + "\"");
            ASSERT_NE(nullptr, run);
            const DWORD pid = GetProcessId(run);
            const auto temporaries = [&] { return temporaries_of(pid, dir); };
            bool there = true;
            if (moment.until == Until::LogAppears)
                there = reached(run, [&] { return fs::exists(dir / "brenvex.log"); });
            if (moment.until == Until::TemporaryAppears) there = reached(run, [&] { return !temporaries().empty(); });
            if (moment.until == Until::TemporaryGrows) {
                there = reached(run, [&] {
                    std::error_code none;
                    for (const fs::path& temporary : temporaries())
                        if (const auto size = fs::file_size(temporary, none); !none && size > 0) return true;
                    return false;
                });
            }
            if (moment.until == Until::OutputWhole) {
                there = reached(run, [&] {
                    std::error_code none;
                    return fs::file_size(dir / "out", none) == result.size();
                });
            }
            if (moment.until != Until::Started) run_under_linux(move, moved);
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
            EXPECT_TRUE(there) << "not reached within " << MOMENT_LIMIT_MS / 1000 << " s, or the run ended first";
            const std::string out = read_file(dir / "out");
            const bool as_expected = moment.from == From::Other    ? out == other
                                     : moment.from == From::Opened ? out == result
                                                                   : out == result || out == other;
            EXPECT_TRUE(as_expected) << "OUT has " << out.size() << " bytes"
                                     << (out == in && !found ? ": IN's, plain" : "");
        }
    }
    if (!HasFailure()) remove_tree(dir);
}
