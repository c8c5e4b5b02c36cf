// The scrambling pass: reads the input a chunk at a time, applies the key
// stream and writes the output, which is replaced only when complete.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "crypt.hpp"
#include "crypt_file.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "search.hpp"

namespace {

constexpr char OPEN_FAILED[] = "crypt: error: opening: %s";  // log_errno_text ends the line
constexpr char READ_FAILED[] = "crypt: error: reading: %s : %s\n";
constexpr char WRITE_FAILED[] = "crypt: error: writing: %s : %s\n";

[[noreturn]] void fail_open(const char* path) {
    const int err = errno;  // the formatting below may change errno
    // The line is made whole and written once, with the error text's prefix
    // of one space: two writes could be split by another run's message.
    log_errno_text((formatted(OPEN_FAILED, path) + " ").c_str(), err);
    std::exit(1);
}

[[noreturn]] void fail_io(const char* format, const char* path) {
    const int err = errno;
    log_message(format, path, std::strerror(err));
    std::exit(1);
}

enum class Loop { Done, MarkerSeen, ReadFailed, WriteFailed };

// The pass's loop: read a chunk, apply the key stream at the offset counted
// here, write, advance, and let the output start what is written on its way
// to disk; stop where asked once the marker has been seen.
Loop scramble(std::FILE* in, std::FILE* out, const std::atomic<bool>* marker_seen) {
    static std::uint8_t chunk[CHUNK_SIZE];
    // Counted here rather than asked of the stream: no system call per chunk,
    // and no 32-bit position that wraps past 2 GiB.
    std::uint64_t offset = 0;
    std::size_t got = 0;
    do {
        if (marker_seen != nullptr && marker_seen->load(std::memory_order_relaxed)) return Loop::MarkerSeen;
        got = std::fread(chunk, 1, CHUNK_SIZE, in);
        crypt_block(static_cast<std::uint32_t>(offset), chunk, got);
        if (std::fwrite(chunk, 1, got, out) != got) return Loop::WriteFailed;
        offset += got;
        platform::pace_output(out, offset);
    } while (got == CHUNK_SIZE);
    // A short read is the end of the input or an error; a directory opened
    // as input lands here on its first read.
    return std::ferror(in) ? Loop::ReadFailed : Loop::Done;
}

}  // namespace

void crypt_file(const char* in_path, const char* out_path) {
    // OUT may be IN itself: the result then takes its name once IN has been
    // read whole, and is never written in place, which would destroy IN
    // before it is read. Both exist, so the output can be made first: Windows
    // tells whether a file can be replaced by asking for it unshared, which
    // IN open here would refuse.
    const bool same = platform::same_file(in_path, out_path);
    std::FILE* out = same ? platform::open_output(out_path, 0666, false) : nullptr;
    if (same && out == nullptr) fail_open(out_path);
    // "rb", not "r": text mode on Windows would turn CR LF into LF and stop at a 26 byte.
    std::FILE* in = platform::open_file(in_path, "rb");
    if (in == nullptr) fail_open(in_path);
    if (!same) out = platform::open_output(out_path, platform::new_output_mode(in));
    if (out == nullptr) fail_open(out_path);
    const Loop result = scramble(in, out, nullptr);
    if (result == Loop::WriteFailed) fail_io(WRITE_FAILED, out_path);
    if (result == Loop::ReadFailed) fail_io(READ_FAILED, in_path);
    std::fclose(in);
    if (!platform::commit_output(out)) fail_io(WRITE_FAILED, out_path);
}

Watched crypt_file_unless_marked(const char* in_path, const char* out_path, std::string_view marker) {
    std::FILE* in = platform::open_file(in_path, "rb");
    std::FILE* ahead = platform::open_file(in_path, "rb");
    // Bytes written in place could not be taken back when the marker turns up.
    std::FILE* out = in == nullptr ? nullptr : platform::open_output(out_path, platform::new_output_mode(in), false);
    const auto decline = [&] {
        for (std::FILE* f : {in, ahead})
            if (f != nullptr) std::fclose(f);
        if (out != nullptr) platform::abandon_output(out);
        return Watched::Declined;
    };
    if (in == nullptr || ahead == nullptr || out == nullptr) return decline();
    // The search reads the input by itself, beside the pass and far faster,
    // so that a marker near the end stops the pass long before it has
    // written, and the disk written, most of a result that is thrown away.
    // The two share the flag alone: the output's temporary has its name
    // before the search starts and loses it only after the search ends, so
    // a signal handled on either thread finds it as the pass left it.
    std::atomic<bool> marker_seen{false};
    Search search = Search::NotFound;
    std::thread searching;
    try {
        searching = std::thread([&] {
            search = search_stream(ahead, marker, CHUNK_SIZE);
            marker_seen = search == Search::Found;
        });
    } catch (const std::system_error&) {  // no thread to be had: the only way std::thread says so
        return decline();
    }
    const Loop result = scramble(in, out, &marker_seen);
    searching.join();
    std::fclose(ahead);
    std::fclose(in);
    if (search == Search::NotFound && result == Loop::Done)
        return platform::commit_output(out) ? Watched::Scrambled : Watched::Declined;
    platform::abandon_output(out);
    return search == Search::Found ? Watched::MarkerSeen : Watched::Declined;
}
