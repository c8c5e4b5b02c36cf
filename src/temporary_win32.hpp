// The temporary that becomes OUT (Windows): `.brenvex-PID-N` beside OUT,
// marked for deletion while it is written; for an OUT written in place, the
// one the result is made whole in. Its state is kept in one slot, which exit
// processing reads to remove it.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

struct Temporary {
    std::wstring name;       // until it is moved over OUT; empty otherwise
    std::wstring full_name;  // in full, made while it is still marked, so that only the move stands between
                             // the mark taken back and OUT's name
    bool marked = false;     // open here and goes when it is closed
    bool finished = false;   // it holds the whole result
    bool out_gone = false;   // a move half done took OUT away: it holds the only result
    bool kept = false;       // OUT was written into part way from it: it holds the only whole result
    HANDLE keeper = INVALID_HANDLE_VALUE;  // open to delete it alone, once finished (see take_keeper)
};
Temporary& the_temporary();

// A fresh temporary in `folder` (a path that ends in a separator; empty for
// the current folder), made exclusively (never a file someone else made
// first), shared with no one while it is open, and marked for deletion at
// once, so that a run ended in any way, TerminateProcess included, leaves
// nothing: commit_output takes the mark back. `access` adds GENERIC_READ
// where the result is read back. INVALID_HANDLE_VALUE, GetLastError set,
// where none can be made.
HANDLE create_temporary(const std::wstring& folder, DWORD access = GENERIC_WRITE | DELETE);

// The folder of `path` as create_temporary takes it.
std::wstring folder_of(const std::wstring& path);

// The keeper: a handle on the finished temporary that may delete it and
// nothing else, taken while the writer still has it. While it is open, a
// program can open the temporary only if it lets it be deleted (a scanner
// that does not is refused), so a run whose move fails can still mark it for
// deletion, and it goes when the last holder lets go. Let go for the moves
// themselves, which the system (Wine's ReplaceFileW at least) makes without
// sharing deletion.
void take_keeper();
void let_keeper_go();

// A temporary still open here and marked goes when the process ends. One
// that is not is removed (see temporary_win32.cpp); a finished result
// removed so is said in the log, and so is one kept for an OUT written part
// way. From the first output on, at exit too.
void remove_temporary();

// After the temporary's handle is closed: marked, it is gone already;
// otherwise it is removed by name.
void drop_temporary();

// Removes what an output before left, and starts the slot afresh.
void forget_temporary();

}  // namespace platform
