#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.hpp"
#include "platform.hpp"
#include "utf8.hpp"
#include "words.hpp"

// Every name meets Windows as UTF-16, through the wide functions: the ANSI
// ones map characters outside the code page to look-alikes (Ł to L) or to
// '?', and so open another file than the one the user named, or none.
// Inside, names are the UTF-8 of what the user typed.
namespace platform {

namespace {

std::wstring widen(std::string_view utf8) {
    const std::u16string w = utf16_of(utf8);
    return {w.begin(), w.end()};
}

std::string narrow(const wchar_t* w) {
    const std::wstring_view v(w);
    return utf8_of(std::u16string(v.begin(), v.end()));
}

// Wine's ReplaceFileW, at least, cannot set OUT aside while another program
// holds it when OUT is named without its folder.
std::wstring full_path(const std::wstring& path) {
    std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return full;
}

// A path as a person types it: without the prefix of the long form.
std::wstring as_typed(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

// Past this length the system's path functions need the long form of a path,
// \\?\ and the full path (248, not 260: a directory must leave room for a
// file name of 8.3 in it).
constexpr std::size_t SHORT_PATH_MAX = 248;

// A path as Windows takes it, whatever its length: a long one in the form
// that has no length limit, made absolute first since that form has no
// current directory, no "." or "..", and only backslashes.
std::wstring wide_path(const char* path) {
    std::wstring w = widen(path);
    if (w.size() < SHORT_PATH_MAX || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
    const std::wstring full = full_path(w);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

// As the C runtime maps the errors it meets, for the few a run meets outside
// it, so messages use the same strerror texts.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EINVAL;
    }
}

struct FileId {
    DWORD volume, index_high, index_low;
};

bool file_id(const char* path, FileId* id) {
    // No access rights asked: this only reads the file's identity, and the
    // directory flag lets a directory be identified too.
    const HANDLE h = CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
    CloseHandle(h);
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}

// The C runtime hands a descriptor's handle over as an integer.
HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

// Another program (a virus scanner, an indexer, a sync client) that holds a
// file for a moment makes a move or a removal fail; such a step is tried
// again for about two seconds in all, each wait twice the one before.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}
// Whether another program has `path` open without letting it be deleted,
// and so replaced.
bool held(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

constexpr DWORD FIRST_WAIT_MS = 10;
constexpr DWORD LONGEST_WAIT_MS = 500;
constexpr DWORD ALL_WAITS_MS = 2000;
constexpr DWORD OUT_GONE_WAITS_MS = 60000;

template <typename Step>
bool retried_while_held(Step step, DWORD patience_ms = ALL_WAITS_MS) {
    DWORD waited = 0;
    for (DWORD wait = FIRST_WAIT_MS;; wait = wait * 2 > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : wait * 2) {
        if (step()) return true;
        const DWORD error = GetLastError();
        if (!held_by_another(error) || waited >= patience_ms) return false;
        Sleep(wait);
        waited += wait;
        SetLastError(error);
    }
}

constexpr char RESULT_REMOVED[] = "The result was in %s; it is removed once no other program holds it.\n";
constexpr char RESULT_REMOVED_AT_START[] = "The result was in %s; it is removed when Windows next starts.\n";

// The run's one output. A named temporary is the only thing a run can leave
// behind, so its name lives here alone, where exit processing removes it.
struct Output {
    bool in_place = false;  // OUT itself is written: a device, a file held open, or no room for a temporary
    bool held = false;      // in place because another program holds OUT and did not let go
    bool existed = false;   // OUT was there: it is replaced keeping what belongs to it
    DWORD attributes = 0;   // an existing OUT's (hidden, system, archive...), which the result is given
    std::wstring target;
    std::wstring temporary;                // until it is moved over target; empty otherwise
    std::wstring full_target;              // both in full, made while the temporary is still marked,
    std::wstring full_temporary;           // so that only the move stands between the unmarking and the name
    bool marked = false;                   // the temporary is open here and goes when it is closed
    bool out_gone = false;                 // a move half done took OUT away: the temporary holds the only result
    bool has_details = false;              // the result is given these: a copy's, IN's attributes and
    FILE_BASIC_INFO details = {};          // last write time; over an existing OUT, OUT's attributes alone
    HANDLE keeper = INVALID_HANDLE_VALUE;  // the finished temporary, open to delete it alone
    bool finished = false;                 // the temporary holds the whole result
};
Output output;

// The keeper: a handle on the finished temporary that may delete it and
// nothing else, taken while the writer still has it. While it is open, a
// program can open the temporary only if it lets it be deleted (a scanner
// that does not is refused), so a run whose move fails can still mark it for
// deletion, and it goes when the last holder lets go. Let go for the moves
// themselves, which the system (Wine's ReplaceFileW at least) makes without
// sharing deletion.
void take_keeper() {
    if (output.keeper == INVALID_HANDLE_VALUE)
        output.keeper =
            CreateFileW(output.temporary.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
}

void let_keeper_go() {
    if (output.keeper != INVALID_HANDLE_VALUE) CloseHandle(output.keeper);
    output.keeper = INVALID_HANDLE_VALUE;
}

// A temporary still open here and marked goes when the process ends. One
// that is not is removed: through the keeper where the run has it, which
// marks it for deletion whoever else holds it, so it goes when the last
// holder lets go; by name otherwise, and where a holder keeps even that from
// happening, when Windows next starts. A finished result removed so is said
// in the log.
void remove_temporary() {
    if (!output.temporary.empty() && !output.marked && !output.out_gone) {
        // The copy may have given it the input's read-only attribute.
        SetFileAttributesW(output.temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        const std::wstring full = full_path(output.temporary);
        take_keeper();
        FILE_DISPOSITION_INFO doomed{TRUE};
        const bool gone =
            (output.keeper != INVALID_HANDLE_VALUE &&
             SetFileInformationByHandle(output.keeper, FileDispositionInfo, &doomed, sizeof doomed) != FALSE) ||
            retried_while_held([] { return DeleteFileW(output.temporary.c_str()) != FALSE; });
        const bool at_start = !gone && held_by_another(GetLastError()) &&
                              MoveFileExW(full.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
        if (output.finished && (gone || at_start))
            log_message(gone ? RESULT_REMOVED : RESULT_REMOVED_AT_START, narrow(as_typed(full).c_str()).c_str());
    }
    let_keeper_go();
    output.temporary.clear();
}

// After the temporary's handle is closed: marked, it is gone already;
// otherwise it is removed by name.
void drop_temporary() {
    if (output.marked) output.temporary.clear();
    output.marked = false;
    remove_temporary();
}

// A fresh name beside the target, made exclusively (never a file someone else
// made first), shared with no one while it is open, and marked for deletion
// at once, so that a run ended in any way, TerminateProcess included, leaves
// nothing: commit_output takes the mark back.
HANDLE create_temporary() {
    const std::size_t slash = output.target.find_last_of(L"/\\:");
    const std::wstring dir = slash == std::wstring::npos ? L"" : output.target.substr(0, slash + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name =
            dir + L".brenvex-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        // Shared for deletion alone: the keeper (below) can be had while it
        // is open, and no one else can read or write it.
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            output.temporary = name;
            FILE_DISPOSITION_INFO doomed{TRUE};
            output.marked = SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed) != FALSE;
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// A disk file's data reaches the disk; a device or a pipe has nothing to flush to.
bool flush_handle(HANDLE h) { return GetFileType(h) != FILE_TYPE_DISK || FlushFileBuffers(h) != FALSE; }

// The directory that holds the new name is flushed after the move. Where the
// directory cannot be opened for that, or refuses a flush, the name reaches
// the disk when the system writes it.
bool flush_directory_of(const std::wstring& target) {
    const std::size_t slash = target.find_last_of(L"/\\:");
    const std::wstring dir = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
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
bool move_into_place() {
    const std::wstring& target = output.full_target;
    const std::wstring& temporary = output.full_temporary;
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
            output.out_gone = error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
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
    // OUT taken away half way, the temporary holds the only result: its move
    // to OUT's free name is tried for much longer, and where it never
    // succeeds the temporary is left as it is, never removed.
    const bool moved_at_last = moved || (output.out_gone && retried_while_held(move_to_free_name, OUT_GONE_WAITS_MS));
    if (!moved_at_last) {
        errno = errno_of(GetLastError());
        return false;
    }
    output.out_gone = false;
    output.temporary.clear();
    // Neither ReplaceFileW nor, under Wine at least, MOVEFILE_WRITE_THROUGH
    // puts the new name on disk: the folder is flushed after either.
    if (!flush_directory_of(output.target)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
}

// A target that stayed held for the whole wait is not waited for again by
// the same run (IN as OUT asks twice).
std::wstring given_up_on;

// The path of the file an existing OUT's name leads to, as the system keeps
// it: through symbolic links and junctions, with the stored long name in its
// stored case. The result replaces that file under that name, so a link
// stays a link and an 8.3 or differently cased name leaves the name as it was.
bool final_path_of(const std::wstring& path, std::wstring* final_path) {
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::wstring found(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, found.data(), static_cast<DWORD>(found.size()), FILE_NAME_NORMALIZED);
    if (n >= found.size()) {
        found.resize(n);
        n = GetFinalPathNameByHandleW(h, found.data(), static_cast<DWORD>(found.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    if (n == 0 || n >= found.size()) return false;
    found.resize(n);
    *final_path = found;
    return true;
}

// Where OUT's new content goes. False, with errno set, where writing OUT
// would be refused, with the same error, taken from the C runtime's own open:
// a directory, a read-only file. A hidden or system file is replaced like any
// other, keeping those attributes. Otherwise either OUT is to be written in
// place (a device, a file that another program keeps open) or
// *temporary is a fresh temporary beside it, marked for deletion. A holder of
// OUT is waited for first, with the patience of the final move.
bool prepare_output(const char* path, HANDLE* temporary) {
    static const bool cleanup_registered = std::atexit(remove_temporary) == 0;
    static_cast<void>(cleanup_registered);
    remove_temporary();  // left by an output that could not be committed
    output = Output{};
    output.target = wide_path(path);
    const int probe = _wopen(output.target.c_str(), _O_WRONLY | _O_BINARY);
    output.existed = probe >= 0;
    if (output.existed) {
        output.in_place = GetFileType(handle_of(probe)) != FILE_TYPE_DISK;
        _close(probe);
        // Where the file itself cannot be named, it is written in place
        // rather than a name moved over that is not the file's.
        if (!output.in_place && !final_path_of(output.target, &output.target)) output.in_place = true;
        output.attributes = GetFileAttributesW(output.target.c_str());
        if (!output.in_place && output.attributes != INVALID_FILE_ATTRIBUTES &&
            (output.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            errno = EACCES;  // as the C runtime's open refuses it
            return false;
        }
        // Shared with no one: renaming over a file that is open elsewhere fails.
        const auto renamable = [] {
            const HANDLE h = CreateFileW(output.target.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            return true;
        };
        if (!output.in_place && !renamable()) {
            const bool waited = output.target != given_up_on && retried_while_held(renamable);
            if (!waited) given_up_on = output.target;
            output.in_place = output.held = !waited;
        }
    } else if (errno != ENOENT && errno != EACCES) {
        return false;
    } else if (errno == EACCES) {
        // Held by another that shares no writing, or read-only: the wait
        // tells which; a file that stays held is refused as it was.
        const bool free = output.target != given_up_on && retried_while_held([] {
                              const int again = _wopen(output.target.c_str(), _O_WRONLY | _O_BINARY);
                              if (again >= 0) _close(again);
                              // Only a holder is waited for, not a read-only file.
                              if (again < 0)
                                  SetLastError(held(output.target) ? ERROR_SHARING_VIOLATION : ERROR_INVALID_FUNCTION);
                              return again >= 0;
                          });
        if (!free) {
            given_up_on = output.target;
            errno = EACCES;
            return false;
        }
        output.existed = true;
        if (!final_path_of(output.target, &output.target)) output.in_place = true;
    }
    if (output.in_place) return true;
    *temporary = create_temporary();
    if (*temporary != INVALID_HANDLE_VALUE) return true;
    // A folder we may not write to, with an OUT we may: write OUT itself.
    output.in_place = output.existed && GetLastError() == ERROR_ACCESS_DENIED;
    if (!output.in_place) errno = errno_of(GetLastError());
    return output.in_place;
}

// A stream over `h` in `mode` ("wb" unless said; "r" reads text), which it
// then owns; nullptr, with `h` closed and errno set, where none can be made.
std::FILE* stream_of(HANDLE h, const char* mode = "wb") {
    const int access = mode[0] == 'r' ? _O_RDONLY : _O_WRONLY;
    const int translation = std::strchr(mode, 'b') != nullptr ? _O_BINARY : _O_TEXT;
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), access | translation);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        const int err = errno;
        _close(fd);  // and h with it
        errno = err;
    }
    return stream;
}

// OUT itself, emptied, for writing: a disk file through an open that keeps
// its attributes (the C runtime's truncating open refuses a hidden or system
// file), a device as the C runtime opens it.
std::FILE* open_in_place() {
    const HANDLE h = CreateFileW(output.target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return _wfopen(output.target.c_str(), L"wb");
    }
    if (SetEndOfFile(h) == FALSE) {
        errno = errno_of(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    return stream_of(h);
}

}  // namespace

char* command_tail(int /*argc*/, char** /*argv*/) {
    static std::string line;
    line = narrow(GetCommandLineW());
    return tail_of_command_line(line.data());
}

// The C runtime keeps descriptors 0 to 2 for the standard streams, open or
// not, and no path names them: nothing to do here.
void occupy_standard_streams() {}

// Text mode: each line feed reaches the log as CR LF. A stream of its own,
// not the standard error stream reopened: started without standard handles,
// that stream has no descriptor, and the C runtime (Wine's, at least) cannot
// reopen it.
// Emptied, then opened again to append, as on Linux.
std::FILE* open_log_file(const char* name) {
    std::FILE* emptied = _wfopen(wide_path(name).c_str(), L"w");
    if (emptied == nullptr || std::fclose(emptied) != 0) return nullptr;
    return _wfopen(wide_path(name).c_str(), L"a");
}

bool messages_on_terminal() { return false; }

std::FILE* open_file(const char* path, const char* mode) {
    return _wfopen(wide_path(path).c_str(), widen(mode).c_str());
}

std::string marker_in_code_page(const char* marker) {
    const UINT code_page = GetACP();
    if (code_page == CP_UTF8) return {};
    const std::wstring text = widen(marker);
    const int length = static_cast<int>(text.size());
    BOOL inexact = FALSE;
    // No best fit: a character the code page lacks makes the text inexact
    // rather than a look-alike that would find other text.
    const int n =
        WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr, &inexact);
    if (n <= 0 || inexact) return {};
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, text.data(), length, bytes.data(), n, nullptr, &inexact);
    if (inexact || bytes == marker) return {};
    return bytes;
}

bool same_file(const char* a, const char* b) {
    FileId ia{};
    FileId ib{};
    return file_id(a, &ia) && file_id(b, &ib) && ia.volume == ib.volume && ia.index_high == ib.index_high &&
           ia.index_low == ib.index_low;
}

Writes how_output_writes(const char* path) {
    HANDLE temporary = INVALID_HANDLE_VALUE;
    if (!prepare_output(path, &temporary)) return Writes::Refused;
    if (output.held) {
        errno = EACCES;  // a file that is held is not IN written in place: it is refused for the hold
        return Writes::Refused;
    }
    if (output.in_place) return Writes::InPlace;
    CloseHandle(temporary);
    drop_temporary();
    return Writes::Replacing;
}

unsigned new_output_mode(std::FILE* /*in*/) { return 0666; }

// Windows starts writing a file's data soon enough by itself; the flush at
// commit waits for the rest.
void pace_output(std::FILE* /*out*/, std::uint64_t /*written*/) {}

std::FILE* open_output(const char* path, unsigned /*new_mode*/, bool as_it_goes_allowed) {
    HANDLE temporary = INVALID_HANDLE_VALUE;
    if (!prepare_output(path, &temporary)) return nullptr;
    if (output.in_place) {
        if (as_it_goes_allowed) return open_in_place();
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    return stream_of(temporary);
}

void abandon_output(std::FILE* out) {
    std::fclose(out);
    drop_temporary();
}

// In order, each for a reason: the data on disk (else a machine that goes
// down soon after finds the new name on an empty file), the copy's details,
// the mark for deletion taken back, then the name, written through.
bool commit_output(std::FILE* out) {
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
    if (!output.in_place && ok && output.existed &&
        !retried_while_held([] { return !held(output.target) || (SetLastError(ERROR_SHARING_VIOLATION), false); })) {
        err = EACCES;
        ok = false;
    }
    if (!output.in_place && ok) {
        output.full_target = full_path(output.target);
        output.full_temporary = full_path(output.temporary);
        FILE_DISPOSITION_INFO kept{FALSE};
        ok = SetFileInformationByHandle(h, FileDispositionInfo, &kept, sizeof kept) != FALSE;
        if (!ok) err = errno_of(GetLastError());
        output.marked = !ok;
        output.finished = ok;
        if (ok) take_keeper();
    }
    const bool closed = std::fclose(out) == 0;
    if (!ok) {
        drop_temporary();
        errno = err;
        return false;
    }
    return closed && (output.in_place || move_into_place());
}

// IN's bytes into a temporary marked for deletion, as the pass writes, so
// that a copy ended in any way leaves nothing; the copy keeps IN's
// attributes and last write time, as a copy by Windows does.
bool copy_file(std::FILE* from, const char* to) {
    FILE_BASIC_INFO details{};
    if (GetFileInformationByHandleEx(handle_of(_fileno(from)), FileBasicInfo, &details, sizeof details) == FALSE) {
        errno = errno_of(GetLastError());
        return false;
    }
    std::FILE* out = open_output(to, 0666);
    if (out == nullptr) return false;
    details.CreationTime.QuadPart = 0;  // 0: as it is
    details.LastAccessTime.QuadPart = 0;
    details.ChangeTime.QuadPart = 0;
    output.details = details;
    output.has_details = true;
    static char buffer[256 * 1024];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) > 0)
        if (std::fwrite(buffer, 1, got, out) != got) return false;  // exit processing drops the temporary
    if (std::ferror(from) != 0) return false;
    return commit_output(out);
}

// Windows programs are handed files; a pipe as input is read once, and a
// second reader is refused where it would need to start again.
std::FILE* read_aside(std::FILE* in) { return in; }

std::FILE* read_again(std::FILE* in, const char* mode) {
    // A handle of its own on the file `in` has open, not on its name.
    const HANDLE h =
        ReOpenFile(handle_of(_fileno(in)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    return stream_of(h, mode);
}

bool text_mode_changes_bytes() { return true; }

}  // namespace platform
