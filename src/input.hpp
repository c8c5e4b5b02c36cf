// IN: opened once, read again from the start by each reader, and what it
// tells about a new OUT (input_posix.cpp or input_win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

struct Progress;  // output.hpp

// Opens a file as std::fopen does. On Windows `path` is UTF-8 and reaches
// the system as UTF-16, in the form without a length limit where it is long.
std::FILE* open_file(const char* path, const char* mode);

// True when both paths exist and name the same file, by whatever name
// (./x and x, a hard link, a symbolic link).
bool same_file(const char* a, const char* b);

// IN, open as `in` at its start, as a file that can be read again from the
// start: `in` itself where it is (a regular file, a device that seeks);
// otherwise (a pipe, a FIFO, a terminal) a private copy of all it holds, in
// the temporary folder, which goes away with the process, and `in` is
// closed, the copy told to `progress`. nullptr with errno set where reading
// it fails, or where writing the copy does: then *copy_folder names the
// folder it was made in. On Windows, which hands programs files, `in`.
std::FILE* make_rereadable(std::FILE* in, std::string* copy_folder, const Progress& progress);

// A second stream over the very file `in` reads (never found again by its
// name), from the start, with a position of its own, in `mode` ("r" or
// "rb"): a reader beside `in`'s. nullptr, errno set, where the system gives
// none (Linux without /proc; Windows where what it opens is another file).
std::FILE* open_beside(std::FILE* in, const char* mode);

// A second stream over the open file `in` itself, in `mode`, sharing its
// position: a reader before or after `in`'s, never beside it. For where
// open_beside gives none. nullptr, errno set, where it cannot be had.
std::FILE* open_in_turn(std::FILE* in, const char* mode);

// IN's size where it is a regular file (on Windows, a disk file), for the
// progress shown and the writeback held back; 0 where it is not known (a
// pipe, a device).
std::uint64_t size_of(std::FILE* in);

// Whether reading in text mode ("r") gives other bytes than binary mode
// ("rb"): Windows reads CR LF as LF and stops at a 26 byte; Linux does not.
bool text_mode_changes_bytes();

// The marker as the bytes of the system's ANSI code page, where they differ
// from its UTF-8 and the code page holds every character of it exactly;
// empty otherwise, and always on Linux. A file in that code page holds the
// marker as these bytes.
std::string marker_in_code_page(const char* marker);

// The permission bits, before the umask, of a new OUT scrambled from `in`,
// IN as opened (before make_rereadable): its own where it is a regular file, so
// that a private file gives a private result; 0666 for what has no
// meaningful bits (a pipe, a device).
unsigned new_output_mode(std::FILE* in);

}  // namespace platform
