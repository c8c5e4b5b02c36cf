// The copy of IN's bytes, which both systems share (copy.cpp) but for the
// steps each takes its own way (copy_posix.cpp, copy_win32.cpp). Inside the
// platform layer only.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Copies the rest of `from` to `to`; false on a read or write error, errno
// as it left it. `paced`: `to` is the run's output, whose writeback is paced.
bool copy_stream(std::FILE* from, std::FILE* to, bool paced);

// The copy made by the system rather than through the program. Declined,
// with nothing written, where it cannot; then copy_stream's loop copies.
enum class Kernel { Copied, Failed, Declined };
Kernel copy_in_kernel(std::FILE* from, std::FILE* to, bool paced);

// What a copy keeps of IN besides its bytes: the permission bits a new file
// gets (Linux), or IN's attributes and last write time (Windows, as its own
// copy keeps them).
struct CopyDetails {
    unsigned new_mode = 0666;
    std::uint32_t attributes = 0;
    std::int64_t last_write_time = 0;
};
bool copy_details_of(std::FILE* from, CopyDetails* details);  // false: errno set
void give_copy_details(const CopyDetails& details);           // to the output just opened

}  // namespace platform
