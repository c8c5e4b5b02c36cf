// Whether a result may replace OUT on Windows, keeping all OUT has, from what
// was learned of OUT: where not, OUT is written in place instead. Wine keeps
// none of encryption, compression or named streams, so the decision is
// tested on its own.
#include <gtest/gtest.h>

#include "win32.hpp"

namespace {

struct KeptCase {
    const char* name;
    platform::OutCarries out;
    bool replaceable;
};

TEST(KeepsAll, ReplacedOnlyWhereTheResultCanHaveAllOutHas) {
    const KeptCase cases[] = {
        {"a plain file", {.attributes = FILE_ATTRIBUTE_ARCHIVE}, true},
        {"hidden and system: given to the result", {.attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}, true},
        {"attributes unknown", {}, true},
        {"encrypted: the result would be plain", {.attributes = FILE_ATTRIBUTE_ENCRYPTED}, false},
        {"compressed", {.attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ARCHIVE}, false},
        {"its security unreadable: a closed file would open to all", {.security = ERROR_ACCESS_DENIED}, false},
        {"a file system that keeps no security", {.security = ERROR_NOT_SUPPORTED}, true},
        {"another's, whom the run may not make owner", {.owner_given = false}, false},
        {"named streams listed", {.streams = ERROR_SUCCESS}, true},
        {"named streams that cannot be listed", {.streams = ERROR_ACCESS_DENIED}, false},
        {"a file system that keeps no streams", {.streams = ERROR_INVALID_FUNCTION}, true},
    };
    for (const KeptCase& c : cases) EXPECT_EQ(c.replaceable, platform::keeps_all(c.out)) << c.name;
}

}  // namespace
