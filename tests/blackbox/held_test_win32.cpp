// An OUT or its temporary that another program (a scanner, an indexer, an
// editor) holds open: waited for, for a bounded time (Windows).
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "runs_win32.hpp"

namespace {

// The run's temporary beside OUT, once the run has made it; empty if the run
// ended first.
fs::path temporary_in(const fs::path& dir, HANDLE process) {
    while (running(process)) {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with(platform::TEMPORARY_PREFIX)) return entry.path();
    }
    return {};
}

// As a scanner, an indexer or an editor opens a file: reading, sharing
// reading and writing, not deletion, so the file cannot be replaced meanwhile.
HANDLE hold(const fs::path& path) {
    return CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// The file's index, which stays whatever is written into the file: a new one
// shows that another file took the name.
std::uint64_t file_id(const fs::path& path) {
    const HANDLE h = CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != FALSE;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return known ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

class HeldByAnother : public testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir("held");
        // Long enough a run (about 100 ms under Wine) for another to step in.
        std::ofstream(dir / "in", std::ios::binary) << data;
        std::ofstream(dir / "out", std::ios::binary) << "old";
    }
    void TearDown() override {
        if (!HasFailure()) remove_tree(dir);
    }
    // Starts "in out" and, once the run writes its temporary, takes OUT.
    HANDLE start_and_take_output(HANDLE* held) const {
        const HANDLE run = start_in(dir, "in out");
        *held = run == nullptr || temporary_in(dir, run).empty() ? INVALID_HANDLE_VALUE : hold(dir / "out");
        return run;
    }
    fs::path dir;
    const std::string data = painted(64 * CHUNK_SIZE);
};

}  // namespace

// Taken while the run writes and let go half a second later: the run waits
// for it (about 2 s of waits: a loaded machine cannot make the run give up
// first).
TEST_F(HeldByAnother, OutputForAMoment) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE run = start_and_take_output(&held);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_TRUE(running(run)) << "the run ended before OUT was held";
    Sleep(500);
    CloseHandle(held);
    EXPECT_EQ(0, finish(run));
    EXPECT_EQ(on_disk(""), read_file(dir / "brenvex.log"));
    expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
}

// Never let go: the run gives up after a bounded wait, OUT is as it was and
// the temporary is gone.
TEST_F(HeldByAnother, OutputForGood) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE run = start_and_take_output(&held);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_EQ(1, finish(run));
    CloseHandle(held);
    EXPECT_EQ(on_disk("crypt: error: writing: out : Permission denied\n"), read_file(dir / "brenvex.log"));
    expect_files({{"in", data}, {"out", "old"}}, dir);
}

// Held from before the run starts (an editor, a scanner): waited for as the
// final move waits, about 2 s. Let go within that, OUT is replaced whole, a
// new file in its place, whatever the holder shared; held for good, sharing
// reading only, the run fails with OUT as it was. (Held for good sharing
// writing too, OUT is written in place: a WindowsOutput row.)
TEST_F(HeldByAnother, OutputFromTheStart) {
    struct Hold {
        const char* name;
        DWORD sharing;
        bool let_go;
        int status;
        const char* log;
    };
    // clang-format off
    const Hold holds[] = {
        {.name = "sharing reading, let go after 0.6 s", .sharing = FILE_SHARE_READ, .let_go = true, .status = 0, .log = ""},
        {.name = "sharing reading and writing, let go after 0.6 s", .sharing = FILE_SHARE_READ | FILE_SHARE_WRITE,
         .let_go = true, .status = 0, .log = ""},
        {.name = "sharing reading, held for good", .sharing = FILE_SHARE_READ, .let_go = false, .status = 1,
         .log = "crypt: error: opening: out  : Permission denied\n"},
    };
    // clang-format on
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.name);
        std::ofstream(dir / "out", std::ios::binary) << "old";
        const std::uint64_t old_id = file_id(dir / "out");
        const HANDLE held =
            CreateFileW((dir / "out").wstring().c_str(), GENERIC_READ, h.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        const HANDLE run = start_in(dir, "in out");
        ASSERT_NE(nullptr, run);
        if (h.let_go) {
            Sleep(600);
            CloseHandle(held);
        }
        const int status = finish(run);
        if (!h.let_go) CloseHandle(held);
        EXPECT_EQ(h.status, status);
        EXPECT_EQ(on_disk(h.log), read_file(dir / "brenvex.log"));
        expect_files({{"in", data}, {"out", h.status == 0 ? scrambled(data) : "old"}}, dir);
        EXPECT_EQ(h.status == 0, file_id(dir / "out") != old_id)
            << (h.status == 0 ? "written in place, not replaced" : "replaced");
    }
}

// IN as OUT while another program has it open: waited for. Held for good
// sharing no writing, the run fails for the hold, not as the same file;
// sharing writing, IN is read whole into the run's temporary, and the result
// is written into IN once whole.
TEST_F(HeldByAnother, InputAsOutput) {
    struct Hold {
        DWORD sharing;
        int status;
        const char* log;
        bool scrambled;
    };
    const Hold holds[] = {
        {.sharing = FILE_SHARE_READ,
         .status = 1,
         .log = "crypt: error: opening: in  : Permission denied\n",
         .scrambled = false},
        {.sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, .status = 0, .log = "", .scrambled = true},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE("sharing " + std::to_string(h.sharing));
        std::ofstream(dir / "in", std::ios::binary) << data;
        const HANDLE held =
            CreateFileW((dir / "in").wstring().c_str(), GENERIC_READ, h.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        EXPECT_EQ(h.status, finish(start_in(dir, "in in")));
        CloseHandle(held);
        EXPECT_EQ(on_disk(h.log), read_file(dir / "brenvex.log"));
        expect_files({{"in", h.scrambled ? scrambled(data) : data}, {"out", "old"}}, dir);
    }
    std::ofstream(dir / "in", std::ios::binary) << data;
    const HANDLE held =
        CreateFileW((dir / "in").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE run = start_in(dir, "in in");
    Sleep(500);
    CloseHandle(held);
    EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
    expect_files({{"in", scrambled(data)}, {"out", "old"}}, dir);
}

// OUT held for good, sharing writing, on a disk that fills up (a tmpfs of
// 1 MiB, mounted as root). Full while the result is made whole beside OUT,
// or short of room for it to go into OUT (made whole in the user's
// temporary folder, as OUT's folder takes no more files; Wine reserves no
// room, so the room the disk reports is checked): the run fails with OUT as
// it was, leaves nothing, and says that the disk is full (under Wine a write
// cut short by the full disk reaches the C runtime as no error at all, which
// it would report as Invalid argument).
TEST_F(HeldByAnother, OutputOnAFullDisk) {
    struct Full {
        const char* name;
        int files;  // that the disk takes, its root folder included
    };
    const Full fulls[] = {{.name = "while the result is made whole", .files = 3},
                          {.name = "before the result goes into OUT", .files = 2}};
    fs::create_directory(dir / "full");
    const std::wstring full = L"'" + linux_path(dir / "full") + L"'";
    for (const Full& f : fulls) {
        SCOPED_TRACE(f.name);
        if (!linux_shell_ran(L"mount -t tmpfs -o size=1m,nr_inodes=" + std::to_wstring(f.files) + L" tmpfs " + full,
                             dir))
            GTEST_SKIP() << "mount failed: not root?";
        std::ofstream(dir / "full" / "out", std::ios::binary) << "old";
        const HANDLE held = hold(dir / "full" / "out");
        const HANDLE run = start_in(dir, "in full\\out");
        ASSERT_NE(nullptr, run);
        const DWORD pid = GetProcessId(run);
        EXPECT_EQ(1, finish(run));
        CloseHandle(held);
        EXPECT_EQ(on_disk("crypt: error: writing: full\\out : No space left on device\n"),
                  read_file(dir / "brenvex.log"));
        EXPECT_EQ(std::vector<fs::path>{}, temporaries_of(pid, temporary_folder()));
        expect_files({{"in", data}, {"out", "old"}, {"full", DIRECTORY}, {"full/out", "old"}}, dir);
        EXPECT_TRUE(linux_shell_ran(L"umount " + full, dir));
    }
}

// Two runs that write into one OUT (of two names) take turns: the test holds
// the lock a run takes on OUT (a byte far past any file's end) as another
// run would; the run says where its whole result is, then waits for the lock
// before OUT's first change, and once let go gives OUT its whole result.
TEST_F(HeldByAnother, OutputWrittenIntoByAnotherRun) {
    ASSERT_NE(FALSE, CreateHardLinkW((dir / "out2").wstring().c_str(), (dir / "out").wstring().c_str(), nullptr));
    const HANDLE other =
        CreateFileW((dir / "out").wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    OVERLAPPED beyond{};
    beyond.Offset = 0xFFFFFFFE;
    beyond.OffsetHigh = 0x7FFFFFFF;
    ASSERT_NE(FALSE, LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond));
    const HANDLE run = start_in(dir, "in out");
    ASSERT_NE(nullptr, run);
    while (running(run) && read_file(dir / "brenvex.log").find("The whole result is in") == std::string::npos) {
    }
    Sleep(500);  // time enough to write into OUT, were it not waiting
    EXPECT_TRUE(running(run)) << "ended while another run held OUT";
    EXPECT_TRUE(read_file(dir / "out") == "old") << "OUT changed while another run held it";
    UnlockFileEx(other, 0, 1, 0, &beyond);
    CloseHandle(other);
    EXPECT_EQ(0, finish(run)) << read_file(dir / "brenvex.log");
    expect_files({{"in", data}, {"out", scrambled(data)}, {"out2", scrambled(data)}}, dir);
}

// The run's own folder on a disk that fills up (a tmpfs of 1 MiB, mounted as
// root), the log there too, OUT new or old: the run gives back the room its
// result took before it says why, so the log says so.
TEST_F(HeldByAnother, FullDiskSaidInTheLog) {
    fs::create_directory(dir / "full");
    const std::wstring full = L"'" + linux_path(dir / "full") + L"'";
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "an old OUT" : "a new OUT");
        if (!linux_shell_ran(L"mount -t tmpfs -o size=1m tmpfs " + full, dir))
            GTEST_SKIP() << "mount failed: not root?";
        if (old) std::ofstream(dir / "full" / "out", std::ios::binary) << "old";
        const HANDLE run = start_in(dir / "full", "..\\in out");
        ASSERT_NE(nullptr, run);
        EXPECT_EQ(1, finish(run));
        EXPECT_EQ(on_disk("crypt: error: writing: out : No space left on device\n"),
                  read_file(dir / "full" / "brenvex.log"));
        if (old) {
            EXPECT_EQ("old", read_file(dir / "full" / "out"));
        }
        EXPECT_TRUE(linux_shell_ran(L"umount " + full, dir));
    }
}

// A program that tries to open the run's temporary from the moment it
// appears until the run ends. Reading it, as a scanner does, it is never let
// in, whatever it shares: the run keeps the temporary to itself until it is
// OUT, so no scanner can make the move fail. Asking only for its attributes,
// sharing everything, it gets in (under Wine, which lets a file marked for
// deletion be opened so; Windows lets no one in while it is marked) and
// holds it past the run's end: the move, made through the run's own handle,
// does not wait for it.
TEST_F(HeldByAnother, TemporaryIsTheRunsAlone) {
    struct Holder {
        const char* name;
        DWORD access;
        DWORD sharing;
        int runs;
        bool gets_in;
    };
    // Ten runs make sure a moment a reader could be let in is met, where
    // there is one (between the temporary's close and its move, there was).
    // clang-format off
    const Holder holders[] = {
        {.name = "reading, sharing reading and writing", .access = GENERIC_READ,
         .sharing = FILE_SHARE_READ | FILE_SHARE_WRITE, .runs = 10, .gets_in = false},
        {.name = "reading, sharing deletion too", .access = GENERIC_READ,
         .sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, .runs = 10, .gets_in = false},
        {.name = "its attributes alone, sharing everything", .access = FILE_READ_ATTRIBUTES,
         .sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, .runs = 1, .gets_in = true},
    };
    // clang-format on
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        for (int attempt = 0; attempt < holder.runs; ++attempt) {
            std::ofstream(dir / "out", std::ios::binary) << "old";
            const HANDLE run = start_in(dir, "in out");
            ASSERT_NE(nullptr, run);
            const DWORD pid = GetProcessId(run);
            const fs::path temporary = temporary_in(dir, run);
            HANDLE held = INVALID_HANDLE_VALUE;
            while (!temporary.empty() && held == INVALID_HANDLE_VALUE && running(run))
                held = CreateFileW(temporary.wstring().c_str(), holder.access, holder.sharing, nullptr, OPEN_EXISTING,
                                   0, nullptr);
            const int status = finish(run);
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            EXPECT_EQ(holder.gets_in, held != INVALID_HANDLE_VALUE) << "attempt " << attempt;
            EXPECT_EQ(0, status) << read_file(dir / "brenvex.log");
            expect_files({{"in", data}, {"out", scrambled(data)}}, dir);
            EXPECT_TRUE(temporaries_of(pid, dir).empty());
            ASSERT_FALSE(HasFailure()) << "attempt " << attempt;
        }
    }
}

// OUT's folder renamed while the run writes (Wine lets a folder be renamed
// with a file in it open; Windows does not), OUT held meanwhile so that the
// run cannot have ended first: the run fails with OUT as it was, under the
// folder's new name. Wine removes a file by the name it knew, which leads
// nowhere now: the log says where the temporary was left, and it is the
// whole result. (Windows removes it through the run's handle wherever it is.)
TEST_F(HeldByAnother, FolderRenamedDuringTheRun) {
    if (linux_path(dir).empty()) GTEST_SKIP() << "not under Wine";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "out", std::ios::binary) << "old";
    const HANDLE run = start_in(dir, "in sub\\out");
    ASSERT_NE(nullptr, run);
    const fs::path temporary = temporary_in(dir / "sub", run);
    ASSERT_FALSE(temporary.empty()) << "the run ended before its temporary was seen";
    const HANDLE held = hold(dir / "sub" / "out");
    ASSERT_TRUE(MoveFileW((dir / "sub").wstring().c_str(), (dir / "moved").wstring().c_str()));
    Sleep(300);
    CloseHandle(held);
    EXPECT_EQ(1, finish(run));
    const std::string log = read_file(dir / "brenvex.log");
    EXPECT_TRUE(log.starts_with(on_disk("crypt: error: writing: sub\\out : No such file or directory\n"))) << log;
    const fs::path left = dir / "moved" / temporary.filename();
    if (fs::exists(left)) {
        EXPECT_NE(std::string::npos, log.find("The run's temporary file is left in ")) << log;
        EXPECT_NE(std::string::npos, log.find(temporary.filename().string() + ", or where its folder was moved"))
            << log;
        EXPECT_TRUE(read_file(left) == scrambled(data)) << "not the whole result";
        fs::remove(left);
    }
    expect_files({{"in", data}, {"out", "old"}, {"moved", DIRECTORY}, {"moved/out", "old"}}, dir);
}

// Another program renames the run's temporary aside while the run writes
// and puts a file of its own under that name (Wine lets it; Windows lets no
// one open a file marked for deletion), OUT held meanwhile so that the run
// cannot have ended first: the other program's file never becomes OUT.
// Windows moves the run's own file through its handle, wherever it is: OUT
// is the whole result. Wine would move by the name: the run sees the name
// lead elsewhere and fails, OUT as it was, and the log says where its whole
// result was left.
TEST_F(HeldByAnother, TemporaryRenamedAsideAndReplaced) {
    const HANDLE run = start_in(dir, "in out");
    ASSERT_NE(nullptr, run);
    const fs::path temporary = temporary_in(dir, run);
    ASSERT_FALSE(temporary.empty()) << "the run ended before its temporary was seen";
    const HANDLE held = hold(dir / "out");
    if (MoveFileW(temporary.wstring().c_str(), (dir / "aside").wstring().c_str()) == FALSE) {
        CloseHandle(held);
        finish(run);
        GTEST_SKIP() << "the temporary cannot be renamed here: error " << GetLastError();
    }
    std::ofstream(temporary, std::ios::binary) << "planted";
    CloseHandle(held);
    const int status = finish(run);
    const std::string log = read_file(dir / "brenvex.log");
    const std::string planted = temporary.filename().string();
    if (status == 0) {
        expect_files({{"in", data}, {"out", scrambled(data)}, {planted, "planted"}}, dir);
        return;
    }
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, log.find("The run's temporary file is left in ")) << log;
    expect_files({{"in", data}, {"out", "old"}, {planted, "planted"}, {"aside", scrambled(data)}}, dir);
}

// IN kept open for writing by another program (a log being written) while
// a -c run searches it: the search reads it as the run's own reading does,
// sharing writing, and the run acts on what it found.
TEST_F(HeldByAnother, InputBeingWrittenSearched) {
    const std::string marked = "needle\n" + data;
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found ? "marker found" : "marker absent");
        const std::string in = found ? marked : data;
        std::ofstream(dir / "in", std::ios::binary) << in;
        const HANDLE writer = CreateFileW((dir / "in").wstring().c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, writer);
        const int status = finish(start_in(dir, "in out -c \"needle\""));
        CloseHandle(writer);
        EXPECT_EQ(0, status) << read_file(dir / "brenvex.log");
        expect_files({{"in", in}, {"out", found ? in : scrambled(in)}}, dir);
    }
}
