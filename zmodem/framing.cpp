// ZMODEM wire layer: ZDLE escaping, the three kinds of frame header, data
// subpackets with CRC-16 or CRC-32, and the header search.
//
// Output is assembled in a staging buffer and handed to c_putn in one call
// per frame, which sends it byte by byte through the transmit path exactly
// as single puts would and then starts the transmitter once.
//
// Input is read one character at a time with c_waitc (the block's
// character time-out); every reader returns RX_TIMEOUT, RX_USER_ABORT and
// RX_NO_CARRIER as soon as they occur. Each header and subpacket is read
// under a bound of characters and of time (FrameBound): ZDLE followed by
// endless filler, endless XON/XOFF or repeated frame ends become an error
// once the frame has taken more than it can legitimately take.
//
// One departure from the plain header search: a ZPAD and ZDLE followed by
// anything but a frame kind is taken for escaped data (one byte in about
// four thousand of it looks that way), and the search goes on instead of
// returning -1. After a damaged subpacket the receiver searches through
// everything the sender had already sent; counting each such look-alike as
// a failed attempt used up the attempts of a whole session after one error.
#include <array>
#include <cstddef>
#include <cstdint>

#include "chario/chario.h"
#include "xfer/xfer.h"
#include "zmodem/zmodem.h"

std::uint8_t cmdzack1flg = 0;

namespace {

// Room for one escaped subpacket of Z_MAX_BLOCK bytes, its frame end and
// CRC, and the XON that follows a ZCRCW.
struct OutBuf {
    std::uint8_t b[2 * Z_MAX_BLOCK + 32];
    std::size_t n = 0;
};

void put_raw(OutBuf& o, std::uint8_t c) {
    if (o.n < sizeof o.b) o.b[o.n++] = c;
}

// Needs a ZDLE in front of it whatever came before: ZDLE itself, and DLE,
// XON and XOFF with or without bit 7. ZDLE with bit 7 (0x98) goes as it
// is, as every ZMODEM receiver expects: escaping it too cost random data
// 0.4 % of the line.
constexpr bool always_escaped(std::uint8_t c) {
    if (c == ZDLE) return true;
    switch (c & 0x7F) {
    case Z_DLE: case Z_XON: case Z_XOFF: return true;
    default: return false;
    }
}

// What the escaping rule does with a byte: it goes as it is; it always
// gets a ZDLE; it gets one when the peer asked for every control
// character to be escaped; or it is a CR (with or without bit 7), escaped
// also right after an '@'.
enum class Escape : std::uint8_t { PLAIN, ALWAYS, CONTROL, CR };

constexpr std::array<Escape, 256> make_escape_table() {
    std::array<Escape, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        const auto c = static_cast<std::uint8_t>(i);
        if ((c & 0x60) != 0) t[i] = Escape::PLAIN;
        else if (always_escaped(c)) t[i] = Escape::ALWAYS;
        else if ((c & 0x7F) == Z_CR) t[i] = Escape::CR;
        else t[i] = Escape::CONTROL;
    }
    return t;
}

constexpr auto kEscape = make_escape_table();

constexpr bool needs_escape(Escape kind, bool escape_all, std::uint8_t last) {
    switch (kind) {
    case Escape::PLAIN: return false;
    case Escape::ALWAYS: return true;
    case Escape::CONTROL: return escape_all;
    case Escape::CR: return escape_all || (last & 0x7F) == 0x40;
    }
    return false;
}

// The escaping rule of z_encodec_ applied into a staging buffer. With the
// peer's escape-all request recorded, every control character is escaped
// (a receiver that asked for it throws unescaped ones away).
void put_enc(ZmodemParams* zp, OutBuf& o, std::uint8_t c) {
    if (needs_escape(kEscape[c], zp->escape_request != 0, zp->last_sent)) {
        put_raw(o, ZDLE);
        c ^= 0x40;
    }
    put_raw(o, c);
    zp->last_sent = c;
}

// put_enc over a run of bytes: the same rule and the same last_sent, with
// the buffer's room checked once for the whole run (each byte takes at
// most two).
void put_enc_run(ZmodemParams* zp, OutBuf& o, const std::uint8_t* buf, std::size_t n) {
    if (sizeof o.b - o.n < 2 * n) {
        for (std::size_t i = 0; i < n; ++i) put_enc(zp, o, buf[i]);
        return;
    }
    const bool escape_all = zp->escape_request != 0;
    std::uint8_t last = zp->last_sent;
    std::uint8_t* out = o.b + o.n;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = buf[i];
        if (needs_escape(kEscape[c], escape_all, last)) {
            *out++ = ZDLE;
            c ^= 0x40;
        }
        *out++ = c;
        last = c;
    }
    o.n = static_cast<std::size_t>(out - o.b);
    zp->last_sent = last;
}

// Hands the gathered bytes to the line: 0 when all went, else the abort
// key's or the carrier's result, or RX_TIMEOUT for output held past its
// bound (the put's XFER_TIMEOUT, which a count could not be told from).
std::int16_t flush_out(hPORT port, OutBuf& o) {
    const auto n = static_cast<std::int32_t>(o.n);
    const std::int32_t r = n > 0 ? c_putn(port, static_cast<std::uint32_t>(n), o.b) : 0;
    o.n = 0;
    if (r == n) return 0;
    return r < 0 ? static_cast<std::int16_t>(r) : RX_TIMEOUT;
}

constexpr char kHex[] = "0123456789abcdef";

void put_hex(OutBuf& o, std::uint8_t v) {
    put_raw(o, static_cast<std::uint8_t>(kHex[v >> 4]));
    put_raw(o, static_cast<std::uint8_t>(kHex[v & 0x0F]));
}

std::uint16_t hdr_crc16(std::uint8_t type, const std::uint8_t* hdr) {
    std::uint16_t crc = crc16_step(type, 0);
    for (int i = 0; i < 4; ++i) crc = crc16_step(hdr[i], crc);
    return crc16_step(0, crc16_step(0, crc));
}

constexpr std::uint32_t BITS_PER_CHAR = 10;
constexpr std::uint64_t MS_PER_S = 1000;
constexpr std::uint32_t NO_TIME_BOUND = UINT32_MAX;

// The time `chars` characters may take: twice their time at the block's
// line speed, plus one character time-out. No time bound without a speed.
std::uint32_t frame_time_ms(const ZmodemParams* zp, std::int32_t chars) {
    if (zp->speed <= 0) return NO_TIME_BOUND;
    const std::uint64_t ms = 2 * static_cast<std::uint64_t>(chars) * BITS_PER_CHAR * MS_PER_S /
                                 static_cast<std::uint64_t>(zp->speed) + zp->char_timeout;
    return ms < NO_TIME_BOUND ? static_cast<std::uint32_t>(ms) : NO_TIME_BOUND;
}

// Puts the frame about to be read under a bound of `chars` characters and
// their time; lifted when the reader returns.
class FrameBound {
public:
    FrameBound(ZmodemParams* zp, std::int32_t chars) : zp_(zp) { restart(chars); }
    ~FrameBound() { zp_->bounded = 0; }
    FrameBound(const FrameBound&) = delete;
    FrameBound& operator=(const FrameBound&) = delete;
    void restart(std::int32_t chars) {
        zp_->bounded = 1;
        zp_->wire_left = chars;
        zp_->known_waiting = 0;
        zp_->frame_start = GETTICKCOUNT();
        zp_->frame_ms = frame_time_ms(zp_, chars);
    }

private:
    ZmodemParams* zp_;
};

// One character within the frame's bound: RX_TIMEOUT (-1) once the bound
// is used up, with timed_out clear; after silence, with timed_out set. The
// clock is read only when no character is waiting: a flood is bounded by
// its count, and a character at hand costs no clock read (as in c_waitc).
// The ring is looked at once for all the characters it then holds (only
// this side takes them out).
std::int16_t read_char(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    std::uint32_t wait = zp->char_timeout;
    if (zp->bounded) {
        if (zp->wire_left <= 0) {
            zp->timed_out = 0;
            return RX_TIMEOUT;
        }
        --zp->wire_left;
        if (zp->known_waiting > 0) {
            --zp->known_waiting;
        } else if ((zp->known_waiting = c_rxcount(port)) > 0) {
            --zp->known_waiting;
        } else {
            const std::uint32_t spent = GETTICKCOUNT() - zp->frame_start;
            if (spent >= zp->frame_ms) {
                zp->timed_out = 0;
                return RX_TIMEOUT;
            }
            if (zp->frame_ms - spent < wait) wait = zp->frame_ms - spent;
        }
    }
    const std::int16_t c = c_waitc(port, -1, wait);
    zp->timed_out = c == RX_TIMEOUT && wait == zp->char_timeout ? 1 : 0;
    return c;
}

// Two hex digits of a hex header: 0..255, -1 for a character that is not a
// lower-case hex digit, or a negative receive result.
std::int16_t read_hex_byte(hPORT port) {
    std::int16_t v = 0;
    for (int k = 0; k < 2; ++k) {
        std::int16_t c = noxrd7_(port);
        if (c < 0) return c;
        std::int16_t d = static_cast<std::int16_t>(c - '0');
        if (d > 9) d = static_cast<std::int16_t>(d - 39);
        if (d < 0 || d > 15) return -1;
        v = static_cast<std::int16_t>((v << 4) | d);
    }
    return v;
}

std::int16_t read_hex_header(hPORT port, std::uint8_t* hdr) {
    std::int16_t type = read_hex_byte(port);
    if (type < 0) return type;
    std::uint16_t crc = crc16_step(static_cast<std::uint8_t>(type), 0);
    for (int i = 0; i < 4; ++i) {
        std::int16_t c = read_hex_byte(port);
        if (c < 0) return c;
        hdr[i] = static_cast<std::uint8_t>(c);
        crc = crc16_step(hdr[i], crc);
    }
    for (int i = 0; i < 2; ++i) {
        std::int16_t c = read_hex_byte(port);
        if (c < 0) return c;
        crc = crc16_step(static_cast<std::uint8_t>(c), crc);
    }
    if (crc != 0) return -1;
    // The line end: CR, then LF (often with bit 7); anything else that
    // arrives in place of the CR is dropped too.
    std::int16_t c = c_waitc(port, -1, 100);
    if (c == Z_CR || c == (Z_CR | 0x80)) {
        (void)c_waitc(port, -1, 1);
    } else if (c == RX_USER_ABORT || c == RX_NO_CARRIER) {
        return c;
    }
    return type;
}

// Binary header with CRC-16 ('A') or CRC-32 ('C'): the type and four
// bytes through the ZDLE decoder.
std::int16_t read_bin_header(hPORT port, std::uint8_t* hdr, bool crc32) {
    std::int16_t type = z_decodec_(port);
    if (type < 0 || type > 0xFF) return type;
    std::uint16_t c16 = crc16_step(static_cast<std::uint8_t>(type), 0);
    std::uint32_t c32 = crc32_step(static_cast<std::uint8_t>(type), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
        std::int16_t c = z_decodec_(port);
        if (c < 0 || c > 0xFF) return c;
        hdr[i] = static_cast<std::uint8_t>(c);
        c16 = crc16_step(hdr[i], c16);
        c32 = crc32_step(hdr[i], c32);
    }
    for (int i = 0; i < (crc32 ? 4 : 2); ++i) {
        std::int16_t c = z_decodec_(port);
        if (c < 0 || c > 0xFF) return c;
        c16 = crc16_step(static_cast<std::uint8_t>(c), c16);
        c32 = crc32_step(static_cast<std::uint8_t>(c), c32);
    }
    if (crc32 ? (c32 != CRC32_RESIDUE) : (c16 != 0)) return -1;
    return type;
}

}  // namespace

void stohdr_(std::uint8_t* hdr, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) hdr[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t rclhdr_(const std::uint8_t* hdr) {
    return static_cast<std::uint32_t>(hdr[0]) | (static_cast<std::uint32_t>(hdr[1]) << 8) |
           (static_cast<std::uint32_t>(hdr[2]) << 16) | (static_cast<std::uint32_t>(hdr[3]) << 24);
}

std::int16_t z_encodec_(hPORT port, std::int16_t c) {
    OutBuf o;
    put_enc(port->zmodem, o, static_cast<std::uint8_t>(c));
    (void)flush_out(port, o);
    return 0;
}

std::int16_t z_decodec_(hPORT port) {
    for (;;) {
        std::int16_t c = read_char(port);
        if (c < 0) return c;
        if (c & 0x60) return c;
        if (c == ZDLE) break;
        if ((c & 0x7F) == Z_XON || (c & 0x7F) == Z_XOFF) continue;
        return c;
    }
    // After a ZDLE. Up to four more CANs make a cancel run; a character that
    // is not a valid escape leaves the escape pending.
    for (;;) {
        std::int16_t c = read_char(port);
        if (c < 0) return c;
        for (int cans = 1; c == Z_CAN && cans < 4; ++cans) {
            c = read_char(port);
            if (c < 0) return c;
        }
        switch (c) {
        case Z_CAN: return CANCEL_RUN;
        case ZCRCE: case ZCRCG: case ZCRCQ: case ZCRCW:
            return static_cast<std::int16_t>(Z_SPECIAL | c);
        case ZRUB0: return 0x7F;
        case ZRUB1: return 0xFF;
        default: break;
        }
        if ((c & 0x7F) == Z_XON || (c & 0x7F) == Z_XOFF) continue;
        if ((c & 0x60) == 0x40) return static_cast<std::int16_t>(c ^ 0x40);
    }
}

std::int16_t noxrd7_(hPORT port) {
    for (;;) {
        std::int16_t c = read_char(port);
        if (c < 0) return c;
        c &= 0x7F;
        if (c == Z_XON || c == Z_XOFF) continue;
        return c;
    }
}

std::int16_t z_s_hh_(hPORT port, std::int16_t type, const std::uint8_t* hdr) {
    OutBuf o;
    const auto t = static_cast<std::uint8_t>(type);
    put_raw(o, ZPAD);
    put_raw(o, ZPAD);
    put_raw(o, ZDLE);
    put_raw(o, ZHEX);
    put_hex(o, t);
    for (int i = 0; i < 4; ++i) put_hex(o, hdr[i]);
    const std::uint16_t crc = hdr_crc16(t, hdr);
    put_hex(o, static_cast<std::uint8_t>(crc >> 8));
    put_hex(o, static_cast<std::uint8_t>(crc));
    put_raw(o, Z_CR);
    put_raw(o, Z_LF | 0x80);
    if (type != ZFIN && type != ZACK) put_raw(o, Z_XON);
    (void)flush_out(port, o);
    return 0;
}

std::int16_t z_s_hb_(hPORT port, std::int16_t type, const std::uint8_t* hdr) {
    ZmodemParams* zp = port->zmodem;
    OutBuf o;
    const auto t = static_cast<std::uint8_t>(type);
    put_raw(o, ZPAD);
    put_raw(o, ZDLE);
    if (zp->crc32) {
        put_raw(o, ZBIN32);
        put_enc(zp, o, t);
        std::uint32_t crc = crc32_step(t, 0xFFFFFFFFu);
        for (int i = 0; i < 4; ++i) {
            put_enc(zp, o, hdr[i]);
            crc = crc32_step(hdr[i], crc);
        }
        crc = ~crc;
        for (int i = 0; i < 4; ++i) put_enc(zp, o, static_cast<std::uint8_t>(crc >> (8 * i)));
    } else {
        put_raw(o, ZBIN);
        put_enc(zp, o, t);
        for (int i = 0; i < 4; ++i) put_enc(zp, o, hdr[i]);
        const std::uint16_t crc = hdr_crc16(t, hdr);
        put_enc(zp, o, static_cast<std::uint8_t>(crc >> 8));
        put_enc(zp, o, static_cast<std::uint8_t>(crc));
    }
    (void)flush_out(port, o);
    return 0;
}

std::int16_t z_s_data_(hPORT port, const std::uint8_t* buf, std::uint16_t length,
                       std::uint8_t frame_end) {
    ZmodemParams* zp = port->zmodem;
    OutBuf o;
    if (length > Z_MAX_BLOCK) length = Z_MAX_BLOCK;
    if (zp->crc32) {
        put_enc_run(zp, o, buf, length);
        std::uint32_t crc = crc32_block(buf, length, 0xFFFFFFFFu);
        put_raw(o, ZDLE);
        put_raw(o, frame_end);
        crc = ~crc32_step(frame_end, crc);
        for (int i = 0; i < 4; ++i) put_enc(zp, o, static_cast<std::uint8_t>(crc >> (8 * i)));
    } else {
        put_enc_run(zp, o, buf, length);
        std::uint16_t crc = 0;
        for (std::uint16_t i = 0; i < length; ++i) crc = crc16_step(buf[i], crc);
        put_raw(o, ZDLE);
        put_raw(o, frame_end);
        crc = crc16_step(0, crc16_step(0, crc16_step(frame_end, crc)));
        put_enc(zp, o, static_cast<std::uint8_t>(crc >> 8));
        put_enc(zp, o, static_cast<std::uint8_t>(crc));
    }
    if (frame_end == ZCRCW) put_raw(o, Z_XON);
    return flush_out(port, o);
}

// Characters a data subpacket end must follow the previous one by to count
// as data in flight: a sender's subpackets hold tens of bytes or more,
// while a peer repeating frame ends is flooding, not streaming.
constexpr std::int32_t Z_IN_FLIGHT_SPACING = 32;

// The letter after a ZDLE inside data: an escaped byte or a frame end.
constexpr bool escape_letter(std::int16_t c) {
    return (c & 0x60) == 0x40 || (c >= ZCRCE && c <= ZRUB1);
}

// Five CAN characters, not necessarily consecutive, cancel. A CAN followed
// by an escape letter is the ZDLE of escaped data still in flight (a header
// search after a ZRPOS reads through it) and does not count: in random data
// one byte in 32 is escaped, and counting those would turn every
// resynchronisation into a cancel.
std::int16_t z_r_h_(hPORT port, std::uint8_t* hdr) {
    ZmodemParams* zp = port->zmodem;
    std::int32_t allowance = static_cast<std::int32_t>(zp->window) + zp->speed;
    FrameBound bound(zp, allowance + 1);
    int can_budget = 5 - zp->pending_cans;
    zp->pending_cans = 0;
    bool after_pad = false;
    bool can_pending = false;  // a CAN whose follower decides whether it counts
    std::int16_t result = -1;
    std::int16_t kind = 0;
    zp->rx_type = 0;
    zp->frame_kind = 0;
    zp->search_ran_out = 0;
    zp->search_frames = 0;
    std::int32_t last_frame_end = allowance;  // allowance left at the last frame end
    for (;;) {
        bool started = false;
        while (allowance > 0) {
            std::int16_t c = read_char(port);
            --allowance;
            if (c == Z_CAN && after_pad) {
                started = true;
                break;
            }
            after_pad = false;
            if (can_pending) {
                can_pending = false;
                if (c >= ZCRCE && c <= ZCRCW) {
                    if (last_frame_end - allowance >= Z_IN_FLIGHT_SPACING && zp->search_frames < UINT16_MAX) {
                        ++zp->search_frames;
                    }
                    last_frame_end = allowance;
                }
                if (c < 0 || !escape_letter(c)) {
                    if (--can_budget <= 0) return ZCAN;
                }
            }
            if (c == Z_CAN) {
                can_pending = true;
            } else if (c == ZPAD || c == ZPAD_HI) {
                after_pad = true;
            } else if (c < 0) {
                // RX_TIMEOUT (silence, or the search's bound), RX_USER_ABORT, RX_NO_CARRIER
                zp->search_ran_out = c == RX_TIMEOUT && !zp->timed_out;
                return c;
            }
        }
        if (!started) {
            zp->search_ran_out = 1;
            return -1;
        }
        kind = read_char(port);
        --allowance;
        if (kind < 0) return kind;
        if (kind == ZBIN || kind == ZBIN32 || kind == ZHEX) break;
        // ZPAD and ZDLE, then no frame kind: escaped data that was still in
        // flight (after a ZRPOS the search reads through it), not a header.
        // The search goes on within the same allowance.
        after_pad = kind == ZPAD || kind == ZPAD_HI;
        can_pending = kind == Z_CAN;
    }

    bound.restart(Z_HEADER_WIRE);
    switch (kind) {
    case ZBIN: zp->frame_kind = ZBIN; result = read_bin_header(port, hdr, false); break;
    case ZBIN32: zp->frame_kind = ZBIN32; result = read_bin_header(port, hdr, true); break;
    case ZHEX: zp->frame_kind = ZHEX; result = read_hex_header(port, hdr); break;
    default: result = -1; break;
    }
    zp->rx_pos = rclhdr_(hdr);
    zp->rx_type = result;
    if (result > 0 && result < Z_SPECIAL) {
        xfer_event(port, port->xfer, static_cast<std::int16_t>(XFER_ZFRAME + result),
                   result == ZRPOS ? static_cast<std::intptr_t>(zp->rx_pos) : 0);
    }
    return result;
}

std::int16_t z_r_data(hPORT port, std::uint8_t* buf, std::uint16_t length) {
    ZmodemParams* zp = port->zmodem;
    const bool use32 = zp->frame_kind == ZBIN32;
    std::uint16_t c16 = 0;
    std::uint32_t c32 = 0xFFFFFFFFu;
    std::uint16_t count = 0;
    zp->rx_count = 0;
    FrameBound bound(zp, 2 * static_cast<std::int32_t>(length) + Z_WIRE_SLACK);
    std::int16_t c;
    for (;;) {
        c = z_decodec_(port);
        if (c < 0) return c;
        if (c == CANCEL_RUN) return ZCAN;
        if (c >= Z_SPECIAL) break;
        if (count >= length) return -1;
        buf[count++] = static_cast<std::uint8_t>(c);
        if (!use32) c16 = crc16_step(static_cast<std::uint8_t>(c), c16);
    }
    if (use32) c32 = crc32_block(buf, count, c32);
    std::int16_t frame_end = c;
    auto feed = [&](std::uint8_t b) {
        if (use32) c32 = crc32_step(b, c32);
        else c16 = crc16_step(b, c16);
    };
    feed(static_cast<std::uint8_t>(frame_end));
    const int need = use32 ? 4 : 2;
    for (int got = 0; got < need;) {
        std::int16_t d = z_decodec_(port);
        if (d == CANCEL_RUN) return ZCAN;
        if (d < 0) return d;
        if (d >= Z_SPECIAL) {
            // A second frame end replaces the first; its CRC bytes follow it.
            frame_end = d;
            feed(static_cast<std::uint8_t>(d));
            got = 0;
            continue;
        }
        feed(static_cast<std::uint8_t>(d));
        ++got;
    }
    if (use32 ? (c32 != CRC32_RESIDUE) : (c16 != 0)) return -1;
    zp->rx_count = count;
    return frame_end;
}
