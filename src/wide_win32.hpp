// Names as Windows takes them (UTF-16, and the long form past its length
// limit), and streams over its handles.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Every name meets Windows as UTF-16, through the wide functions: the ANSI
// ones map characters outside the code page to look-alikes (Ł to L) or to
// '?', and so open another file than the one the user named, or none.
// Inside, names are the UTF-8 of what the user typed.
std::wstring widen(std::string_view utf8);
std::string narrow(const wchar_t* w);

// A path as Windows takes it, whatever its length: a long one in the form
// that has no length limit, made absolute first since that form has no
// current directory, no "." or "..", and only backslashes.
std::wstring wide_path(const char* path);

// `path` made absolute; `path` itself where the system cannot.
std::wstring full_path(const std::wstring& path);

// A path as a person types it: without the prefix of the long form.
std::wstring as_typed(const std::wstring& path);

// The C runtime hands a descriptor's handle over as an integer.
HANDLE handle_of(int fd);

// A stream over `h` in `mode` ("wb" unless said; "r" reads text), which it
// then owns; nullptr, with `h` closed and errno set, where none can be made.
std::FILE* stream_of(HANDLE h, const char* mode = "wb");

}  // namespace platform
