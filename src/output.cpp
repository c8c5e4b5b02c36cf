// The output's skeleton, the same on both systems; each system's steps are
// output_posix.cpp and output_win32.cpp.
#include <cerrno>
#include <cstdio>

#include "output.hpp"
#include "output_steps.hpp"

namespace platform {

std::FILE* open_output(const char* path, unsigned new_mode, bool as_it_goes_allowed) {
    Output& output = the_output();
    switch (prepare_output(output, path, new_mode)) {
        case Room::Refused:
            return nullptr;
        case Room::Temporary:
            return open_temporary_stream(output);
        case Room::InPlace:
            break;
    }
    if (!stage_output(output) && !as_it_goes_allowed) {
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    return open_in_place(output, path);
}

Writes how_output_writes(const char* path) {
    Output& output = the_output();
    Writes how = Writes::Refused;
    // Made only to learn how, and dropped at once: private meanwhile.
    switch (prepare_output(output, path, 0600)) {
        case Room::Refused:
            break;
        case Room::Temporary:
            how = Writes::Replacing;
            break;
        case Room::InPlace:
            how = held_in_place(output) ? Writes::Refused : stage_output(output) ? Writes::Staged : Writes::InPlace;
            break;
    }
    forget_output(output);
    return how;
}

}  // namespace platform
