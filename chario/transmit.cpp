// Transmit path: c_putc with its translation (output flow-control waits,
// pause character, 8-bit drop, case, end-of-line modes, hooks, carrier check,
// echo wait, pacing) and the transmit translation parameters.
//
// With no transmit setting made and no output flow control, c_putc is the
// raw put: every transfer engine pays that path per byte. c_putn_ sends a
// block through it with the settings looked at once per block where they
// cannot change inside it.
//
// Where this departs from the original design: with the interrupt-driven
// transmitter and output flow control obeyed, a put that finds the ring full
// waits with the abort-key and carrier checks of the polled wait and gives
// up with XFER_TIMEOUT when the full ring has not moved for a minute
// (wait_ring_room). The raw put alone would wait, unchecked, for as long as
// the remote holds the line: a receiver that never lets go hung the sender.
#include <cstdint>

#include "chario/chario.h"
#include "chario/shared_translation.h"
#include "platform/uart_regs.h"

namespace {

constexpr std::uint16_t CR = 13;
constexpr std::uint16_t LF = 10;
constexpr std::uint16_t SPACE = 32;
constexpr std::uint16_t HIGH_BIT = 0x80;
constexpr std::uint16_t FLOW_MODE_THROTTLE_MASK = 0xF0;
constexpr std::uint16_t FLOW_MODE_KEEP_ON_CLEAR = 0x8F;  // XL_FLOW 0 keeps discard and obey bits

// Transmit end-of-line modes (tx_eol_mode).
enum TxEol : std::uint16_t {
    TX_EOL_NONE = 0,
    TX_EOL_CR_TO_LF = 1,       // a lone CR goes out as LF; CR LF stays CR LF
    TX_EOL_CR_TO_CRLF = 2,     // CR goes out as CR LF
    TX_EOL_CRLF_TO_LF = 3,     // CR LF goes out as LF
    TX_EOL_CRLF_TO_CR = 4,     // CR LF goes out as CR
    TX_EOL_LF_TO_CR = 5,       // a lone LF goes out as CR
    TX_EOL_LF_TO_CRLF = 6,     // LF goes out as CR LF, except right after an LF
    TX_EOL_TO_SPACE = 7,       // CR, LF and CR LF go out as one space
    TX_EOL_STRIP = 8,          // CR and LF are not sent
};

std::uint16_t to_upper(std::uint16_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::uint16_t>(c - 32) : c; }
std::uint16_t to_lower(std::uint16_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint16_t>(c + 32) : c; }

void hold(hPORT port, std::uint16_t c) {
    port->tx_pending.ch = c;
    port->tx_pending.flag = 1;
}

// One turn of an output flow-control wait: the abort key, then the carrier
// (which wins when both hold).
std::int16_t putc_check(hPORT port) {
    std::int16_t r = 0;
    if (is_key(port->xl.abort_key)) r = RX_USER_ABORT;
    if ((port->status & ST_CARRIER_WATCH) && get_dcd(port) == 0) r = RX_NO_CARRIER;
    return r;
}

// Waits while `held` says output is held, checking each turn. The idle hint
// lets the machine move on (the remote's XON, a line change, a key) instead
// of spinning.
template <typename Held>
std::int16_t wait_while(hPORT port, Held held) {
    while (held()) {
        if (const std::int16_t r = putc_check(port); r != 0) return r;
        pc_idle();
    }
    return 0;
}

// Output flow control with a polled transmitter. kbd_clear_ is 0 meanwhile
// so that no key is thrown away, and gets its old value back on every way
// out.
std::int16_t wait_output_flow(hPORT port) {
    const std::int16_t saved_clear = kbd_clear_;
    kbd_clear_ = 0;
    const std::uint16_t mode = port->flow_mode.load();
    std::int16_t r = 0;
    if (mode & FLOW_OBEY_XON) r = wait_while(port, [port] { return (port->flow_state.load() & FS_HELD_XOFF) != 0; });
    if (r == 0 && (mode & FLOW_OBEY_CTS)) r = wait_while(port, [port] { return get_cts(port) == 0; });
    if (r == 0 && (mode & FLOW_OBEY_DSR)) r = wait_while(port, [port] { return get_dsr(port) == 0; });
    kbd_clear_ = saved_clear;
    return r;
}

// A full transmit ring that has not moved for this long, with output held
// by flow control, belongs to a remote that has stopped taking data.
constexpr std::uint32_t kHeldRingLimitMs = 60000;

// With the interrupt-driven transmitter the interrupt side holds output
// itself, and the raw put waits for ring room for as long as the remote
// holds the line. When output may be held, that wait happens here instead,
// with the abort-key and carrier checks of the polled wait each turn (keys
// are kept or discarded as kbd_clear_ says: a transfer engine has set it
// for its run), and ends with XFER_TIMEOUT once a full ring has stood still
// for kHeldRingLimitMs: a remote that never lets go cannot hang the sender.
std::int16_t wait_ring_room(hPORT port) {
    if ((port->int_enabled & uart::IER_THRI) == 0 || (port->flow_mode.load() & FLOW_MODE_OBEY_MASK) == 0 ||
        port->op_txstat(port) != 0) {
        return 0;
    }
    std::uint16_t tail = port->tx_ring.tail.load();
    std::uint32_t still_since = GETTICKCOUNT();
    std::int16_t r = 0;
    while (port->op_txstat(port) == 0) {
        if ((r = putc_check(port)) != 0) break;
        if (const std::uint16_t now = port->tx_ring.tail.load(); now != tail) {
            tail = now;
            still_since = GETTICKCOUNT();
        } else if (GETTICKCOUNT() - still_since >= kHeldRingLimitMs) {
            r = XFER_TIMEOUT;
            break;
        }
        pc_idle();
    }
    return r;
}

// End-of-line translation of one character about to go out. May replace
// *c, hold a character to go right after it, or clear *send.
void tx_eol(hPORT port, std::uint16_t* c, bool* send) {
    const std::uint16_t last = port->tx_pending.ch;
    const std::uint16_t cur = *c;
    switch (port->xl.tx_eol_mode) {
    case TX_EOL_CR_TO_LF:
        if (last == CR) {
            if (cur == LF) {
                hold(port, LF);
                *c = CR;
            } else {
                if (cur != CR) hold(port, cur);
                *c = LF;
            }
        } else if (cur == CR) {
            *send = false;  // the CR waits as the last character
        }
        break;
    case TX_EOL_CR_TO_CRLF:
        if (cur == CR) hold(port, LF);
        break;
    case TX_EOL_CRLF_TO_LF:
        if (last == CR && cur != LF) {
            hold(port, cur);
            *c = CR;
        } else if (cur == CR) {
            *send = false;
        }
        break;
    case TX_EOL_CRLF_TO_CR:
        if (cur == LF && last == CR) *send = false;
        break;
    case TX_EOL_LF_TO_CR:
        if (cur == LF) *c = last == CR ? LF : CR;
        break;
    case TX_EOL_LF_TO_CRLF:
        if (cur == LF && last != LF) {
            hold(port, LF);
            *c = CR;
        }
        break;
    case TX_EOL_TO_SPACE:
        if (cur == CR || cur == LF) {
            if (cur == LF && last == CR) *send = false;
            *c = SPACE;
        }
        break;
    case TX_EOL_STRIP:
        if (cur == CR || cur == LF) *send = false;
        break;
    default: break;
    }
}

// Display and monitor hooks of a character going out.
void tx_hooks(hPORT port, std::int16_t out) {
    const std::uint16_t flags = port->xl.xlat_flags;
    if ((flags & XF_TX_DISPLAY) && port->echo_fn) port->echo_fn(port, out);
    if ((flags & XF_TX_MONITOR1) && port->monitor_fn1) port->monitor_fn1(out, port);
    if ((flags & XF_TX_MONITOR2) && port->monitor_fn2) port->monitor_fn2(out, port);
}

// No translation, hook, delay or held character: at most the carrier watch
// is on (what a transfer engine's put meets at every byte). Output flow
// control is looked at by the caller.
bool carrier_check_only(const Port& port) {
    const XlatSettings& xl = port.xl;
    return (xl.xlat_flags | xl.tx_eol_mode | xl.tx_case | xl.tx_strip8 | xl.tx_pause_delay | xl.tx_after_delay |
            xl.tx_char_delay | port.tx_pending.flag) == 0 &&
           xl.tx_filter == nullptr;
}

// The translated put; apply_eol is false for the run that sends a
// character held back by the end-of-line translation.
std::int16_t putc_run(hPORT port, std::int16_t ch, bool apply_eol) {
    XlatSettings& xl = port->xl;
    if ((port->flow_mode.load() & FLOW_MODE_OBEY_MASK) == 0) {
        if (xl.tx_xlat_on == 0) {
            c_putc_(port, ch);
            return 0;
        }
        if (carrier_check_only(*port)) {
            // The general path below, with everything it would skip left out.
            if ((port->status & ST_CARRIER_WATCH) && get_dcd(port) == 0) return RX_NO_CARRIER;
            c_putc_(port, ch);
            port->tx_pending.ch = static_cast<std::uint16_t>(ch) & 0xFF;
            return 0;
        }
    }
    bool send = true;
    if (xl.tx_pause_delay != 0 && static_cast<std::uint16_t>(ch) == xl.tx_pause_char) {
        ms_pause(xl.tx_pause_delay);
        send = false;  // the pause character itself never goes out
    }
    if ((port->int_enabled & uart::IER_THRI) == 0) {
        if (const std::int16_t r = wait_output_flow(port); r != 0) return r;
    }

    std::uint16_t c = static_cast<std::uint16_t>(ch) & 0xFF;
    if (xl.tx_strip8 != 0 && c >= HIGH_BIT) send = false;
    if (xl.tx_case == static_cast<std::uint16_t>(XL_UPPER)) c = to_upper(c);
    else if (xl.tx_case == static_cast<std::uint16_t>(XL_LOWER)) c = to_lower(c);
    if (apply_eol) tx_eol(port, &c, &send);
    std::int16_t out = static_cast<std::int16_t>((static_cast<std::uint16_t>(ch) & 0xFF00) | c);

    if (send) {
        if (xl.tx_filter) out = xl.tx_filter(port, out);
        tx_hooks(port, out);
        if ((port->status & ST_CARRIER_WATCH) && get_dcd(port) == 0) return RX_NO_CARRIER;
        if (const std::int16_t r = wait_ring_room(port); r != 0) return r;
        c_putc_(port, out);
    }

    std::int16_t e = static_cast<std::int16_t>(c);
    if (xl.xlat_flags & XF_TX_ECHO_WAIT) {
        // The remote echoes the byte that went out: wait for its low 8 bits
        // (a character widened from a signed byte carries 0xFF above them).
        e = c_waitc(port, static_cast<std::int16_t>(out & 0xFF), xl.rx_timeout);
        if (e == RX_TIMEOUT) return XFER_TIMEOUT;
        if (e < 0) return e;
    }
    if (xl.tx_after_delay != 0 && static_cast<std::int16_t>(xl.tx_after_char) == e) ms_pause(xl.tx_after_delay);
    else if (xl.tx_char_delay != 0) ms_pause(xl.tx_char_delay);

    if (port->tx_pending.flag == 0) {
        port->tx_pending.ch = static_cast<std::uint16_t>(ch) & 0xFF;
    } else {
        port->tx_pending.flag = 0;
        (void)putc_run(port, static_cast<std::int16_t>(port->tx_pending.ch), false);
    }
    return 0;
}

// The part of a block put that c_putc would send raw, with the carrier
// check alone, or with that check and output flow control obeyed by the
// interrupt-driven transmitter: the same puts, the same carrier check
// before every byte and the same wait for ring room while output is held,
// with the settings looked at once (only the foreground changes them, and
// nothing this run calls reaches a hook). Returns how many bytes went;
// *result is the first put's failure (RX_NO_CARRIER, or the held ring's
// result), else 0. 0 bytes when the port needs the general path.
std::uint32_t put_plain_run(hPORT port, std::uint32_t n, const std::uint8_t* buf, std::int16_t* result) {
    *result = 0;
    if (n == 0) return 0;
    const bool obey = (port->flow_mode.load() & FLOW_MODE_OBEY_MASK) != 0;
    // c_putc widens each byte as a signed byte, as c_putn_ always did.
    auto put = [port](std::uint8_t b) { c_putc_(port, static_cast<std::int8_t>(b)); };
    if (!obey && port->xl.tx_xlat_on == 0) {
        for (std::uint32_t i = 0; i < n; ++i) put(buf[i]);
        return n;
    }
    // A polled transmitter with output flow control waits in the general path.
    if (!carrier_check_only(*port) || (obey && (port->int_enabled & uart::IER_THRI) == 0)) return 0;
    const bool watch = (port->status & ST_CARRIER_WATCH) != 0;
    std::uint32_t i = 0;
    for (; i < n; ++i) {
        if (watch && get_dcd(port) == 0) {
            *result = RX_NO_CARRIER;
            break;
        }
        if (obey && (*result = wait_ring_room(port)) != 0) break;
        put(buf[i]);
    }
    if (i > 0) port->tx_pending.ch = buf[i - 1];
    return i;
}

void set_flag(hPORT port, std::uint16_t bit, bool on) {
    if (on) port->xl.xlat_flags |= bit;
    else port->xl.xlat_flags &= static_cast<std::uint16_t>(~bit);
}

// Applies a transmit-side id; false for an id the transmit side does not know.
bool tx_apply(hPORT port, std::int16_t id, std::intptr_t value) {
    XlatSettings& xl = port->xl;
    const auto low16 = static_cast<std::uint16_t>(value);
    switch (id) {
    case XL_DISPLAY:
        set_flag(port, XF_TX_DISPLAY, value != 0);
        if (value != 0 && value != 1) port->echo_fn = reinterpret_cast<echo_fn_t>(value);
        return true;
    case XL_ECHO: set_flag(port, XF_TX_ECHO_WAIT, value != 0); return true;
    case XL_MONITOR1:
        set_flag(port, XF_TX_MONITOR1, value != 0);
        port->monitor_fn1 = reinterpret_cast<monitor_fn_t>(value);
        return true;
    case XL_MONITOR2:
        set_flag(port, XF_TX_MONITOR2, value != 0);
        port->monitor_fn2 = reinterpret_cast<monitor_fn_t>(value);
        return true;
    case XL_EOL: xl.tx_eol_mode = low16; return true;
    case XL_CASE: xl.tx_case = low16; return true;
    case XL_STRIP8: xl.tx_strip8 = low16; return true;
    case XL_TIMEOUT: xl.tx_char_delay = low16; return true;
    case XL_AFTER_DELAY: xl.tx_after_delay = low16; return true;
    case XL_AFTER_CHAR: xl.tx_after_char = low16; return true;
    case XL_FLOW:
        if (value != 0) port->flow_mode.fetch_or(low16);
        else port->flow_mode.fetch_and(FLOW_MODE_KEEP_ON_CLEAR);
        return true;
    case XL_PAUSE_DELAY: xl.tx_pause_delay = low16; return true;
    case XL_PAUSE_CHAR: xl.tx_pause_char = low16; return true;
    default: return chario_detail::xlat_set_shared(port, id, value);
    }
}

}  // namespace

std::int16_t c_putc(hPORT port, std::int16_t ch) { return putc_run(port, ch, true); }

// n bytes through c_putc; n when all went, else the failing result. The
// transmitter is started in every case.
std::int32_t c_putn_(hPORT port, std::uint32_t n, const std::uint8_t* buf) {
    std::uint32_t i = 0;
    std::int16_t r = 0;
    while (i < n) {
        i += put_plain_run(port, n - i, buf + i, &r);
        if (r != 0 || i == n) break;
        r = c_putc(port, static_cast<std::int8_t>(buf[i]));
        if (r != 0) break;
        ++i;
    }
    if (port->op_txstart) port->op_txstart(port);
    return r == 0 ? static_cast<std::int32_t>(i) : r;
}

std::int16_t set_tx_xlat(hPORT port, std::int16_t id, std::intptr_t value) {
    if (port->drv_set_tx_xlat && port->drv_set_tx_xlat(port, id, value) == ERR_XLAT_REFUSED) {
        return ERR_XLAT_REFUSED;
    }
    if (!tx_apply(port, id, value)) return -1;
    port->xl.tx_xlat_on = value != 0 ? 1 : static_cast<std::uint16_t>(istxxlat(port));
    return 0;
}

std::intptr_t get_tx_xlat(hPORT port, std::int16_t id) {
    if (port->drv_get_tx_xlat) {
        const std::intptr_t r = port->drv_get_tx_xlat(port, id);
        if (r >= 0) return r;
    }
    const XlatSettings& xl = port->xl;
    switch (id) {
    case XL_DISPLAY: return (xl.xlat_flags & XF_TX_DISPLAY) ? 1 : 0;
    case XL_ECHO: return (xl.xlat_flags & XF_TX_ECHO_WAIT) ? 1 : 0;
    case XL_MONITOR1: return reinterpret_cast<std::intptr_t>(port->monitor_fn1);
    case XL_MONITOR2: return reinterpret_cast<std::intptr_t>(port->monitor_fn2);
    case XL_ACTIVE: return istxxlat(port);
    case XL_EOL: return xl.tx_eol_mode;
    case XL_CASE: return xl.tx_case;
    case XL_STRIP8: return xl.tx_strip8;
    case XL_TIMEOUT: return xl.tx_char_delay;
    case XL_AFTER_DELAY: return xl.tx_after_delay;
    case XL_AFTER_CHAR: return xl.tx_after_char;
    case XL_FLOW: return port->flow_mode.load() & FLOW_MODE_THROTTLE_MASK;
    case XL_PAUSE_DELAY: return xl.tx_pause_delay;
    case XL_PAUSE_CHAR: return xl.tx_pause_char;
    default: {
        std::intptr_t r = -1;
        chario_detail::xlat_get_shared(port, id, &r);
        return r;
    }
    }
}

std::int16_t istxxlat(hPORT port) {
    const XlatSettings& xl = port->xl;
    const bool active = xl.xlat_flags != 0 || xl.tx_eol_mode != 0 || xl.tx_case != 0 ||
                        xl.tx_strip8 != 0 || xl.tx_char_delay != 0 || xl.tx_pause_delay != 0 ||
                        xl.tx_pause_char != 0 || xl.tx_after_delay != 0 || xl.tx_after_char != 0 ||
                        (port->flow_mode.load() & FLOW_MODE_THROTTLE_MASK) != 0 || port->status != 0;
    return active ? 1 : 0;
}
