// IN read a second time: always the file the run opened, on both systems.
#include "input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string all_of(std::FILE* stream) {
    std::string bytes;
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) bytes.append(buffer, got);
    return bytes;
}

#ifdef _WIN32
// Open as another program may open a file: others may rename over it.
std::FILE* open_letting_others_rename(const fs::path& path) {
    const HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    const int fd = h == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    return fd < 0 ? nullptr : _fdopen(fd, "rb");
}
bool move(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != FALSE;
}
#else
std::FILE* open_letting_others_rename(const fs::path& path) { return std::fopen(path.c_str(), "rb"); }
bool move(const fs::path& from, const fs::path& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
#endif

// Another program renames IN and puts another file under its name once the
// run has IN open:
// each second reading of IN reads the file opened, or there is none to be
// had (Wine opens the name again: open_beside then declines), never the file
// the name leads to now.
TEST(ReadAgain, ReadsTheFileOpenedNeverWhatItsNameLeadsToNow) {
    const fs::path dir = scratch_dir("read_again");
    std::ofstream(dir / "in", std::ios::binary) << "the file opened";
    std::ofstream(dir / "other", std::ios::binary) << "renamed over it";
    std::FILE* in = open_letting_others_rename(dir / "in");
    ASSERT_NE(nullptr, in);
    struct Closed {  // whatever ends the test: IN closed, then the folder removed
        std::FILE* in;
        fs::path dir;
        ~Closed() {
            std::fclose(in);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } closed{in, dir};
    ASSERT_TRUE(move(dir / "in", dir / "moved") && move(dir / "other", dir / "in"));
    for (const char* mode : {"r", "rb"}) {
        SCOPED_TRACE(mode);
        if (std::FILE* again = platform::open_beside(in, mode)) {
            EXPECT_EQ("the file opened", all_of(again));
            std::fclose(again);
        }
        std::FILE* in_turn = platform::open_in_turn(in, mode);
        ASSERT_NE(nullptr, in_turn);
        ASSERT_EQ(0, std::fseek(in_turn, 0, SEEK_SET));
        EXPECT_EQ("the file opened", all_of(in_turn));
        std::fclose(in_turn);
    }
}

// The progress shown and the writeback held back both ask IN's size.
TEST(InputSize, IsTheFilesLength) {
    const fs::path dir = scratch_dir("input_size");
    std::ofstream(dir / "in", std::ios::binary) << painted(70001);
    std::FILE* in = std::fopen((dir / "in").string().c_str(), "rb");
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(70001u, platform::size_of(in));
    std::fclose(in);
    fs::remove_all(dir);
}

}  // namespace
