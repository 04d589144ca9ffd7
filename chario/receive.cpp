// Receive path: c_getc with its translation, the line reader c_gets, the
// receive translation parameters, save/restore of the settings block and the
// two status readers.
//
// c_getc's fast path (translation off) is a held-character test, a throttle
// test and c_inchar: every transfer engine pays it per byte.
#include <cstdint>

#include "chario/chario.h"
#include "chario/shared_translation.h"
#include "chario/throttle_release.h"

namespace {

constexpr std::int16_t CR = 13;
constexpr std::int16_t LF = 10;
constexpr std::int16_t SPACE = 32;

// Receive end-of-line modes (rx_eol_mode).
enum RxEol : std::uint16_t {
    RX_EOL_NONE = 0,
    RX_EOL_CR_TO_LF = 1,       // CR, LF and CR LF all arrive as one LF
    RX_EOL_CR_TO_CRLF = 2,     // CR becomes CR LF
    RX_EOL_CRLF_TO_LF = 3,     // CR LF becomes LF; another CR is delivered late
    RX_EOL_CRLF_TO_CR = 4,     // CR LF becomes CR
    RX_EOL_LF_TO_CR = 5,       // LF becomes CR
    RX_EOL_LF_TO_CRLF = 6,     // LF becomes CR LF
    RX_EOL_CRLF_TO_SPACE = 7,  // CR dropped, CR LF becomes one space
    RX_EOL_STRIP = 8,          // CR and LF dropped
};

std::int16_t to_upper(std::int16_t c) { return (c >= 'a' && c <= 'z') ? static_cast<std::int16_t>(c - 32) : c; }
std::int16_t to_lower(std::int16_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::int16_t>(c + 32) : c; }

void hold(hPORT port, std::int16_t ch) {
    port->rx_pending.ch = static_cast<std::uint16_t>(ch);
    port->rx_pending.flag = 1;
}

// Delivery of a kept character: console display and the monitor hooks.
std::int16_t deliver(hPORT port, std::int16_t ch) {
    if ((port->xl.xlat_flags & XF_RX_DISPLAY) && port->echo_fn) port->echo_fn(port, ch);
    if (port->terminal == nullptr) c_rx_echo_(port, ch);
    return ch;
}

// End-of-line translation of one character. May replace *ch, hold a
// character for the next call, or clear *keep.
void rx_eol(hPORT port, std::int16_t* ch, bool* keep) {
    const std::int16_t last = static_cast<std::int16_t>(port->rx_pending.ch);
    const std::int16_t c = *ch;
    switch (port->xl.rx_eol_mode) {
    case RX_EOL_CR_TO_LF:
        if (c == LF && last == CR) *keep = false;
        else if (c == CR) *ch = LF;
        break;
    case RX_EOL_CR_TO_CRLF:
        if (c == CR) hold(port, LF);
        break;
    case RX_EOL_CRLF_TO_LF:
        if (c == LF) break;
        if (last == CR) {
            hold(port, c);
            *ch = CR;
        } else if (c == CR) {
            *keep = false;
        }
        break;
    case RX_EOL_CRLF_TO_CR:
        if (c == LF && last == CR) *keep = false;
        break;
    case RX_EOL_LF_TO_CR:
        if (c == LF) *ch = CR;
        break;
    case RX_EOL_LF_TO_CRLF:
        if (c == LF) {
            hold(port, LF);
            *ch = CR;
        }
        break;
    case RX_EOL_CRLF_TO_SPACE:
        if (c == CR) *keep = false;
        else if (c == LF && last == CR) *ch = SPACE;
        break;
    case RX_EOL_STRIP:
        if (c == CR || c == LF) *keep = false;
        break;
    default: break;
    }
}

// The full receive path, taken while rx_xlat_on is set.
std::int16_t getc_translated(hPORT port) {
    XlatSettings& xl = port->xl;
    const std::int16_t raw = xl.rx_timeout != 0 ? c_waitc(port, -1, xl.rx_timeout) : c_inchar(port);
    if (raw < 0) return raw;
    if (xl.xlat_flags & XF_RX_ECHO) c_putc_(port, raw);

    std::int16_t ch = raw;
    if (xl.rx_filter) ch = xl.rx_filter(ch, port);
    bool keep = !(xl.rx_strip8 != 0 && (ch & 0x80));
    if (xl.rx_case == static_cast<std::uint16_t>(XL_UPPER)) ch = to_upper(ch);
    else if (xl.rx_case == static_cast<std::uint16_t>(XL_LOWER)) ch = to_lower(ch);
    rx_eol(port, &ch, &keep);

    if (port->rx_pending.flag == 0) port->rx_pending.ch = static_cast<std::uint16_t>(raw);
    return keep ? deliver(port, ch) : RX_DROPPED;
}

// Sets bit `bit` of xlat_flags when on, clears it otherwise.
void set_flag(hPORT port, std::uint16_t bit, bool on) {
    if (on) port->xl.xlat_flags |= bit;
    else port->xl.xlat_flags &= static_cast<std::uint16_t>(~bit);
}

// Applies a receive-side id; false for an id the receive side does not know.
bool rx_apply(hPORT port, std::int16_t id, std::intptr_t value) {
    XlatSettings& xl = port->xl;
    const auto low16 = static_cast<std::uint16_t>(value);
    switch (id) {
    case XL_DISPLAY:
        set_flag(port, XF_RX_DISPLAY, value != 0);
        if (value != 0 && value != 1) port->echo_fn = reinterpret_cast<echo_fn_t>(value);
        return true;
    case XL_ECHO: set_flag(port, XF_RX_ECHO, value != 0); return true;
    case XL_MONITOR1:
        set_flag(port, XF_RX_MONITOR1, value != 0);
        port->monitor_fn1 = reinterpret_cast<monitor_fn_t>(value);
        return true;
    case XL_MONITOR2:
        set_flag(port, XF_RX_MONITOR2, value != 0);
        port->monitor_fn2 = reinterpret_cast<monitor_fn_t>(value);
        return true;
    case XL_EOL: xl.rx_eol_mode = low16; return true;
    case XL_CASE: xl.rx_case = low16; return true;
    case XL_STRIP8: xl.rx_strip8 = low16; return true;
    case XL_TIMEOUT: xl.rx_timeout = low16; return true;
    case XL_FLOW:
        if (value == 0) {
            port->flow_mode.fetch_and(static_cast<std::uint16_t>(~FLOW_MODE_OBEY_MASK));
            return true;
        }
        port->flow_mode.fetch_or(static_cast<std::uint16_t>(value >> 4));
        if ((value & 0x20) && get_cts(port) == 0) port->flow_state.fetch_or(FS_HELD_CTS);
        if ((value & 0x40) && get_dsr(port) == 0) port->flow_state.fetch_or(FS_HELD_DSR);
        return true;
    case 95: port->rx_param95 = low16; return true;
    case 96: xl.rx_param96 = low16; return true;
    case XL_FILTER: xl.rx_filter = reinterpret_cast<rx_filter_fn>(value); return true;
    default: return chario_detail::xlat_set_shared(port, id, value);
    }
}

}  // namespace

// Releases a remote that the interrupt side has throttled once the ring has
// drained below the marks: XON, RTS and/or DTR as the flow mode says.
void chario_detail::release_throttled(hPORT port) {
    const std::uint16_t head = port->rx_ring.head.load();
    const std::uint16_t tail = port->rx_ring.tail.load();
    const std::uint16_t low_free = port->rx_low_free.load();
    bool release;
    if (head > tail) release = static_cast<std::uint16_t>(head - tail) < low_free;
    else if (head < tail) release = static_cast<std::uint16_t>(tail - head) > port->rx_high_water.load();
    else release = 0 < low_free;
    if (!release) return;
    const std::uint16_t mode = port->flow_mode.load();
    if (mode & FLOW_THROTTLE_XOFF) {
        c_putc_(port, static_cast<std::int16_t>(port->xon_char.load()));
        port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_SENT_XOFF));
    }
    // The line goes up and the mark that it is down goes away with
    // interrupts off: a routine between the two would see the remote still
    // throttled and throttle it no more while the line is up, for as long
    // as this program is kept from its next instruction (on the virtual PC
    // another thread runs routines meanwhile, and the ring overflowed).
    if (mode & (FLOW_THROTTLE_RTS | FLOW_THROTTLE_DTR)) {
        PcInterruptsOff off;
        if (mode & FLOW_THROTTLE_RTS) {
            (void)set_rts(port, 1);
            port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_DROPPED_RTS));
        }
        if (mode & FLOW_THROTTLE_DTR) {
            (void)set_dtr(port, 1);
            port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_DROPPED_DTR));
        }
    }
}

std::int16_t c_getc(hPORT port) {
    if (port->rx_pending.flag) {
        port->rx_pending.flag = 0;
        return deliver(port, static_cast<std::int16_t>(port->rx_pending.ch));
    }
    chario_detail::release_throttle(port);
    if (port->xl.rx_xlat_on == 0) return c_inchar(port);
    return getc_translated(port);
}

// buf holds max + 1 bytes. A max of 0 leaves room for the NUL only: nothing
// is read.
std::int16_t c_gets(hPORT port, char* buf, std::uint16_t max, std::int16_t term) {
    if (max == 0) {
        buf[0] = '\0';
        return 0;
    }
    XlatSettings& xl = port->xl;
    if (xl.rx_first_timeout == 0 && xl.rx_timeout != 0) xl.rx_first_timeout = xl.rx_timeout;

    const std::uint16_t saved_timeout = xl.rx_timeout;
    xl.rx_timeout = xl.rx_first_timeout;
    std::int16_t c = c_getc(port);
    xl.rx_timeout = saved_timeout;

    std::uint16_t n = 0;
    std::int16_t error = 0;
    if (c >= 0) {
        buf[0] = static_cast<char>(c);
        n = 1;
        if (c == term) error = -1;  // a terminator as the first character is kept
    } else if (c != RX_DROPPED) {
        error = c;
    }
    while (error == 0 && n < max) {
        c = c_getc(port);
        if (c >= 0) {
            buf[n] = static_cast<char>(c);
            if (c == term) break;  // overwritten by the NUL below
            ++n;
        } else if (c == RX_TIMEOUT) {
            break;
        } else if (c != RX_DROPPED) {
            error = c;
        }
    }
    buf[n] = '\0';
    return error == RX_USER_ABORT ? RX_USER_ABORT : static_cast<std::int16_t>(n);
}

std::int16_t set_rx_xlat(hPORT port, std::int16_t id, std::intptr_t value) {
    if (port->drv_set_rx_xlat && port->drv_set_rx_xlat(port, id, value) == ERR_XLAT_REFUSED) {
        return ERR_XLAT_REFUSED;
    }
    if (!rx_apply(port, id, value)) return -1;
    port->xl.rx_xlat_on = value != 0 ? 1 : static_cast<std::uint16_t>(isrxxlat(port));
    return 0;
}

std::intptr_t get_rx_xlat(hPORT port, std::int16_t id) {
    if (port->drv_get_rx_xlat) {
        const std::intptr_t r = port->drv_get_rx_xlat(port, id);
        if (r >= 0) return r;
    }
    const XlatSettings& xl = port->xl;
    switch (id) {
    case XL_DISPLAY: return (xl.xlat_flags & XF_RX_DISPLAY) ? 1 : 0;
    case XL_ECHO: return (xl.xlat_flags & XF_RX_ECHO) ? 1 : 0;
    case XL_MONITOR1: return reinterpret_cast<std::intptr_t>(port->monitor_fn1);
    case XL_MONITOR2: return reinterpret_cast<std::intptr_t>(port->monitor_fn2);
    case XL_ACTIVE: return isrxxlat(port);
    case XL_EOL: return xl.rx_eol_mode;
    case XL_CASE: return xl.rx_case;
    case XL_STRIP8: return xl.rx_strip8;
    case XL_TIMEOUT: return xl.rx_timeout;
    case XL_FLOW: return static_cast<std::intptr_t>((port->flow_mode.load() & FLOW_MODE_OBEY_MASK) << 4);
    case XL_FILTER: return reinterpret_cast<std::intptr_t>(xl.rx_filter);
    default: {
        std::intptr_t r = -1;
        chario_detail::xlat_get_shared(port, id, &r);
        return r;
    }
    }
}

std::int16_t isrxxlat(hPORT port) {
    const XlatSettings& xl = port->xl;
    const bool active = xl.xlat_flags != 0 || xl.rx_eol_mode != 0 || xl.rx_case != 0 ||
                        xl.rx_strip8 != 0 || xl.rx_first_timeout != 0 || xl.rx_timeout != 0 ||
                        xl.rx_param96 != 0 || (port->flow_mode.load() & FLOW_MODE_OBEY_MASK) != 0 ||
                        port->status != 0;
    return active ? 1 : 0;
}

std::int16_t save_xlat(hPORT port, XlatSave* save) {
    save->xl = port->xl;
    save->slot = port->slot;
    return 0;
}

std::int16_t restore_xlat(hPORT port, const XlatSave* save) {
    port->xl = save->xl;
    port->slot = save->slot;
    return 0;
}

std::int16_t c_rx_echo_(hPORT port, std::int16_t ch) {
    const std::uint16_t flags = port->xl.xlat_flags;
    if ((flags & (XF_RX_DISPLAY | XF_RX_ECHO | XF_RX_MONITOR1 | XF_RX_MONITOR2)) == 0) return 0;
    if ((flags & XF_RX_MONITOR1) && port->monitor_fn1) port->monitor_fn1(ch, port);
    if ((flags & XF_RX_MONITOR2) && port->monitor_fn2) port->monitor_fn2(ch, port);
    return 0;
}

std::int16_t vdx_get_status(hPORT port) {
    const std::int16_t r = port->xfer_result;
    port->xfer_result = 0;
    return r;
}

std::int16_t vdx_get_errno() { return zb_errno.exchange(0); }
