// Starting the program on Windows without waiting for it, for the tests that
// step in while it runs.
#pragma once

#include <windows.h>

#include "harness.hpp"

// Starts the program in dir (a scratch_dir) with the command line as a user's
// shell gives it.
inline HANDLE start_in(const fs::path& dir, const std::string& tail) {
    return start_program_in(dir.string(), BRENVEX_EXE, nullptr, tail);
}

inline int finish(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    return static_cast<int>(status);
}

inline bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
