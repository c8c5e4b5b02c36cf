// The temporary that becomes OUT on Windows, and its removal at exit.
#include "win32.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.hpp"
#include "temporary.hpp"

namespace platform {

namespace {

// Where the run's handle cannot remove it, or its folder was moved away
// from the name the system still gives it (Wine does not follow a folder's
// move): the user finds it.
constexpr char TEMPORARY_LEFT[] =
    "The run's temporary file is left in %s, or where its folder was moved; remove it by hand.\n";

// A named temporary is the only thing a run can leave behind, so its state
// lives here alone, where exit processing finds it.
struct Slot {
    std::wstring name;  // as it was made, for the log; empty once moved over OUT or gone
    // The run's own handle on it, from its making until it is moved over OUT
    // or gone: it is moved and removed through this, never by its name, which
    // may lead elsewhere by then (its folder renamed meanwhile). It shares
    // deletion alone, so no other program can read or write it meanwhile.
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool marked = false;  // marked for deletion: it goes when the handle is closed
    bool kept = false;    // OUT was written into part way from it: it holds the only whole result
};
Slot temporary;

bool set_mark(bool doomed) {
    FILE_DISPOSITION_INFO mark{static_cast<BOOLEAN>(doomed)};
    return SetFileInformationByHandle(temporary.handle, FileDispositionInfo, &mark, sizeof mark) != FALSE;
}

// Where the file behind `h` is now, as the system names it; where it was
// made, where the system cannot say.
std::wstring where(HANDLE h, const std::wstring& made_as) {
    std::wstring now;
    return final_path(h, &now) ? now : full_path(made_as);
}

// Whether the file behind `h` is no longer where `path` leads: the name
// leads to no file, or to another. (A file marked for deletion cannot be
// opened on Windows, which then says so, not that nothing is there.)
bool elsewhere(HANDLE h, const std::wstring& path) {
    FileId opened{};
    FileId there{};
    if (!file_id(path, &there)) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    return file_id(h, &opened) && !same_file(opened, there);
}

}  // namespace

bool unmark_temporary() {
    const bool done = set_mark(false);
    temporary.marked = !done;
    return done;
}

bool mark_temporary() {
    temporary.marked = temporary.marked || set_mark(true);
    return temporary.marked;
}

void say_where_temporary_is() {
    if (temporary.handle == INVALID_HANDLE_VALUE) return;
    log_standing_line(
        formatted(RESULT_KEPT, narrow(as_typed(where(temporary.handle, temporary.name)).c_str()).c_str()));
}

void keep_temporary() { temporary.kept = true; }

bool move_temporary_over(const std::wstring& target) {
    // Wine moves a file by the name it knew, whatever has that name now: where
    // the name no longer leads to the run's own file (another program renamed
    // it aside and put one of its own there), nothing is moved, and the run's
    // file is left where it is, as exit processing says.
    if (elsewhere(temporary.handle, temporary.name)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    const bool moved = retried_while_held([&] {
        return SetFileInformationByHandle(temporary.handle, FileRenameInfo, rename,
                                          static_cast<DWORD>(buffer.size())) != FALSE;
    });
    if (!moved) return false;
    CloseHandle(temporary.handle);
    temporary.handle = INVALID_HANDLE_VALUE;
    temporary.name.clear();
    return true;
}

// Marked for deletion through the run's own handle, which removes it
// wherever it is, whoever else holds it, once the handle is closed: never
// by a name. The read-only attribute a copy may have given it is taken off
// first, as a file that has it cannot be deleted. Where the name the system
// gives no longer leads to it (under Wine, whose removal goes by that name,
// after its folder was moved), it is not marked, as that would remove
// whatever has the name now, and the log says where it was left.
void remove_temporary() {
    const HANDLE h = temporary.handle;
    if (h != INVALID_HANDLE_VALUE && temporary.kept) {
        keep_standing_line();
    } else if (h != INVALID_HANDLE_VALUE) {
        const std::wstring now = where(h, temporary.name);
        bool lost = elsewhere(h, now);
        FILE_DISPOSITION_INFO doomed{!lost};
        if (lost && temporary.marked) SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed);
        if (!lost && !temporary.marked) {
            FILE_BASIC_INFO plain{};
            plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetFileInformationByHandle(h, FileBasicInfo, &plain, sizeof plain);
            lost = SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed) == FALSE;
        }
        if (lost) log_message(TEMPORARY_LEFT, narrow(as_typed(now).c_str()).c_str());
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    temporary.handle = INVALID_HANDLE_VALUE;
    temporary.name.clear();
    temporary.marked = temporary.kept = false;
}

void remove_temporary_at_exit() {
    static const bool registered = std::atexit(remove_temporary) == 0;
    static_cast<void>(registered);
}

std::wstring folder_of(const std::wstring& path) {
    // A colon ends a folder only as a drive's ("C:name"): a name's own colon
    // (a Linux file's, under Wine) is not cut at.
    const std::size_t slash = path.find_last_of(L"/\\");
    if (slash != std::wstring::npos) return path.substr(0, slash + 1);
    return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : L"";
}

HANDLE create_temporary(const std::wstring& folder, DWORD access) {
    // The run's own handle moves it and removes it (DELETE), and gives it
    // OUT's details (FILE_WRITE_ATTRIBUTES).
    access |= DELETE | FILE_WRITE_ATTRIBUTES;
    for (unsigned attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
        const std::wstring name = folder + widen(temporary_name(GetCurrentProcessId(), attempt));
        // Shared for deletion alone: no one else can read or write it.
        const HANDLE h =
            CreateFileW(name.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            FILE_DISPOSITION_INFO doomed{TRUE};
            const bool marked = SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed) != FALSE;
            HANDLE own = INVALID_HANDLE_VALUE;
            if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS) ==
                FALSE) {
                const DWORD error = GetLastError();
                if (!marked) SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed);
                CloseHandle(h);  // marked: gone with it
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
            temporary.name = name;
            temporary.handle = own;
            temporary.marked = marked;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace platform
