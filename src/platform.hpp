// What differs between Linux and Windows. One signature each, one body per OS
// (platform_posix.cpp or platform_win32.cpp; CMake compiles one of them).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// The command line after the program's own name, as one writable string that
// lives for the whole run. Linux joins argv[1..] with single spaces; Windows
// ignores both arguments and reads its own command line.
char* command_tail(int argc, char** argv);

// Opens a file as std::fopen does. On Windows `path` is UTF-8 and reaches
// the system as UTF-16, in the form without a length limit where it is long.
std::FILE* open_file(const char* path, const char* mode);

// The marker as the bytes of the system's ANSI code page, where they differ
// from its UTF-8 and the code page holds every character of it exactly;
// empty otherwise, and always on Linux. A file in that code page holds the
// marker as these bytes.
std::string marker_in_code_page(const char* marker);

// True when both paths exist and name the same file, by whatever name
// (./x and x, a hard link, a symbolic link).
bool same_file(const char* a, const char* b);

// OUT is replaced whole or not at all, and a run that succeeds leaves it on
// disk. open_output refuses what opening `path` for writing would refuse
// (nullptr, errno set) and otherwise returns a stream for the new content: a
// private temporary beside the file that `path` names, or, where `path` is
// not a regular file (a device, a FIFO) or no temporary can be made beside it,
// `path` itself. commit_output flushes the result to disk, gives it its name
// and flushes the name; until then `path` is untouched, and a run that ends in
// between, by any exit or signal, leaves nothing behind. One output per run.
// `new_mode` is the permission of an OUT that did not exist, before the umask;
// an existing OUT keeps its own. Where OUT would be written in place and
// `in_place_allowed` is false, returns nullptr with errno EACCES.
// abandon_output closes the stream and leaves OUT as it was.
std::FILE* open_output(const char* path, unsigned new_mode, bool in_place_allowed = true);
bool commit_output(std::FILE* out);
void abandon_output(std::FILE* out);

// Tells the output that its first `written` bytes have left the program, so
// that they start on their way to the disk while the run goes on, and waits
// for those started long enough ago: commit_output then finds little left to
// flush, and the memory the system holds for the run stays bounded.
void pace_output(std::FILE* out, std::uint64_t written);

// Whether open_output(path, ...) would give the result a name of its own
// that then replaces `path`, rather than write `path` itself. Nothing is
// created; false also where opening `path` would be refused.
bool replaceable(const char* path);

// The permission bits, before the umask, of a new OUT made from `in`: its
// own where it is a regular file, so that a private file gives a private
// result; 0666 for what has no meaningful bits (a pipe, a device).
unsigned new_output_mode(std::FILE* in);

// Makes `to` a byte-for-byte copy of `from`, replacing an existing file whole
// and leaving it on disk; a file copied onto itself is left as it is. On
// failure returns false with errno describing why, and `to` is as it was.
bool copy_file(const char* from, const char* to);

// A path that reads the bytes of `path` as often as asked: `path` itself for
// a regular file (or one that cannot be examined, so that opening it reports
// why), otherwise (a pipe, a FIFO, a device) a private copy of what it holds,
// which goes away with the process. nullptr with errno set when reading fails.
const char* rereadable(const char* path);

// Whether reading in text mode ("r") gives other bytes than binary mode
// ("rb"): Windows reads CR LF as LF and stops at a 26 byte; Linux does not.
bool text_mode_changes_bytes();

}  // namespace platform
