// The command line's words: the tail after the program's name, the help
// check, and word scanning with its two delimiter sets.
#pragma once

#include <string_view>

// Paths never contain these; the marker runs up to the next double quote.
inline constexpr char PATH_DELIMITERS[] = " \t\"";
inline constexpr char MARKER_DELIMITERS[] = "\"";

// The tail of a whole command line as Windows hands it over, in UTF-8: the
// program's name is a quoted run up to the next double quote or, unquoted,
// runs up to the first code of 32 or below; then codes 1 to 32 are skipped.
// (In UTF-8 no byte of another character is ever a double quote.)
char* tail_of_command_line(char* line);

// Takes the next word from *cursor, strtok style: skips delimiters, then the
// word runs to the next delimiter, which is overwritten with a NUL and
// consumed (that one character only). Returns nullptr when only delimiters
// are left; *cursor then stays at the end.
char* next_word(char** cursor, const char* delimiters);

// Whether the word after the two paths is the marker option: any word that
// holds "-c" or "-C".
bool is_marker_option(std::string_view word);

// A word of the tail, taken with the path set, that starts with '-' and holds
// "-h" or "-H" (-h, -H, --help, -help), before the marker: the words after a
// third word that holds -c or -C are the marker's text. A path or a marker
// that merely holds the two characters, such as my-holiday.jpg, or a marker
// such as "-hidden", asks for nothing.
bool asks_for_help(const char* tail);
