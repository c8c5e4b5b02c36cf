#include "posix.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace platform {

namespace {

// The names of a file's extended attributes that this run can see; empty
// where the file system has none.
bool attribute_names(int fd, std::vector<std::string>* names) {
    names->clear();
    std::string list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP || errno == EOPNOTSUPP;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: ask again
    }
    for (std::size_t at = 0; at < list.size(); at += names->back().size() + 1) names->emplace_back(list.c_str() + at);
    return true;
}

// One attribute's value; false where the file has none of that name (or
// where reading it fails, errno set).
bool attribute_value(int fd, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The inode flags that a file's owner may set and that say how the file is
// kept rather than what it holds: no atime updates (A), no dump (d), no
// copy-on-write (C), synchronous writes (S), compression asked for or refused
// (c, m). Not append-only or immutable (a, i): OUT with either refuses the
// write before anything is made.
constexpr int KEPT_FLAGS = FS_NOATIME_FL | FS_NODUMP_FL | FS_NOCOW_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

// Gives `to` the kept flags of `from`, where they differ. A file system
// without flags has none to give; one that cannot set a flag OUT has says
// ENOTSUP, so that OUT is written in place.
bool carry_flags(int from, int to) {
    int wanted = 0;
    int has = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0) return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
    if (::ioctl(to, FS_IOC_GETFLAGS, &has) != 0) has = 0;
    if ((wanted & KEPT_FLAGS) == (has & KEPT_FLAGS)) return true;
    int flags = (has & ~KEPT_FLAGS) | (wanted & KEPT_FLAGS);
    if (::ioctl(to, FS_IOC_SETFLAGS, &flags) == 0) return true;
    if (errno == ENOTTY || errno == EINVAL) errno = ENOTSUP;
    return false;
}

}  // namespace

// The system's calls rather than libacl's perm_copy_fd and libattr's attr_copy_fd:
// these are made for copying to another file, so they leave out what
// /etc/xattr.conf says not to copy, keep attributes that `to` already has and
// `from` lacks (an ACL from the folder's default), and set values that `to`
// already holds (a label the folder gave it, which only a privileged run may
// set). Here `to` takes `from`'s place and must carry exactly what it did.
bool carry(int from, int to) {
    struct stat st = {};
    if (::fstat(from, &st) != 0) return false;
    // First: a change of owner clears set-id bits and file capabilities.
    if (::fchown(to, st.st_uid, st.st_gid) != 0) return false;
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(from, &wanted) || !attribute_names(to, &present)) return false;
    for (const std::string& name : present) {
        // ENODATA: gone with its twin (XFS lists an inherited ACL under a
        // second name too, and removing one removes both).
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0 &&
            errno != ENODATA)
            return false;
    }
    std::string value;
    std::string has;
    for (const std::string& name : wanted) {
        if (!attribute_value(from, name, &value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        if (attribute_value(to, name, &has) && has == value) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    // Before any byte is written: no copy-on-write can be set on a file that
    // holds data. Last: the set-id and sticky bits, which no ACL holds; the
    // permission bits agree with the ACL just given.
    return carry_flags(from, to) && ::fchmod(to, st.st_mode & 07777) == 0;
}

}  // namespace platform
