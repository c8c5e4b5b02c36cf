// The copy, the same on both systems; each system's steps are copy_posix.cpp
// and output_win32.cpp.
#include "copy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input.hpp"
#include "output.hpp"

namespace platform {

bool copy_stream(std::FILE* from, std::FILE* to, Output* paced, const Copied& copied) {
    switch (copy_in_kernel(from, to, paced, copied)) {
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
        if (paced != nullptr) pace_output(*paced, 0, written);
        copied(written);
    }
    return std::ferror(from) == 0;
}

bool copy_file(std::FILE* from, const char* to, const Progress& progress) {
    Output* out = open_output(to, {.copy_of = from, .progress = progress});
    if (out == nullptr) return false;
    // On failure exit processing removes what was written.
    progress.start("copying", size_of(from));
    const bool copied = copy_stream(from, output_stream(*out), out, progress.show);
    progress.end();
    return copied && commit_output(out);
}

}  // namespace platform
