// Following a path a name at a time, as the system does, with the kernel's
// rule for links in shared folders applied whatever the system says (POSIX).
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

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

}  // namespace platform
