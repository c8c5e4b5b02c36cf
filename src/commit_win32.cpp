// The output committed on Windows: the result flushed, the mark for deletion
// taken back, the temporary moved over OUT, and the folder flushed; or, for
// OUT written in place, the result written into it from its temporary.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "errors_win32.hpp"
#include "output.hpp"
#include "output_win32.hpp"
#include "temporary_win32.hpp"
#include "wide_win32.hpp"

namespace platform {

namespace {

// Where a move half done took OUT away, the temporary holds the only result,
// and its move to OUT's free name is tried for a minute rather than two
// seconds: long enough to outlast a scan of a large file, and still a run
// that ends. Where it never succeeds the temporary is left, never removed.
constexpr DWORD OUT_GONE_WAITS_MS = 60000;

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

// The temporary takes OUT's place. Over an existing OUT, ReplaceFileW, which
// keeps what belongs to OUT (its security, streams, attributes and creation
// time); where OUT is not there, MoveFileExW, written through. Each is tried
// again while another program holds a file.
bool move_into_place(Output& output, Temporary& temporary_file) {
    const std::wstring& target = output.full_target;
    const std::wstring& temporary = temporary_file.full_name;
    const auto move_to_free_name = [&] {
        return MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
               FALSE;
    };
    bool first = true;
    const auto attempt = [&] {
        if (output.existed) {
            // A holder is waited for before, never through, ReplaceFileW:
            // Wine's, at least, moves a held OUT aside under a name of its
            // own and leaves that name behind, and with the temporary held it
            // removes OUT and then cannot move the temporary.
            if (held(temporary) || (!first && held(output.target))) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return false;
            }
            first = false;
            if (ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                             nullptr) != FALSE)
                return true;
            const DWORD error = GetLastError();
            // OUT went away (by another hand, or half way through the call,
            // which then leaves the temporary under its own name): the
            // temporary is moved to the free name instead. Otherwise both
            // files are as they were, and a holder that came in between is
            // waited for.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
                SetLastError(held(output.target) ? ERROR_SHARING_VIOLATION : error);
                return false;
            }
            output.existed = false;
            temporary_file.out_gone = error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        }
        return move_to_free_name();
    };
    const bool moved = retried_while_held([&] {
        let_keeper_go();
        if (attempt()) return true;
        const DWORD error = GetLastError();
        take_keeper();  // between the attempts
        SetLastError(error);
        return false;
    });
    const bool moved_at_last =
        moved || (temporary_file.out_gone && retried_while_held(move_to_free_name, OUT_GONE_WAITS_MS));
    if (!moved_at_last) {
        errno = errno_of(GetLastError());
        return false;
    }
    temporary_file.out_gone = false;
    temporary_file.name.clear();
    // Neither ReplaceFileW nor, under Wine at least, MOVEFILE_WRITE_THROUGH
    // puts the new name on disk: the folder is flushed after either.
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
// writes find out, and the whole result is kept.
bool reserve_room(HANDLE out, std::uint64_t length) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(out, &size) == FALSE) return false;
    if (length <= static_cast<std::uint64_t>(size.QuadPart)) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(out, FileAllocationInfo, &room, sizeof room) != FALSE) return true;
    const DWORD error = GetLastError();
    return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER;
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
bool write_staged_result(std::FILE* out, Output& output, Temporary& temporary) {
    const HANDLE staged = handle_of(_fileno(out));
    bool ok = std::fflush(out) == 0;
    int err = errno;
    LARGE_INTEGER length{};
    bool changing = false;
    if (ok) {
        FILE_DISPOSITION_INFO kept{FALSE};
        ok = FlushFileBuffers(staged) != FALSE && GetFileSizeEx(staged, &length) != FALSE &&
             SetFileInformationByHandle(staged, FileDispositionInfo, &kept, sizeof kept) != FALSE;
        temporary.marked = !ok;
        const auto whole = static_cast<std::uint64_t>(length.QuadPart);
        ok = ok && reserve_room(output.original, whole) && write_into(staged, output.original, whole, &changing) &&
             FlushFileBuffers(output.original) != FALSE;
        if (!ok) err = errno_of(GetLastError());
    }
    if (ok || !changing) {
        FILE_DISPOSITION_INFO doomed{TRUE};
        temporary.marked = temporary.marked ||
                           SetFileInformationByHandle(staged, FileDispositionInfo, &doomed, sizeof doomed) != FALSE;
    } else {
        temporary.kept = true;
    }
    // Nothing is left to reach the disk from either file: OUT is flushed, or
    // the run fails.
    std::fclose(out);
    close_output_handles(output);
    if (!temporary.kept) drop_temporary();
    errno = err;
    return ok;
}

}  // namespace

// In order, each for a reason: the data on disk (else a machine that goes
// down soon after finds the new name on an empty file), the copy's details,
// the mark for deletion taken back, then the name, written through.
bool commit_output(std::FILE* out) {
    Output& output = the_output();
    Temporary& temporary = the_temporary();
    if (output.staged) return write_staged_result(out, output, temporary);
    const HANDLE h = handle_of(_fileno(out));
    bool ok = std::fflush(out) == 0;
    int err = errno;
    // Over an existing OUT, what belongs to OUT is kept instead: its
    // attributes given here (Wine's ReplaceFileW, at least, does not).
    if (output.existed) {
        output.details = {};
        output.details.FileAttributes = output.attributes;
        output.has_details = output.attributes != INVALID_FILE_ATTRIBUTES;
    }
    const bool details = output.has_details && !output.in_place;
    if (ok && (!flush_handle(h) || (details && SetFileInformationByHandle(h, FileBasicInfo, &output.details,
                                                                          sizeof output.details) == FALSE))) {
        err = errno_of(GetLastError());
        ok = false;
    }
    // A holder of OUT is waited for while the temporary is still marked:
    // a run that gives up, or is ended meanwhile, leaves nothing. Between the
    // mark taken back and the move, only a few calls are left.
    if (!output.in_place && ok && output.existed && !retried_while_held([&output] {
            return !held(output.target) || (SetLastError(ERROR_SHARING_VIOLATION), false);
        })) {
        err = EACCES;
        ok = false;
    }
    if (!output.in_place && ok) {
        output.full_target = full_path(output.target);
        temporary.full_name = full_path(temporary.name);
        FILE_DISPOSITION_INFO kept{FALSE};
        ok = SetFileInformationByHandle(h, FileDispositionInfo, &kept, sizeof kept) != FALSE;
        if (!ok) err = errno_of(GetLastError());
        temporary.marked = !ok;
        temporary.finished = ok;
        if (ok) take_keeper();
    }
    const bool closed = std::fclose(out) == 0;
    if (!ok) {
        drop_temporary();
        errno = err;
        return false;
    }
    return closed && (output.in_place || move_into_place(output, temporary));
}

}  // namespace platform
