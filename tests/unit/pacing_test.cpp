#include "pacing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "search.hpp"

void PrintTo(const Send& s, std::ostream* os) { *os << (s.now ? "sent from " : "nothing, from ") << s.from; }

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t SIZE = 400 * MIB;  // its first quarter: 100 MiB
constexpr Send NOTHING = {false, 0};

// One chunk of the pass: how far it and the search beside it are, whether it
// is stopping, and what it sends then.
struct Chunk {
    std::uint64_t written;
    std::uint64_t searched;
    bool stopping;
    Send sent;
};
struct PacingCase {
    const char* name;
    bool copy_would_share;  // else paced from the start
    std::uint64_t size;
    std::vector<Chunk> chunks;
};
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

const PacingCase PACING_CASES[] = {
    {"CopyWritesEveryBytePacedFromStart", false, SIZE, {{MIB, 0, false, {true, 0}}, {2 * MIB, 0, false, {true, 0}}}},
    {"NothingSentWhileSearchReadsFirstQuarter",
     true,
     SIZE,
     {{MIB, 2 * MIB, false, NOTHING}, {50 * MIB, 99 * MIB, false, NOTHING}}},
    // Not kept to the search's end: the disk would idle for all of it.
    {"SentOnceSearchHasReadFirstQuarter",
     true,
     SIZE,
     {{60 * MIB, 99 * MIB, false, NOTHING}, {61 * MIB, 100 * MIB, false, {true, 61 * MIB}}}},
    // What was made while nothing was sent is left to the flush at commit:
    // sent all at once, it would make the disk write it all in one go.
    {"WhatWasMadeMeanwhileLeftToFlush",
     true,
     SIZE,
     {{70 * MIB, 150 * MIB, false, {true, 70 * MIB}},
      {71 * MIB, 160 * MIB, false, {true, 70 * MIB}},
      {300 * MIB, NO_LIMIT, false, {true, 70 * MIB}}}},
    {"SearchEndedEarlySendsFromThere", true, SIZE, {{5 * MIB, NO_LIMIT, false, {true, 5 * MIB}}}},
    // A size not known: nothing to wait for past the first chunk.
    {"SizeNotKnownSendsAfterFirstChunk", true, 0, {{MIB, 0, false, {true, MIB}}, {2 * MIB, MIB, false, {true, MIB}}}},
    {"StoppingSendsNothing", false, SIZE, {{MIB, 0, false, {true, 0}}, {2 * MIB, 3 * MIB, true, {false, 0}}}},
    {"StoppingAsFirstQuarterEndsSendsNothing", true, SIZE, {{80 * MIB, NO_LIMIT, true, {false, 80 * MIB}}}},
};

class Pacing : public testing::TestWithParam<PacingCase> {};
TEST_P(Pacing, SendsWhatTheTableSays) {
    const PacingCase& c = GetParam();
    WritebackPacing pacing =
        c.copy_would_share ? WritebackPacing::after_first_quarter(c.size) : WritebackPacing::from_start();
    for (const Chunk& chunk : c.chunks)
        EXPECT_EQ(chunk.sent, pacing.after_chunk(chunk.written, chunk.searched, chunk.stopping))
            << "after " << chunk.written << " bytes written, " << chunk.searched << " searched";
}
INSTANTIATE_TEST_SUITE_P(Table, Pacing, testing::ValuesIn(PACING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
