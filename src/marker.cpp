#include "marker.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypt_file.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "search.hpp"
#include "words.hpp"

namespace {

constexpr char BAD_PARAMETER[] = "Bad parameter %s. Stop\n";
constexpr char MISSING_MARKER[] = "Missing string to search. Stop.\n";
constexpr char OPEN_FAILED[] = "Error opening %s %s\n";
constexpr char READ_FAILED[] = "Error reading %s %s\n";
constexpr char COPY_FAILED[] = "Error copying %s to %s %s\n";

}  // namespace

bool find_marker(const char* path, const char* marker) {
    std::FILE* in = platform::open_file(path, "r");
    if (in == nullptr) {
        const int err = errno;
        log_message(OPEN_FAILED, path, std::strerror(err));
        return false;
    }
    // The marker as typed: in UTF-8 and, where it is other bytes there, in the
    // ANSI code page that Windows programs write text in.
    Search result = search_stream(in, marker);
    const std::string in_code_page = platform::marker_in_code_page(marker);
    if (result == Search::NotFound && !in_code_page.empty()) {
        std::rewind(in);
        result = search_stream(in, in_code_page);
    }
    if (result == Search::ReadError) {
        const int err = errno;
        log_message(READ_FAILED, path, std::strerror(err));
        std::exit(1);
    }
    std::fclose(in);
    return result == Search::Found;
}

const char* run_marker_option(const char* in_path, const char* out_path, const char* option, char** cursor) {
    if (!is_marker_option(option)) {
        log_message(BAD_PARAMETER, option);
        std::exit(1);
    }
    const char* marker = next_word(cursor, MARKER_DELIMITERS);
    if (marker == nullptr) {
        log_message("%s", MISSING_MARKER);
        std::exit(1);
    }
    // The search reads the input once and the copy or the pass once more: a
    // pipe would give the second reader only what the first left over.
    const char* source = platform::rereadable(in_path);
    if (source == nullptr) {
        const int err = errno;
        log_message(READ_FAILED, in_path, std::strerror(err));
        std::exit(1);
    }
    // Read once where the search sees the bytes the pass reads: the common
    // case, the marker absent, then costs little more than the pass.
    Watched watched = Watched::Declined;
    if (!platform::text_mode_changes_bytes()) watched = crypt_file_unless_marked(source, out_path, marker);
    if (watched == Watched::Scrambled) std::exit(0);
    if (watched == Watched::Declined && !find_marker(source, marker)) return source;
    if (!platform::copy_file(source, out_path)) {
        const int err = errno;
        log_message(COPY_FAILED, in_path, out_path, std::strerror(err));
        std::exit(1);
    }
    std::exit(0);
}
