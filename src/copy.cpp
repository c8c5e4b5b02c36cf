// The copy, the same on both systems; each system's steps are copy_posix.cpp
// and output_win32.cpp.
#include "copy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input.hpp"
#include "output.hpp"
#include "progress.hpp"

namespace platform {

bool copy_stream(std::FILE* from, std::FILE* to, Output* paced) {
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
        if (paced != nullptr) pace_output(*paced, written);
        show_progress(written);
    }
    return std::ferror(from) == 0;
}

bool copy_file(std::FILE* from, const char* to) {
    Output* out = open_output(to, {.copy_of = from});
    if (out == nullptr) return false;
    // On failure exit processing removes what was written.
    start_progress("copying", size_of(from));
    const bool copied = copy_stream(from, output_stream(*out), out);
    end_progress();
    return copied && commit_output(out);
}

}  // namespace platform
