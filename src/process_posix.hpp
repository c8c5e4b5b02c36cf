// The process's side of the platform layer that the rest of it uses (POSIX):
// the standard streams held for the run, the ending signals, /proc.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

namespace platform {

// Whether `path` names one of the standard streams that were closed when the
// run started (occupy_standard_streams holds them with files of its own).
bool names_closed_stream(const char* path);

// Every signal whose default action ends the process and that can be caught.
sigset_t ending_signals();

// While a temporary's name is being made or moved, the handler must not see
// a name that is not ours yet, or is no longer: the signals wait meanwhile.
sigset_t hold_ending_signals();
void release_ending_signals(const sigset_t& was);

// SIGXFSZ ignored, so that a write past a file-size limit fails with EFBIG,
// which is reported, rather than ending the run with nothing in the log.
void report_file_size_limit();

// The folder for the run's private files: $TMPDIR where it is a path from
// the root, else /tmp.
const char* temporary_folder();

// Where /proc is not mounted (a chroot, some containers), a file has no path
// by its descriptor: no unnamed temporary, and a pipe is not copied aside.
bool have_proc();
std::string path_of_descriptor(int fd);

// A stream over `fd`, which it then owns; nullptr where `fd` is -1 (errno as
// the open left it), or where no stream can be made (`fd` closed, errno kept).
std::FILE* stream_of(int fd, const char* mode);

}  // namespace platform
