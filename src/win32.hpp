// What the Windows files of the platform layer share: names as Windows takes
// them, its errors and the waits for another program's hold, which file a
// handle or a name is, the temporary, and the output. Inside the platform
// layer only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "output_steps.hpp"

namespace platform {

// --- Names as Windows takes them (UTF-16, and the long form past its length
// limit), and streams over its handles (wide_win32.cpp) ---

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

// --- Windows' errors as the C runtime's errno, and the steps retried while
// another program holds a file for a moment (errors_win32.cpp) ---

// As the C runtime maps the errors it meets, for the few a run meets outside
// it, so messages use the same strerror texts.
int errno_of(DWORD error);

// Another program (a virus scanner, an indexer, a sync client) that holds a
// file for a moment makes a move or a removal fail with one of these.
bool held_by_another(DWORD error);

// Whether another program has `path` open at all, which a rename over it
// waits for, whatever that program shares.
bool open_elsewhere(const std::wstring& path);

// Waits between tries: the first short, since most holders let go within
// milliseconds, each twice the one before up to half a second.
inline constexpr DWORD FIRST_WAIT_MS = 10;
inline constexpr DWORD LONGEST_WAIT_MS = 500;
// A scanner or an indexer lets go of a new file well within two seconds,
// and a run that meets a file held for good ends soon after.
inline constexpr DWORD ALL_WAITS_MS = 2000;

// Tries `step` (true: done; false: GetLastError says why) again while the
// error says another program holds a file, for about `patience_ms` in all.
template <typename Step>
bool retried_while_held(Step step, DWORD patience_ms = ALL_WAITS_MS) {
    DWORD waited = 0;
    for (DWORD wait = FIRST_WAIT_MS;; wait = wait * 2 > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : wait * 2) {
        if (step()) return true;
        const DWORD error = GetLastError();
        if (!held_by_another(error) || waited >= patience_ms) return false;
        Sleep(wait);
        waited += wait;
        SetLastError(error);
    }
}

// --- Which file a handle or a name is: its volume's serial number and its
// index there, which stay whatever is written into it or however it is
// renamed; how many names it has; and the path the system keeps for it
// (identity_win32.cpp) ---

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

// --- The temporary that becomes OUT: `.brenvex-PID-N` beside OUT, marked
// for deletion while it is written; for an OUT written in place, the one the
// result is made whole in. Its state is kept in one slot, which exit
// processing reads to remove it: one at a time, as the run makes its outputs
// one after another (temporary_win32.cpp) ---

// A fresh temporary in `folder` (a path that ends in a separator; empty for
// the current folder), made exclusively (never a file someone else made
// first) and marked for deletion at once, so that a run ended in any way,
// TerminateProcess included, leaves nothing: commit_output takes the mark
// back. The handle returned writes it (with `access`: GENERIC_READ added
// where the result is read back, WRITE_DAC and WRITE_OWNER where it is given
// OUT's owner and access control list); the slot keeps a handle of its own.
// INVALID_HANDLE_VALUE, GetLastError set, where none can be made.
HANDLE create_temporary(const std::wstring& folder, DWORD access = GENERIC_WRITE);

// Its mark for deletion taken back, so that from here a run ended in any
// way leaves it, and the whole result it holds, under its name; or put on
// again. False, GetLastError set, where the system refuses.
bool unmark_temporary();
bool mark_temporary();

// Before OUT begins to receive the result it holds, the log's last line says
// where it is, on disk (log_standing_line), so that a run ended from outside
// meanwhile leaves a log that tells.
void say_where_temporary_is();

// From the moment OUT begins to receive the result it holds: kept at exit
// rather than removed, and the log's line about it kept.
void keep_temporary();

// Moved over `target` (a full path) in one step, through the run's own
// handle, replacing the file there; waited for while another program holds
// that file. Ours no longer once moved. False, GetLastError set, otherwise.
bool move_temporary_over(const std::wstring& target);

// The folder of `path` as create_temporary takes it.
std::wstring folder_of(const std::wstring& path);

// Removes the temporary through the run's handle, unless it holds the
// only whole result of an OUT written part way; the log says where that is,
// and where a result is left that could not be removed. From the first
// output on, at exit too.
void remove_temporary();

// From the first output on, exit processing removes the temporary (as
// remove_temporary says).
void remove_temporary_at_exit();

// --- What the run's output is made of, for the files that make and commit
// it (output_win32.cpp, commit_win32.cpp, kept_win32.cpp) ---

struct Output {
    Writes writes = Writes::Refused;  // how OUT gets the result, as prepare_output chose
    std::FILE* stream = nullptr;      // where the result is written, once open
    bool device = false;              // not a disk file (a device, a pipe): written as it is, as the run goes
    bool existed = false;             // OUT was there: it is replaced keeping what belongs to it
    DWORD attributes = 0;             // an existing OUT's (hidden, system, archive...), which the result is given,
    LARGE_INTEGER created = {};       // with its creation time
    std::wstring target;              // the file OUT's name leads to, as the system keeps its path
    bool has_details = false;         // the result is given these: a copy's, IN's attributes and
    FILE_BASIC_INFO details = {};     // last write time; over an existing OUT, OUT's attributes alone
    HANDLE prepared = INVALID_HANDLE_VALUE;  // Replacing: the temporary, until it is a stream
    // Staged: the temporary the result is made whole in, until it is a stream
    HANDLE staging = INVALID_HANDLE_VALUE;
    HANDLE original = INVALID_HANDLE_VALUE;  // Staged: OUT open for writing, from open_into until the commit
    std::wstring staged_elsewhere;           // the temporary folder the staged result is made in, not OUT's
};

// A move replaces OUT whole, so what belongs to an existing OUT is given to
// the result first (kept_win32.cpp): its attributes and creation time
// (details), its access control list and its named streams. Where the
// result could not have all OUT has (OUT encrypted or compressed, another's,
// or what it has cannot be read), OUT is written in place instead.
bool replaceable_keeping_all(const std::wstring& target, DWORD attributes);
// The decision alone, from what was learned of OUT: its attributes
// (INVALID_FILE_ATTRIBUTES where unknown), the error reading its owner and
// access control list, whether that owner is one the run may give, and the
// error listing its named streams (ERROR_HANDLE_EOF: there are none).
struct OutCarries {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    DWORD security = ERROR_SUCCESS;
    bool owner_given = true;
    DWORD streams = ERROR_HANDLE_EOF;
};
bool keeps_all(const OutCarries& out);
// Through the temporary's handle `h`; false, GetLastError set, where they
// cannot be given. The streams are made by the result's name: not while it
// is marked for deletion, which no one can open.
bool give_security(const std::wstring& target, HANDLE h);
bool give_streams(const std::wstring& target, HANDLE h);

// Whether the drive that holds `folder` reports free room for `needed` more
// bytes; true where it reports nothing to go by.
bool room_for(const std::wstring& folder, std::uint64_t needed);

// --- The result written into OUT itself (into_win32.cpp) ---

// How OUT, which cannot be replaced, gets the result: whole, from a
// temporary made now (Staged), or as the run goes, where it is a device or
// no temporary can be had.
Writes writes_into(Output& output);

// The stream the result is written to: that temporary (OUT kept open for
// the commit), or OUT itself, emptied.
std::FILE* open_into(Output& output);

// The staged result, complete in `staged`, written into OUT and flushed: OUT
// old or whole, or the whole result under the temporary's name, which the
// log gives, whatever ends the run meanwhile. False, errno set, where it
// could not be.
bool write_staged_result(Output& output, std::FILE* staged);

// Two runs that write into one OUT take turns: each locks a byte far past
// any file's end through its handle `out` on OUT, from before its first
// change until OUT is flushed and the handle closed, so that OUT ends as one
// run's whole result. A byte no one reads or writes: the lock keeps no other
// program from OUT's own bytes. True where the system has no such locks.
bool lock_output(HANDLE out);

// Closes what an output left open besides its stream: the temporary's handle
// not yet a stream (it goes, marked), and OUT's.
void close_output_handles(Output& output);

}  // namespace platform
