// The marker search, pure: linear in the bytes searched and the marker,
// whatever both hold, for the -c option (marker.*).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

// Bytes read per step of the search (whole pieces, as many as a longer
// marker needs); the window also keeps the last marker length - 1 bytes of
// the step before, so no cut can hide a match.
inline constexpr std::size_t SEARCH_PIECE_SIZE = std::size_t{64} << 10;

// A marker prepared for find_marker_in. The search is two-way string
// matching: the marker is split at a critical point, the part right of it is
// compared first, forwards, then the part left of it, and the shifts that
// follow make the work linear in the searched bytes whatever they and the
// marker hold (a plain search takes marker length x file length on a long
// run of one byte). Candidates are found by skipping to the next place where
// the marker's two rarest bytes both are (or, where the processor has no
// vectors, to the next copy of the rarest byte), while that skips far enough
// to pay.
struct PreparedMarker {
    std::string_view text;
    std::size_t split;    // text[split..] is compared first, then text[..split]
    std::size_t period;   // the shift after the whole right part matched
    bool periodic;        // whether what matched before that shift still matches after it
    std::size_t rare_at;  // where the byte least likely in a file is
    std::size_t pair_at;  // where the next least likely is (rare_at in a marker of one byte)
};

// The marker must not be empty; `marker` must outlive the result.
PreparedMarker prepare_marker(std::string_view marker);

// The offset of the first occurrence of the marker in `bytes`, or
// std::string_view::npos.
std::size_t find_marker_in(std::string_view bytes, const PreparedMarker& marker);

enum class Search { NotFound, Found, ReadError, Stopped };

// Where a search may stop: it reads no piece that would start at or past
// this many bytes of the stream. NO_LIMIT to the end.
inline constexpr std::uint64_t NO_LIMIT = ~std::uint64_t{0};

// Reads `in` until the marker appears or the stream ends, or, where `until`
// is given, until it has read *until bytes (checked before each piece; it
// may be lowered meanwhile): Stopped. On ReadError errno is as the failed
// read left it. The marker must not be empty. `read_so_far`, where given,
// is told how far the search has read after each piece.
Search search_stream(std::FILE* in, std::string_view marker, std::size_t piece_size = SEARCH_PIECE_SIZE,
                     const std::atomic<std::uint64_t>* until = nullptr,
                     const std::function<void(std::uint64_t)>& read_so_far = {});
