// Sticky folders anyone may write (/tmp): what another user may have put
// there for root's run to follow or write (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

// In a sticky folder anyone may write (/tmp), a link that another user
// planted as the log is not followed by root's run, whatever
// fs.protected_symlinks says: nothing is done. (Such links as OUT are rows
// of the Walk table.)
TEST(SharedFolder, LinkPlantedByAnotherUserIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's link";
    const fs::path dir = scratch_dir("shared");
    const fs::path shared = dir / "shared";
    std::ofstream(dir / "victim", std::ios::binary) << "root's own file\n";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(shared / "in", std::ios::binary) << TEXT;
    fs::create_symlink(dir / "victim", shared / "brenvex.log");
    ASSERT_EQ(0, ::lchown((shared / "brenvex.log").c_str(), 65534, 65534));
    EXPECT_EQ(1, spawn_in(shared.string(), BRENVEX_EXE, nullptr, "in out"));
    EXPECT_FALSE(fs::exists(shared / "out"));
    EXPECT_EQ("root's own file\n", read_file(dir / "victim"));
    if (!HasFailure()) remove_tree(dir);
}

// In such a folder, a log made in advance by a user who is neither the
// runner (root) nor the folder's owner, a file or a FIFO that a reader waits
// at, is not used: nothing is done and it is left as it was. One of the
// runner's or of the folder's owner is the log.
namespace {

struct PlantedLogCase {
    const char* name;
    bool fifo;
    uid_t folder_owner;
    uid_t log_owner;
    bool used;
};
void PrintTo(const PlantedLogCase& c, std::ostream* os) { *os << c.name; }
const PlantedLogCase PLANTED_LOG_CASES[] = {
    {"AnotherUsersFile", false, 0, 65534, false},
    {"AnotherUsersFifo", true, 0, 65534, false},
    {"FolderOwnersFile", false, 65534, 65534, true},
    {"RunnersFile", false, 65534, 0, true},
};

class PlantedLog : public testing::TestWithParam<PlantedLogCase> {};
}  // namespace

TEST_P(PlantedLog, UsedOnlyWhereTheRunnerOrTheFolderOwnerMadeIt) {
    const PlantedLogCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's log";
    const fs::path dir = scratch_dir(std::string("planted_") + c.name);
    const fs::path log = dir / "brenvex.log";
    std::ofstream(dir / "in", std::ios::binary) << TEXT;
    ASSERT_EQ(0, ::chown(dir.c_str(), c.folder_owner, c.folder_owner));
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(0, ::mkfifo(log.c_str(), 0666));
        reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_LE(0, reader);
    } else {
        std::ofstream(log, std::ios::binary) << "planted\n";
    }
    ASSERT_EQ(0, ::chown(log.c_str(), c.log_owner, c.log_owner));
    const int status = spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out");
    const std::string got = c.fifo ? drain(reader) : read_file(log);
    if (reader >= 0) ::close(reader);
    SCOPED_TRACE("status " + std::to_string(status) + ", the log holds: " + got);
    EXPECT_EQ(c.used ? 0 : 1, status);
    EXPECT_EQ(c.used || c.fifo ? "" : "planted\n", got);
    expect_files(c.used ? Files{{"in", TEXT}, {"out", scrambled(TEXT)}} : Files{{"in", TEXT}}, dir);
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(SharedFolder, PlantedLog, testing::ValuesIn(PLANTED_LOG_CASES), NAME);
