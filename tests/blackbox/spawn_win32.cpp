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
Started start_program_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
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
    // The test process's own environment, and the run's additions.
    std::wstring block;
    if (!io.environment.empty()) {
        wchar_t* inherited = GetEnvironmentStringsW();
        for (const wchar_t* at = inherited; *at != L'\0'; at += wcslen(at) + 1) block.append(at).push_back(L'\0');
        FreeEnvironmentStringsW(inherited);
        for (const std::string& variable : io.environment) block.append(wide(variable)).push_back(L'\0');
        block.push_back(L'\0');
    }
    const DWORD flags = (io.detached ? DETACHED_PROCESS : 0) | CREATE_UNICODE_ENVIRONMENT;
    // Under Wine a start has been seen to fail, rarely, among runs ended by
    // TerminateProcess: it is tried a few times before it counts as failed.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(100);
        if (CreateProcessW(wide(exe).c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                           block.empty() ? nullptr : block.data(), cwd.c_str(), &startup, &process)) {
            CloseHandle(process.hThread);
            return process.hProcess;
        }
    }
    return NOT_STARTED;
}

int finish_program(Started program, const SpawnIo& io) {
    if (program == NOT_STARTED) return -1;
    const DWORD limit = io.time_limit_ms < 0 ? INFINITE : static_cast<DWORD>(io.time_limit_ms);
    const bool ended = WaitForSingleObject(program, limit) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(program, 9);
        WaitForSingleObject(program, INFINITE);
    }
    DWORD status = 0;
    const bool ok = ended && GetExitCodeProcess(program, &status) != FALSE;
    if (io.peak_kib != nullptr) *io.peak_kib = -1;  // Wine keeps no peak for a process that has ended
    CloseHandle(program);
    return ok ? static_cast<int>(status) : -1;
}

bool program_running(Started program) { return WaitForSingleObject(program, 0) == WAIT_TIMEOUT; }

int spawn_in(const std::string& dir, const std::string& exe, const char* name, const std::string& tail,
             const SpawnIo& io) {
    return finish_program(start_program_in(dir, exe, name, tail, io), io);
}
