// Names a remote offers: made fit to store, and texts made fit to show.
//
// A sender chooses the name of every file it offers. Stored, the name may
// neither leave the receive directory nor carry bytes that are not
// printable in a file name here; shown on the console, no text the remote
// chose may reach the terminal as control characters. Printable means
// printable ASCII and well-formed UTF-8 for characters from U+00A0 on (the
// C1 controls U+0080..U+009F, stray bytes, overlong forms and surrogates
// are not).
#include <cstdio>
#include <cstring>

#include "xfer/xfer.h"

namespace {

constexpr unsigned char ASCII_FIRST_PRINTABLE = 0x20;
constexpr unsigned char ASCII_DEL = 0x7F;
constexpr char REPLACEMENT = '_';
constexpr char32_t FIRST_PRINTABLE_NON_ASCII = 0xA0;
constexpr char32_t SURROGATES_FIRST = 0xD800, SURROGATES_LAST = 0xDFFF;
constexpr char32_t LAST_CODE_POINT = 0x10FFFF;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the printable character at p (1 to 4), or 0 when the byte at p
// does not start one.
std::size_t printable_length(const unsigned char* p) {
    const unsigned char c = p[0];
    if (c < 0x80) return c >= ASCII_FIRST_PRINTABLE && c != ASCII_DEL ? 1 : 0;
    std::size_t n;
    char32_t cp;
    char32_t least;  // smallest code point of this length (shorter forms are overlong)
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1Fu, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0Fu, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (!continuation(p[i])) return 0;  // also stops at the terminator
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (cp < least || cp < FIRST_PRINTABLE_NON_ASCII || cp > LAST_CODE_POINT) return 0;
    if (cp >= SURROGATES_FIRST && cp <= SURROGATES_LAST) return 0;
    return n;
}

bool separator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Appends `text` to out[*at] when it fits with the terminator.
bool append(char* out, std::size_t size, std::size_t* at, const char* text, std::size_t n) {
    if (*at + n >= size) return false;
    std::memcpy(out + *at, text, n);
    *at += n;
    return true;
}

}  // namespace

std::size_t xfer_store_name(const char* offered, const char* fallback, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return 0;
    const char* base = offered != nullptr ? offered : "";
    for (const char* p = base; *p != '\0'; ++p) {
        if (separator(*p)) base = p + 1;
    }
    std::size_t k = 0;
    if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
        std::snprintf(out, size, "%s", fallback != nullptr ? fallback : "");
        return std::strlen(out);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(base);
    while (*p != '\0') {
        const std::size_t n = printable_length(p);
        const bool kept = n > 0 ? append(out, size, &k, reinterpret_cast<const char*>(p), n)
                                : append(out, size, &k, &REPLACEMENT, 1);
        if (!kept) break;  // cut at a whole character
        p += n > 0 ? n : 1;
    }
    out[k] = '\0';
    return k;
}

std::size_t xfer_escape_text(const char* text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return 0;
    std::size_t k = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*p != '\0') {
        std::size_t n = printable_length(p);
        char escaped[5];
        const char* piece = reinterpret_cast<const char*>(p);
        std::size_t piece_len = n;
        if (*p == '\\') {
            piece = "\\\\", piece_len = 2;
        } else if (n == 0) {
            switch (*p) {
            case '\n': piece = "\\n", piece_len = 2; break;
            case '\r': piece = "\\r", piece_len = 2; break;
            case '\t': piece = "\\t", piece_len = 2; break;
            default:
                std::snprintf(escaped, sizeof escaped, "\\x%02x", *p);
                piece = escaped, piece_len = 4;
                break;
            }
            n = 1;
        }
        if (!append(out, size, &k, piece, piece_len)) break;
        p += n;
    }
    out[k] = '\0';
    return k;
}
