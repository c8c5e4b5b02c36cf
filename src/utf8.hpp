// Text between UTF-16, in which Windows hands names over and takes them, and
// the UTF-8 the program works in: the command line's words, the marker and
// the log's messages stay bytes, and every name reaches the file system as
// the user typed it.
#pragma once

#include <string>
#include <string_view>

// A name Windows allows may hold a lone surrogate (half of a UTF-16 pair
// without its other half). It becomes the three bytes that UTF-8 gives any
// other code point of its range, so every name comes back exactly.
std::string utf8_of(std::u16string_view utf16);

// The inverse of utf8_of. A byte that starts no sequence, or a sequence cut
// short, becomes U+FFFD; the program's own text never holds one.
std::u16string utf16_of(std::string_view utf8);
