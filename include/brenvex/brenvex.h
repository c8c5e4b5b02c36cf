/* brenvex: the key stream of brenvex files, for programs that read or write
 * them. A byte's key depends on nothing but its offset in the file, so any
 * range of a scrambled file can be restored on its own, in place, and the
 * same call scrambles plain bytes. This is scrambling, not encryption. */
#ifndef BRENVEX_BRENVEX_H
#define BRENVEX_BRENVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(BRENVEX_BUILDING_LIBRARY) && defined(_WIN32)
#define BRENVEX_API __declspec(dllexport)
#elif defined(BRENVEX_BUILDING_LIBRARY)
#define BRENVEX_API __attribute__((visibility("default")))
#else
#define BRENVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Applies the key stream to the len bytes at buf, which lie at file offset
 * `offset` onwards: scrambles plain bytes and restores scrambled ones. The
 * result for a range never depends on how the range is split into calls. */
BRENVEX_API void brenvex_apply(uint64_t offset, void *buf, size_t len);

/* The library's version, such as "2.01": the version of the brenvex program
 * it comes with. */
BRENVEX_API const char *brenvex_version(void);

#ifdef __cplusplus
}
#endif

#endif
