// The output committed on Windows, one way per mode: the result flushed, the
// mark for deletion taken back, the temporary moved over OUT, and the folder
// flushed; a staged result written into OUT (into_win32.cpp); OUT written as
// the run went, flushed.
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

// In order, each for a reason: the data on disk (else a machine that goes
// down soon after finds the new name on an empty file), the details and
// security the result keeps, a holder of OUT waited for, the mark for
// deletion taken back, OUT's streams, then the move, and the folder flushed.
bool commit_replacing(std::FILE* out, Output& output) {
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
    if (ok && (!flush_handle(h) ||
               (output.has_details &&
                SetFileInformationByHandle(h, FileBasicInfo, &output.details, sizeof output.details) == FALSE) ||
               (output.existed && !give_security(output.target, h)))) {
        err = errno_of(GetLastError());
        ok = false;
    }
    // A program that has OUT open, whatever it shares, keeps the rename from
    // replacing it: it is waited for while the temporary is still marked, so
    // a run that gives up, or is ended meanwhile, leaves nothing.
    if (output.existed && ok && !retried_while_held([&output] {
            return !open_elsewhere(output.target) || (SetLastError(ERROR_SHARING_VIOLATION), false);
        })) {
        err = EACCES;
        ok = false;
    }
    // The mark taken back, then OUT's streams made on the result, which no
    // one can open while it is marked; between here and the move, a kill
    // leaves the whole result under the temporary's name.
    if (ok) {
        ok = unmark_temporary() && (!output.existed || give_streams(output.target, h));
        if (!ok) err = errno_of(GetLastError());
    }
    const bool closed = std::fclose(out) == 0;
    if (!ok) {
        errno = err;  // the temporary goes at exit, once the log has said why
        return false;
    }
    return closed && move_into_place(output);
}

// OUT itself, written as the run went: flushed.
bool commit_as_it_goes(std::FILE* out) {
    bool ok = std::fflush(out) == 0;
    int err = errno;
    if (ok && !flush_handle(handle_of(_fileno(out)))) {
        err = errno_of(GetLastError());
        ok = false;
    }
    const bool closed = std::fclose(out) == 0;
    if (!ok) errno = err;
    return ok && closed;
}

}  // namespace

bool commit_output(Output* committed) {
    Output& output = *committed;
    std::FILE* out = output.stream;
    output.stream = nullptr;
    bool ok = false;
    switch (output.writes) {
        case Writes::Replacing:
            ok = commit_replacing(out, output);
            break;
        case Writes::Staged:
            ok = write_staged_result(output, out);
            break;
        case Writes::AsItGoes:
            ok = commit_as_it_goes(out);
            break;
        case Writes::Refused:
            std::fclose(out);
            break;
    }
    // What is left of a commit that failed goes at exit, once the log has said why.
    close_output_handles(output);
    delete committed;
    return ok;
}

}  // namespace platform
