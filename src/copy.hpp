// The copy of IN's bytes, which both systems share (copy.cpp) but for the
// steps each takes its own way (copy_posix.cpp; output_win32.cpp). Inside the
// platform layer only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "output.hpp"

namespace platform {

// How many bytes a copy has copied so far, told as it goes.
using Copied = std::function<void(std::uint64_t done)>;

// Copies the rest of `from` to `to`; false on a read or write error, errno
// as it left it. Where `to` is an output's stream, `paced` is that output,
// whose writeback is paced.
bool copy_stream(std::FILE* from, std::FILE* to, Output* paced, const Copied& copied);

// The copy made by the system rather than through the program. Declined,
// with nothing written, where it cannot; then copy_stream's loop copies.
enum class Kernel { Copied, Failed, Declined };
Kernel copy_in_kernel(std::FILE* from, std::FILE* to, Output* paced, const Copied& copied);

}  // namespace platform
