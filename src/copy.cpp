// The copy, the same on both systems; each system's steps are copy_posix.cpp
// and copy_win32.cpp.
#include "copy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input.hpp"
#include "output.hpp"
#include "progress.hpp"

namespace platform {

bool copy_stream(std::FILE* from, std::FILE* to, bool paced) {
    switch (copy_in_kernel(from, to, paced)) {
        case Kernel::Copied:
            return true;
        case Kernel::Failed:
            return false;
        case Kernel::Declined:
            break;
    }
    // A few system calls per megabyte; static, off the stack, since the run
    // copies on one thread at a time.
    static char buffer[256 * 1024];
    std::size_t got = 0;
    std::uint64_t written = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
        if (std::fwrite(buffer, 1, got, to) != got) return false;
        written += got;
        if (paced) pace_output(to, written);
        show_progress(written);
    }
    return std::ferror(from) == 0;
}

bool copy_file(std::FILE* from, const char* to) {
    CopyDetails details;
    if (!copy_details_of(from, &details)) return false;
    std::FILE* out = open_output(to, details.new_mode);
    if (out == nullptr) return false;
    give_copy_details(details);
    // On failure exit processing removes what was written.
    start_progress("copying", size_of(from));
    const bool copied = copy_stream(from, out, true);
    end_progress();
    return copied && commit_output(out);
}

}  // namespace platform
