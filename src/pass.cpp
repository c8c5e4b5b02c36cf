// The scrambling pass: reads the input a chunk at a time, applies the key
// stream and writes the output, which is replaced only when complete; what
// else it does per chunk, it is handed.
#include "pass.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypt.hpp"
#include "input.hpp"
#include "log.hpp"
#include "output.hpp"

namespace {

constexpr char OPEN_FAILED[] = "crypt: error: opening: %s";  // log_errno_text ends the line
constexpr char READ_FAILED[] = "crypt: error: reading: %s : %s\n";
constexpr char WRITE_FAILED[] = "crypt: error: writing: %s : %s\n";
constexpr char WRITE_APART_FAILED[] = "crypt: error: writing the whole result for %s in %s : %s\n";

[[noreturn]] void fail_read(const char* in_name, int err) {
    log_message(READ_FAILED, in_name, std::strerror(err));
    std::exit(1);
}

}  // namespace

void fail_write(const char* out_name, int err) {
    log_message(WRITE_FAILED, out_name, std::strerror(err));
    std::exit(1);
}

void fail_output(platform::Output* out, const char* out_name, int err) {
    err = platform::write_error(*out, err);
    // Made whole apart first, in a folder of its own: said there.
    const std::string apart = platform::made_apart_in(*out);
    platform::abandon_output(out);
    if (apart.empty()) fail_write(out_name, err);
    log_message(WRITE_APART_FAILED, out_name, apart.c_str(), std::strerror(err));
    std::exit(1);
}

void fail_open(const char* path, int err) {
    // The line is made whole and written once, with the error text's prefix
    // of one space: two writes could be split by another run's message.
    log_errno_text((formatted(OPEN_FAILED, path) + " ").c_str(), err);
    std::exit(1);
}

Pass scramble(std::FILE* in, platform::Output& output, const Along& along) {
    static std::uint8_t chunk[CHUNK_SIZE];
    std::FILE* out = platform::output_stream(output);
    // Counted here rather than asked of the stream: no system call per chunk,
    // and no 32-bit position that wraps past 2 GiB.
    std::uint64_t offset = 0;
    std::size_t got = 0;
    do {
        if (along.stopped()) return Pass::Stopped;
        got = std::fread(chunk, 1, CHUNK_SIZE, in);
        along.read(offset + got);
        crypt_block(static_cast<std::uint32_t>(offset), chunk, got);
        if (std::fwrite(chunk, 1, got, out) != got) return Pass::WriteFailed;
        offset += got;
        along.wrote(offset);
    } while (got == CHUNK_SIZE);
    // A short read is the end of the input or an error; a directory opened
    // as input lands here on its first read.
    return std::ferror(in) ? Pass::ReadFailed : Pass::Done;
}

void crypt_stream(std::FILE* in, const char* in_name, platform::Output* out, const char* out_name,
                  const platform::Progress& progress) {
    progress.start("scrambling", platform::size_of(in));
    const Pass pass = scramble(in, *out, {.wrote = [&](std::uint64_t written) {
                                   platform::pace_output(*out, 0, written);
                                   progress.show(written);
                               }});
    progress.end();
    // The unfinished result dropped before the message, so that the room
    // it took (a full disk) is free for the message too.
    const int err = errno;
    switch (pass) {
        case Pass::WriteFailed:
            fail_output(out, out_name, err);
        case Pass::ReadFailed:
            platform::abandon_output(out);
            fail_read(in_name, err);
        case Pass::Done:
        case Pass::Stopped:
            break;
    }
    std::fclose(in);
    if (!platform::commit_output(out)) fail_write(out_name, errno);
}
