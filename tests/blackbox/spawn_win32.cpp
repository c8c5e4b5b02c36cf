#include <windows.h>

#include "spawn.hpp"
#include "utf8.hpp"

namespace {

std::wstring wide(const std::string& utf8) {
    const std::u16string w = utf16_of(utf8);
    return {w.begin(), w.end()};
}

}  // namespace

// The program gets exactly this command line, in UTF-16, as Explorer, cmd.exe
// and PowerShell pass it: a name outside the ANSI code page arrives intact.
int spawn_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
             const SpawnIo& io) {
    std::wstring line = wide((name != nullptr ? std::string(name) : "\"" + exe + "\" ") + tail);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A current directory is given without the \\?\ of a long path's form.
    const std::wstring cwd = wide(dir.starts_with("\\\\?\\") ? dir.substr(4) : dir);
    if (io.detached) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
    }
    if (!CreateProcessW(wide(exe).c_str(), line.data(), nullptr, nullptr, FALSE, io.detached ? DETACHED_PROCESS : 0,
                        nullptr, cwd.c_str(), &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    const bool ok = GetExitCodeProcess(process.hProcess, &status) != FALSE;
    if (io.peak_kib != nullptr) *io.peak_kib = -1;  // Wine keeps no peak for a process that has ended
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ok ? static_cast<int>(status) : -1;
}
