// Which file a handle or a name is on Windows.
#include "win32.hpp"

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace platform {

bool file_id(HANDLE h, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == FALSE) return false;
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.nNumberOfLinks};
    return true;
}

bool file_id(const std::wstring& path, FileId* id) {
    // No access rights asked: this only reads the file's identity, and the
    // backup flag lets a folder be identified too.
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = file_id(h, id);
    CloseHandle(h);
    return ok;
}

bool same_file(const FileId& a, const FileId& b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

bool final_path(HANDLE h, std::wstring* path) {
    // A test's seam: set, the system is taken to say no file's path, as on
    // the volumes where it cannot, so that the tests see what a run does there.
    if (std::getenv("BRENVEX_TEST_NO_FINAL_PATH") != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    std::wstring found(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, found.data(), static_cast<DWORD>(found.size()), FILE_NAME_NORMALIZED);
    if (n >= found.size()) {
        found.resize(n);
        n = GetFinalPathNameByHandleW(h, found.data(), static_cast<DWORD>(found.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= found.size()) return false;
    found.resize(n);
    *path = found;
    return true;
}

namespace {

// A symbolic link's own data, as the system stores it.
struct LinkData {
    ULONG tag;
    USHORT length, reserved;
    USHORT substitute_offset, substitute_length, print_offset, print_length;
    ULONG flags;
    WCHAR names[1];
};
constexpr ULONG LINK_RELATIVE = 1;

}  // namespace

bool link_target(const void* data, std::size_t size, const std::wstring& at, std::wstring* target) {
    constexpr std::size_t HEADER = offsetof(LinkData, names);
    const auto* link = static_cast<const LinkData*>(data);
    if (size < HEADER || link->tag != IO_REPARSE_TAG_SYMLINK ||
        HEADER + link->substitute_offset + link->substitute_length > size)
        return false;
    const std::wstring next(link->names + link->substitute_offset / sizeof(WCHAR),
                            link->substitute_length / sizeof(WCHAR));
    if ((link->flags & LINK_RELATIVE) == 0) {
        // "\??\C:\dir\f" or "\??\UNC\server\share\f"
        if (next.starts_with(L"\\??\\UNC\\"))
            *target = L"\\\\" + next.substr(8);
        else
            *target = next.starts_with(L"\\??\\") ? next.substr(4) : next;
        return true;
    }
    const std::size_t slash = at.find_last_of(L"/\\");
    const std::wstring folder = slash == std::wstring::npos ? L"" : at.substr(0, slash + 1);
    *target =
        full_path(next.starts_with(L"\\") && at.size() >= 2 && at[1] == L':' ? at.substr(0, 2) + next : folder + next);
    return true;
}

bool holdable(const std::wstring& path) {
    std::wstring_view names = path;
    if (names.starts_with(L"\\\\?\\")) names.remove_prefix(4);
    if (names.size() >= 2 && names[1] == L':') names.remove_prefix(2);
    return names.find_first_of(L":<>\"|?*") == std::wstring_view::npos;
}

}  // namespace platform
