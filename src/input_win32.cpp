// IN on Windows: opened by its UTF-16 name, read again through its handle,
// and the marker in the ANSI code page.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input.hpp"
#include "win32.hpp"

namespace platform {

std::FILE* open_file(const char* path, const char* mode) {
    return _wfopen(wide_path(path).c_str(), widen(mode).c_str());
}

bool same_file(const char* a, const char* b) {
    FileId ia{};
    FileId ib{};
    return file_id(wide_path(a), &ia) && file_id(wide_path(b), &ib) && same_file(ia, ib);
}

// Windows programs are handed files; a pipe as input is read once, and a
// second reader is refused where it would need to start again.
std::FILE* make_rereadable(std::FILE* in, std::string* /*copy_folder*/, const Progress& /*progress*/) { return in; }

std::FILE* open_beside(std::FILE* in, const char* mode) {
    // A handle of its own on the file `in` has open. Windows opens that very
    // file; Wine opens its name again, which may lead to another file by now
    // (renamed over IN, or IN removed): a handle on another file is not taken.
    const HANDLE first = handle_of(_fileno(in));
    const HANDLE h = ReOpenFile(first, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    FileId opened{};
    FileId reopened{};
    if (!file_id(first, &opened) || !file_id(h, &reopened) || !same_file(opened, reopened)) {
        CloseHandle(h);
        errno = ENOENT;  // the file opened is not what its name leads to now
        return nullptr;
    }
    return stream_of(h, mode);
}

std::FILE* open_in_turn(std::FILE* in, const char* mode) {
    // Only what can be read again from its start: not a pipe or a console,
    // which the search would use up.
    if (GetFileType(handle_of(_fileno(in))) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return nullptr;
    }
    HANDLE h = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle_of(_fileno(in)), GetCurrentProcess(), &h, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == FALSE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    return stream_of(h, mode);
}

std::uint64_t size_of(std::FILE* in) {
    LARGE_INTEGER size = {};
    const HANDLE h = handle_of(_fileno(in));
    return GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) != FALSE
               ? static_cast<std::uint64_t>(size.QuadPart)
               : 0;
}

bool text_mode_changes_bytes() { return true; }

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

// Files have no permission bits here: what a new OUT may be is its folder's.
unsigned new_output_mode(std::FILE* /*in*/) { return 0666; }

}  // namespace platform
