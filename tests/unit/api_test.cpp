// The C API, as a program sees it: 64-bit offsets, any buffer, any split.
#include "brenvex/brenvex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypt.hpp"
#include "support.hpp"

namespace {

// One brenvex_apply call: a case name, the file offset and the length.
struct RangeCase {
    const char* name;
    std::uint64_t offset;
    std::size_t len;
};
// Lets googletest print a case as its name.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// The key depends on the offset modulo 2^32: a file past 4 GiB starts over.
constexpr RangeCase RANGE_CASES[] = {
    {"Start", 0, 5000},
    {"AcrossProductWrap", 174006 - 1000, 2000},
    {"AcrossTwoToThe31", 0x80000000u - 1500, 3000},
    {"AcrossTwoToThe32", 0xFFFFFFFFu - 1500, 3000},
    {"PastTwoToThe32", (std::uint64_t{1} << 32) + 174006 - 1000, 2000},
    {"FarPastTwoToThe32", (std::uint64_t{7} << 32) - 10, 20},
    {"Empty", 12345, 0},
};

class BrenvexApply : public testing::TestWithParam<RangeCase> {};
TEST_P(BrenvexApply, MatchesKeyByteAtEveryOffset) {
    const RangeCase& c = GetParam();
    auto buf = painted_bytes(c.len);
    brenvex_apply(c.offset, buf.data(), buf.size());
    for (std::size_t i = 0; i < c.len; ++i) {
        // painted_bytes starts from 0, so byte i held i % 251. The key comes from the offset cut
        // to 32 bits, so PastTwoToThe32 expects the same key as AcrossProductWrap.
        const auto expected = static_cast<std::uint8_t>((i % 251) ^ key_byte(static_cast<std::uint32_t>(c.offset + i)));
        ASSERT_EQ(expected, buf[i]) << "index " << i;
    }
    // The same offset XORs the same key bytes again, which undoes the first call.
    brenvex_apply(c.offset, buf.data(), buf.size());
    EXPECT_EQ(painted_bytes(c.len), buf) << "a second call restores";
}
INSTANTIATE_TEST_SUITE_P(Table, BrenvexApply, testing::ValuesIn(RANGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrenvexApply, SplitAnywhereMatchesOneCall) {
    // With 3003 bytes, the first 500 lie below 2^32 and the other 2503 lie past it.
    const std::uint64_t start = (std::uint64_t{1} << 32) - 500;  // crosses 2^32 inside the buffer
    auto whole = painted_bytes(3003);
    brenvex_apply(start, whole.data(), whole.size());
    // cut runs from 0 to 3003 inclusive, so each half is empty once. Passing start + cut gives
    // every byte of the second piece its own file offset.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        auto pieces = painted_bytes(whole.size());
        brenvex_apply(start, pieces.data(), cut);
        brenvex_apply(start + cut, pieces.data() + cut, pieces.size() - cut);
        ASSERT_EQ(whole, pieces) << "cut at " << cut;
    }
}

// The version string in the header must equal the one the library returns at run time.
TEST(BrenvexVersion, IsTheProgramsVersion) { EXPECT_STREQ(BRENVEX_VERSION, brenvex_version()); }

}  // namespace
