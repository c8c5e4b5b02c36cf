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
    bool device = false;           // not a disk file (a device, a pipe): written as it is, as the run goes
    bool held = false;             // in place because another program holds OUT and did not let go
    bool existed = false;          // OUT was there: it is replaced keeping what belongs to it
    DWORD attributes = 0;          // an existing OUT's (hidden, system, archive...), which the result is given,
    LARGE_INTEGER created = {};    // with its creation time
    std::wstring target;           // the file OUT's name leads to, as the system keeps its path
    bool has_details = false;      // the result is given these: a copy's, IN's attributes and
    FILE_BASIC_INFO details = {};  // last write time; over an existing OUT, OUT's attributes alone
    HANDLE prepared = INVALID_HANDLE_VALUE;  // the temporary, from prepare_output until it is a stream
    // A disk file written in place receives the result only once it is whole
    // in a temporary of the run's own (staged), where one can be made.
    bool staged = false;
    HANDLE staging = INVALID_HANDLE_VALUE;   // that temporary, from stage_output until it is a stream
    HANDLE original = INVALID_HANDLE_VALUE;  // OUT open for writing, from open_in_place until the commit
};

// A move replaces OUT whole, so what belongs to an existing OUT is given to
// the result first (kept_win32.cpp): its attributes and creation time
// (details), its access control list and its named streams. Where the
// result could not have all OUT has (OUT encrypted or compressed, another's,
// or what it has cannot be read), OUT is written in place instead.
bool replaceable_keeping_all(const std::wstring& target, DWORD attributes);
// Through the temporary's handle `h`; false, GetLastError set, where they
// cannot be given. The streams are made by the result's name: not while it
// is marked for deletion, which no one can open.
bool give_security(const std::wstring& target, HANDLE h);
bool give_streams(const std::wstring& target, HANDLE h);

// Closes what an output left open besides its stream: the temporary's handle
// not yet a stream (it goes, marked), and OUT's.
void close_output_handles(Output& output);

}  // namespace platform
