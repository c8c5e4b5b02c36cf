// The temporary that becomes OUT (Windows): `.brenvex-PID-N` beside OUT,
// marked for deletion while it is written; for an OUT written in place, the
// one the result is made whole in. Its state is kept in one slot, which exit
// processing reads to remove it.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

struct Temporary {
    std::wstring name;  // as it was made, for the log; empty once moved over OUT or gone
    // The run's own handle on it, from its making until it is moved over OUT
    // or gone: it is moved and removed through this, never by its name, which
    // may lead elsewhere by then (its folder renamed meanwhile). It shares
    // deletion alone, so no other program can read or write it meanwhile.
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool marked = false;  // marked for deletion: it goes when the handle is closed
    bool kept = false;    // OUT was written into part way from it: it holds the only whole result
};
Temporary& the_temporary();

// A fresh temporary in `folder` (a path that ends in a separator; empty for
// the current folder), made exclusively (never a file someone else made
// first) and marked for deletion at once, so that a run ended in any way,
// TerminateProcess included, leaves nothing: commit_output takes the mark
// back. The handle returned writes it (with `access`: GENERIC_READ added
// where the result is read back, WRITE_DAC and WRITE_OWNER where it is given
// OUT's owner and access control list); the slot keeps a handle of its own.
// INVALID_HANDLE_VALUE, GetLastError set, where none can be made.
HANDLE create_temporary(const std::wstring& folder, DWORD access = GENERIC_WRITE);

// The folder of `path` as create_temporary takes it.
std::wstring folder_of(const std::wstring& path);

// Removes the temporary through the run's handle, unless it holds the
// only whole result of an OUT written part way; the log says where that is,
// and where a result is left that could not be removed. From the first
// output on, at exit too.
void remove_temporary();

// Removes what an output before left, and starts the slot afresh.
void forget_temporary();

}  // namespace platform
