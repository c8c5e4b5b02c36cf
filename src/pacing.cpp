/*
 * Decides after each chunk whether the pass sends its result to the disk: at once, or only after
 * the search has read IN's first quarter.
 */
#include "pacing.hpp"

#include <cstdint>

WritebackPacing WritebackPacing::from_start() { return {false, 0}; }

WritebackPacing WritebackPacing::after_first_quarter(std::uint64_t size) { return {true, size / 4}; }

Send WritebackPacing::after_chunk(std::uint64_t written, std::uint64_t searched, bool stopping) {
    if (waiting_ && searched >= wait_for_) {
        waiting_ = false;
        from_ = written;
    }
    // A stopping pass sends nothing, but a wait that has already ended stays ended, and `from`
    // keeps its value.
    return {!waiting_ && !stopping, from_};
}
