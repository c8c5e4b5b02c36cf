// The output's skeleton, the same on both systems; each system's steps are
// output_posix.cpp and output_win32.cpp.
#include <cerrno>
#include <cstdio>

#include "output.hpp"
#include "output_steps.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

Output* open_output(const char* path, const OutputFor& what, Writes* chosen) {
    Output* output = new_output();
#ifdef __SANITIZE_ADDRESS__
    // A run that fails ends with std::exit where it meets the failure, its
    // output still open: exit processing removes what the output made, and
    // the process takes its memory. Not a leak to report.
    __lsan_ignore_object(output);
#endif
    const Writes writes = prepare_output(*output, path, what);
    if (chosen != nullptr) *chosen = writes;
    bool ok = writes != Writes::Refused;
    if (ok && writes == Writes::AsItGoes && !what.as_it_goes) {
        errno = EACCES;  // as a plain open by someone who may not write there
        ok = false;
    }
    if (ok && open_output_stream(*output, writes, path)) return output;
    drop_output(output);
    return nullptr;
}

void abandon_output(Output* output) { drop_output(output); }

}  // namespace platform
