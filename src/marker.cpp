#include "marker.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "crypt.hpp"
#include "input.hpp"
#include "log.hpp"
#include "output.hpp"
#include "pacing.hpp"
#include "pass.hpp"
#include "progress.hpp"
#include "search.hpp"
#include "words.hpp"

namespace {

constexpr char BAD_PARAMETER[] = "Bad parameter %s. Stop\n";
constexpr char MISSING_MARKER[] = "Missing string to search. Stop.\n";
constexpr char READ_FAILED[] = "Error reading %s %s\n";
constexpr char COPY_FAILED[] = "Error copying %s to %s %s\n";
constexpr char COPY_ASIDE_FAILED[] = "Error writing the copy of %s in %s %s\n";

[[noreturn]] void fail_read(const char* in_name, int err) {
    log_message(READ_FAILED, in_name, std::strerror(err));
    std::exit(1);
}

// Back to IN's start for the next reader; IN is always a file that can be
// read again (input_or_private_copy).
void rewind_input(std::FILE* in, const char* in_name) {
    if (std::fseek(in, 0, SEEK_SET) != 0) fail_read(in_name, errno);
}

// Searches IN from its start in text mode, on a second stream over the file
// `in` has open (so on Windows CR LF reads as LF and a 26 byte ends it), then
// rewinds `in`. A read error is logged and ends the run.
bool find_marker(std::FILE* in, const char* in_name, const char* marker) {
    std::FILE* text = platform::open_beside(in, "r");
    // Without a stream of its own, the file `in` has open, in text mode too,
    // from its start.
    if (text == nullptr) text = platform::open_in_turn(in, "r");
    if (text == nullptr || std::fseek(text, 0, SEEK_SET) != 0) fail_read(in_name, errno);
    // The marker as typed: in UTF-8 and, where it is other bytes there, in the
    // ANSI code page that Windows programs write text in.
    start_progress("searching", platform::size_of(in));
    Search result = search_stream(text, marker, SEARCH_PIECE_SIZE, nullptr, show_progress);
    const std::string in_code_page = platform::marker_in_code_page(marker);
    if (result == Search::NotFound && !in_code_page.empty()) {
        std::rewind(text);
        result = search_stream(text, in_code_page, SEARCH_PIECE_SIZE, nullptr, show_progress);
    }
    end_progress();
    if (result == Search::ReadError) fail_read(in_name, errno);
    std::fclose(text);
    rewind_input(in, in_name);
    return result == Search::Found;
}

enum class Race { Scrambled, MarkerSeen, NotRun };

// The search made on a thread of its own, beside the pass and far faster, so
// that the disk is busy with the result from the start when the marker is
// absent (the common case), and a marker near the end stops the pass long
// before the disk has written most of a result that is thrown away. Either
// side's end ends the other: the marker found or a failure on either side
// stops both. NotRun, with nothing written, where the search can have no
// stream or thread of its own. Only where the search sees the bytes the pass
// reads.
Race search_beside_pass(std::FILE* in, const char* in_name, platform::Output* out, const char* out_name,
                        const char* marker) {
    std::FILE* ahead = platform::open_beside(in, "rb");
    if (ahead == nullptr) return Race::NotRun;
    // The two share these, and `search` and `failure`, which the join hands
    // over. The output's temporary keeps its name from before the search
    // starts until after it ends, so a signal handled on either thread finds
    // it as the pass left it.
    std::atomic<bool> stop{false};  // for the pass: the search found the marker, or failed
    // For the search: where a pass that failed leaves it to stop (see below).
    std::atomic<std::uint64_t> until{NO_LIMIT};
    // For the pass: how far the search has read; NO_LIMIT once it has ended.
    std::atomic<std::uint64_t> searched{0};
    // For the search: the pass has ended and the search goes on alone from
    // `alone_from`, to be shown; set once `alone_from` is.
    std::atomic<bool> alone{false};
    std::uint64_t alone_from = 0;
    Search search = Search::Stopped;
    int search_err = 0;
    std::exception_ptr failure;  // what the search threw, thrown again here
    // The search could not have the memory it needs beside the pass: made
    // again after the pass, alone, as where no thread can be had.
    bool short_of_memory = false;
    std::thread searching;
    try {
        searching = std::thread([&] {
            try {
                search = search_stream(ahead, marker, CHUNK_SIZE, &until, [&](std::uint64_t n) {
                    searched.store(n, std::memory_order_release);
                    if (alone.load(std::memory_order_acquire)) show_progress(n - alone_from);
                });
                search_err = errno;
            } catch (const std::bad_alloc&) {
                short_of_memory = true;  // the pass goes on to its end
            } catch (...) {
                failure = std::current_exception();
            }
            // The pass reads `searched` first: where it sees the search ended,
            // it sees its stop too.
            if (search != Search::NotFound && !short_of_memory) stop = true;
            searched.store(NO_LIMIT, std::memory_order_release);
        });
    } catch (const std::system_error&) {  // no thread to be had: the only way std::thread says so
        std::fclose(ahead);
        return Race::NotRun;
    }
    std::uint64_t read = 0;
    const std::uint64_t size = platform::size_of(in);
    WritebackPacing pacing = platform::copy_would_share(in, *out) ? WritebackPacing::after_first_quarter(size)
                                                                  : WritebackPacing::from_start();
    start_progress("searching and scrambling", size);
    const Pass pass = scramble(in, *out,
                               {.stopped = [&] { return stop.load(std::memory_order_relaxed); },
                                .read = [&](std::uint64_t n) { read = n; },
                                .wrote =
                                    [&](std::uint64_t written) {
                                        // The search's progress is read first: where it shows the
                                        // search ended, the stop that ending set shows too.
                                        const std::uint64_t now = searched.load(std::memory_order_acquire);
                                        const Send send =
                                            pacing.after_chunk(written, now, stop.load(std::memory_order_relaxed));
                                        if (send.now) platform::pace_output(*out, send.from, written);
                                        show_progress(written);
                                    }});
    end_progress();
    const int pass_err = errno;
    // A pass that failed stops the search where it stopped: the search still
    // reads that far, so that a marker in what the pass read decides the run
    // however far ahead the search was, and no further (IN may never end).
    // But a pass that could not write its result (a full disk) leaves the
    // search to read on to IN's end as IN was when the run started, where
    // its size is known: a marker there is copied, once the unfinished
    // result is given back, and the copy may need far less room than the
    // result did (none where it shares IN's extents, only IN's data where IN
    // is sparse). The rest of the search is shown as a step of its own.
    if (pass == Pass::ReadFailed) until = read;
    if (pass == Pass::WriteFailed) {
        until = std::max(size, read);  // as far as the pass read where IN's size is not known (0)
        const std::uint64_t from = searched.load(std::memory_order_acquire);
        if (from < until) {  // not ended, nor past its end
            start_progress("searching", until - from);
            alone_from = from;
            alone.store(true, std::memory_order_release);
        }
    }
    searching.join();
    end_progress();
    std::fclose(ahead);
    if (failure) std::rethrow_exception(failure);  // exit processing drops the unfinished result
    if (short_of_memory && pass == Pass::Done)
        search = find_marker(in, in_name, marker) ? Search::Found : Search::NotFound;
    if (search == Search::Found) {
        platform::abandon_output(out);
        return Race::MarkerSeen;
    }
    // Both read the same file: a read error is IN's, whichever met it first.
    // The unfinished result is given back before the message: its room is free.
    if (search == Search::ReadError || pass == Pass::ReadFailed) platform::abandon_output(out);
    if (search == Search::ReadError) fail_read(in_name, search_err);
    if (pass == Pass::ReadFailed) fail_read(in_name, pass_err);
    if (pass == Pass::WriteFailed) fail_output(out, out_name, pass_err);
    // Committed only where both ran to the end: the marker is not there and the result is whole.
    if (pass != Pass::Done || search != Search::NotFound) throw std::logic_error("the search and the pass ended apart");
    std::fclose(in);
    if (!platform::commit_output(out)) fail_write(out_name, errno);
    return Race::Scrambled;
}

[[noreturn]] void copy_and_end(std::FILE* in, const char* in_path, const char* out_path) {
    rewind_input(in, in_path);
    if (!platform::copy_file(in, out_path, progress_line())) {
        const int err = errno;
        log_message(COPY_FAILED, in_path, out_path, std::strerror(err));
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace

const char* take_marker(const char* option, char** cursor) {
    if (!is_marker_option(option)) {
        log_message(BAD_PARAMETER, option);
        std::exit(1);
    }
    const char* marker = next_word(cursor, MARKER_DELIMITERS);
    if (marker == nullptr) {
        log_message("%s", MISSING_MARKER);
        std::exit(1);
    }
    return marker;
}

std::FILE* input_or_private_copy(std::FILE* in, const char* in_path) {
    std::string copy_folder;
    std::FILE* rereadable = platform::make_rereadable(in, &copy_folder, progress_line());
    if (rereadable != nullptr) return rereadable;
    const int err = errno;
    if (copy_folder.empty()) fail_read(in_path, err);
    log_message(COPY_ASIDE_FAILED, in_path, copy_folder.c_str(), std::strerror(err));
    std::exit(1);
}

void copy_or_crypt(std::FILE* in, const char* in_path, platform::Output* out_over_in, const char* out_path,
                   unsigned new_mode, const char* marker) {
    const bool same = out_over_in != nullptr;
    platform::Output* out = out_over_in;
    // The race needs a result that can be thrown away: not OUT written as the run goes.
    const std::uint64_t length = platform::size_of(in);
    if (!same)
        out = platform::open_output(
            out_path, {.new_mode = new_mode, .as_it_goes = false, .length = length, .progress = progress_line()});
    if (out != nullptr && !platform::text_mode_changes_bytes()) {
        switch (search_beside_pass(in, in_path, out, out_path, marker)) {
            case Race::Scrambled:
                return;
            case Race::MarkerSeen:
                if (same) std::exit(0);
                copy_and_end(in, in_path, out_path);
            case Race::NotRun:
                break;
        }
    }
    if (find_marker(in, in_path, marker)) {
        if (out != nullptr) platform::abandon_output(out);
        if (same) std::exit(0);
        copy_and_end(in, in_path, out_path);
    }
    if (out == nullptr)
        out = platform::open_output(out_path, {.new_mode = new_mode, .length = length, .progress = progress_line()});
    if (out == nullptr) fail_open(out_path, errno);
    crypt_stream(in, in_path, out, out_path, progress_line());
}
