#include "pass.hpp"

#include <gtest/gtest.h>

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
    std::uint64_t read = 0;
    EXPECT_EQ(Pass::WriteFailed, scramble(in, *out, {.read = [&](std::uint64_t n) { read = n; }}));
    EXPECT_EQ(CHUNK_SIZE, read);
    std::fclose(in);
    platform::abandon_output(out);
}
#endif
