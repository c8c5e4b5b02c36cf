// What the Windows tests that step in while a run goes on share: where its
// temporaries are, and a Linux shell run from under Wine.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "harness.hpp"

// The user's temporary folder, where a run makes the result of an OUT
// written in place when OUT's own folder takes no new file.
inline fs::path temporary_folder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    return n == 0 || n > MAX_PATH ? fs::path() : fs::path(std::wstring(folder, n));
}

// The temporaries (.brenvex-PID-N) of the run with process id `pid` in `folder`.
inline std::vector<fs::path> temporaries_of(DWORD pid, const fs::path& folder) {
    std::vector<fs::path> found;
    const fs::path pattern = folder / (platform::TEMPORARY_PREFIX + std::to_string(pid) + "-*");
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(pattern.wstring().c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do found.push_back(folder / entry.cFileName);
    while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

// Runs `script` with a Linux shell from under Wine, which does not wait for
// it, and tells whether it succeeded within 5 s, by a file it makes last in
// `dir`: tests that need root to mount or to set a file's flags skip where it
// did not.
inline bool linux_shell_ran(const std::wstring& script, const fs::path& dir) {
    const fs::path done = dir / "linux_shell_ran";
    fs::remove(done);
    std::wstring command = L"/bin/sh -c \"" + script + L" && : >'" + linux_path(done) + L"'\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited = 0; waited < 5000 && !fs::exists(done); waited += 10) Sleep(10);
    return fs::remove(done);
}
