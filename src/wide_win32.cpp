// UTF-16 and long paths, and streams over handles.
#include "win32.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "utf8.hpp"

namespace platform {

namespace {

// Past this length the system's path functions need the long form of a path,
// \\?\ and the full path (248, not 260: a directory must leave room for a
// file name of 8.3 in it).
constexpr std::size_t SHORT_PATH_MAX = 248;

}  // namespace

std::wstring widen(std::string_view utf8) {
    const std::u16string w = utf16_of(utf8);
    return {w.begin(), w.end()};
}

std::string narrow(const wchar_t* w) {
    const std::wstring_view v(w);
    return utf8_of(std::u16string(v.begin(), v.end()));
}

// Made absolute for the long form, and for a rename through a handle,
// which takes only a full path.
std::wstring full_path(const std::wstring& path) {
    std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return full;
}

std::wstring as_typed(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
}

std::wstring wide_path(const char* path) {
    std::wstring w = widen(path);
    if (w.size() < SHORT_PATH_MAX || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
    const std::wstring full = full_path(w);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

std::FILE* stream_of(HANDLE h, const char* mode) {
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

}  // namespace platform
