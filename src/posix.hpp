// What the POSIX files of the platform layer share: the process around the
// run (process_posix.cpp), the ending signals (signals_posix.cpp), the walk
// along a path (walk_posix.cpp), what a file carries (carry_posix.cpp), the
// temporary (temporary_posix.cpp) and the output (output_posix.cpp,
// commit_posix.cpp). Inside the platform layer only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "output_steps.hpp"

namespace platform {

// --- The process around the run (process_posix.cpp) ---

// Whether `path` names one of the standard streams that were closed when the
// run started (occupy_standard_streams fills them with files of its own).
bool names_closed_stream(const char* path);

// The folders for the run's private files, in the order they are tried:
// $TMPDIR where it is set (a relative one from the current folder, as other
// tools take it), then /tmp, so that a missing, closed or full $TMPDIR is
// passed over.
std::vector<std::string> temporary_folders();

// Where /proc is not mounted (a chroot, some containers), a file has no path
// by its descriptor: no unnamed temporary, and a pipe is not copied aside.
bool have_proc();
std::string path_of_descriptor(int fd);

// A stream over `fd`, which it then owns; nullptr where `fd` is -1 (errno as
// the open left it), or where no stream can be made (`fd` closed, errno kept).
std::FILE* stream_of(int fd, const char* mode);

// The progress line cleared where one is shown, by what a signal handler
// may call: so that the shell's prompt, or ^C, stands on a clean line.
void clear_line_on_signal();

// --- The ending signals (signals_posix.cpp) ---

// Every signal whose default action ends the process and that can be caught.
sigset_t ending_signals();

// The ending signals held for as long as it lives: one that comes meanwhile
// takes effect once it is gone. Where a name of ours is being made or moved
// (the handler must not see a name that is not ours yet, or is no longer),
// and from OUT's first changed byte until OUT is flushed. Held by the
// calling thread alone, as a thread's mask is its own: every hold is taken
// on the run's one thread, the -c search's thread being joined before OUT
// changes (and never started while a hold is taken). Kept until the
// process ends, they take effect never: a run that failed writing into OUT
// ends with its reason in the log, not cut short before it says it.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    void keep_until_exit();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t was_;
};

// `handler` for every ending signal, but one the run was started to ignore
// (nohup, a background job), which it keeps ignoring; and the file-size
// limit reported (report_file_size_limit).
void on_ending_signals(void (*handler)(int));

// Ends the process as `sig`'s default action does, from its handler, `sig`
// held there as a handler holds it. PID 1, for which the system drops the
// default action (the first process of a PID namespace: a container without
// an init), exits instead with 128 + `sig`, the status a shell gives a
// command that a signal ended.
[[noreturn]] void end_by_signal(int sig);

// SIGXFSZ ignored, so that a write past a file-size limit fails with EFBIG,
// which is reported, rather than ending the run with nothing in the log.
void report_file_size_limit();

// --- Following a path (walk_posix.cpp) ---

// Where `path` leads: the folder that holds, or would hold, what it names
// (`*dir`, a descriptor opened O_PATH that the caller closes) and the name
// there (`*name`, never a link). Links are followed here, each checked before
// it is followed: one in a sticky folder that anyone may write (/tmp), owned
// by neither the runner nor the folder's owner, is refused (errno EACCES), as
// the kernel refuses it where fs.protected_symlinks is on. Otherwise another
// user could point root's run, by a name planted in /tmp, at any file of
// root's. What is checked is what is used: the caller works on `*dir` and
// `*name` from then on, never on the path again, so a link planted
// meanwhile is not followed either.
//   Placed: `*dir` and `*name` are set; the name may be missing (a new file).
//   AsNamed: the path passes through a link of /proc (/dev/stdout), which only
//            the system can follow, or ends in a folder ("x/", "."): use it
//            as it is.
//   Refused: errno set (EACCES for a planted link, ENOENT for a missing
//            folder, ELOOP for too many links, as the system would say).
enum class Walk { Placed, AsNamed, Refused };

// The kernel's rule for names in shared folders (fs.protected_symlinks,
// protected_fifos, protected_regular), applied whatever the system says: in
// a sticky folder `dir` that anyone may write, what `st` describes belongs
// neither to the runner nor to the folder's owner, so another user may have
// put it there for the run to follow or write.
bool planted(int dir, const struct stat& st);
Walk walk_to(const char* path, int* dir, std::string* name);

// --- What a file carries besides its bytes, given to the file that takes its
// place (carry_posix.cpp) ---

// Gives `to` what the file `from` carries: its owner and group, its extended
// attributes and no others, the inode flags that describe the file (no
// atime, no dump, no copy-on-write...), and its mode. The access ACL is the attribute
// system.posix_acl_access and a security label is security.selinux (or the
// like), so both come with the attributes. False, errno set, where anything
// cannot be given: another owner or group (only a privileged run may give
// those), an attribute that only a privileged run may set.
bool carry(int from, int to);

// --- The temporary (temporary_posix.cpp) ---

// A temporary in the folder `dir` with the permission `mode`, as any new
// file there gets it, open for writing; -1, errno set, where none can be
// made. Unnamed where the system allows it and it can be given a name later
// (errno EOPNOTSUPP where not: no such files there, or /proc hidden); else
// named `.brenvex-PID-N` from the start.
int open_unnamed_temporary(int dir, mode_t mode);
int open_named_temporary(int dir, mode_t mode);

// Gives the unnamed file `fd` a name of ours in `dir`, never through a name
// that someone else made first: the temporary, or a staged result that is
// about to be written into OUT.
bool link_temporary(int dir, int fd);

// Whether the temporary has a name of ours, and that name moved to `name` in
// `dir` (the same folder), after which it is ours no longer.
bool temporary_named();
bool rename_temporary(int dir, const char* name);

// Removes a named temporary (one that could not be committed), from now on
// at every exit and on every ending signal too.
void remove_temporary();
void remove_temporary_on_every_exit();

// From the moment OUT begins to receive the result that the named file
// holds: kept rather than removed, by exit and signals alike, and the log
// says where it is, on disk before OUT changes. Until dropped, once OUT is
// whole and flushed (or found untouched): the log's line taken back, the
// name removed and its removal on disk; where it cannot be removed, the log
// says so.
void keep_temporary();
void drop_kept_temporary();

// A result kept for OUT says whose it is (an extended attribute of it,
// where the file system has them), so that a later run that writes into
// OUT (`out`, in the folder `out_dir`) finds it, in OUT's folder or the
// temporary folders, and says in the log where it is before it changes OUT:
// OUT may be part old, part new.
void mark_kept_for(int fd, int out);
void say_kept_for(int out, int out_dir);

// --- The output (output_posix.cpp, commit_posix.cpp) ---

// Where a regular OUT's writeback stands: the run starts it as the result
// is written, so that the flush at commit has little left to wait for.
struct Pacing {
    bool on = false;            // a regular file: its writeback can be started and waited for
    std::uint64_t started = 0;  // bytes whose writeback has been started
    std::uint64_t settled = 0;  // bytes whose writeback has been waited for
};

struct Output {
    Writes writes = Writes::Refused;  // how OUT gets the result, as prepare_output chose
    std::FILE* stream = nullptr;      // where the result is written, once open
    int dir = -1;                     // the folder that holds OUT, or will (O_PATH); -1: OUT is reached as named
    std::string name;                 // OUT's name in dir, never a link; empty where dir is -1
    bool names_removable = true;      // a name of ours in dir could be removed again (see names_removable)
    int original = -1;                // an existing regular OUT, open for writing: what the result carries, or receives
    bool makes_out = false;           // written into, OUT is new: made by the run, from the staged result at the end
    mode_t mode = 0;                  // a new OUT's permission bits, as its folder gave them
    int prepared = -1;                // Replacing: the temporary, until it is a stream
    int staging = -1;                 // Staged: the private file the result is made whole in, until it is a stream
    int staging_dir = -1;             // the folder that file is in, where it gets a name before OUT changes (O_PATH)
    std::string staging_folder;       // that folder's path where it is not OUT's: a temporary folder
    std::optional<HeldSignals> signals_held;  // AsItGoes: OUT changes from its opening, so the ending signals wait
    Pacing pacing;
    Progress progress;  // how the write into OUT is shown (OutputFor)
};

// --- The result written into OUT itself (into_posix.cpp) ---

// How OUT, which cannot be replaced, gets the result: whole, from a private
// file made now (Staged), or as the run goes where none can be had.
Writes writes_into(Output& output, std::uint64_t length);

// The stream the result is written to: that private file, or OUT itself
// (emptied, or made, where it is a regular file; the ending signals then
// wait from here until it is flushed).
std::FILE* open_into(Output& output, const char* path);

// The staged result, complete in `staged`, written into OUT and flushed, OUT
// old or whole or the whole result under a name the log gives, whatever
// ends the run meanwhile. False, errno set, where it could not be; the
// ending signals then wait until the run has said why and ended.
bool write_staged_result(Output& output, std::FILE* staged);

// Two runs that write into one OUT take turns: each holds a lock on OUT's
// open file `out` from before its first change until OUT is flushed (the
// lock goes with the file's last descriptor), so that OUT ends as one run's
// whole result. Taken before the ending signals wait, so that a run that
// waits for it can still be stopped; where the file system has no such
// locks, none.
void lock_output(int out);

// --- The output committed (commit_posix.cpp) ---

// Whether an fsync error only says that the file has nothing to flush to (a
// pipe, a terminal, a device) rather than that flushing failed.
bool cannot_be_flushed(int err);

// The folder `folder` on disk, with the names made in it; where it cannot be
// read, the file `file` that a name was made for, whose flush takes it there.
bool flush_directory(int folder, int file);

// Whether the file system that holds `fd` reports free room for `needed`
// more bytes (for a privileged run, its reserve too); true where it reports
// nothing to go by.
bool room_for(int fd, std::uint64_t needed);

// fclose after a failure, keeping the failure's errno.
bool close_keeping_errno(std::FILE* out, bool ok);

}  // namespace platform
