// The temporary that becomes OUT on Windows, and its removal at exit.
#include "temporary_win32.hpp"

#include <cstdlib>
#include <string>

#include "errors_win32.hpp"
#include "log.hpp"
#include "temporary.hpp"
#include "wide_win32.hpp"

namespace platform {

namespace {

constexpr char RESULT_REMOVED[] = "The result was in %s; it is removed once no other program holds it.\n";
constexpr char RESULT_REMOVED_AT_START[] = "The result was in %s; it is removed when Windows next starts.\n";
// After the line that says why writing OUT failed part way.
constexpr char RESULT_KEPT[] = "The whole result is in %s; write it into OUT to finish.\n";

// A named temporary is the only thing a run can leave behind, so its state
// lives here alone, where exit processing finds it.
Temporary temporary;

}  // namespace

Temporary& the_temporary() { return temporary; }

void take_keeper() {
    if (temporary.keeper == INVALID_HANDLE_VALUE)
        temporary.keeper =
            CreateFileW(temporary.name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
}

void let_keeper_go() {
    if (temporary.keeper != INVALID_HANDLE_VALUE) CloseHandle(temporary.keeper);
    temporary.keeper = INVALID_HANDLE_VALUE;
}

// Through the keeper where the run has it, which marks it for deletion
// whoever else holds it, so it goes when the last holder lets go; by name
// otherwise, and where a holder keeps even that from happening, when Windows
// next starts. One that holds the only result (OUT taken away half way) is
// never removed, nor is one that holds the only whole result of an OUT
// written part way: the log says where it is.
void remove_temporary() {
    if (!temporary.name.empty() && temporary.kept) {
        log_message(RESULT_KEPT, narrow(as_typed(full_path(temporary.name)).c_str()).c_str());
        temporary.kept = false;
    } else if (!temporary.name.empty() && !temporary.marked && !temporary.out_gone) {
        // The copy may have given it the input's read-only attribute.
        SetFileAttributesW(temporary.name.c_str(), FILE_ATTRIBUTE_NORMAL);
        const std::wstring full = full_path(temporary.name);
        take_keeper();
        FILE_DISPOSITION_INFO doomed{TRUE};
        const bool gone =
            (temporary.keeper != INVALID_HANDLE_VALUE &&
             SetFileInformationByHandle(temporary.keeper, FileDispositionInfo, &doomed, sizeof doomed) != FALSE) ||
            retried_while_held([] { return DeleteFileW(temporary.name.c_str()) != FALSE; });
        const bool at_start = !gone && held_by_another(GetLastError()) &&
                              MoveFileExW(full.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
        if (temporary.finished && (gone || at_start))
            log_message(gone ? RESULT_REMOVED : RESULT_REMOVED_AT_START, narrow(as_typed(full).c_str()).c_str());
    }
    let_keeper_go();
    temporary.name.clear();
}

void drop_temporary() {
    if (temporary.marked) temporary.name.clear();
    temporary.marked = false;
    remove_temporary();
}

void forget_temporary() {
    static const bool cleanup_registered = std::atexit(remove_temporary) == 0;
    static_cast<void>(cleanup_registered);
    remove_temporary();
    temporary = Temporary{};
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"/\\:");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

HANDLE create_temporary(const std::wstring& folder, DWORD access) {
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
        const std::wstring name = folder + widen(temporary_name(GetCurrentProcessId(), attempt));
        // Shared for deletion alone: the keeper can be had while it is open,
        // and no one else can read or write it.
        const HANDLE h =
            CreateFileW(name.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            temporary.name = name;
            FILE_DISPOSITION_INFO doomed{TRUE};
            temporary.marked = SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed) != FALSE;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace platform
