/*
 * Finds the tail after the program's name, then splits it into words. tail_of_command_line skips
 * the name and the blanks after it. next_word cuts words from the tail in place by writing NULs.
 * asks_for_help only reads the tail, so it can run before the cutting.
 */
#include "words.hpp"

#include <cstring>
#include <string_view>

char* tail_of_command_line(char* line) {
    // Bytes compare as unsigned, so UTF-8 bytes 128 to 255 count as above ' ' and stay in the
    // name.
    auto code = [](const char* c) { return static_cast<unsigned char>(*c); };
    char* p = line;
    if (*p == '"') {
        p = std::strchr(p + 1, '"');
        // With an unclosed quote the whole line is the name, and the tail is empty.
        p = p == nullptr ? line + std::strlen(line) : p + 1;
    } else {
        while (code(p) > ' ') ++p;
    }
    while (*p != '\0' && code(p) <= ' ') ++p;
    return p;
}

char* next_word(char** cursor, const char* delimiters) {
    char* word = *cursor + std::strspn(*cursor, delimiters);
    if (*word == '\0') {
        *cursor = word;
        return nullptr;
    }
    char* end = word + std::strcspn(word, delimiters);
    // At the string's end, end stays on the NUL, so the next call returns nullptr.
    if (*end != '\0') *end++ = '\0';
    *cursor = end;
    return word;
}

bool is_marker_option(std::string_view word) {
    return word.find("-c") != std::string_view::npos || word.find("-C") != std::string_view::npos;
}

bool asks_for_help(const char* tail) {
    int index = 0;
    for (const char* word = tail + std::strspn(tail, PATH_DELIMITERS); *word != '\0';) {
        // w is never empty here: word sits on neither a delimiter nor a NUL, so front() has a
        // byte.
        const std::string_view w(word, std::strcspn(word, PATH_DELIMITERS));
        if (w.front() == '-' && (w.find("-h") != std::string_view::npos || w.find("-H") != std::string_view::npos))
            return true;
        // A third word that holds -c or -C is the option: the rest is the
        // marker's text, which asks for nothing, whatever it holds.
        if (++index == 3 && is_marker_option(w)) return false;
        word += w.size();
        word += std::strspn(word, PATH_DELIMITERS);
    }
    return false;
}
