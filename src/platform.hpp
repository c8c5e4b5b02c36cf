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

// Makes sure that descriptors 0, 1 and 2 are open, so that no file the run
// opens takes one of them: a run started with standard output closed would
// otherwise open IN as descriptor 1, and /dev/stdout would name IN. A path
// that names a stream that was closed (/dev/stdout, /dev/fd/1) is then
// missing to open_file and open_output, as it was. Call it first.
void occupy_standard_streams();

// Opens the log file `name` in the current directory, emptied, for text in
// append mode. nullptr where it cannot be created, or where it is a symbolic
// link planted by another user in a shared folder.
std::FILE* open_log_file(const char* name);

// Whether the run's messages are also for a person: on Linux, standard error
// is a terminal. Never on Windows, whose windowless program has none.
bool messages_on_terminal();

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
// private temporary beside the file that `path` names, or `path` itself where
// it is not a regular file (a device, a FIFO), where no temporary can be made
// beside it, or where the result could not carry what OUT carries (its owner,
// group, ACL and other extended attributes). commit_output flushes the result
// to disk, gives it what OUT carries, its name, and flushes the name; until
// then `path` is untouched, and a run that ends in between, by any exit or
// signal, leaves nothing behind (SIGKILL aside: see the README). One output
// at a time: with -c, the pass's may be abandoned for the copy's.
//
// A new OUT is made as any new file in its folder with the permission
// `new_mode` (the umask or the folder's default ACL applied). OUT written in
// place (a device, a file of several names, one in an append-only folder...)
// receives the result only once it is whole where a private file can hold it
// meanwhile (Linux); otherwise as the run goes, and where
// `as_it_goes_allowed` is false, open_output then returns nullptr with errno
// EACCES. abandon_output closes the stream and leaves OUT as it was.
std::FILE* open_output(const char* path, unsigned new_mode, bool as_it_goes_allowed = true);
bool commit_output(std::FILE* out);
void abandon_output(std::FILE* out);

// Tells the output that its first `written` bytes have left the program, so
// that they start on their way to the disk while the run goes on, and waits
// for those started long enough ago: commit_output then finds little left to
// flush, and the memory the system holds for the run stays bounded.
void pace_output(std::FILE* out, std::uint64_t written);

// How open_output(path, ...) would write: a result of its own that replaces
// `path` once complete, `path` itself once the result is whole (Staged), or
// as the run goes (InPlace), or nothing, where opening `path` would be
// refused (errno set). Nothing is left behind.
enum class Writes { Replacing, Staged, InPlace, Refused };
Writes how_output_writes(const char* path);

// The permission bits, before the umask, of a new OUT made from `in`: its
// own where it is a regular file, so that a private file gives a private
// result; 0666 for what has no meaningful bits (a pipe, a device).
unsigned new_output_mode(std::FILE* in);

// Makes `to` a byte-for-byte copy of what `from` holds from where it stands,
// replacing an existing file whole and leaving it on disk. On failure
// returns false with errno describing why, and `to` is as it was. A new `to`
// gets `from`'s permission bits as a new file of its folder would.
bool copy_file(std::FILE* from, const char* to);

// IN, open as `in` at its start, as a file that can be read again from the
// start: `in` itself where it is (a regular file, a device that seeks);
// otherwise (a pipe, a FIFO, a terminal) a private copy of all it holds,
// which goes away with the process, and `in` is closed. nullptr with errno
// set where reading it fails; on Windows, which hands programs files, `in`.
std::FILE* read_aside(std::FILE* in);

// A second stream over the very file `in` reads (never found again by its
// name), from the start, with a position of its own, in `mode` ("r" or
// "rb"). nullptr, errno set, where the system gives none (Linux without /proc).
std::FILE* read_again(std::FILE* in, const char* mode);

// Whether reading in text mode ("r") gives other bytes than binary mode
// ("rb"): Windows reads CR LF as LF and stops at a 26 byte; Linux does not.
bool text_mode_changes_bytes();

}  // namespace platform
