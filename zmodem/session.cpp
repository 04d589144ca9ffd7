// ZMODEM parameter block (zmodem_set / zmodem_get) and the session-control
// exchanges both directions share: the sender's resynchronisation wait
// z_sync_, the closing exchanges z_s_fin_ / z_s_abort_ / z_ack_fin_, and
// the remote-command sender z_s_cmd_.
#include <cstdio>
#include <cstring>

#include "chario/chario.h"
#include "xfer/xfer.h"
#include "zmodem/zmodem.h"

namespace {

// Works on zp because port->zmodem is not assigned until the defaults are in place; fields not
// named here keep what pc_calloc delivered.
void set_defaults(hPORT port, ZmodemParams* zp) {
    zp->block_length = Z_DEF_BLOCK;
    zp->flags = ZFL_KEEP_PARTIAL;
    if (port->status & ST_CARRIER_WATCH) zp->flags |= ZFL_CARRIER_WATCH;
    // Fills in a fallback name without setting ZFL_RX_NAME, so the flag still tells whether a
    // caller chose one.
    std::snprintf(zp->rx_name, Z_NAME_SIZE, "%s", ftempname);
    zp->timeout = Z_DEF_TIMEOUT;
    zp->capabilities = Z_DEF_CAPS;
    zp->conversion = Z_DEF_CONVERSION;
    zp->management = Z_DEF_MANAGEMENT;
    zp->retries = Z_DEF_RETRIES;
    zp->window = Z_DEF_WINDOW;
    zp->char_timeout = Z_DEF_TIMEOUT;
    zp->can_count = Z_DEF_CAN_COUNT;
    zp->answer_type = ZRINIT;
    zp->speed = get_speed(port);
}

void set_flag(ZmodemParams* zp, std::uint8_t bit, std::intptr_t value) {
    if (value != 0) zp->flags |= bit;
    else zp->flags &= static_cast<std::uint8_t>(~bit);
}

// The value is a pointer to a terminated string. Null only withdraws the ZFL_RX_NAME flag and
// leaves the old text in rx_name. The string must not be rx_name itself, the pointer zmodem_get
// hands out, because the buffer is cleared before the copy.
void set_name(ZmodemParams* zp, std::intptr_t value) {
    const char* name = reinterpret_cast<const char*>(value);
    if (name == nullptr) {
        zp->flags &= static_cast<std::uint8_t>(~ZFL_RX_NAME);
        return;
    }
    std::memset(zp->rx_name, 0, Z_NAME_SIZE);
    std::size_t n = 0;
    // Stops one short of Z_NAME_SIZE, so a longer name is cut and the last byte stays the zero
    // written by memset.
    while (n < Z_NAME_SIZE - 1 && name[n] != '\0') {
        zp->rx_name[n] = name[n];
        ++n;
    }
    zp->flags |= ZFL_RX_NAME;
}

std::int16_t send_hex(hPORT port, std::int16_t type, std::uint32_t value) {
    stohdr_(port->zmodem->tx_hdr, value);
    return z_s_hh_(port, type, port->zmodem->tx_hdr);
}

// Shared body of z_s_fin_ and z_s_abort_: send `type` until the receiver
// answers ZFIN, a cancel, a time-out, a key or carrier loss ends it, or
// the attempts run out (-1).
std::int16_t close_exchange(hPORT port, std::int16_t type) {
    ZmodemParams* zp = port->zmodem;
    for (std::uint16_t attempt = 0; attempt < zp->retries; ++attempt) {
        send_hex(port, type, 0);
        const std::int16_t r = z_r_h_(port, zp->rx_hdr);
        if (r == ZFIN) {
            (void)c_puts(port, "OO");
            return ZCOMPL;
        }
        // A time-out ends the exchange at once; only other headers, such as a late ZRPOS, use up
        // attempts and cause another send.
        if (r == ZCAN || r == -1 || r == RX_TIMEOUT || r == RX_USER_ABORT ||
            r == RX_NO_CARRIER) {
            return r;
        }
    }
    return -1;
}

}  // namespace

// Every id except XPARM_RELEASE creates the block when the port has none, even an id that then
// returns -1. XPARM_INIT leaves an existing block as it is, so options set before z_tx_ survive
// its own XPARM_INIT.
std::int16_t zmodem_set(hPORT port, std::int16_t id, std::intptr_t value) {
    // Handled ahead of the allocation, so releasing a port without a block succeeds and creates
    // nothing.
    if (id == XPARM_RELEASE) {
        if (port->zmodem != nullptr) pc_free(port->zmodem);
        port->zmodem = nullptr;
        return 0;
    }
    if (port->zmodem == nullptr) {
        auto* zp = static_cast<ZmodemParams*>(pc_calloc(sizeof(ZmodemParams)));
        if (zp == nullptr) return ERR_NO_MEMORY;
        set_defaults(port, zp);
        port->zmodem = zp;
    }
    ZmodemParams* zp = port->zmodem;
    // Values are narrowed without a range check: 70000 is stored as 4464 in a 16-bit setting, and
    // 300 as 44 in an 8-bit one.
    const auto v16 = static_cast<std::uint16_t>(value);
    const auto v8 = static_cast<std::uint8_t>(value);
    switch (id) {
    case XPARM_INIT: break;
    case XPARM_CARRIER_WATCH: set_flag(zp, ZFL_CARRIER_WATCH, value); break;
    case XPARM_KEEP_PARTIAL: set_flag(zp, ZFL_KEEP_PARTIAL, value); break;
    case XPARM_PROTECT_FILES:
        set_flag(zp, ZFL_PROTECT_FILES, value);
        // Replaces any earlier XPARM_ZM_MANAGEMENT value, and switching protection off writes 0
        // rather than Z_DEF_MANAGEMENT. A caller wanting another value must set it after this one.
        zp->management = value != 0 ? 7 : 0;
        break;
    case XPARM_RETRIES:
    case XPARM_ZM_RETRIES: zp->retries = v16; break;
    case XPARM_TIMEOUT: zp->timeout = v16; break;
    case XPARM_WINDOW: zp->window = v16; break;
    // Stored as given; the sender's adopt_zrinit adjusts it to the line speed, Z_MAX_BLOCK and the
    // receiver's buffer.
    case XPARM_ZM_BLOCKSIZE: zp->block_length = v16; break;
    case XPARM_ZM_CHAR_TIMEOUT: zp->char_timeout = v16; break;
    case XPARM_FILENAME: set_name(zp, value); break;
    case XPARM_CAN_COUNT: zp->can_count = v8; break;
    case XPARM_ZM_CAPS: zp->capabilities = v8; break;
    case XPARM_ZM_CONVERSION: zp->conversion = v8; break;
    case XPARM_ZM_MANAGEMENT: zp->management = v8; break;
    default: return -1;
    }
    return 0;
}

std::intptr_t zmodem_get(hPORT port, std::int16_t id) {
    const ZmodemParams* zp = port->zmodem;
    if (zp == nullptr) return -1;
    switch (id) {
    case XPARM_CARRIER_WATCH: return (zp->flags & ZFL_CARRIER_WATCH) ? 1 : 0;
    case XPARM_PROTECT_FILES: return (zp->flags & ZFL_PROTECT_FILES) ? 1 : 0;
    case XPARM_KEEP_PARTIAL: return (zp->flags & ZFL_KEEP_PARTIAL) ? 1 : 0;
    case XPARM_RETRIES:
    case XPARM_ZM_RETRIES: return zp->retries;
    case XPARM_TIMEOUT: return zp->timeout;
    // Points into the block itself, so it is valid only until the block is released, and it is
    // returned whether or not ZFL_RX_NAME is set.
    case XPARM_FILENAME: return reinterpret_cast<std::intptr_t>(zp->rx_name);
    case XPARM_CAN_COUNT: return zp->can_count;
    case XPARM_WINDOW: return zp->window;
    case XPARM_ZM_BLOCKSIZE: return zp->block_length;
    case XPARM_ZM_CAPS: return zp->capabilities;
    case XPARM_ZM_CONVERSION: return zp->conversion;
    case XPARM_ZM_MANAGEMENT: return zp->management;
    case XPARM_ZM_CHAR_TIMEOUT: return zp->char_timeout;
    default: return -1;
    }
}

// Differs from XPARM_RELEASE in reporting -1 when there is no block.
std::int16_t z_deinit(hPORT port) {
    if (port->zmodem == nullptr) return -1;
    pc_free(port->zmodem);
    port->zmodem = nullptr;
    return 0;
}

// Repositions the send at a ZRPOS; false when the file cannot be moved there.
static bool apply_zrpos(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    (void)c_txflush(port, 0);
    (void)c_rxflush(port, 0);
    xfer_event(port, xr, XFER_CALIBRATING, zp->byte_count);
    // The seek comes before any position is changed, so a failure leaves the send positions as
    // they were.
    if (xr == nullptr || fseekbuf_(xr, static_cast<std::int32_t>(zp->rx_pos)) != 0) return false;
    xfer_event(port, xr, XFER_RECOVERY_AT, zp->rx_pos);
    // Left set after a ZEOF, this would make data_phase close the first resent subpacket as the
    // file's last.
    zp->end_of_file = 0;
    zp->tx_pos = zp->ack_pos = zp->byte_count = zp->rx_pos;
    // Counts repeated requests for the position of the previous resync. With a block length of
    // 1024, the first ZRPOS to 4096 only records it, the next three raise the count to 3, and the
    // fifth makes it 4 and halves the length to 512. Lengths of 32 or less are not halved.
    if (zp->last_sync == zp->rx_pos) {
        ++zp->resync_count;
        if (zp->resync_count > 3 && zp->block_length > 32) zp->block_length /= 2;
    }
    // While byte_count equals last_sync, data_phase ends a subpacket that is not the file's last
    // with ZCRCW, so it waits for an answer before streaming on.
    zp->last_sync = zp->rx_pos;
    return true;
}

// A receiver silent for a whole time-out may be inside a subpacket whose
// end the line lost: it reads any header as data, and each one puts off its
// own time-out (which asks for the data again). So only the first time-out
// in a row is answered with a ZNAK; after it the line stays quiet until the
// receiver speaks.
std::int16_t z_sync_(hPORT port, std::int16_t any_zack) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    bool timed_out = false;  // the last attempt ended in a time-out
    for (std::uint16_t i = 0; i < zp->retries; ++i) {
        const std::int16_t r = z_r_h_(port, zp->rx_hdr);
        // Must be worked out before timed_out is overwritten with this attempt's outcome.
        const bool again = timed_out && r == -1;
        timed_out = r == -1;
        switch (r) {
        case ZRINIT: case ZSKIP: case ZABORT: case ZFIN: case ZCAN:
            return r;
        case RX_USER_ABORT: case RX_NO_CARRIER:
            xfer_event(port, xr, r, zp->byte_count);
            return r;
        case ZRPOS:
            if (!apply_zrpos(port)) return -1;
            return ZRPOS;
        case ZACK:
            zp->ack_pos = zp->rx_pos;
            // After ZEOF, data_phase passes 0: with tx_pos at 8192, a ZACK for 4096 is noted in
            // ack_pos and reading goes on, at the cost of one attempt.
            if (any_zack != 0 || zp->tx_pos == zp->rx_pos) return ZACK;
            continue;
        case -1:
            xfer_event(port, xr, XFER_NO_START, i + 1);
            // Leaves the switch, not the loop, and so skips the ZNAK.
            if (again) break;
            [[fallthrough]];
        default:
            z_s_hb_(port, ZNAK, zp->tx_hdr);
            break;
        }
    }
    // All attempts used up without a decisive answer; after ZEOF, data_phase turns this into -1.
    return 0;
}

std::int16_t z_s_fin_(hPORT port) { return close_exchange(port, ZFIN); }

std::int16_t z_s_abort_(hPORT port) { return close_exchange(port, ZABORT); }

// Answers the sender's ZFIN and waits for its "OO", repeating ZFIN for up to three rounds. Once
// the first 'O' is in, the result is that of the wait for the second.
std::int16_t z_ack_fin_(hPORT port) {
    std::int16_t r = RX_TIMEOUT;
    for (int round = 0; round < 3; ++round) {
        (void)c_rxflush(port, 0);
        send_hex(port, ZFIN, 0);
        r = c_waitc(port, 'O', 1000);
        if (r == 'O') {
            r = c_waitc(port, 'O', 500);
            break;
        }
        if (r == RX_USER_ABORT || r == RX_NO_CARRIER) break;
    }
    return r;
}

// Returns 0 once the receiver reports ZCOMPL, otherwise -1. Both error branches below add to the
// same count, which is not reset between resends.
std::int16_t z_s_cmd_(hPORT port, const std::uint8_t* cmd, std::uint16_t length) {
    ZmodemParams* zp = port->zmodem;
    zp->errors = 0;
    for (;;) {
        stohdr_(zp->tx_hdr, static_cast<std::uint32_t>(static_cast<std::uint16_t>(zp->cmd_number)));
        // Must follow stohdr_, which fills the whole header. The number is cut to 16 bits, so it
        // does not reach this byte.
        zp->tx_hdr[ZF0] = zp->cmd_flags;
        z_s_hb_(port, ZCOMMAND, zp->tx_hdr);
        z_s_data_(port, cmd, length, ZCRCW);
        zp->char_timeout = Z_DEF_TIMEOUT;
        bool resend = false;
        while (!resend) {
            const std::int16_t r = z_r_h_(port, zp->rx_hdr);
            switch (r) {
            // Read past without resending or counting an error.
            case ZRQINIT: case ZRINIT: continue;
            case ZCOMPL: return 0;
            case ZSKIP: case ZABORT: case ZFIN: case ZRPOS: case ZCAN: return -1;
            case -1:
                // With cmd_limit at 2, the first two such results resend the command and the third
                // gives up.
                if (++zp->errors > zp->cmd_limit) return -1;
                resend = true;
                break;
            default:
                if (r < 0) return -1;  // time-out, key or carrier: give up
                if (++zp->errors > 20) return -1;
                resend = true;
                break;
            }
        }
    }
}
