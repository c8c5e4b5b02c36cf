// The scrambling pass: a file read a chunk at a time, the key stream applied
// at the offset it counts, and the result written to OUT, which is replaced
// only when complete (I/O; the key stream itself is crypt.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "output.hpp"

// IN, open as `in` at its start, with the key stream applied into `out`;
// the names are for messages. Closes `in`, commits `out`, and returns when
// done; any failure is logged and ends the run with status 1.
void crypt_stream(std::FILE* in, const char* in_name, platform::Output* out, const char* out_name);

// Log that `path` could not be opened, or OUT written, for the reason `err`,
// and end the run with status 1.
[[noreturn]] void fail_open(const char* path, int err);
[[noreturn]] void fail_write(const char* out_name, int err);

// The pass alone: IN to OUT, the key stream applied, until IN ends or, where
// a caller watches it, until asked to stop: it checks `stop` before each
// chunk and, once it is set, sends nothing more on its way to disk, since
// the caller throws the result away. `read` tells how far into IN it read;
// errno tells why a read or a write failed.
//
// Where `searching` is given, the pass sends nothing of its result to the
// disk while it is set, and all of it once it is cleared: a search beside
// the pass that may yet throw the result away for a copy that costs only
// its flush, which would otherwise wait for the disk to write a result that
// nobody keeps.
enum class Pass { Done, Stopped, ReadFailed, WriteFailed };
struct Watch {
    const std::atomic<bool>* stop;
    std::uint64_t* read;
    const std::atomic<bool>* searching = nullptr;
};
Pass scramble(std::FILE* in, platform::Output& out, const Watch* watch = nullptr);
