// Waiting, look-ahead and flushing: c_inchar, c_waitc, c_waits, c_rxpeeks,
// c_rxpeek, c_rxcount, c_rxflush, c_txflush.
//
// The look-ahead reads the receive ring in place (raw, untranslated bytes)
// and only the flush at the end of c_waits removes anything.
//
// With carrier watch on, a lost carrier is reported once the characters
// received before it have been read (or compared): a line drops DCD behind
// its last characters, and the end of a session must reach its reader.
#include <cstdint>
#include <cstring>

#include "chario/chario.h"
#include "chario/throttle_release.h"

namespace {

constexpr std::uint32_t MIN_CHAR_WAIT_MS = 55;   // one BIOS tick
constexpr std::uint16_t DEFAULT_PEEK_WAIT_MS = 50;
constexpr std::uint16_t FLUSH_ALL = 65535;

// The carrier watch of a waiting loop, looked at once the receive ring holds
// no more than the `seen` characters the loop has already looked at: a line
// drops DCD behind the last characters it delivered, and those are read
// first (the end of a session must not be lost to it). That includes a
// character still in the UART, whose interrupt has not been served yet.
// Received bytes move from the UART to the ring on the interrupt side, at
// any moment: so the UART and then the ring are looked at after DCD, with
// the routines held off (one run between the two looks would have the byte
// in neither place).
bool carrier_lost(hPORT port, std::uint16_t seen) {
    if ((port->status & ST_CARRIER_WATCH) == 0 || get_dcd(port) != 0) return false;
    PcInterruptsOff off;
    const bool waiting = (port->drv_rxstat != nullptr && port->drv_rxstat(port) != 0) ||
                         static_cast<std::uint16_t>(port->op_rxstat(port)) > seen;
    return !waiting;
}

}  // namespace

std::int16_t c_inchar(hPORT port) {
    if (port->op_rxstat(port) != 0) return port->op_read(port);
    return RX_TIMEOUT;
}

// Waits for ch (-1: any character) up to timeout ms, at least one tick when
// nonzero; 0 checks once. Characters other than ch are read and thrown away.
// The abort key also sets the user-abort bit of the port's status.
//
// The deadline is taken when the first turn finds nothing to return: a
// character already waiting (the common case of a transfer engine's read)
// then costs no clock read.
std::int16_t c_waitc(hPORT port, std::int16_t ch, std::uint32_t timeout_ms) {
    if (timeout_ms != 0 && timeout_ms < MIN_CHAR_WAIT_MS) timeout_ms = MIN_CHAR_WAIT_MS;
    bool timed = false;
    std::uint32_t deadline = 0;
    for (;;) {
        if (is_key(port->xl.abort_key)) {
            port->status |= ST_ABORT_SEEN;
            return RX_USER_ABORT;
        }
        // The engines read the ring with this wait alone: a remote throttled
        // at high water is released here once the ring drains, or a
        // transfer with RTS/CTS or XON/XOFF flow stops for good.
        chario_detail::release_throttle(port);
        bool idle = false;
        if (port->op_rxstat(port) != 0) {
            const std::int16_t c = port->op_read(port);
            if (ch == -1 || c == ch) return c;
        } else {
            if (carrier_lost(port, 0)) return RX_NO_CARRIER;
            idle = true;
        }
        if (!timed) {
            deadline = GETTICKCOUNT() + timeout_ms;
            timed = true;
        }
        // A wait that is over ends without idling, so 0 returns at once.
        if (GETTICKCOUNT() >= deadline) return RX_TIMEOUT;
        if (idle) {
            events_do();
            if (GETTICKCOUNT() >= deadline) return RX_TIMEOUT;
        }
    }
}

// Byte at position pos from the oldest waiting character, -1 when no more
// than pos characters wait. Head and tail are read once: a consistent view
// while the interrupt side keeps adding.
std::int16_t c_rxpeek(hPORT port, std::uint16_t pos) {
    const Ring& ring = port->rx_ring;
    const std::uint32_t head = ring.head.load();
    const std::uint32_t tail = ring.tail.load();
    if (head == tail) return -1;
    if (head > tail) return tail + pos < head ? ring.buf[tail + pos] : -1;
    if (tail + pos < ring.size) return ring.buf[tail + pos];
    const std::uint32_t q = pos - (ring.size - tail);
    return q < head ? ring.buf[q] : -1;
}

// Plain search of s in the receive ring, restarting one position after the
// previous start on a mismatch. Returns the position of the match or
// -1/-105/-106; removes nothing. The time is tested before each turn, so a
// match completed in the last turn still counts.
//
// One turn compares everything already waiting (it never waits, so the
// abort key and the clock are looked at once per turn rather than once per
// character); a turn that runs out of characters looks at the carrier and
// idles.
std::int32_t c_rxpeeks(hPORT port, const char* s, std::uint16_t timeout_ms) {
    if (s[0] == '\0') return -1;
    if (timeout_ms == 0) timeout_ms = DEFAULT_PEEK_WAIT_MS;
    const std::uint32_t deadline = GETTICKCOUNT() + timeout_ms;
    std::uint16_t start = 0;
    std::uint16_t pos = 0;
    const char* p = s;
    while (*p != '\0' && GETTICKCOUNT() < deadline) {
        if (is_key(port->xl.abort_key)) return RX_USER_ABORT;
        for (;;) {
            const std::int16_t c = c_rxpeek(port, pos);
            if (c == -1) {
                if (carrier_lost(port, pos)) return RX_NO_CARRIER;
                events_do();  // nothing to compare until more arrives
                break;
            }
            if (c == static_cast<std::uint8_t>(*p)) {
                ++p;
                ++pos;
                if (*p == '\0') break;
            } else {
                ++start;
                pos = start;
                p = s;
            }
        }
    }
    return *p == '\0' ? start : -1;
}

// Waits for s. Found: discards everything up to and including it. Not found
// (time-out, abort, carrier): discards start_count - len characters in
// 16-bit unsigned arithmetic, where 0 and every negative difference mean
// "all": so the newest len characters of those waiting at the start (and
// what came since) stay only when more than len were waiting.
std::int16_t c_waits(hPORT port, const char* s, std::uint16_t timeout_ms) {
    const auto len = static_cast<std::uint16_t>(std::strlen(s));
    const auto start_count = static_cast<std::uint16_t>(c_rxcount(port));
    const std::int32_t r = c_rxpeeks(port, s, timeout_ms);
    if (r >= 0) {
        (void)c_rxflush(port, static_cast<std::uint16_t>(r + len));
        return 0;
    }
    (void)c_rxflush(port, static_cast<std::uint16_t>(start_count - len));
    return static_cast<std::int16_t>(r);
}

std::int16_t c_rxcount(hPORT port) { return port->op_rxstat(port); }

// Discards up to n received characters (0: all) without displaying them.
std::int16_t c_rxflush(hPORT port, std::uint16_t n) {
    if (n == 0) n = FLUSH_ALL;
    const std::uint16_t saved_flags = port->xl.xlat_flags;
    port->xl.xlat_flags &= static_cast<std::uint16_t>(~XF_RX_DISPLAY);
    const std::int16_t r = port->op_rxflush(port, n);
    port->xl.xlat_flags = saved_flags;
    return r;
}

std::int16_t c_txflush(hPORT port, std::uint16_t n) { return port->op_txflush(port, n); }
