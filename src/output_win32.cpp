// Where the run's output goes on Windows, and its opening: the steps behind
// output_steps.cpp; and the copy's, which the system makes none of.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "copy.hpp"
#include "win32.hpp"

namespace platform {

namespace {

// The path of the file an existing OUT's name leads to, as the system keeps
// it: through symbolic links and junctions, with the stored long name in its
// stored case. The result replaces that file under that name, so a link
// stays a link and an 8.3 or differently cased name leaves the name as it
// was. False where the system cannot say, or says a name no Windows file can
// have (a Linux file's, under Wine), which a move could not make.
bool final_path_of(const std::wstring& path, std::wstring* final) {
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::wstring found;
    const bool ok = final_path(h, &found) && holdable(found);
    CloseHandle(h);
    if (ok) *final = found;
    return ok;
}

// What a name that leads to no file is: no symbolic link, a link (or a
// chain of them) to a name where a file can be made, or a link that leads
// where none can (its folder missing, a ring of links).
enum class Link { None, LeadsTo, Broken };

// Where OUT's name is a symbolic link to no file, the result is made under
// the name it leads to, as on Linux, rather than moved over the link, which
// would make OUT a plain file. (Wine shows no such link at all: a Linux link
// that leads nowhere is no file there.)
Link dangling_link_target(const std::wstring& path, std::wstring* target) {
    std::wstring at = as_typed(full_path(path));
    for (int links = 0; links < 32; ++links) {  // a ring of links ends too
        const std::wstring name = wide_path(narrow(at.c_str()).c_str());
        const HANDLE h =
            CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (links == 0) return Link::None;
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return Link::Broken;
            *target = name;
            return Link::LeadsTo;
        }
        alignas(ULONG) static char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
        DWORD got = 0;
        const bool read =
            DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got, nullptr) != FALSE;
        CloseHandle(h);
        // A file or folder there after all (made meanwhile), or another kind
        // of reparse point: the name is not free, and the opening says why.
        std::wstring next;
        if (!read || !link_target(buffer, got, at, &next)) return links == 0 ? Link::None : Link::Broken;
        at = next;
    }
    return Link::Broken;
}

// What OUT is to the run: a file the result can replace (or a new one), a
// file that must receive the result itself, or refused.
enum class Found { Replaceable, WrittenInto, Refused };

// Fills `output` for `path`. Refused, with errno set, where writing OUT would
// be refused, with the same error, taken from the C runtime's own open: a
// directory, a read-only file. A hidden or system file is replaced like any
// other, keeping those attributes. Otherwise either OUT is to be written in
// place (a device, a file of several names, a file that another program keeps
// open) or a temporary is to be made beside it. A holder of OUT is waited
// for first, with the patience of the final move.
Found resolve_output(Output& output, const char* path) {
    output.target = wide_path(path);
    const int probe = _wopen(output.target.c_str(), _O_WRONLY | _O_BINARY);
    output.existed = probe >= 0;
    bool into = false;
    if (output.existed) {
        into = output.device = GetFileType(handle_of(probe)) != FILE_TYPE_DISK;
        // A file of several names (hard links) is one file to all of them: a
        // result moved over one name would leave the others on the old file.
        FileId id{};
        if (!into && file_id(handle_of(probe), &id) && id.names > 1) into = true;
        _close(probe);
        // Where the file itself cannot be named, it is written in place
        // rather than a name moved over that is not the file's.
        if (!into && !final_path_of(output.target, &output.target)) into = true;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        output.attributes = GetFileAttributesExW(output.target.c_str(), GetFileExInfoStandard, &data) != FALSE
                                ? data.dwFileAttributes
                                : INVALID_FILE_ATTRIBUTES;
        output.created.LowPart = data.ftCreationTime.dwLowDateTime;
        output.created.HighPart = static_cast<LONG>(data.ftCreationTime.dwHighDateTime);
        if (!into && !replaceable_keeping_all(output.target, output.attributes)) into = true;
        if (!into && output.attributes != INVALID_FILE_ATTRIBUTES &&
            (output.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            errno = EACCES;  // as the C runtime's open refuses it
            return Found::Refused;
        }
        // Shared with no one: renaming over a file that is open elsewhere fails.
        const auto renamable = [&output] {
            const HANDLE h = CreateFileW(output.target.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            return true;
        };
        if (!into && !renamable()) into = !retried_while_held(renamable);
    } else if (errno == ENOENT) {
        std::wstring target;
        const Link link = dangling_link_target(output.target, &target);
        if (link == Link::LeadsTo) output.target = target;
        if (link == Link::Broken) {
            errno = ENOENT;
            return Found::Refused;
        }
    } else if (errno != EACCES) {
        return Found::Refused;
    } else {
        // Held by another that shares no writing, or read-only: the wait
        // tells which; a file that stays held is refused as it was.
        const bool free = retried_while_held([&output] {
            const int again = _wopen(output.target.c_str(), _O_WRONLY | _O_BINARY);
            if (again >= 0) _close(again);
            // Only a holder is waited for, not a read-only
            // file: the open's own error tells, where a
            // second look could miss a holder that let go
            // between the two.
            if (again < 0)
                SetLastError(_doserrno == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : ERROR_INVALID_FUNCTION);
            return again >= 0;
        });
        if (!free) {
            errno = EACCES;
            return Found::Refused;
        }
        output.existed = true;
        FileId id{};
        into = !final_path_of(output.target, &output.target) || !file_id(output.target, &id) || id.names > 1 ||
               !replaceable_keeping_all(output.target, GetFileAttributesW(output.target.c_str()));
    }
    return into ? Found::WrittenInto : Found::Replaceable;
}

}  // namespace

void close_output_handles(Output& output) {
    for (HANDLE* h : {&output.prepared, &output.staging, &output.original}) {
        if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }
}

Output* new_output() { return new Output; }

std::FILE* output_stream(Output& output) { return output.stream; }

// A full disk said as such: by the system's error where it gives one, else
// (Wine cuts a write short with no error at all) by the free room of the
// output's volume, less than the least a write of the run asks for.
int write_error(const Output& output, int err) {
    constexpr std::uint64_t LEAST_WRITE = std::uint64_t{1} << 20;
    const DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return ENOSPC;
    std::wstring path;
    const bool full = output.stream != nullptr && final_path(handle_of(_fileno(output.stream)), &path) &&
                      !room_for(folder_of(path), LEAST_WRITE);
    return full ? ENOSPC : err;
}

bool room_for(const std::wstring& folder, std::uint64_t needed) {
    ULARGE_INTEGER free_room{};
    return GetDiskFreeSpaceExW(folder.c_str(), &free_room, nullptr, nullptr) == FALSE || free_room.QuadPart >= needed;
}

std::string made_apart_in(const Output& output) {
    if (output.writes != Writes::Staged || output.stream == nullptr || output.staged_elsewhere.empty()) return {};
    std::wstring folder = output.staged_elsewhere;
    if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();  // not a drive's root
    return narrow(as_typed(folder).c_str());
}

// A copy's result is given IN's attributes and last write time at commit, as
// a copy by Windows keeps them (the times left 0 stay as they are).
Writes prepare_output(Output& output, const char* path, const OutputFor& what) {
    remove_temporary_at_exit();  // from the first output on
    if (what.copy_of != nullptr) {
        FILE_BASIC_INFO in{};
        if (GetFileInformationByHandleEx(handle_of(_fileno(what.copy_of)), FileBasicInfo, &in, sizeof in) == FALSE) {
            errno = errno_of(GetLastError());
            return Writes::Refused;
        }
        output.details.FileAttributes = in.FileAttributes;
        output.details.LastWriteTime = in.LastWriteTime;
        output.has_details = true;
    }
    switch (resolve_output(output, path)) {
        case Found::Refused:
            return Writes::Refused;
        case Found::WrittenInto:
            return writes_into(output);
        case Found::Replaceable:
            break;
    }
    // Given OUT's owner and access control list, where it replaces OUT.
    output.prepared = create_temporary(folder_of(output.target),
                                       output.existed ? GENERIC_WRITE | WRITE_DAC | WRITE_OWNER : GENERIC_WRITE);
    if (output.prepared != INVALID_HANDLE_VALUE) return Writes::Replacing;
    // A folder we may not write to, with an OUT we may: write OUT itself.
    if (output.existed && GetLastError() == ERROR_ACCESS_DENIED) return writes_into(output);
    errno = errno_of(GetLastError());
    return Writes::Refused;
}

bool open_output_stream(Output& output, Writes writes, const char* /*path*/) {
    output.writes = writes;
    if (output.writes == Writes::Replacing) {
        const HANDLE h = output.prepared;
        output.prepared = INVALID_HANDLE_VALUE;
        output.stream = stream_of(h);
    } else {
        output.stream = open_into(output);
    }
    return output.stream != nullptr;
}

// Whatever the output made goes with it: the temporary through the run's
// own handle.
void drop_output(Output* output) {
    const int err = errno;
    if (output->stream != nullptr) std::fclose(output->stream);
    close_output_handles(*output);
    remove_temporary();
    delete output;
    errno = err;
}

// Windows starts writing a file's data soon enough by itself; the flush at
// commit waits for the rest.
void pace_output(Output& /*output*/, std::uint64_t /*from*/, std::uint64_t /*written*/) {}

// A copy on Windows writes every byte through the program: the system
// makes none of its own.
Kernel copy_in_kernel(std::FILE* /*from*/, std::FILE* /*to*/, Output* /*paced*/, const Copied& /*copied*/) {
    return Kernel::Declined;
}
bool copy_would_share(std::FILE* /*from*/, Output& /*out*/) { return false; }

}  // namespace platform
