// Console output: one character at a time to the standard output stream,
// flushed at once so that the console shows it while the program waits.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "chario/chario.h"
#include "chario/format_text.h"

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
    va_list args;
    va_start(args, fmt);
    (void)chario_detail::format_text(
        fmt, args,
        [](const char* text, void*) -> std::int16_t {
            conouts(text);
            return 0;
        },
        nullptr);
    va_end(args);
}
