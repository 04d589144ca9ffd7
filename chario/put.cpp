// Raw put, string puts, the block put's entry and formatted output to the
// port (c_putn_ itself is in transmit.cpp, beside the put it runs).
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "chario/chario.h"
#include "chario/format_text.h"

// Waits until the transmit-status operation reports room, then writes. No
// time-out: output held with the transmit interrupt enabled waits as long as
// it is held. The idle hint lets the machine move on meanwhile.
std::int16_t c_putc_(hPORT port, std::int16_t ch) {
    while (port->op_txstat(port) == 0) pc_idle();
    return port->op_write(port, ch);
}

std::int16_t c_puts(hPORT port, const char* s) { return port->op_puts(port, s); }

// Each byte goes through c_putc widened as a signed byte (0x80..0xFF carry
// 0xFF in the high byte); the first failure ends the string. The
// transmitter is started in every case.
std::int16_t c_puts_(hPORT port, const char* s) {
    std::int16_t r = 0;
    for (const char* p = s; *p != '\0'; ++p) {
        r = c_putc(port, static_cast<std::int8_t>(*p));
        if (r != 0) break;
    }
    port->tx_active.fetch_and(static_cast<std::uint16_t>(~TXA_HOLD));
    if (port->op_txstart) port->op_txstart(port);
    return r;
}

std::int32_t c_putn(hPORT port, std::uint32_t n, const std::uint8_t* buf) { return port->op_putn(port, n, buf); }

// Formats into a 256-byte buffer and sends it with c_puts. A text longer
// than 255 characters is sent whole from a heap block sized for it (-102
// when that block cannot be had); nothing is ever written past a buffer.
// A format the standard library rejects gives -1 and sends nothing.
std::int16_t c_printf(hPORT port, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::int16_t r = chario_detail::format_text(
        fmt, args, [](const char* text, void* p) { return c_puts(static_cast<hPORT>(p), text); },
        port);
    va_end(args);
    return r;
}
