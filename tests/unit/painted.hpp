// Bytes for the kernel's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Period 251: prime and below 256, so the pattern never lines up with a
// chunk and a byte that lands in the wrong place shows.
inline std::vector<std::uint8_t> painted(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}
