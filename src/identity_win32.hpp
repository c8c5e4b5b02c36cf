// Which file a handle or a name is on Windows: its volume's serial number
// and its index there, which stay whatever is written into it or however it
// is renamed; how many names it has; and the path the system keeps for it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace platform {

struct FileId {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    DWORD names = 0;  // hard links; not part of its identity
};

bool file_id(HANDLE h, FileId* id);

// What `path` leads to now, a folder included; false where nothing is there
// or the system cannot say.
bool file_id(const std::wstring& path, FileId* id);

bool same_file(const FileId& a, const FileId& b);

// The path of the file behind `h` as the system keeps it: through links,
// with the stored long name in its stored case (the long form, \\?\...).
// False, GetLastError set, where the system cannot say (some network and
// FUSE-backed volumes).
bool final_path(HANDLE h, std::wstring* path);

// Where a symbolic link leads, from its reparse data (`size` bytes, as
// FSCTL_GET_REPARSE_POINT gives them) and the link's own path `at` (without
// the long form's prefix): a relative target from the link's folder, one
// that starts at a root from the link's drive. False where the data is no
// symbolic link's, or is cut short.
bool link_target(const void* data, std::size_t size, const std::wstring& at, std::wstring* target);

// Whether every name in `path` (the long form or not) is one a Windows
// file can have: no colon but a drive's, none of < > " | ? *. Wine shows a
// Linux file's name as it is, whatever it holds.
bool holdable(const std::wstring& path);

}  // namespace platform
