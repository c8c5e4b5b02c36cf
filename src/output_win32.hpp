// What the run's output is made of on Windows, for the files that make and
// commit it (output_win32.cpp, commit_win32.cpp, copy_win32.cpp). The
// temporary's own state is temporary_win32.hpp's.
#pragma once

#include <windows.h>

#include <string>

#include "output_steps.hpp"

namespace platform {

struct Output {
    bool in_place = false;         // OUT itself is written: a device, a file held open, or no room for a temporary
    bool held = false;             // in place because another program holds OUT and did not let go
    bool existed = false;          // OUT was there: it is replaced keeping what belongs to it
    DWORD attributes = 0;          // an existing OUT's (hidden, system, archive...), which the result is given
    std::wstring target;           // the file OUT's name leads to, as the system keeps its path
    std::wstring full_target;      // in full, made while the temporary is still marked
    bool has_details = false;      // the result is given these: a copy's, IN's attributes and
    FILE_BASIC_INFO details = {};  // last write time; over an existing OUT, OUT's attributes alone
    HANDLE prepared = INVALID_HANDLE_VALUE;  // the temporary, from prepare_output until it is a stream
};

}  // namespace platform
