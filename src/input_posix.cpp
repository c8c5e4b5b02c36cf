// IN on POSIX systems: opened once, read again through its descriptor, and a
// pipe spooled to a private file so that it can be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "copy.hpp"
#include "input.hpp"
#include "posix.hpp"

namespace platform {

std::FILE* open_file(const char* path, const char* mode) {
    if (names_closed_stream(path)) {
        errno = ENOENT;
        return nullptr;
    }
    return std::fopen(path, mode);
}

bool same_file(const char* a, const char* b) {
    struct stat sa = {};
    struct stat sb = {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::FILE* make_rereadable(std::FILE* in, std::string* copy_folder, const Progress& progress) {
    // A device that can seek reads the same bytes again; a pipe, a FIFO, a
    // socket or a terminal does not.
    struct stat st = {};
    if (::fstat(::fileno(in), &st) != 0) return nullptr;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || ::lseek(::fileno(in), 0, SEEK_CUR) >= 0 || errno != ESPIPE)
        return in;
    // The copy may meet a file-size limit before the output does.
    report_file_size_limit();
    // Unnamed, and gone with the process however it ends; where the folder
    // has no unnamed files, named for an instant.
    // The first temporary folder that takes a file.
    std::string folder;
    int fd = -1;
    for (const std::string& tried : temporary_folders()) {
        folder = tried;
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string name = folder + "/.brenvex-pipe-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(name.c_str());
        }
        if (fd >= 0) break;
    }
    std::FILE* copy = stream_of(fd, "w+b");
    struct stat standard_input = {};
    const bool piped_in = ::fstat(STDIN_FILENO, &standard_input) == 0 && standard_input.st_dev == st.st_dev &&
                          standard_input.st_ino == st.st_ino;
    progress.start(piped_in ? "saving standard input" : "saving IN", 0);
    const bool copied = copy != nullptr && copy_stream(in, copy, nullptr, progress.show) && std::fflush(copy) == 0 &&
                        std::fseek(copy, 0, SEEK_SET) == 0;
    progress.end();
    if (!copied) {
        // A failure of the copy rather than of IN's reading: said as such.
        if (copy == nullptr || std::ferror(in) == 0) *copy_folder = folder;
        return nullptr;
    }
    std::fclose(in);
    // The plain copy of a pipe gets the pipe's permission bits, as it would
    // have; a scrambled result, 0666 less the umask, as it would have.
    ::fchmod(::fileno(copy), st.st_mode & 0777);
    return copy;
}

std::FILE* open_beside(std::FILE* in, const char* mode) {
    if (!have_proc()) {
        errno = ENOENT;
        return nullptr;
    }
    // Through the descriptor: the file open as `in`, whatever its name now leads to.
    return std::fopen(path_of_descriptor(::fileno(in)).c_str(), mode);
}

std::FILE* open_in_turn(std::FILE* in, const char* mode) {
    const int fd = ::fcntl(::fileno(in), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

std::uint64_t size_of(std::FILE* in) {
    struct stat st = {};
    return ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool text_mode_changes_bytes() { return false; }

std::string marker_in_code_page(const char* /*marker*/) { return {}; }

unsigned new_output_mode(std::FILE* in) {
    struct stat st = {};
    return ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0777 : 0666;
}

}  // namespace platform
