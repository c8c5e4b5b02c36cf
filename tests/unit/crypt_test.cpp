/*
 * Holds key_byte to values worked out by hand, then holds both XOR kernels, crypt_block and
 * crypt_block_words, to key_byte byte by byte. Each kernel check fills a buffer with
 * painted_bytes, so byte i starts as i % 251, and expects that value XORed with key_byte of the
 * byte's 32-bit offset. The block cases run once for each kernel through testing::Combine. Further
 * checks cover splitting one call into two at every cut, every start alignment and length
 * remainder with guard bytes around the buffer, and crypt_block applied twice giving back the
 * input.
 */
#include "crypt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"

namespace {

struct KeyCase {
    const char* name;
    std::uint32_t offset;
    std::uint8_t key;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Worked out from the definition by hand, independently of this code.
// 174005 x 24683 is the last product below 2^32; 87004 and 87005 straddle 2^31.
constexpr KeyCase KEY_CASES[] = {
    {"Zero", 0, 0x00},
    {"One", 1, 0x0B},
    {"Fifteen", 15, 0xF0},
    {"LastBeforeWrap", 174005, 0x87},
    {"FirstAfterWrap", 174006, 0x4B},
    {"LastBelowTwoToThe31", 0x7FFFFFFF, 0x2B},
    {"TwoToThe31", 0x80000000, 0x16},
    {"SecondToLast", 0xFFFFFFFE, 0x56},
    {"Last", 0xFFFFFFFF, 0x59},
};

class KeyByte : public testing::TestWithParam<KeyCase> {};
// key_byte takes the 32-bit offset as it stands, with no wrapping of its own.
TEST_P(KeyByte, MatchesWorkedValue) { EXPECT_EQ(GetParam().key, key_byte(GetParam().offset)); }
INSTANTIATE_TEST_SUITE_P(Table, KeyByte, testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyByte, FirstSixteen) {
    constexpr std::uint8_t expected[16] = {0, 11, 22, 9, 118, 15, 18, 1, 58, 11, 30, 9, 254, 23, 2, 240};
    for (std::uint32_t p = 0; p < 16; ++p) EXPECT_EQ(expected[p], key_byte(p)) << "offset " << p;
}

// crypt_block takes the widest XOR the processor has; crypt_block_words the
// one a 32-bit x86 build falls back to without SSE2. Both must give key_byte.
struct Kernel {
    const char* name;
    // The offset is 32-bit, so callers' offsets wrap at 2^32. The buffer is changed in place.
    void (*crypt)(std::uint32_t offset, std::uint8_t* buf, std::size_t len);
};
void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }
constexpr Kernel KERNELS[] = {{"Widest", crypt_block}, {"Words", crypt_block_words}};

struct BlockCase {
    const char* name;
    std::uint32_t offset;
    std::size_t len;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// Start runs over three whole chunks plus a 7-byte tail. Empty passes a zero length, so the check
// loop compares nothing and only requires the call to return.
constexpr BlockCase BLOCK_CASES[] = {
    {"Start", 0, 3 * CHUNK_SIZE + 7},
    {"UpToFirstProductWrap", 174006 - 100, 100},
    {"FromFirstProductWrap", 174006, 100},
    {"AcrossFirstProductWrap", 174006 - 1000, 2000},
    {"AcrossSecondProductWrap", 348011 - 1000, 2000},
    {"AcrossTwoToThe31", 0x80000000u - 1500, 3000},
    {"AcrossTwoToThe32", 0xFFFFFFFFu - 1500, 3000},
    {"Empty", 12345, 0},
};

class CryptBlock : public testing::TestWithParam<std::tuple<BlockCase, Kernel>> {};
TEST_P(CryptBlock, MatchesKeyByteAtEveryOffset) {
    const auto& [c, kernel] = GetParam();
    auto buf = painted_bytes(c.len);
    kernel.crypt(c.offset, buf.data(), buf.size());
    for (std::size_t i = 0; i < c.len; ++i) {
        // offset + i is computed in 32 bits. In AcrossTwoToThe32, 0xFFFFFFFF - 1500 + 1500 is the
        // last offset at i = 1500, and i = 1501 wraps to offset 0.
        const auto expected = static_cast<std::uint8_t>((i % 251) ^ key_byte(c.offset + static_cast<std::uint32_t>(i)));
        ASSERT_EQ(expected, buf[i]) << "index " << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Table, CryptBlock,
                         testing::Combine(testing::ValuesIn(BLOCK_CASES), testing::ValuesIn(KERNELS)),
                         [](const auto& info) {
                             // Names each run as case plus kernel, for example StartWidest.
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

class CryptKernel : public testing::TestWithParam<Kernel> {};
INSTANTIATE_TEST_SUITE_P(Both, CryptKernel, testing::ValuesIn(KERNELS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CryptKernel, SplitAnywhereMatchesOneCall) {
    const auto crypt = GetParam().crypt;
    // Offsets that cross a wrap of the product, and 2^32 itself, inside the buffer.
    for (const std::uint32_t start : {174006u - 1500, 0xFFFFFFFFu - 1500}) {
        auto whole = painted_bytes(3000);
        crypt(start, whole.data(), whole.size());
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            auto pieces = painted_bytes(whole.size());
            crypt(start, pieces.data(), cut);
            // The cast wraps the second piece's offset at 2^32, just as the kernel's own offsets
            // do.
            crypt(start + static_cast<std::uint32_t>(cut), pieces.data() + cut, pieces.size() - cut);
            ASSERT_EQ(whole, pieces) << "start " << start << ", cut at " << cut;
        }
    }
}

// The buffer at every alignment against the key window (16 bytes, the widest
// register the XOR uses), at lengths that leave every remainder; the bytes
// around it stay as they were.
TEST_P(CryptKernel, MatchesKeyByteAtEveryAlignment) {
    const auto crypt = GetParam().crypt;
    // Sixteen untouched bytes after the range catch any write past its end. The skew bytes before
    // it catch writes before its start.
    constexpr std::size_t GUARD = 16;
    for (std::uint32_t offset = 0; offset < 16; ++offset) {  // key window at KEY_CYCLE + offset
        for (std::size_t skew = 0; skew < 16; ++skew) {
            // Sixteen offsets by sixteen skews give 256 runs. Lengths 100 to 130 give every
            // remainder modulo 16.
            const std::size_t len = 100 + offset + skew;
            auto buf = painted_bytes(skew + len + GUARD);
            crypt(offset, buf.data() + skew, len);
            for (std::size_t i = 0; i < buf.size(); ++i) {
                const bool inside = i >= skew && i < skew + len;
                // Outside the range the key is 0, so those bytes must still hold their painted
                // value.
                const auto key = inside ? key_byte(offset + static_cast<std::uint32_t>(i - skew)) : 0;
                ASSERT_EQ(static_cast<std::uint8_t>((i % 251) ^ key), buf[i])
                    << "offset " << offset << ", skew " << skew << ", index " << i;
            }
        }
    }
}

TEST(CryptBlock, TwiceRestores) {
    auto buf = painted_bytes(5000);
    crypt_block(77, buf.data(), buf.size());
    // Checks that the first call changed the bytes, since otherwise the restore check would pass
    // without proving anything.
    ASSERT_NE(painted_bytes(5000), buf);
    crypt_block(77, buf.data(), buf.size());
    EXPECT_EQ(painted_bytes(5000), buf);
}

}  // namespace
