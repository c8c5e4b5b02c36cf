// What a file carries besides its bytes, given to the file that takes its
// place (POSIX).
#pragma once

namespace platform {

// Gives `to` what the file `from` carries: its owner and group, its extended
// attributes and no others, the inode flags that describe the file (no
// atime, no dump, no copy-on-write...), and its mode. The access ACL is the attribute
// system.posix_acl_access and a security label is security.selinux (or the
// like), so both come with the attributes. False, errno set, where anything
// cannot be given: another owner or group (only a privileged run may give
// those), an attribute that only a privileged run may set.
bool carry(int from, int to);

}  // namespace platform
