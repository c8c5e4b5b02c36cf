// The output committed on Windows: the result flushed, the mark for deletion
// taken back, the temporary moved over OUT, and the folder flushed; or, for
// OUT written in place, the result written into it from its temporary.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log.hpp"
#include "output.hpp"
#include "win32.hpp"

namespace platform {

namespace {

// A disk file's data reaches the disk; a device or a pipe has nothing to flush to.
bool flush_handle(HANDLE h) { return GetFileType(h) != FILE_TYPE_DISK || FlushFileBuffers(h) != FALSE; }

// The directory that holds the new name is flushed after the move. Where the
// directory cannot be opened for that, or refuses a flush, the name reaches
// the disk when the system writes it.
bool flush_directory_of(const std::wstring& target) {
    const std::wstring folder = folder_of(target);
    const std::wstring dir = folder.empty() ? L"." : folder;
    const HANDLE h = CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    const bool flushed = FlushFileBuffers(h) != FALSE || GetLastError() == ERROR_INVALID_FUNCTION;
    CloseHandle(h);
    return flushed;
}

// The temporary takes OUT's place in one step, through the run's own handle
// (a rename that replaces OUT where it is there), so OUT's name is never
// missing, and no other program has to let go of the temporary, which none
// can read meanwhile: only a holder of OUT is waited for.
bool move_into_place(const Output& output) {
    if (!move_temporary_over(full_path(output.target))) {
        errno = errno_of(GetLastError());
        return false;
    }
    // The rename, under Wine at least, does not put the new name on disk:
    // the folder is flushed after it.
    if (!flush_directory_of(output.target)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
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

// OUT written in place from the temporary the result was made whole in. In
// order, each for a reason: the result on disk and its mark for deletion
// taken back, so that from here a run ended in any way leaves the whole
// result under the temporary's name; OUT's room reserved, so that a full
// disk fails the run before OUT changes; the result written into OUT, its
// end set and OUT flushed; only then the temporary removed. A failure before
// OUT changes leaves OUT as it was and removes the temporary; one after
// keeps it, and exit processing says where it is.
bool write_staged_result(std::FILE* out, Output& output) {
    const HANDLE staged = handle_of(_fileno(out));
    bool ok = std::fflush(out) == 0;
    int err = errno;
    LARGE_INTEGER length{};
    bool changing = false;
    if (ok) {
        ok = FlushFileBuffers(staged) != FALSE && GetFileSizeEx(staged, &length) != FALSE && unmark_temporary();
        if (ok) say_where_temporary_is();
        const auto whole = static_cast<std::uint64_t>(length.QuadPart);
        ok = ok && lock_output(output.original) && reserve_room(output.original, output.target, whole) &&
             write_into(staged, output.original, whole, &changing) && FlushFileBuffers(output.original) != FALSE;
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
    std::fclose(out);
    if (ok) remove_temporary();  // otherwise at exit, once the log has said why
    errno = err;
    return ok;
}

// In order, each for a reason: the data on disk (else a machine that goes
// down soon after finds the new name on an empty file), the details and
// security the result keeps, a holder of OUT waited for, the mark for
// deletion taken back, OUT's streams, then the move, and the folder flushed.
bool commit(std::FILE* out, Output& output) {
    if (output.staged) return write_staged_result(out, output);
    const HANDLE h = handle_of(_fileno(out));
    bool ok = std::fflush(out) == 0;
    int err = errno;
    // Over an existing OUT, what belongs to OUT is kept instead.
    if (output.existed) {
        output.details = {};
        output.details.FileAttributes = output.attributes;
        output.details.CreationTime = output.created;
        output.has_details = output.attributes != INVALID_FILE_ATTRIBUTES;
    }
    const bool replacing = output.existed && !output.in_place;
    const bool details = output.has_details && !output.in_place;
    if (ok &&
        (!flush_handle(h) ||
         (details && SetFileInformationByHandle(h, FileBasicInfo, &output.details, sizeof output.details) == FALSE) ||
         (replacing && !give_security(output.target, h)))) {
        err = errno_of(GetLastError());
        ok = false;
    }
    // A program that has OUT open, whatever it shares, keeps the rename from
    // replacing it: it is waited for while the temporary is still marked, so
    // a run that gives up, or is ended meanwhile, leaves nothing.
    if (replacing && ok && !retried_while_held([&output] {
            return !open_elsewhere(output.target) || (SetLastError(ERROR_SHARING_VIOLATION), false);
        })) {
        err = EACCES;
        ok = false;
    }
    // The mark taken back, then OUT's streams made on the result, which no
    // one can open while it is marked; between here and the move, a kill
    // leaves the whole result under the temporary's name.
    if (!output.in_place && ok) {
        ok = unmark_temporary() && (!replacing || give_streams(output.target, h));
        if (!ok) err = errno_of(GetLastError());
    }
    const bool closed = std::fclose(out) == 0;
    if (!ok) {
        errno = err;  // the temporary goes at exit, once the log has said why
        return false;
    }
    return closed && (output.in_place || move_into_place(output));
}

}  // namespace

bool lock_output(HANDLE out) {
    OVERLAPPED beyond{};
    beyond.Offset = 0xFFFFFFFE;
    beyond.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(out, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond) != FALSE) return true;
    const DWORD error = GetLastError();
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

bool commit_output(Output* committed) {
    Output& output = *committed;
    std::FILE* out = output.stream;
    output.stream = nullptr;
    const bool ok = commit(out, output);
    // What is left of a commit that failed goes at exit, once the log has said why.
    close_output_handles(output);
    delete committed;
    return ok;
}

}  // namespace platform
