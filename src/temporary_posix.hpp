// The temporary that becomes OUT (POSIX): unnamed where the file system
// allows, else named `.brenvex-PID-N` beside OUT. Its name is kept in one
// slot, which exit processing and every ending signal remove.
#pragma once

#include <sys/types.h>

namespace platform {

// A temporary in the folder `dir` with the permission `mode`, as any new
// file there gets it, open for writing; -1, errno set, where none can be made.
int open_temporary(int dir, mode_t mode);

// Gives the unnamed temporary `fd` a name of its own in `dir`, never through
// a name that someone else made first.
bool link_temporary(int dir, int fd);

// Whether the temporary has a name of ours, and that name moved to `name` in
// `dir` (the same folder), after which it is ours no longer.
bool temporary_named();
bool rename_temporary(int dir, const char* name);

// Removes a named temporary (one that could not be committed), from now on
// at every exit and on every ending signal too.
void remove_temporary();
void remove_temporary_on_every_exit();

}  // namespace platform
