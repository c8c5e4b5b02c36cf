#include "posix.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

namespace platform {

bool planted(int dir, const struct stat& st) {
    constexpr mode_t SHARED = S_ISVTX | S_IWOTH;
    struct stat folder = {};
    const uid_t me = ::geteuid();
    return ::fstat(dir, &folder) == 0 && (folder.st_mode & SHARED) == SHARED && st.st_uid != me &&
           st.st_uid != folder.st_uid;
}

namespace {

// The names of a path, without the empty ones and ".".
std::deque<std::string> names_of(std::string_view path) {
    std::deque<std::string> names;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") names.emplace_back(name);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return names;
}

// The links of /proc (/proc/self/fd/1, which /dev/stdout names) lead to what
// a descriptor holds, a pipe as well as a file: no text names it.
bool in_proc(int dir) {
    struct statfs fs = {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int open_folder(int at, const char* name) { return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// The links a path may pass through, as the system allows (its own limit is 40).
constexpr int MOST_LINKS = 40;

}  // namespace

Walk walk_to(const char* path, int* dir_out, std::string* name_out) {
    const std::string_view whole(path);
    // A path that ends in a folder names no file to make or replace.
    if (whole.empty() || whole.back() == '/' || whole == "." || whole.ends_with("/.") || whole == ".." ||
        whole.ends_with("/.."))
        return Walk::AsNamed;
    int dir = open_folder(AT_FDCWD, whole.front() == '/' ? "/" : ".");
    if (dir < 0) return Walk::Refused;
    std::deque<std::string> rest = names_of(whole);
    const auto refuse = [&](int err) {
        ::close(dir);
        errno = err;
        return Walk::Refused;
    };
    for (int links = 0; !rest.empty();) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        struct stat st = {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last || name == "..") return refuse(errno);
            *dir_out = dir;
            *name_out = name;
            return Walk::Placed;
        }
        if (S_ISLNK(st.st_mode)) {
            if (planted(dir, st)) return refuse(EACCES);
            if (in_proc(dir)) {
                ::close(dir);
                return Walk::AsNamed;
            }
            if (++links > MOST_LINKS) return refuse(ELOOP);
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return refuse(n < 0 ? errno : ENAMETOOLONG);
            const std::string_view to(target, static_cast<std::size_t>(n));
            // What a link names is walked in the link's own folder, or from the root.
            if (to.front() == '/') {
                const int root = open_folder(AT_FDCWD, "/");
                if (root < 0) return refuse(errno);
                ::close(dir);
                dir = root;
            }
            std::deque<std::string> more = names_of(to);
            // A link to a folder ("x -> dir/" or "x -> .."), last on the path.
            if (last && (more.empty() || to.back() == '/' || more.back() == "..")) {
                ::close(dir);
                return Walk::AsNamed;
            }
            rest.insert(rest.begin(), more.begin(), more.end());
            continue;
        }
        if (last) {
            *dir_out = dir;
            *name_out = name;
            return Walk::Placed;
        }
        if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR);
        // Not through a link made meanwhile: that fails here.
        const int next = open_folder(dir, name.c_str());
        if (next < 0) return refuse(errno);
        ::close(dir);
        dir = next;
    }
    ::close(dir);
    return Walk::AsNamed;
}

}  // namespace platform
