#include "crypt_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "crypt.hpp"
#include "support.hpp"

#ifndef _WIN32
// A pass that fails to write a chunk has read it: it says so, since the -c
// search reads as far as the pass read, and a marker in that chunk must
// decide the run. An output that fails every write (/dev/full, unbuffered)
// fails the first chunk; two and a bit make IN.
TEST(Scramble, FailedWriteCountsTheChunkItRead) {
    auto data = painted_bytes(2 * CHUNK_SIZE + 5);
    std::FILE* in = ::fmemopen(data.data(), data.size(), "rb");
    platform::Output* out = platform::open_output("/dev/full", {});
    ASSERT_NE(nullptr, in);
    ASSERT_NE(nullptr, out);
    std::setvbuf(platform::output_stream(*out), nullptr, _IONBF, 0);
    const std::atomic<bool> stop{false};
    std::uint64_t read = 0;
    const Watch watch{&stop, &read};
    EXPECT_EQ(Pass::WriteFailed, scramble(in, *out, &watch));
    EXPECT_EQ(CHUNK_SIZE, read);
    std::fclose(in);
    platform::abandon_output(out);
}
#endif
