/*
 * Converts text between UTF-16 and UTF-8, one code point at a time, through two encoders that each
 * take a single code point. utf8_of joins surrogate pairs and encodes any lone surrogate as is;
 * utf16_of decodes sequences, replacing malformed ones with U+FFFD.
 */
#include "utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace {

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Expects c at most 0x10FFFF. The length follows c's size: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    auto byte = [&](char32_t b) { out += static_cast<char>(b); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

// Splits c past the BMP into a pair: U+1F600 less 0x10000 is 0xF600, giving D83D then DE00.
void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

std::string utf8_of(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // Only a high surrogate followed by a low one is joined; any other surrogate is encoded
        // alone.
        if (is_high_surrogate(c) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string utf16_of(std::string_view utf8) {
    constexpr char32_t REPLACEMENT = 0xFFFD;
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07u;
        }
        std::size_t taken = length == 0 ? 0 : 1;
        while (taken > 0 && taken < length && i + taken < utf8.size() &&
               (static_cast<std::uint8_t>(utf8[i + taken]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + taken]) & 0x3Fu);
            ++taken;
        }
        // Overlong forms and code points past U+10FFFF name nothing: replaced.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogate code points (ED A0 80) pass, so a lone surrogate from utf8_of comes back.
        if (taken == 0 || taken < length || c < least[length] || c > 0x10FFFF) {
            append_utf16(out, REPLACEMENT);
            // Skips only the bytes taken: in E2 82 41 the 41 is reread as 'A'.
            i += taken == 0 ? 1 : taken;
        } else {
            append_utf16(out, c);
            i += length;
        }
    }
    return out;
}
