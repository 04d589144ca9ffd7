// Kermit prefix encoding of file data and its decoding.
//
// One file byte becomes, in this order: an optional repeat prefix (REPT
// and tochar(count)) for a run of three or more, an optional 8th-bit
// prefix (QBIN, bit 7 then cleared), and the byte itself, control-prefixed
// (QCTL and ctl(c)) when it is a control character, or QCTL-quoted when it
// is itself one of the prefixes in use.
//
// The decoder is bounded where the classic one is not: it never writes
// past its output, never reads past the data, and refuses (-1) data that
// ends inside a prefix or carries a repeat count no encoder makes.
#include "kermit/kermit.h"
#include "xfer/xfer.h"

namespace {

// Where k_encode_ puts its characters.
struct Writer {
    char* data;
    std::uint16_t n = 0;
    void put(std::int16_t c) { data[n++] = static_cast<char>(c); }
};

// Characters of one byte after its repeat prefix: 8th-bit prefix, then the
// control or quote prefix, then the character.
void put_byte(Writer& w, const KermitParams* kp, std::int16_t c) {
    const auto qctl = static_cast<std::int16_t>(kp->use[KF_QCTL]);
    const auto qbin = static_cast<std::int16_t>(kp->use[KF_QBIN]);
    const auto rept = static_cast<std::int16_t>(kp->use[KF_REPT]);
    if (qbin != 0) {
        if (c & 0x80) {
            w.put(qbin);
            c = static_cast<std::int16_t>(c & 0x7F);
        }
        if (c == qbin) w.put(qctl);
    }
    const std::int16_t low = static_cast<std::int16_t>(c & 0x7F);
    if (k_is_control(c)) {
        w.put(qctl);
        w.put(k_ctl(c));
        return;
    }
    if (low == qctl || (rept != 0 && low == rept)) w.put(qctl);
    w.put(c);
}

}  // namespace

std::int16_t k_encode_(KermitParams* kp, XferRecord* xr, char* data) {
    const auto rept = static_cast<std::int16_t>(kp->use[KF_REPT]);
    // A pass writes at most five characters (six with a pair read ahead):
    // stop once fewer than that are left below the remote's MAXL (its LEN
    // counts SEQ, TYPE and the check's one or three characters more).
    const auto extra_check = static_cast<std::int16_t>(k_check_length_(kp->use[KF_CHKT]) - 1);
    const std::int16_t stop_at = static_cast<std::int16_t>(kp->use[KF_MAXL] - 9 - extra_check);
    Writer w{data};
    std::int16_t taken = 0;
    std::int16_t held = -1;  // a byte read ahead by the run count
    do {
        std::int16_t c = held;
        held = -1;
        if (c < 0) {
            c = c_fgetc_(xr);
            if (c < 0) {
                if (c != -1) kp->read_error = c;
                break;
            }
        }
        ++taken;
        if (rept != 0) {
            std::int16_t n = 1;
            while (n < K_MAX_REPEAT && c_fpeekc_(xr) == c) {
                held = c_fgetc_(xr);
                ++n;
            }
            if (n > 2) {
                w.put(rept);
                w.put(k_tochar(n));
                held = -1;
                taken = static_cast<std::int16_t>(taken + n - 1);
            }
        }
        put_byte(w, kp, c);
    } while (static_cast<std::int16_t>(w.n) < stop_at || held >= 0);
    return taken;
}

std::int16_t k_decode_(const char* data, std::uint8_t* out, std::uint16_t out_size, std::int16_t length,
                       std::int16_t qctl, std::int16_t qbin, std::int16_t rept) {
    if (out_size == 0) return -1;
    std::uint16_t total = 0;
    std::int16_t i = 0;
    // The next data character, or -1 past the end.
    auto next = [&]() -> std::int16_t { return i < length ? static_cast<std::uint8_t>(data[i++]) : -1; };
    while (i < length) {
        std::int16_t c = next();
        std::int16_t count = 1;
        if (rept != 0 && c == rept) {
            const std::int16_t n = next();
            if (n < 0) return -1;
            count = k_unchar(n);
            if (count < 0 || count > K_MAX_REPEAT) return -1;
            if ((c = next()) < 0) return -1;
        }
        bool high = false;
        if (qbin != 0 && c == qbin) {
            high = true;
            if ((c = next()) < 0) return -1;
        }
        if (qctl != 0 && c == qctl) {
            if ((c = next()) < 0) return -1;
            const std::int16_t low = static_cast<std::int16_t>(c & 0x7F);
            const bool quoted = low == qctl || (qbin != 0 && low == qbin) || (rept != 0 && low == rept);
            if (!quoted) c = k_ctl(c);
        }
        if (high) c = static_cast<std::int16_t>(c | 0x80);
        if (total + static_cast<std::uint16_t>(count) >= out_size) return -1;
        for (std::int16_t k = 0; k < count; ++k) out[total++] = static_cast<std::uint8_t>(c);
    }
    out[total] = 0;
    return static_cast<std::int16_t>(total);
}
