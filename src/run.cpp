#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "crypt_file.hpp"
#include "input.hpp"
#include "log.hpp"
#include "marker.hpp"
#include "output.hpp"
#include "process.hpp"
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

// What the C++ runtime does where an exception cannot even be made (so
// little memory left that it has none to throw): the run's ending, not an abort.
[[noreturn]] void end_without_exception() {
    log_text(NOTHING_TO_THROW);
    std::exit(1);
}
const bool ending_set = (std::set_terminate(end_without_exception), true);

[[noreturn]] void fail_with_help(const char* message) {
    log_message("%s%s", HELP_TEXT, message);
    std::exit(1);
}

void run_steps(char* tail) {
    platform::occupy_standard_streams();
    platform::size_thread_stacks();
    if (!open_log()) std::exit(1);
    if (asks_for_help(tail)) {
        log_message("%s", HELP_TEXT);
        std::exit(0);
    }
    char* cursor = tail;
    const char* in_path = next_word(&cursor, PATH_DELIMITERS);
    if (in_path == nullptr) fail_with_help(MISSING_INPUT);
    const char* out_path = next_word(&cursor, PATH_DELIMITERS);
    if (out_path == nullptr) fail_with_help(MISSING_OUTPUT);
    // IN may be OUT where the result replaces it, or is written into it,
    // once complete; written as the run goes, OUT would destroy IN before it
    // is read. An OUT that cannot be opened at all is left to the opening,
    // which says why.
    if (platform::same_file(in_path, out_path) && platform::how_output_writes(out_path) == platform::Writes::InPlace) {
        log_message(SAME_FILE, in_path, out_path);
        std::exit(1);
    }
    const char* option = next_word(&cursor, PATH_DELIMITERS);
    if (option == nullptr) {
        crypt_file(in_path, out_path);
        return;
    }
    const char* marker = take_marker(option, &cursor);
    std::FILE* out_over_in = open_output_over_input(in_path, out_path);
    std::FILE* opened = open_searched_input(in_path);
    // From here on IN is read through `in`: the file opened, or where that is
    // a pipe, its private copy.
    std::FILE* in = input_or_private_copy(opened, in_path);
    copy_or_crypt(in, in_path, out_over_in, out_path, marker);
}

}  // namespace

// No exception leaves the run: out of memory, or anything else the C++
// library throws on either thread, ends it as every failure does, with a
// message and status 1, and exit processing drops an unfinished result.
int run(char* tail) {
    try {
        run_steps(tail);
    } catch (const std::bad_alloc&) {
        log_text(NO_MEMORY);
        std::exit(1);
    } catch (const std::exception& e) {
        log_message(INTERNAL_ERROR, e.what());
        std::exit(1);
    }
    return 0;
}
