// The result written into OUT itself on Windows, where OUT cannot be
// replaced (a file of several names, a device, a file another program holds
// open, one whose security cannot be given): the temporary it is made whole
// in first, and the one step that changes OUT, with the lock that orders two
// runs. Where no temporary can be had, OUT is emptied and written as the run
// goes.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "log.hpp"
#include "output.hpp"
#include "win32.hpp"

namespace platform {

namespace {

// The user's temporary folder, ending in a separator; empty where the system
// names none.
std::wstring temporary_folder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    folder.resize(n < folder.size() ? n : 0);
    return folder;
}

// Where a longer result is to go into OUT, its room is reserved before OUT's
// first byte changes, so that a full disk fails the run with OUT as it was.
// Never below OUT's length: a smaller allocation would cut OUT. Where the
// system cannot reserve room at all (Wine, some network file systems), the
// free room its volume reports is checked instead (ERROR_DISK_FULL short of it).
bool reserve_room(HANDLE out, const std::wstring& target, std::uint64_t length) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(out, &size) == FALSE) return false;
    if (length <= static_cast<std::uint64_t>(size.QuadPart)) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(out, FileAllocationInfo, &room, sizeof room) != FALSE) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_PARAMETER)
        return false;
    if (room_for(folder_of(full_path(target)), length - static_cast<std::uint64_t>(size.QuadPart))) return true;
    SetLastError(ERROR_DISK_FULL);
    return false;
}

// The staged result's `length` bytes into OUT from its start, and OUT's end
// set there (cut where it was longer). *changing is set before anything is
// written into OUT: from then on OUT may be part old, part new.
bool write_into(HANDLE from, HANDLE to, std::uint64_t length, bool* changing) {
    static char buffer[256 * 1024];
    const LARGE_INTEGER start{};
    if (SetFilePointerEx(from, start, nullptr, FILE_BEGIN) == FALSE ||
        SetFilePointerEx(to, start, nullptr, FILE_BEGIN) == FALSE)
        return false;
    for (std::uint64_t done = 0; done < length;) {
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, length - done));
        DWORD got = 0;
        if (ReadFile(from, buffer, want, &got, nullptr) == FALSE) return false;
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);  // shorter than it was: not the whole result
            return false;
        }
        *changing = true;
        DWORD put = 0;
        if (WriteFile(to, buffer, got, &put, nullptr) == FALSE) return false;
        // A disk file takes all or fails, but for a disk that fills up (under
        // Wine at least, which says so only at the next write).
        if (put != got) {
            SetLastError(ERROR_HANDLE_DISK_FULL);
            return false;
        }
        done += got;
    }
    *changing = true;
    return SetEndOfFile(to) != FALSE;
}

}  // namespace

// A disk file that receives the result itself gets it only once it is
// whole: it is made in a temporary of the run's own, beside OUT where the
// folder allows, else in the user's temporary folder (which then needs room
// for it), and written into OUT at commit, so that a run that fails or is
// ended before leaves OUT as it was. Readable, since the commit reads it
// back. A device or a pipe is written as it is, and where no temporary can
// be made, OUT is written as the run goes.
Writes writes_into(Output& output) {
    constexpr DWORD READ_BACK = GENERIC_READ | GENERIC_WRITE;
    if (output.device) return Writes::AsItGoes;
    output.staging = create_temporary(folder_of(output.target), READ_BACK);
    const std::wstring elsewhere = output.staging == INVALID_HANDLE_VALUE ? temporary_folder() : L"";
    if (!elsewhere.empty()) output.staging = create_temporary(elsewhere, READ_BACK);
    if (!elsewhere.empty() && output.staging != INVALID_HANDLE_VALUE) output.staged_elsewhere = elsewhere;
    return output.staging != INVALID_HANDLE_VALUE ? Writes::Staged : Writes::AsItGoes;
}

// OUT itself for writing: a disk file through an open that keeps its
// attributes (the C runtime's truncating open refuses a hidden or system
// file), a device as the C runtime opens it. A staged result is written to
// its temporary, OUT kept open for the commit; otherwise OUT is emptied.
std::FILE* open_into(Output& output) {
    const HANDLE h =
        CreateFileW(output.target.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return _wfopen(output.target.c_str(), L"wb");
    }
    if (output.writes == Writes::Staged) {
        output.original = h;
        const HANDLE staging = output.staging;
        output.staging = INVALID_HANDLE_VALUE;
        return stream_of(staging);
    }
    if (!lock_output(h) || SetEndOfFile(h) == FALSE) {
        errno = errno_of(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    return stream_of(h);
}

// OUT written in place from the temporary the result was made whole in. In
// order, each for a reason: the result on disk and its mark for deletion
// taken back, so that from here a run ended in any way leaves the whole
// result under the temporary's name; OUT's room reserved, so that a full
// disk fails the run before OUT changes; the result written into OUT, its
// end set and OUT flushed; only then the temporary removed. A failure before
// OUT changes leaves OUT as it was and removes the temporary; one after
// keeps it, and exit processing says where it is.
bool write_staged_result(Output& output, std::FILE* staged) {
    const HANDLE from = handle_of(_fileno(staged));
    bool ok = std::fflush(staged) == 0;
    int err = errno;
    LARGE_INTEGER length{};
    bool changing = false;
    if (ok) {
        ok = FlushFileBuffers(from) != FALSE && GetFileSizeEx(from, &length) != FALSE && unmark_temporary();
        if (ok) say_where_temporary_is();
        const auto whole = static_cast<std::uint64_t>(length.QuadPart);
        ok = ok && lock_output(output.original) && reserve_room(output.original, output.target, whole) &&
             write_into(from, output.original, whole, &changing) && FlushFileBuffers(output.original) != FALSE;
        if (!ok) err = errno_of(GetLastError());
    }
    if (ok || !changing) {
        mark_temporary();
        withdraw_standing_line();
    } else {
        keep_temporary();
    }
    // Nothing is left to reach the disk from either file: OUT is flushed, or
    // the run fails.
    std::fclose(staged);
    if (ok) remove_temporary();  // otherwise at exit, once the log has said why
    errno = err;
    return ok;
}

bool lock_output(HANDLE out) {
    OVERLAPPED beyond{};
    beyond.Offset = 0xFFFFFFFE;
    beyond.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(out, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond) != FALSE) return true;
    const DWORD error = GetLastError();
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace platform
