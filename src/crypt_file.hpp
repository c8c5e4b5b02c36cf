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
// Where writing the result failed: the unfinished result given back (its
// room freed), then the failure logged, said of the folder the result was
// being made whole in where that is not OUT's; the run ends with status 1.
[[noreturn]] void fail_output(platform::Output* out, const char* out_name, int err);

// The pass alone: IN to OUT, the key stream applied, until IN ends or, where
// a caller watches it, until asked to stop: it checks `stop` before each
// chunk and, once it is set, sends nothing more on its way to disk, since
// the caller throws the result away. `read` tells how far into IN it read;
// errno tells why a read or a write failed.
//
// Where `searched` is given, a search beside the pass says there how far it
// has read, and may yet throw the result away for a copy that costs only its
// flush, which would wait for the disk to write all of the result that was
// sent to it. The pass sends nothing to the disk until the search has read
// `hold_below` bytes; what it made meanwhile is left to the flush at commit,
// and from there on its result is paced as usual. A marker in that first
// stretch costs the copy nothing; one further on, what the disk wrote after
// it; and where the marker is absent, the disk idles for that stretch only.
enum class Pass { Done, Stopped, ReadFailed, WriteFailed };
struct Watch {
    const std::atomic<bool>* stop;
    std::uint64_t* read;
    const std::atomic<std::uint64_t>* searched = nullptr;
    std::uint64_t hold_below = 0;
};
Pass scramble(std::FILE* in, platform::Output& out, const Watch* watch = nullptr);
