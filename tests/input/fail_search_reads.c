/* Preloaded into the program by tests/input/input_test.py: every read of a
 * file opened through a path under /proc/self/fd/ fails with EIO, and no
 * other read does. A file reopened that way holds the same bytes as the
 * descriptor it names, so one of two readers of one file fails alone.
 *
 * The C library's streams read through calls of its own that no preloaded
 * library sees, so fread fails here too: it sets the stream's error flag,
 * as a failed read does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define PREFIX "/proc/self/fd/"
#define MAX_FD 4096

static atomic_bool failing[MAX_FD];

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void mark(int fd, const char* path) {
    if (fd >= 0 && fd < MAX_FD) atomic_store(&failing[fd], strncmp(path, PREFIX, sizeof PREFIX - 1) == 0);
}

static int fails(int fd) { return fd >= 0 && fd < MAX_FD && atomic_load(&failing[fd]); }

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

typedef int open_fn(const char*, int, ...);
typedef int openat_fn(int, const char*, int, ...);
typedef FILE* fopen_fn(const char*, const char*);
typedef ssize_t read_fn(int, void*, size_t);
typedef size_t fread_fn(void*, size_t, size_t, FILE*);
typedef int close_fn(int);
typedef int fclose_fn(FILE*);

static int opened(const char* name, const char* path, int flags, va_list args) {
    const int fd = ((open_fn*)next(name))(path, flags, mode_of(flags, args));
    if (fd >= 0) mark(fd, path);
    return fd;
}

static int opened_at(const char* name, int dir, const char* path, int flags, va_list args) {
    const int fd = ((openat_fn*)next(name))(dir, path, flags, mode_of(flags, args));
    if (fd >= 0) mark(fd, path);
    return fd;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = opened("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = opened("open64", path, flags, args);
    va_end(args);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = opened_at("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = opened_at("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

static FILE* stream_opened(const char* name, const char* path, const char* mode) {
    FILE* f = ((fopen_fn*)next(name))(path, mode);
    if (f != NULL) mark(fileno(f), path);
    return f;
}

FILE* fopen(const char* path, const char* mode) { return stream_opened("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return stream_opened("fopen64", path, mode); }

int close(int fd) {
    if (fd >= 0 && fd < MAX_FD) atomic_store(&failing[fd], 0);
    return ((close_fn*)next("close"))(fd);
}

int fclose(FILE* f) {
    const int fd = fileno(f);
    if (fd >= 0 && fd < MAX_FD) atomic_store(&failing[fd], 0);
    return ((fclose_fn*)next("fclose"))(f);
}

ssize_t read(int fd, void* buf, size_t len) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return ((read_fn*)next("read"))(fd, buf, len);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
    if (fails(fileno(f))) {
        f->_flags |= _IO_ERR_SEEN;
        errno = EIO;
        return 0;
    }
    return ((fread_fn*)next("fread"))(buf, size, n, f);
}
