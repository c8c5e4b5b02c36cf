// The temporary that becomes OUT (POSIX): unnamed where the file system
// allows, else named `.brenvex-PID-N` beside OUT. Its name is kept in one
// slot, which exit processing and every ending signal remove.
#pragma once

#include <sys/types.h>

namespace platform {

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
// holds: kept rather than removed, by exit and signals alike, and at exit the
// log says where it is. Until dropped, once OUT is whole and flushed (or
// found untouched); where it cannot be removed then, the log says so.
void keep_temporary();
void drop_kept_temporary();

}  // namespace platform
