#include "search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string repeated(const std::string& unit, std::size_t times) {
    std::string r;
    for (std::size_t i = 0; i < times; ++i) r += unit;
    return r;
}

constexpr std::size_t NONE = std::string_view::npos;

struct FindCase {
    const char* name;
    std::string bytes;
    std::string marker;
    std::size_t at;
};
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// The Fibonacci word: periodic at every scale, the hardest input for a split
// that is not critical.
const std::string FIBONACCI = "abaababaabaababaababa";
const std::string FIBONACCI_LAST_FLIPPED = FIBONACCI.substr(0, FIBONACCI.size() - 1) + 'b';

const FindCase FIND_CASES[] = {
    {"OneByte", "xyz", "y", 1},
    {"WholeInput", "abc", "abc", 0},
    {"LongerThanInput", "ab", "abc", NONE},
    {"AtEnd", "xxxxneedle", "needle", 4},
    {"FirstOfTwo", "abab", "ab", 0},
    {"AfterNul", std::string("a\0ba\0b", 6), "b", 2},
    {"PeriodicAfterNearMisses", "aabaabaabaaabaab", "aabaaab", 6},
    {"RunThenOtherByte", std::string(100, 'a') + 'b', std::string(10, 'a') + 'b', 90},
    {"OtherByteThenRunOneShort", std::string(50, 'a') + 'b' + std::string(9, 'a'), 'b' + std::string(10, 'a'), NONE},
    {"FibonacciNearMisses", repeated(FIBONACCI, 3), FIBONACCI_LAST_FLIPPED, NONE},
    {"FibonacciAfterNearMisses", repeated(FIBONACCI, 3) + FIBONACCI_LAST_FLIPPED, FIBONACCI_LAST_FLIPPED, 63},
    // The rare byte of the marker every other byte: the skip gives up on the way.
    {"PastTheSkipGivingUp", repeated("ab", 200) + "abb", "abb", 400},
    {"BytesAbove127", "\x7f\x80\x81\x80\x7f\x80\x81\x81", "\x80\x81\x81", 5},
};

class FindMarkerIn : public testing::TestWithParam<FindCase> {};
TEST_P(FindMarkerIn, FindsFirstOccurrence) {
    const FindCase& c = GetParam();
    EXPECT_EQ(c.at, find_marker_in(c.bytes, prepare_marker(c.marker)));
}
INSTANTIATE_TEST_SUITE_P(Table, FindMarkerIn, testing::ValuesIn(FIND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every string of up to `max_length` a's and b's: few letters make the most
// repeats and near misses per byte.
std::vector<std::string> all_strings_of_ab(std::size_t max_length) {
    std::vector<std::string> all{""};
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].size() < max_length)
            for (const char c : {'a', 'b'}) all.push_back(all[i] + c);
    return all;
}

TEST(FindMarkerIn, AgreesWithPlainFindOnEveryShortString) {
    const auto markers = all_strings_of_ab(6);
    const auto inputs = all_strings_of_ab(11);
    for (const std::string& marker : markers) {
        if (marker.empty()) continue;
        const PreparedMarker prepared = prepare_marker(marker);
        for (const std::string& bytes : inputs)
            ASSERT_EQ(bytes.find(marker), find_marker_in(bytes, prepared)) << marker << " in " << bytes;
    }
}

// Inputs long enough for the skip's steps of 32 places, over three letters,
// so that the two bytes it looks for meet often: at every place within a step
// and across steps, the marker there or not, near its start and its end.
TEST(FindMarkerIn, AgreesWithPlainFindOnLongerStrings) {
    std::uint32_t state = 1;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int round = 0; round < 5000; ++round) {
        std::string bytes(40 + next() % 200, 'a');
        for (char& c : bytes) c = "abc"[next() % 3];
        std::string marker(1 + next() % 40, 'a');
        for (char& c : marker) c = "abc"[next() % 3];
        if (round % 2 == 0 && marker.size() <= bytes.size())
            bytes.replace(next() % (bytes.size() - marker.size() + 1), marker.size(), marker);
        ASSERT_EQ(bytes.find(marker), find_marker_in(bytes, prepare_marker(marker))) << marker << " in " << bytes;
    }
}

// A stream holding exactly these bytes, read back from the start.
std::FILE* stream_of(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

Search search(const std::string& bytes, const std::string& marker, std::size_t piece_size) {
    std::FILE* f = stream_of(bytes);
    const Search result = search_stream(f, marker, piece_size);
    std::fclose(f);
    return result;
}

struct SearchCase {
    const char* name;
    std::string bytes;
    const char* marker;
    std::size_t piece_size;
    Search result;
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

const std::string LONG_LINE = std::string(1020, 'x') + "needle" + std::string(500, 'y') + "\n";
const std::string LONG_MARKER = std::string(3000, 'm');
const std::string FENCED_MARKER = '<' + LONG_MARKER + '>';
const std::string FENCED_SHORT_MARKER = '<' + LONG_MARKER.substr(1) + '>';

const SearchCase SEARCH_CASES[] = {
    {"AtStart", "needle and hay\n", "needle", SEARCH_PIECE_SIZE, Search::Found},
    {"OnLaterLine", "hay\nmore hay\nneedle\n", "needle", SEARCH_PIECE_SIZE, Search::Found},
    {"AtVeryEnd", "hay needle", "needle", SEARCH_PIECE_SIZE, Search::Found},
    {"Absent", "hay\nhay\n", "needle", SEARCH_PIECE_SIZE, Search::NotFound},
    {"OnlyItsStartAtEnd", "hay needl", "needle", SEARCH_PIECE_SIZE, Search::NotFound},
    {"CaseSensitive", "NEEDLE\n", "needle", SEARCH_PIECE_SIZE, Search::NotFound},
    {"EmptyInput", "", "needle", SEARCH_PIECE_SIZE, Search::NotFound},
    {"AfterNul", std::string("hay\0needle", 10), "needle", SEARCH_PIECE_SIZE, Search::Found},
    {"AcrossCutOfLongLine", LONG_LINE, "needle", 1023, Search::Found},
    {"AcrossEveryCut", "abcdefghij", "defg", 4, Search::Found},
    {"LongerThanPiece", FENCED_MARKER, LONG_MARKER.c_str(), 1023, Search::Found},
    {"LongerThanPieceOneShort", FENCED_SHORT_MARKER, LONG_MARKER.c_str(), 1023, Search::NotFound},
    {"MarkerWithSpaces", "a  b\n", " ", 1, Search::Found},
};

class SearchStream : public testing::TestWithParam<SearchCase> {};
TEST_P(SearchStream, FindsWhatIsThere) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(c.result, search(c.bytes, c.marker, c.piece_size));
}
INSTANTIATE_TEST_SUITE_P(Table, SearchStream, testing::ValuesIn(SEARCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of the input into pieces must give the answer of one in-memory search.
TEST(SearchStream, AgreesWithInMemorySearchForEveryPieceSize) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37) % 7 == 0 ? '\0' : 'a' + (i * 13) % 5);
    for (std::size_t piece = 1; piece <= 40; ++piece)
        for (std::size_t at = 0; at < bytes.size(); at += 7)
            for (std::size_t len : {1, 2, 5, 17, 60}) {
                std::string marker = bytes.substr(at, len);
                if (marker.find('\0') != std::string::npos) continue;  // a marker is a C string
                for (const std::string& m : {marker, marker + "q"}) {
                    const Search expected = bytes.find(m) != std::string::npos ? Search::Found : Search::NotFound;
                    ASSERT_EQ(expected, search(bytes, m, piece)) << "piece " << piece << " marker at " << at;
                }
            }
}

// `text` at `at` in `length` bytes of 'a'.
std::string placed(const std::string& text, std::size_t at, std::size_t length) {
    std::string bytes(length, 'a');
    bytes.replace(at, text.size(), text);
    return bytes;
}

// The marker placed at every offset around the first cuts of the input into
// steps is found, and the same with its last byte changed is not.
TEST(SearchStream, FindsMarkerAcrossEveryCut) {
    const std::string marker = FIBONACCI.substr(0, 20);
    std::string near_miss = marker;
    near_miss.back() = 'a';
    const std::size_t m = marker.size();
    const std::size_t pieces[] = {1, 2, 3, 13, m - 1, m};
    for (const std::size_t piece : pieces) {
        const std::size_t around = 3 * (piece + m);
        for (std::size_t at = 0; at <= around; ++at) {
            ASSERT_EQ(Search::Found, search(placed(marker, at, around + m), marker, piece))
                << "piece " << piece << ", at " << at;
            ASSERT_EQ(Search::NotFound, search(placed(near_miss, at, around + m), marker, piece))
                << "piece " << piece << ", at " << at;
        }
    }
}

#ifndef _WIN32
// A directory opens for reading on Linux and fails on the first read.
TEST(SearchStream, ReadErrorIsReported) {
    std::FILE* dir = std::fopen(".", "r");
    ASSERT_NE(nullptr, dir);
    EXPECT_EQ(Search::ReadError, search_stream(dir, "x"));
    std::fclose(dir);
}
#endif

}  // namespace
