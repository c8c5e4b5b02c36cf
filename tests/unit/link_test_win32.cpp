// Where a symbolic link leads, from the data the system stores for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32.hpp"

namespace {

// Layout: a 4-byte tag, six 2-byte fields from byte 4, then 4 bytes of flags from byte 16.
constexpr std::size_t HEADER = 20;  // tag, lengths, offsets and flags before the names

// A symbolic link's data: `target` stored as its substitute name, then a
// print name, as the system stores them.
std::vector<char> link_data(const std::wstring& target, bool relative, ULONG tag = IO_REPARSE_TAG_SYMLINK) {
    const std::wstring print = L"shown";
    // Byte length of a wide string. With the 2-byte wchar_t of Windows, "n.bin" gives 10 bytes.
    const auto bytes = [](const std::wstring& w) { return static_cast<USHORT>(w.size() * sizeof(wchar_t)); };
    std::vector<char> data(HEADER + bytes(target) + bytes(print));
    // The fields are the byte count of both names, a zero, the substitute name's offset 0 and its
    // length, then the print name's offset (just past the substitute) and its length. Offsets
    // count from the start of the names.
    const USHORT fields[] = {
        static_cast<USHORT>(bytes(target) + bytes(print)), 0, 0, bytes(target), bytes(target), bytes(print)};
    // A flag of 1 marks the stored name as relative to the link's folder.
    const ULONG flags = relative ? 1 : 0;
    std::memcpy(data.data(), &tag, sizeof tag);
    std::memcpy(data.data() + 4, fields, sizeof fields);
    std::memcpy(data.data() + 16, &flags, sizeof flags);
    std::memcpy(data.data() + HEADER, target.data(), bytes(target));
    std::memcpy(data.data() + HEADER + bytes(target), print.data(), bytes(print));
    return data;
}

struct LinkCase {
    const char* name;
    std::wstring stored;
    bool relative;
    std::wstring leads_to;
};

TEST(LinkTarget, FromTheLinksFolderDriveOrAsStored) {
    const std::wstring at = L"C:\\data\\out.bin";
    const LinkCase cases[] = {
        {"beside the link", L"n.bin", true, L"C:\\data\\n.bin"},
        {"up and across", L"..\\keep\\n.bin", true, L"C:\\keep\\n.bin"},
        {"from the link's drive's root", L"\\keep\\n.bin", true, L"C:\\keep\\n.bin"},
        {"absolute", L"\\??\\D:\\keep\\n.bin", false, L"D:\\keep\\n.bin"},
        {"on a share", L"\\??\\UNC\\server\\share\\n.bin", false, L"\\\\server\\share\\n.bin"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> data = link_data(c.stored, c.relative);
        std::wstring target;
        ASSERT_TRUE(platform::link_target(data.data(), data.size(), at, &target));
        EXPECT_EQ(c.leads_to, target);
    }
}

TEST(LinkTarget, NoneFromOtherDataOrDataCutShort) {
    const std::wstring at = L"C:\\data\\out.bin";
    std::wstring target;
    // A mount-point tag with otherwise well-formed data must give no target, since only symbolic
    // links are followed.
    const std::vector<char> junction = link_data(L"\\??\\C:\\keep", false, IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_FALSE(platform::link_target(junction.data(), junction.size(), at, &target));
    const std::vector<char> link = link_data(L"n.bin", true);
    // HEADER + 4 keeps 4 of the 10 bytes of n.bin, so the stated lengths reach past the data.
    // HEADER - 1 stops inside the flags.
    EXPECT_FALSE(platform::link_target(link.data(), HEADER + 4, at, &target));
    EXPECT_FALSE(platform::link_target(link.data(), HEADER - 1, at, &target));
}

}  // namespace
