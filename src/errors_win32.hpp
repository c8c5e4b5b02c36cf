// Windows' errors as the C runtime's errno, and the steps retried while
// another program holds a file for a moment.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// As the C runtime maps the errors it meets, for the few a run meets outside
// it, so messages use the same strerror texts.
int errno_of(DWORD error);

// Another program (a virus scanner, an indexer, a sync client) that holds a
// file for a moment makes a move or a removal fail with one of these.
bool held_by_another(DWORD error);

// Whether another program has `path` open at all, which a rename over it
// waits for, whatever that program shares.
bool open_elsewhere(const std::wstring& path);

// Waits between tries: the first short, since most holders let go within
// milliseconds, each twice the one before up to half a second.
inline constexpr DWORD FIRST_WAIT_MS = 10;
inline constexpr DWORD LONGEST_WAIT_MS = 500;
// A scanner or an indexer lets go of a new file well within two seconds,
// and a run that meets a file held for good ends soon after.
inline constexpr DWORD ALL_WAITS_MS = 2000;

// Tries `step` (true: done; false: GetLastError says why) again while the
// error says another program holds a file, for about `patience_ms` in all.
template <typename Step>
bool retried_while_held(Step step, DWORD patience_ms = ALL_WAITS_MS) {
    DWORD waited = 0;
    for (DWORD wait = FIRST_WAIT_MS;; wait = wait * 2 > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : wait * 2) {
        if (step()) return true;
        const DWORD error = GetLastError();
        if (!held_by_another(error) || waited >= patience_ms) return false;
        Sleep(wait);
        waited += wait;
        SetLastError(error);
    }
}

}  // namespace platform
