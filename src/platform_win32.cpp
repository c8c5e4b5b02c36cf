#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.hpp"
#include "words.hpp"

namespace platform {

namespace {

bool is_lead_byte(unsigned char c) { return IsDBCSLeadByte(c) != FALSE; }

// The few errors a copy meets, as the C library's numbers, so the message can
// use the same strerror text as the others.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

struct FileId {
    DWORD volume, index_high, index_low;
};

bool file_id(const char* path, FileId* id) {
    // No access rights asked: this only reads the file's identity, and the
    // directory flag lets a directory be identified too.
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// The run's one output. A named temporary is the only thing a run can leave
// behind, so its name lives here alone, where exit processing removes it.
struct Output {
    bool in_place = false;  // OUT itself is written: a device, or no room for a temporary
    std::string target;
    std::string temporary;  // until it is moved over target; empty otherwise
};
Output output;

void remove_temporary() {
    if (!output.temporary.empty()) {
        // CopyFileA may have given it the input's read-only attribute.
        SetFileAttributesA(output.temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(output.temporary.c_str());
    }
    output.temporary.clear();
}

// A fresh name beside the target, made exclusively (never a file someone else
// made first) and shared with no one while it is open. Marked for deletion
// at once where it is written through this handle, so that a run killed in
// any way leaves nothing: commit_output takes the mark back.
HANDLE create_temporary(bool delete_unless_committed) {
    const std::size_t slash = output.target.find_last_of("/\\:");
    const std::string dir = slash == std::string::npos ? "" : output.target.substr(0, slash + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            dir + ".brenvex-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        const HANDLE h =
            CreateFileA(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            output.temporary = name;
            FILE_DISPOSITION_INFO doomed{TRUE};
            if (delete_unless_committed) SetFileInformationByHandle(h, FileDispositionInfo, &doomed, sizeof doomed);
            return h;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// MoveFileExA rather than ReplaceFileA: one call whether or not OUT exists.
// Written through: it returns once the new name is on disk.
bool move_into_place() {
    if (MoveFileExA(output.temporary.c_str(), output.target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE) {
        errno = errno_of(GetLastError());
        return false;
    }
    output.temporary.clear();
    return true;
}

// A disk file's data reaches the disk; a device or a pipe has nothing to flush to.
bool flush_handle(HANDLE h) { return GetFileType(h) != FILE_TYPE_DISK || FlushFileBuffers(h) != FALSE; }

// CopyFileA leaves the copy's data to be written when Windows sees fit. A
// flush needs write access, which the input's read-only attribute, copied
// with it, takes away for a moment.
bool flush_file(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    const HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && flush_handle(h);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (read_only) SetFileAttributesA(path, attributes);
    SetLastError(error);
    return ok;
}

}  // namespace

char* command_tail(int /*argc*/, char** /*argv*/) {
    static std::string line;
    line = GetCommandLineA();
    return tail_of_command_line(line.data(), is_lead_byte);
}

bool same_file(const char* a, const char* b) {
    FileId ia{};
    FileId ib{};
    return file_id(a, &ia) && file_id(b, &ib) && ia.volume == ib.volume && ia.index_high == ib.index_high &&
           ia.index_low == ib.index_low;
}

namespace {

// Where OUT's new content goes. False, with errno set, where writing OUT
// would be refused, with the same error, taken from the C runtime's own open:
// a directory, a read-only file, and a hidden or system file, which an open
// that truncates may not replace. Otherwise either OUT is to be written in
// place (a device, a file that another program has open, as before) or
// *temporary is a fresh temporary beside it.
bool prepare_output(const char* path, bool delete_unless_committed, HANDLE* temporary) {
    static const bool cleanup_registered = std::atexit(remove_temporary) == 0;
    static_cast<void>(cleanup_registered);
    remove_temporary();  // left by an output that could not be committed
    output = Output{};
    output.target = path;
    const int probe = _open(path, _O_WRONLY | _O_BINARY);
    const bool existed = probe >= 0;
    if (existed) {
        output.in_place = GetFileType(handle_of(probe)) != FILE_TYPE_DISK;
        _close(probe);
        const DWORD attributes = GetFileAttributesA(path);
        if (!output.in_place && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
            errno = EACCES;
            return false;
        }
        // Shared with no one: renaming over a file that is open elsewhere fails.
        const HANDLE renamable = CreateFileA(path, DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (renamable == INVALID_HANDLE_VALUE) output.in_place = true;
        if (renamable != INVALID_HANDLE_VALUE) CloseHandle(renamable);
    } else if (errno != ENOENT) {
        return false;
    }
    if (output.in_place) return true;
    *temporary = create_temporary(delete_unless_committed);
    if (*temporary != INVALID_HANDLE_VALUE) return true;
    // A folder we may not write to, with an OUT we may: write OUT itself.
    output.in_place = existed && GetLastError() == ERROR_ACCESS_DENIED;
    if (!output.in_place) errno = errno_of(GetLastError());
    return output.in_place;
}

}  // namespace

bool replaceable(const char* path) {
    HANDLE temporary = INVALID_HANDLE_VALUE;
    if (!prepare_output(path, true, &temporary)) return false;
    if (output.in_place) return false;
    CloseHandle(temporary);  // marked for deletion: it goes
    output.temporary.clear();
    return true;
}

unsigned new_output_mode(std::FILE* /*in*/) { return 0666; }

// Windows starts writing a file's data soon enough by itself; the flush at
// commit waits for the rest.
void pace_output(std::FILE* /*out*/, std::uint64_t /*written*/) {}

std::FILE* open_output(const char* path, unsigned /*new_mode*/, bool in_place_allowed) {
    HANDLE temporary = INVALID_HANDLE_VALUE;
    if (!prepare_output(path, true, &temporary)) return nullptr;
    if (output.in_place) {
        if (in_place_allowed) return std::fopen(path, "wb");
        errno = EACCES;  // as a plain open by someone who may not write there
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(temporary), _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (stream == nullptr) CloseHandle(temporary);
    return stream;
}

void abandon_output(std::FILE* out) {
    std::fclose(out);
    remove_temporary();
}

// The data on disk before the name (else a machine that goes down soon after
// finds the new name on an empty file), then the name, written through.
bool commit_output(std::FILE* out) {
    const HANDLE h = handle_of(_fileno(out));
    if (output.in_place) {
        bool ok = std::fflush(out) == 0;
        if (ok && !flush_handle(h)) {
            errno = errno_of(GetLastError());
            ok = false;
        }
        const int err = errno;
        const bool closed = std::fclose(out) == 0;
        if (!ok) errno = err;
        return ok && closed;
    }
    FILE_DISPOSITION_INFO kept{FALSE};
    int err = 0;
    if (std::fflush(out) != 0)
        err = errno;
    else if (!flush_handle(h) || SetFileInformationByHandle(h, FileDispositionInfo, &kept, sizeof kept) == FALSE)
        err = errno_of(GetLastError());
    if (err != 0) {
        std::fclose(out);  // still marked: the temporary goes with it
        errno = err;
        return false;
    }
    return std::fclose(out) == 0 && move_into_place();
}

// CopyFileA onto the temporary, so that the copy has the attributes it gives;
// where OUT is written in place, CopyFileA onto OUT itself, which it leaves
// as it was when it cannot.
bool copy_file(const char* from, const char* to) {
    if (same_file(from, to)) return true;
    // Not marked for deletion: CopyFileA opens it by name.
    HANDLE temporary = INVALID_HANDLE_VALUE;
    if (!prepare_output(to, false, &temporary)) return false;
    if (!output.in_place) CloseHandle(temporary);
    const char* copy = output.in_place ? to : output.temporary.c_str();
    if (CopyFileA(from, copy, FALSE) == FALSE || !flush_file(copy)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return output.in_place || move_into_place();
}

// Windows programs are handed files; a pipe as input is left as it is.
const char* rereadable(const char* path) { return path; }

bool text_mode_changes_bytes() { return true; }

}  // namespace platform
