// What every test program shares: the bytes its files hold, and folders of
// its own to write them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Period 251: prime and below 256, so the pattern never lines up with a
// chunk and a byte that lands in the wrong place shows. Byte i is
// (from + i) % 251: a window at `from` holds what a whole file holds there.
std::string painted(std::size_t n, std::uint64_t from = 0);
// The same bytes as a buffer, for the kernel's calls.
std::vector<std::uint8_t> painted_bytes(std::size_t n);

// A new directory of the run's own under the system's temporary directory,
// so that two suites at once never share one; on Windows in the form without
// a length limit, so that long paths can be made and removed under it.
std::filesystem::path scratch_dir(const std::string& name);
