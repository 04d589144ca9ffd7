// Console output: one character at a time to the standard output stream,
// flushed at once so that the console shows it while the program waits.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "chario/chario.h"

namespace {
constexpr int CONOUT_BUFFER = 256;
}  // namespace

// The port argument is ignored; it makes conoutc fit the display hook.
// Control characters (CR, LF, backspace, bell) go to the console as they
// are; the console acts on them.
void conoutc(hPORT /*port*/, std::int16_t ch) {
    std::fputc(static_cast<unsigned char>(ch & 0xFF), stdout);
    std::fflush(stdout);
}

void conouts(const char* s) {
    for (const char* p = s; *p != '\0'; ++p) conoutc(nullptr, static_cast<std::int8_t>(*p));
}

// Formats into a 256-byte buffer and writes it with conouts. A text longer
// than 255 characters is written whole from a heap block sized for it (and
// dropped when that block cannot be had); nothing is written past a buffer.
void conoutf(const char* fmt, ...) {
    char text[CONOUT_BUFFER];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int len = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (len >= 0 && len < CONOUT_BUFFER) {
        conouts(text);
    } else if (len >= CONOUT_BUFFER) {
        const auto size = static_cast<std::size_t>(len) + 1;
        if (char* big = static_cast<char*>(pc_calloc(size)); big != nullptr) {
            std::vsnprintf(big, size, fmt, again);
            conouts(big);
            pc_free(big);
        }
    }
    va_end(again);
}
