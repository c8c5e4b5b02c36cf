/* A program that keeps its files scrambled: restores random ranges of a file
 * that the brenvex command scrambled, each read and restored on its own, and
 * compares them with the original.
 *   restore_ranges SCRAMBLED ORIGINAL VERSION */
#include <brenvex/brenvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the whole file into a new buffer and sets *size. Returns NULL if opening, seeking, telling
   the size, allocating or reading fails. The extra byte keeps the allocation nonzero, so an empty
   file still comes back as a buffer with *size 0. */
static unsigned char *read_all(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *bytes = NULL;
    if (f != NULL && fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        bytes = malloc((size_t)*size + 1);
        if (bytes != NULL && fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
            free(bytes);
            bytes = NULL;
        }
    }
    if (f != NULL) fclose(f);
    return bytes;
}

int main(int argc, char **argv) {
    /* Static, so the 100000-byte buffer is not on the stack. Every len drawn below is under sizeof
       range, so it always fits. */
    static unsigned char range[100000];
    /* A fixed seed draws the same 2000 ranges on every run, so a failure repeats. */
    unsigned long seed = 2012;
    long size = 0;
    unsigned char *original = NULL;
    FILE *scrambled = NULL;
    int i;
    if (argc != 4) {
        fprintf(stderr, "usage: restore_ranges SCRAMBLED ORIGINAL VERSION\n");
        return 2;
    }
    /* A version mismatch exits with 1, like a content mismatch. Usage and I/O problems exit with
       2. */
    if (strcmp(brenvex_version(), argv[3]) != 0) {
        fprintf(stderr, "version %s, expected %s\n", brenvex_version(), argv[3]);
        return 1;
    }
    original = read_all(argv[2], &size);
    scrambled = fopen(argv[1], "rb");
    if (original == NULL || scrambled == NULL) {
        fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    for (i = 0; i < 2000; ++i) {
        long at;
        size_t len;
        seed = (seed * 1103515245UL + 12345UL) & 0x7FFFFFFFUL;
        /* at falls in 0..size inclusive, so a range may start at the very end and be clamped to
           zero bytes. For example, size 10 and seed 25 give at = 25 % 11 = 3. */
        at = (long)(seed % (unsigned long)(size + 1));
        seed = (seed * 1103515245UL + 12345UL) & 0x7FFFFFFFUL;
        len = (size_t)(seed % sizeof range);
        /* Clamps the range to end of file. For example, size 1000, at 900 and len 5000 give len
           100. This keeps both the read and original + at in bounds. */
        if (len > (size_t)(size - at)) len = (size_t)(size - at);
        if (fseek(scrambled, at, SEEK_SET) != 0 || fread(range, 1, len, scrambled) != len) {
            fprintf(stderr, "cannot read %lu bytes at %ld\n", (unsigned long)len, at);
            return 2;
        }
        /* The file offset goes with the bytes, so each range is restored on its own, by where it
           lies in the file rather than where it lies in the buffer. */
        brenvex_apply((uint64_t)at, range, len);
        if (memcmp(range, original + at, len) != 0) {
            fprintf(stderr, "%lu bytes at %ld differ from the original\n", (unsigned long)len, at);
            return 1;
        }
    }
    /* After the loop, i is 2000. */
    printf("brenvex %s: %d ranges of %ld bytes restored\n", brenvex_version(), i, size);
    fclose(scrambled);
    free(original);
    return 0;
}
