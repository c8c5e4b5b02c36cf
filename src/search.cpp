#include "search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// A guess at the bytes of files people mark, from the most common on: NUL
// and 0xFF for binaries, then text by English frequency. Bytes not listed are
// taken to be rarer than all of these.
constexpr char COMMON_BYTES[] =
    "\0\xFF \n\te\rtaoinsrhldcumfpgwyb,.vk-TSAIECDRMNPBLOHFWG1203:'x)(\"_/=;45968jqzJUVKYQXZ";

constexpr std::array<std::uint8_t, 256> make_rarity() {
    std::array<std::uint8_t, 256> rarity{};
    rarity.fill(255);
    for (std::size_t i = 0; i + 1 < sizeof COMMON_BYTES; ++i)
        rarity[static_cast<unsigned char>(COMMON_BYTES[i])] = static_cast<std::uint8_t>(i);
    return rarity;
}
constexpr std::array<std::uint8_t, 256> RARITY = make_rarity();

std::uint8_t rarity(char c) { return RARITY[static_cast<unsigned char>(c)]; }

// Each skip to a candidate costs a call: after this many calls, if they
// skipped fewer than this many bytes each on average, the rest of the bytes
// are searched without it (as when a run of "ab" is searched for "abb").
constexpr std::size_t SKIP_TRIAL_CALLS = 64;
constexpr std::size_t SKIP_MIN_AVERAGE = 4;

struct Suffix {
    std::size_t start;
    std::size_t period;
};

// The greatest suffix of `s` in byte order (or in reversed byte order), and
// its period.
Suffix max_suffix(std::string_view s, bool reversed) {
    std::size_t start = 0;
    std::size_t j = 1;  // the start of the suffix compared with it
    std::size_t k = 1;
    std::size_t period = 1;
    while (j + k <= s.size()) {
        const auto a = static_cast<unsigned char>(s[j + k - 1]);
        const auto b = static_cast<unsigned char>(s[start + k - 1]);
        if (a == b) {
            if (k == period) {
                j += period;
                k = 1;
            } else {
                ++k;
            }
        } else if ((a < b) != reversed) {
            j += k;
            k = 1;
            period = j - start;
        } else {
            start = j;
            j = start + 1;
            k = 1;
            period = 1;
        }
    }
    return {start, period};
}

}  // namespace

PreparedMarker prepare_marker(std::string_view marker) {
    const Suffix forward = max_suffix(marker, false);
    const Suffix backward = max_suffix(marker, true);
    const Suffix critical = forward.start >= backward.start ? forward : backward;
    PreparedMarker prepared{marker, critical.start, critical.period, false, 0, 0};
    prepared.periodic = marker.substr(0, critical.start) == marker.substr(critical.period, critical.start);
    if (!prepared.periodic) prepared.period = std::max(critical.start, marker.size() - critical.start) + 1;
    for (std::size_t i = 1; i < marker.size(); ++i)
        if (rarity(marker[i]) > rarity(marker[prepared.rare_at])) prepared.rare_at = i;
    // Starting from a place other than rare_at, where there is one.
    prepared.pair_at = prepared.rare_at == 0 && marker.size() > 1 ? 1 : 0;
    for (std::size_t i = 0; i < marker.size(); ++i)
        if (i != prepared.rare_at && rarity(marker[i]) > rarity(marker[prepared.pair_at])) prepared.pair_at = i;
    return prepared;
}

namespace {

#ifdef __SSE2__
using Bytes16 = char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first place from `at` to `last` where the marker could start, judged
// by its two rarest bytes, 32 places at a time: in random bytes both match
// once in 65,536 places.
std::size_t skip_to_candidate(std::string_view bytes, std::size_t at, std::size_t last, const PreparedMarker& marker) {
    const char* p = bytes.data();
    const char a = marker.text[marker.rare_at];
    const char b = marker.text[marker.pair_at];
    const Bytes16 all_a = Bytes16{} + a;
    const Bytes16 all_b = Bytes16{} + b;
    // Each step reads up to 31 places past `at`, each as far as the marker reaches.
    for (; at + 31 <= last; at += 32) {
        const char* x = p + at + marker.rare_at;
        const char* y = p + at + marker.pair_at;
        const Bytes16 both =
            ((load16(x) == all_a) & (load16(y) == all_b)) | ((load16(x + 16) == all_a) & (load16(y + 16) == all_b));
        std::uint64_t halves[2];
        std::memcpy(halves, &both, sizeof halves);
        if ((halves[0] | halves[1]) != 0) break;
    }
    for (; at <= last; ++at)
        if (p[at + marker.rare_at] == a && p[at + marker.pair_at] == b) return at;
    return last + 1;
}
#else
// The same judged by the rarest byte alone, one memchr call per copy of it:
// in random bytes, one every 256.
std::size_t skip_to_candidate(std::string_view bytes, std::size_t at, std::size_t last, const PreparedMarker& marker) {
    const void* found = std::memchr(bytes.data() + at + marker.rare_at, marker.text[marker.rare_at], last - at + 1);
    if (found == nullptr) return last + 1;
    return static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) - marker.rare_at;
}
#endif

}  // namespace

std::size_t find_marker_in(std::string_view bytes, const PreparedMarker& marker) {
    const std::string_view x = marker.text;
    const std::size_t m = x.size();
    if (bytes.size() < m) return std::string_view::npos;
    const std::size_t last = bytes.size() - m;  // the last place the marker can start
    std::size_t at = 0;
    std::size_t matched = 0;  // bytes at `at` known to match, carried over a periodic shift
    bool skipping = true;
    std::size_t skip_calls = 0;
    std::size_t skipped = 0;
    while (at <= last) {
        if (skipping && matched == 0) {
            const std::size_t next = skip_to_candidate(bytes, at, last, marker);
            if (next > last) return std::string_view::npos;
            skipped += next - at;
            at = next;
            if (++skip_calls == SKIP_TRIAL_CALLS) {
                skipping = skipped >= SKIP_TRIAL_CALLS * SKIP_MIN_AVERAGE;
                skip_calls = 0;
                skipped = 0;
            }
        }
        std::size_t i = std::max(marker.split, matched);
        while (i < m && x[i] == bytes[at + i]) ++i;
        if (i < m) {
            at += i - marker.split + 1;
            matched = 0;
            continue;
        }
        i = marker.split;
        while (i > matched && x[i - 1] == bytes[at + i - 1]) --i;
        if (i <= matched) return at;
        at += marker.period;
        matched = marker.periodic ? m - marker.period : 0;
    }
    return std::string_view::npos;
}

Search search_stream(std::FILE* in, std::string_view marker, std::size_t piece_size,
                     const std::atomic<std::uint64_t>* until, const std::function<void(std::uint64_t)>& read_so_far) {
    const PreparedMarker prepared = prepare_marker(marker);
    const std::size_t overlap = marker.size() - 1;
    // At least `overlap` new bytes per step, so a byte is searched at most
    // twice however short the pieces and however long the marker.
    const std::size_t step = piece_size * std::max<std::size_t>(1, (overlap + piece_size - 1) / piece_size);
    std::vector<char> window(overlap + step);
    std::size_t kept = 0;
    for (std::uint64_t read = 0;;) {
        if (until != nullptr && read >= until->load(std::memory_order_relaxed)) return Search::Stopped;
        const std::size_t got = std::fread(window.data() + kept, 1, step, in);
        read += got;
        if (read_so_far) read_so_far(read);
        if (std::ferror(in)) return Search::ReadError;
        const std::string_view seen(window.data(), kept + got);
        if (find_marker_in(seen, prepared) != std::string_view::npos) return Search::Found;
        if (std::feof(in)) return Search::NotFound;
        kept = std::min(overlap, seen.size());
        std::memmove(window.data(), window.data() + seen.size() - kept, kept);
    }
}
