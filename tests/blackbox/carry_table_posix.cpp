// What a replaced OUT and an OUT written in place keep besides their bytes
// (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "harness.hpp"

namespace {

// What a file is besides its bytes and times: what stat, getfacl and
// getfattr show.
struct Identity {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::map<std::string, std::string> attributes;  // the ACL among them, as system.posix_acl_access
    bool operator==(const Identity&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Identity& id) {
    os << "owner " << id.owner << ", group " << id.group << ", mode " << std::oct << id.mode << std::dec;
    for (const auto& [name, value] : id.attributes) os << ", " << name << " (" << value.size() << " bytes)";
    return os;
}

Identity identity_of(const fs::path& path) {
    Identity id;
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.owner = st.st_uid;
    id.group = st.st_gid;
    id.mode = st.st_mode & 07777;
    std::string names(65536, '\0');
    const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        id.attributes[name] = value;
    }
    return id;
}

ino_t inode_of(const fs::path& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An existing OUT keeps all it carries. A result that takes its name gets it
// all; where it could not get some of it (another user's file, an attribute
// only a privileged user may set), OUT is written in place instead, which
// keeps it all too but for what the writes clear (set-id bits).
struct KeptCase {
    const char* name;
    const char* setup;        // shell commands run as root in the folder, on `out` and the folder itself
    bool as_nobody = false;   // the run's user: 65534, else root
    bool replaced = true;     // a new file takes OUT's name; else OUT itself is written
    const char* out = "out";  // OUT's path, made by the set-up where it is not "out"
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The capability cap_net_raw+ep, as the kernel stores it (revision 2).
#define NET_RAW_CAPABILITY "0x0100000200200000000000000000000000000000"
// A folder the run's user (nobody) may not add to, holding nobody's OUT: OUT
// is written in place, by its owner.
#define LOCKED_OUT "chmod 777 . && mkdir locked && mv out locked && chown nobody:nogroup locked/out && "
// clang-format off
const KeptCase KEPT_CASES[] = {
    {.name = "Acl", .setup = "chmod 640 out && setfacl -m u:nobody:rw out"},
    {.name = "UserAttribute", .setup = "setfattr -n user.note -v kept out"},
    {.name = "TrustedAttribute", .setup = "setfattr -n trusted.note -v kept out"},
    // The folder's default ACL reaches a new file, not OUT, which had none.
    {.name = "NoAclInFolderWithDefaultAcl", .setup = "setfacl -d -m u:nobody:rw ."},
    // Writing a file clears its capabilities: given again at the end.
    {.name = "FileCapability", .setup = "chmod 755 out && setfattr -n security.capability -v " NET_RAW_CAPABILITY " out"},
    {.name = "OwnFileAsUser", .setup = "chmod 777 . && chown nobody:nogroup out && setfattr -n user.note -v kept out",
     .as_nobody = true},
    // Writing a file as a user (not root) clears its set-id bits: given again.
    {.name = "SetIdAsUser", .setup = "chmod 777 . && chown nobody:nogroup out && chmod 6755 out", .as_nobody = true},
    {.name = "SetIdInPlaceByOwner", .setup = LOCKED_OUT "chmod 6755 locked/out && chmod 555 locked", .as_nobody = true,
     .replaced = false, .out = "locked/out"},
    {.name = "AclAndAttributeInPlace",
     .setup = LOCKED_OUT "chmod 640 locked/out && setfacl -m u:root:rw locked/out && "
              "setfattr -n user.note -v kept locked/out && chmod 555 locked",
     .as_nobody = true, .replaced = false, .out = "locked/out"},
    // Root's file in a folder anyone may write (not sticky): the user may
    // write it and rename over it, but not give a file to root.
    {.name = "OtherUsersFile", .setup = "chmod 777 . && chmod 666 out", .as_nobody = true, .replaced = false},
    {.name = "OtherGroup", .setup = "chmod 777 . && chown nobody:root out && chmod 664 out", .as_nobody = true,
     .replaced = false},
    {.name = "SecurityAttributeAsUser",
     .setup = "chmod 777 . && chown nobody:nogroup out && setfattr -n security.note -v kept out", .as_nobody = true,
     .replaced = false},
    // Root may rename over another user's file in a sticky folder, so such an
    // OUT is replaced by name like any other: a failure part way could not
    // damage it. Owned by the folder's owner, so that no protection of sticky
    // folders refuses root's open.
    {.name = "OtherUsersFileInStickyFolderAsRoot",
     .setup = "mkdir shared && mv out shared && chown nobody:nogroup shared shared/out && chmod 1777 shared",
     .out = "shared/out"},
};
// clang-format on

class Kept : public testing::TestWithParam<KeptCase> {};

}  // namespace

TEST_P(Kept, ExistingOutputKeepsWhatItCarries) {
    const KeptCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files owners and attributes";
    if (!have_commands("setfacl setfattr")) GTEST_SKIP() << "needs setfacl and setfattr (Debian: acl, attr)";
    const fs::path dir = scratch_dir(std::string("kept_") + c.name);
    if (c.as_nobody && !reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir;
    const std::string data = painted(5000);
    ::umask(022);
    std::ofstream(dir / "in", std::ios::binary) << data;
    std::ofstream(dir / "out", std::ios::binary) << "old";
    ASSERT_EQ(0, std::system(("cd '" + dir.string() + "' && " + c.setup).c_str())) << c.setup;
    const fs::path out = dir / c.out;
    const Identity before = identity_of(out);
    const ino_t old_inode = inode_of(out);

    SpawnIo io;
    io.as_nobody = c.as_nobody;
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, std::string("in ") + c.out, io))
        << read_file(dir / "brenvex.log");
    EXPECT_EQ(before, identity_of(out));
    EXPECT_EQ(c.replaced, inode_of(out) != old_inode) << (c.replaced ? "written in place" : "replaced");
    Files expected{{"in", data}, {c.out, scrambled(data)}};
    for (fs::path folder = fs::path(c.out).parent_path(); !folder.empty(); folder = folder.parent_path())
        expected[folder.generic_string()] = DIRECTORY;
    expect_files(expected, dir);
    if (!HasFailure()) remove_tree(dir);
}
INSTANTIATE_TEST_SUITE_P(Table, Kept, testing::ValuesIn(KEPT_CASES), NAME);

// A new OUT is what any new file made in its folder with its mode is: here
// with the folder's default ACL, which the umask does not narrow.
TEST(Kept, NewOutputGetsWhatItsFolderGives) {
    if (!have_commands("setfacl")) GTEST_SKIP() << "needs setfacl (Debian: acl)";
    const fs::path dir = scratch_dir("kept_new");
    std::ofstream(dir / "in", std::ios::binary) << "data";
    fs::permissions(dir / "in", static_cast<fs::perms>(0664));
    ASSERT_EQ(0, std::system(("setfacl -d -m u:nobody:rw,g::r,o::- '" + dir.string() + "'").c_str()));
    ::umask(077);
    const int made = ::open((dir / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0664);
    ASSERT_LE(0, made);
    ::close(made);
    EXPECT_EQ(0, spawn_in(dir.string(), BRENVEX_EXE, nullptr, "in out")) << read_file(dir / "brenvex.log");
    ::umask(022);
    EXPECT_EQ(identity_of(dir / "made"), identity_of(dir / "out"));
    if (!HasFailure()) remove_tree(dir);
}
