// The pass at the lengths where a chunk ends, and a second run.
#include "harness.hpp"

#include <utility>

namespace {

// clang-format off
std::vector<RunCase> scrambling_cases() {
    std::vector<RunCase> cases;
    // Lengths on each side of a chunk's end: one short of it, exactly it, one past it, and several
    // chunks plus a remainder.
    const std::pair<const char*, std::size_t> sizes[] = {
        {"Empty", 0},
        {"OneByte", 1},
        {"ChunkLessOne", CHUNK_SIZE - 1},
        {"OneChunk", CHUNK_SIZE},
        {"ChunkPlusOne", CHUNK_SIZE + 1},
        {"ChunksAndRemainder", 3 * CHUNK_SIZE + 17},
        {"PastProductWrap", 200'000},
    };
    // Each length gives one case: IN is left as given and OUT holds its scrambled form.
    for (const auto& [name, n] : sizes)
        cases.push_back({.name = name, .tail = "in out", .given = {{"in", painted(n)}},
                         .expected = {{"in", painted(n)}, {"out", scrambled(painted(n))}}});
    // A run over already scrambled data must give back the painted original, so scrambling twice
    // restores it.
    const std::string data = painted(5000);
    cases.push_back({.name = "SecondRunRestores", .tail = "in out", .given = {{"in", scrambled(data)}},
                     .expected = {{"in", scrambled(data)}, {"out", data}}});
    return cases;
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Scrambling, Run, testing::ValuesIn(here(scrambling_cases())), NAME);
