#include "run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "input.hpp"
#include "log.hpp"
#include "marker.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "words.hpp"

namespace {

constexpr char HELP_TEXT[] =
    "brenvex, the keyless file scrambler, by the brenvex developers\n"
    "usage:\n"
    "Brenvex <infile> <outfile> [-c \"String to search\"]\n"
    "BrenVex -h (prints this help message to the \"BrenVex.log\" file)\n"
    "\n"
    "Encrypts/decrypts input file contents and puts\n"
    "the result in the output file.\n"
    "This program is reversible, this means\n"
    "that you can run it twice and obtain the\n"
    "original file.\n"
    "If the \"-c\" optional parameter is used, the program first\n"
    "searches for the \"String to search\" string inside the\n"
    "<infile>, and, if it finds it, then it only makes a copy of\n"
    "the input file to the output one (no encryption is done).\n"
    "Version: " BRENVEX_VERSION "\n";

constexpr char MISSING_INPUT[] = "Missing input file name.\n";
constexpr char MISSING_OUTPUT[] = "Missing output file name.\n";
constexpr char SAME_FILE[] = "Input %s and output %s are the same file. Stop\n";
constexpr char NO_MEMORY[] = "Not enough memory. Stop\n";
constexpr char INTERNAL_ERROR[] = "Internal error: %s. Stop\n";
constexpr char NOTHING_TO_THROW[] = "Internal error. Stop\n";
constexpr char SEARCHED_OPEN_FAILED[] = "Error opening %s %s\n";

// The output for `path`, or the run ends saying why it cannot be had.
platform::Output* output_or_end(const char* path, const platform::OutputFor& what) {
    platform::Output* out = platform::open_output(path, what);
    if (out == nullptr) fail_open(path, errno);
    return out;
}

[[noreturn]] void fail_with_help(const char* message) {
    log_message("%s%s", HELP_TEXT, message);
    std::exit(1);
}

void run_steps(int argc, char** argv) {
    platform::occupy_standard_streams();
    platform::size_thread_stacks();
    if (!open_log()) std::exit(1);
    // Read once the log is open: a command line too long for the memory
    // left is said there.
    char* tail = platform::command_tail(argc, argv);
    platform::handle_ending_signals();
    if (asks_for_help(tail)) {
        log_message("%s", HELP_TEXT);
        std::exit(0);
    }
    char* cursor = tail;
    const char* in_path = next_word(&cursor, PATH_DELIMITERS);
    if (in_path == nullptr) fail_with_help(MISSING_INPUT);
    const char* out_path = next_word(&cursor, PATH_DELIMITERS);
    if (out_path == nullptr) fail_with_help(MISSING_OUTPUT);
    if (platform::is_standard_output(out_path)) hide_progress();
    // IN may be OUT where the result replaces it, or is written into it,
    // once complete; written as the run goes, OUT would destroy IN before it
    // is read: refused before anything is opened for writing. IN as OUT: the
    // output is made first, since Windows tells whether a file can be
    // replaced by asking for it unshared, which IN open would refuse. An OUT
    // that cannot be opened at all is left to the opening, after the options,
    // which says why.
    const bool same = platform::same_file(in_path, out_path);
    platform::Writes writes = platform::Writes::Refused;
    platform::Output* out =
        same ? platform::open_output(out_path, {.as_it_goes = false, .progress = progress_line()}, &writes) : nullptr;
    const int out_err = errno;
    if (same && writes == platform::Writes::AsItGoes) {
        log_message(SAME_FILE, in_path, out_path);
        std::exit(1);
    }
    const char* option = next_word(&cursor, PATH_DELIMITERS);
    const char* marker = option == nullptr ? nullptr : take_marker(option, &cursor);
    if (same && out == nullptr) fail_open(out_path, out_err);
    // IN is opened once, and read from this open file alone; the -c run
    // says first that it is the search that could not open it.
    // "rb", not "r": text mode on Windows would turn CR LF into LF and stop at a 26 byte.
    std::FILE* in = platform::open_file(in_path, "rb");
    if (in == nullptr) {
        const int err = errno;
        if (marker != nullptr) log_message(SEARCHED_OPEN_FAILED, in_path, std::strerror(err));
        fail_open(in_path, err);
    }
    const unsigned new_mode = platform::new_output_mode(in);
    if (marker == nullptr) {
        if (out == nullptr)
            out = output_or_end(out_path,
                                {.new_mode = new_mode, .length = platform::size_of(in), .progress = progress_line()});
        crypt_stream(in, in_path, out, out_path, progress_line());
        return;
    }
    copy_or_crypt(input_or_private_copy(in, in_path), in_path, out, out_path, new_mode, marker);
}

}  // namespace

// What the C++ runtime does where an exception cannot even be made (so
// little memory left that it has none to throw): the run's ending, not an abort.
void end_without_exception() {
    log_text(NOTHING_TO_THROW);
    std::exit(1);
}

// No exception leaves the run: out of memory, or anything else the C++
// library throws on either thread, ends it as every failure does, with a
// message and status 1, and exit processing drops an unfinished result.
int run(int argc, char** argv) {
    std::set_terminate(end_without_exception);
    try {
        run_steps(argc, argv);
    } catch (const std::bad_alloc&) {
        log_text(NO_MEMORY);
        std::exit(1);
    } catch (const std::exception& e) {
        log_message(INTERNAL_ERROR, e.what());
        std::exit(1);
    }
    return 0;
}
