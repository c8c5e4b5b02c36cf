// OUT, replaced whole or not at all: the output transaction and the copy.
// The steps both systems share are output.cpp and copy.cpp; what differs is
// output_*, commit_*, copy_* and temporary_* of each.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// OUT is replaced whole or not at all, and a run that succeeds leaves it on
// disk. open_output refuses what opening `path` for writing would refuse
// (nullptr, errno set) and otherwise returns a stream for the new content: a
// private temporary beside the file that `path` names, or `path` itself where
// it is not a regular file (a device, a FIFO), where no temporary can be made
// beside it, or where the result could not carry what OUT carries (its owner,
// group, ACL and other extended attributes). commit_output flushes the result
// to disk, gives it what OUT carries, its name, and flushes the name; until
// then `path` is untouched, and a run that ends in between, by any exit or
// signal, leaves nothing behind (SIGKILL aside: see the README).
//
// One output at a time: open_output, how_output_writes and copy_file each
// start a new one and forget whatever the one before left, so the one before
// must be committed or abandoned first (with -c, the pass's is abandoned for
// the copy's).
//
// A new OUT is made as any new file in its folder with the permission
// `new_mode` (the umask or the folder's default ACL applied). OUT written in
// place (a device, a file of several names, one in an append-only folder...)
// receives the result only once it is whole where a private file can hold it
// meanwhile (Linux), which commit_output names and flushes before OUT's
// first byte changes and removes once OUT is flushed, so that OUT is old or
// whole, or the whole result is under that name; otherwise as the run goes,
// and where `as_it_goes_allowed` is false, open_output then returns nullptr
// with errno EACCES. abandon_output closes the stream and leaves OUT as it was.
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

// Makes `to` a byte-for-byte copy of what `from` holds from where it stands,
// replacing an existing file whole and leaving it on disk. On failure
// returns false with errno describing why, and `to` is as it was. A new `to`
// gets `from`'s permission bits as a new file of its folder would.
bool copy_file(std::FILE* from, const char* to);

// Whether a copy of `from` made beside `out` (the run's output, not yet
// written) would share `from`'s extents rather than write its bytes: then
// the copy costs only its flush. A guess that decides how writeback is
// paced, never what is written.
bool copy_would_share(std::FILE* from, std::FILE* out);

}  // namespace platform
