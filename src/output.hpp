// OUT, replaced whole or not at all: the output transaction and the copy.
// The steps both systems share are output_steps.cpp and copy.cpp; what
// differs is each system's output_*, commit_* and temporary_*.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace platform {

// How a long step tells a person how far it is: it begins (what it does, and
// the bytes it will take, 0 where not known), it has done so many bytes, it
// is over. The run hands in the progress line's functions (progress.hpp);
// left as it is, nothing is shown.
struct Progress {
    std::function<void(const char* doing, std::uint64_t total)> start = [](const char*, std::uint64_t) {};
    std::function<void(std::uint64_t done)> show = [](std::uint64_t) {};
    std::function<void()> end = [] {};
};

// The run's output: where the result goes until it replaces OUT, or OUT
// itself. Each system has its own; the caller holds it from open_output to
// commit_output or abandon_output.
struct Output;

// What the output is for.
struct OutputFor {
    // A new OUT's permission bits, as any new file of its folder gets them
    // (the umask or the folder's default ACL applied).
    unsigned new_mode = 0666;
    // Whether OUT may receive the result as the run goes where nothing else
    // can be had: not for a result that may be thrown away, nor where IN is
    // OUT, which would be destroyed before it is read.
    bool as_it_goes = true;
    // A copy of this file: a new OUT gets its permission bits, and on Windows
    // its attributes and last write time, as a copy by the system keeps them.
    std::FILE* copy_of = nullptr;
    // The result's length, where known (0: not known): a folder that has
    // less room than that is passed over for a private file.
    std::uint64_t length = 0;
    // How the write into an OUT that cannot be replaced is shown, where it
    // is a step of its own at commit.
    Progress progress = {};
};

// OUT is replaced whole or not at all, and a run that succeeds leaves it on
// disk. open_output refuses what opening `path` for writing would refuse
// (nullptr, errno set) and otherwise gives an output whose stream takes the
// result: a private temporary beside the file that `path` names, or `path`
// itself where it is not a regular file (a device, a FIFO), where no
// temporary can be made beside it, or where the result could not carry what
// OUT carries (its owner, group, ACL and other extended attributes).
// commit_output flushes the result to disk, gives it what OUT carries, its
// name, and flushes the name; until then `path` is untouched, and a run that
// ends in between, by any exit or signal, leaves nothing behind (SIGKILL
// aside: see the README). Both end the output.
//
// OUT written in place (a device, a file of several names, one in an
// append-only folder...) receives the result only once it is whole where a
// private file can hold it meanwhile, which commit_output names and flushes
// before OUT's first byte changes and removes once OUT is flushed, so that
// OUT is old or whole, or the whole result is under that name; otherwise as
// the run goes, where `as_it_goes` allows it (else nullptr, errno EACCES).
// abandon_output ends the output and leaves OUT as it was.
//
// How the output writes, as open_output chose, is said in `chosen` where
// asked, an output refused for `as_it_goes` included: a result of its own
// that replaces `path` once complete, `path` itself once the result is whole
// (Staged) or as the run goes, or nothing, where opening `path` would be
// refused.
enum class Writes { Replacing, Staged, AsItGoes, Refused };
Output* open_output(const char* path, const OutputFor& what, Writes* chosen = nullptr);
std::FILE* output_stream(Output& output);

// Why writing the output failed, as the system says it: `err` where the
// system says nothing more (on Windows the C runtime's own errno may be a
// guess: a full disk said as EINVAL).
int write_error(const Output& output, int err);

// The folder the result is being made whole in, where it is neither OUT nor
// beside OUT (a temporary folder, for an OUT written into): a failure to
// write it is said there, not of OUT. Empty elsewhere.
std::string made_apart_in(const Output& output);
bool commit_output(Output* committed);
void abandon_output(Output* output);

// Tells the output that its first `written` bytes have left the program, so
// that those from `from` on start on their way to the disk while the run goes
// on, and waits for those started long enough ago: commit_output then finds
// little left to flush, and the memory the system holds for the run stays
// bounded. What lies before `from` and was not sent yet is left to the flush
// at commit (and to the system, which writes what is left too long).
void pace_output(Output& output, std::uint64_t from, std::uint64_t written);

// Makes `to` a byte-for-byte copy of what `from` holds from where it stands,
// replacing an existing file whole and leaving it on disk. On failure
// returns false with errno describing why, and `to` is as it was. A new `to`
// gets `from`'s permission bits as a new file of its folder would.
// `progress` is told of the copy, and of the write into `to` where it is one.
bool copy_file(std::FILE* from, const char* to, const Progress& progress = {});

// Whether a copy of `from` made beside `out` (the run's output, not yet
// written) would share `from`'s extents rather than write its bytes: then
// the copy costs only its flush. A guess that decides how writeback is
// paced, never what is written.
bool copy_would_share(std::FILE* from, Output& out);

}  // namespace platform
