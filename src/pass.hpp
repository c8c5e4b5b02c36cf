// The scrambling pass: a file read a chunk at a time, the key stream applied
// at the offset it counts, and the result written to OUT, which is replaced
// only when complete (I/O; the key stream itself is crypt.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "output.hpp"

// IN, open as `in` at its start, with the key stream applied into `out`;
// the names are for messages. Closes `in`, commits `out`, and returns when
// done, the pass shown to `progress`; any failure is logged and ends the run
// with status 1.
void crypt_stream(std::FILE* in, const char* in_name, platform::Output* out, const char* out_name,
                  const platform::Progress& progress);

// Log that `path` could not be opened, or OUT written, for the reason `err`,
// and end the run with status 1.
[[noreturn]] void fail_open(const char* path, int err);
[[noreturn]] void fail_write(const char* out_name, int err);
// Where writing the result failed: the unfinished result given back (its
// room freed), then the failure logged, said of the folder the result was
// being made whole in where that is not OUT's; the run ends with status 1.
[[noreturn]] void fail_output(platform::Output* out, const char* out_name, int err);

// What the pass is handed besides IN and OUT: what else it does per chunk.
struct Along {
    // Asked before each chunk: where true, the result is to be thrown away
    // and the pass stops.
    std::function<bool()> stopped = [] { return false; };
    // Told how far into IN the pass has read, before the chunk is written: a
    // chunk whose write fails was read.
    std::function<void(std::uint64_t read)> read = [](std::uint64_t) {};
    // Told how many bytes of the result the pass has written, after each
    // chunk: its writeback paced (pacing.hpp) and its progress shown.
    std::function<void(std::uint64_t written)> wrote = [](std::uint64_t) {};
};

// The pass alone: IN to OUT, the key stream applied, until IN ends or
// `along` says it is stopped. errno tells why a read or a write failed.
enum class Pass { Done, Stopped, ReadFailed, WriteFailed };
Pass scramble(std::FILE* in, platform::Output& out, const Along& along);
