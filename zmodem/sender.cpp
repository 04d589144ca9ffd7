// ZMODEM sender: z_tx_ sends every file of the transfer queue in one
// session.
//
// States (values are frame types and result codes) and who moves on:
//
//   START    --"rz\r"-->                         ZRQINIT
//   ZRQINIT  --hex ZRQINIT, get_zrinit()-->      ZFILE | ZCAN... (ends)
//   ZFILE    --offer_file(): ZFILE hdr + info--> ZDATA | ZSKIP | ends
//   ZDATA    --data_phase(): stream, ZEOF-->     ZFILE (done: funload, next file or ZFIN)
//                                                ZSKIP | ZCAN (ends) | -1 (ends)
//   ZSKIP    --funload-->                        ZFILE | ZFIN
//   ZFIN     --z_s_fin_(): ZFIN <-> ZFIN, "OO"--> ZCOMPL (success) | ends
//
// Ending states: ZCOMPL success; ZCAN remote cancel; RX_NO_CARRIER;
// RX_USER_ABORT (sends the cancel sequence); XFER_NO_START (no receiver
// answered); XFER_TIMEOUT (the receiver stopped answering during a file);
// anything else is a failure (-1). Every wait for the receiver's headers is
// bounded, a file's offer and the closing ZFIN exchange included. The
// parameter block lives exactly as long as the call.
#include <algorithm>

#include "chario/chario.h"
#include "xfer/xfer.h"
#include "xmodem/xmodem.h"
#include "zmodem/zmodem.h"

namespace {

constexpr std::int16_t ST_START = 0x7FFF;
constexpr std::uint32_t Z_RESYNC_WAIT_MS = 5000;
constexpr int Z_OFFER_EXTRA_REPLIES = 4;

struct Ending {
    bool done = false;
    std::int16_t code = 1;    // 1 success, else the xfer_result code
    std::int16_t result = 0;  // what z_tx_ returns
};

void end_with(Ending& e, std::int16_t code, std::int16_t result) {
    e.done = true;
    e.code = code;
    e.result = result;
}

void send_hex(hPORT port, std::int16_t type, std::uint32_t value) {
    stohdr_(port->zmodem->tx_hdr, value);
    z_s_hh_(port, type, port->zmodem->tx_hdr);
}

void send_bin(hPORT port, std::int16_t type, std::uint32_t value) {
    stohdr_(port->zmodem->tx_hdr, value);
    z_s_hb_(port, type, port->zmodem->tx_hdr);
}

// Adopts the receiver's ZRINIT: CRC-32 when both sides can, its escape
// request, its buffer length, and a block length for the line speed.
void adopt_zrinit(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    zp->rx_flags = zp->rx_hdr[ZF0];
    xfer_event(port, port->xfer, XFER_ZFRAME + ZRINIT, zp->rx_flags);
    zp->crc32 = ((zp->capabilities & CANFC32) && (zp->rx_flags & CANFC32)) ? 1 : 0;
    zp->escape_request = static_cast<std::int16_t>(zp->escape_request | (zp->rx_flags & ESCCTL));
    zp->rx_buflen = static_cast<std::uint16_t>(zp->rx_hdr[ZP0] + 256u * zp->rx_hdr[ZP1]);
    if (zp->block_length < Z_MAX_BLOCK) {
        if (zp->speed >= 300) zp->block_length = 256;
        if (zp->speed >= 1200) zp->block_length = 512;
        if (zp->speed >= 2400) zp->block_length = Z_MAX_BLOCK;
    }
    // The transmit buffer holds one subpacket of at most Z_MAX_BLOCK bytes,
    // whatever XPARM_ZM_BLOCKSIZE asked for.
    if (zp->block_length > Z_MAX_BLOCK) zp->block_length = Z_MAX_BLOCK;
    if (zp->block_length == 0) zp->block_length = Z_DEF_BLOCK;
    if (zp->rx_buflen != 0 && zp->block_length > zp->rx_buflen) zp->block_length = zp->rx_buflen;
}

// State ZRQINIT: the receiver's ZRINIT after our hex ZRQINIT.
std::int16_t get_zrinit(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    std::int16_t result = XFER_NO_START;
    for (std::uint16_t i = 0; i < zp->retries; ++i) {
        const std::int16_t r = z_r_h_(port, zp->rx_hdr);
        switch (r) {
        case ZRINIT:
            adopt_zrinit(port);
            return ZFILE;
        case ZCHALLENGE:
            xfer_event(port, xr, XFER_ZFRAME + ZCHALLENGE, reinterpret_cast<std::intptr_t>(zp->rx_hdr));
            send_hex(port, ZACK, zp->rx_pos);
            break;
        case ZCAN:
            xfer_event(port, xr, XFER_ZFRAME + ZCAN, ZCOMPL);
            return XFER_REMOTE_CANCEL;
        case -1:
            xfer_event(port, xr, XFER_NO_START, i + 1);
            result = XFER_NO_START;
            break;
        case ZRQINIT:
            xfer_event(port, xr, XFER_ZFRAME + ZRQINIT, ZCOMPL);
            if (zp->rx_hdr[ZF0] == ZCOMMAND) break;
            return RX_USER_ABORT;
        case RX_USER_ABORT:
            return r;
        default:
            send_hex(port, ZNAK, 0);
            result = r;
            break;
        }
    }
    return result;
}

void close_file(XferRecord* xr) {
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
}

// CRC-32 of the file's first `limit` bytes (0: the whole file), for ZCRC.
std::uint32_t file_crc(XferRecord* xr, std::uint32_t limit) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        const std::int16_t c = c_fgetc_(xr);
        if (c < 0) break;
        if (--limit == 0) break;
        crc = crc32_step(static_cast<std::uint8_t>(c), crc);
    }
    (void)fseekbuf_(xr, 0);
    return ~crc;
}

// After a ZRINIT in answer to our ZFILE: looks for the start of the next
// header. true: a '*' came (read the header); false: send the ZFILE again.
bool await_header_start(hPORT port) {
    const ZmodemParams* zp = port->zmodem;
    std::int32_t allowance = static_cast<std::int32_t>(zp->window) + zp->speed;
    while (allowance-- > 0) {
        const std::int16_t c = c_waitc(port, -1, Z_RESYNC_WAIT_MS);
        if (c == ZPAD) return true;
        if (c <= 0) return false;
    }
    return false;
}

// State ZFILE: prepares the buffer and announces the queue's first file.
std::int16_t offer_file(hPORT port, std::uint16_t size, Ending& e) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    if (std::int16_t r = fmakebuf_(xr, size); r != 0) {
        end_with(e, ERR_NO_MEMORY, r);
        return r;
    }
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xr->name));
    xfer_event(port, xr, XFER_FILE_SIZE, xr->status.st_size);
    xfer_event(port, xr, XFER_FILE_DATE, static_cast<std::intptr_t>(xr->status.st_modtime));
    xfer_event(port, xr, XFER_TX_START, xr->flags);
    xfer_event(port, xr, XFER_BYTES, 0);
    std::uint8_t info[Z_FILE_INFO_SIZE];
    ymodem_hdr_build_(info, xr->name, &xr->status);

    std::int16_t result = -1;
    bool send = true;
    // Headers this offer may take (ZRINIT repeats, ZCRC requests) before
    // the receiver counts as not taking the file.
    int replies = 2 * zp->retries + Z_OFFER_EXTRA_REPLIES;
    // Answers that came damaged, or did not come, read over: the receiver
    // repeats its answer (ZRINIT, ZRPOS) when it hears nothing more.
    std::uint16_t unreadable = 0;
    // A ZRINIT passed over since the offer went out (one sent before the
    // receiver could see the offer); the next one means it was lost.
    bool invite_passed = false;
    while (send && replies > 0) {
        send = false;
        invite_passed = false;
        zp->tx_hdr[ZF3] = 0;
        zp->tx_hdr[ZF2] = zp->transport;
        zp->tx_hdr[ZF1] = zp->management;
        zp->tx_hdr[ZF0] = zp->conversion;
        z_s_hb_(port, ZFILE, zp->tx_hdr);
        z_s_data_(port, info, Z_FILE_INFO_SIZE, ZCRCW);
        for (bool reading = true; reading && replies-- > 0;) {
            const std::int16_t r = z_r_h_(port, zp->rx_hdr);
            reading = false;
            switch (r) {
            case ZRINIT:
                // A receiver that repeats its invitation sooner than the
                // line falls quiet must still get the offer again.
                if (!invite_passed && await_header_start(port)) {
                    invite_passed = true;
                    reading = true;
                } else {
                    send = true;
                }
                break;
            case ZCRC:
                send_bin(port, ZCRC, file_crc(xr, zp->rx_pos));
                reading = true;
                break;
            case ZRPOS:
                if (zp->rx_pos != 0) {
                    xfer_event(port, xr, XFER_CALIBRATING, zp->rx_pos);
                    for (std::uint32_t k = 0; k < zp->rx_pos; ++k) {
                        if (c_fgetc_(xr) < 0) break;
                    }
                    xfer_event(port, xr, XFER_RECOVERY_AT, zp->rx_pos);
                }
                zp->tx_pos = zp->byte_count = zp->rx_pos;
                zp->last_sync = zp->rx_pos - 1;
                result = ZDATA;
                break;
            case ZNAK:
                // The receiver got the offer damaged and asks for it again.
                send = true;
                break;
            case ZSKIP:
            case RX_USER_ABORT:
            case RX_NO_CARRIER:
                result = r;
                break;
            default:
                if (++unreadable < zp->retries) reading = true;
                else result = -1;
                break;
            }
        }
    }
    if (result != ZDATA) close_file(xr);
    return result;
}

// Fills the transmit buffer with up to block-length bytes of the file.
// The count, or a negative read failure (never stored as data).
std::int16_t z_filbuf_(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    const auto want = static_cast<std::uint16_t>(std::min<std::uint32_t>(zp->block_length, Z_MAX_BLOCK));
    std::int16_t stop = 0;
    const std::uint16_t n = c_fgetn_(port->xfer, zp->tx_buf, want, &stop);
    if (stop == -1) zp->end_of_file = 1;
    else if (stop < 0) return stop;
    return static_cast<std::int16_t>(n);
}

// Lets clean subpackets grow the block length again after a shrink.
void grow_block(ZmodemParams* zp) {
    if (zp->byte_count == zp->last_sync || zp->block_length >= Z_MAX_BLOCK) return;
    std::uint16_t limit = 0;
    if (zp->speed <= 1200) limit = 512;
    else if (zp->speed >= 2400) limit = Z_MAX_BLOCK;
    if (zp->rx_buflen != 0 && limit > zp->rx_buflen) limit = zp->rx_buflen;
    if (zp->block_length < limit) {
        zp->block_length = static_cast<std::uint16_t>(zp->block_length * 2);
        if (zp->block_length > limit) zp->block_length = limit;
    }
}

enum class Step { WaitAck, StartFrame, Stream, Eof, Done };

// State ZDATA: streams the file from the transmit position and ends it with
// ZEOF. Returns ZFILE when the receiver took the file, or the status that
// ended it.
std::int16_t data_phase(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    std::int16_t status = 0;
    std::int32_t left = 0;
    zp->resync_count = 0;
    zp->ack_pos = 0;
    zp->end_of_file = 0;
    Step step = Step::StartFrame;
    while (step != Step::Done) {
        switch (step) {
        case Step::WaitAck: {
            const std::int16_t r = z_sync_(port, 1);
            if (r == ZACK || r == ZRPOS) {
            } else if (r == RX_NO_CARRIER || r == RX_USER_ABORT || r == ZRINIT || r == ZSKIP ||
                       r == ZCAN) {
                status = r;
            } else {
                status = 1;
            }
            step = Step::StartFrame;
            break;
        }
        case Step::StartFrame:
            left = zp->rx_buflen;
            send_bin(port, ZDATA, zp->tx_pos);
            step = status != 0 ? Step::Done : Step::Stream;
            break;
        case Step::Stream: {
            if (is_key(port->xl.abort_key)) {
                status = RX_USER_ABORT;
                step = Step::Done;
                break;
            }
            if ((zp->flags & ZFL_CARRIER_WATCH) && get_dcd(port) == 0) {
                status = RX_NO_CARRIER;
                step = Step::Done;
                break;
            }
            const std::int16_t n = z_filbuf_(port);
            if (n < 0) {
                status = n;
                step = Step::Done;
                break;
            }
            std::uint8_t end = ZCRCG;
            if (zp->end_of_file) {
                end = ZCRCE;
            } else if (zp->byte_count == zp->last_sync) {
                end = ZCRCW;
            } else if (zp->rx_buflen != 0) {
                if (left - n <= 0) end = ZCRCW;
            }
            if (zp->rx_buflen != 0) left -= n;
            const std::int16_t put = z_s_data_(port, zp->tx_buf, static_cast<std::uint16_t>(n), end);
            if (put < 0) {  // the line takes nothing more (held past its bound, a key, the carrier)
                status = put;
                step = Step::Done;
                break;
            }
            zp->tx_pos += static_cast<std::uint32_t>(n);
            zp->byte_count = zp->tx_pos;
            xfer_event(port, xr, XFER_BYTES, zp->byte_count);
            if (end == ZCRCW) {
                step = Step::WaitAck;
                break;
            }
            if (zp->capabilities & (CANFDX | CANOVIO)) {
                bool restart = false;
                for (std::int16_t c; status == 0 && !restart && (c = c_inchar(port)) >= 0;) {
                    if (c != Z_CAN && c != ZPAD) continue;
                    if (c == Z_CAN) zp->pending_cans = 1;
                    const std::int16_t r = z_sync_(port, 1);
                    if (r == ZCAN || r == ZABORT) status = ZCAN;
                    else if (r != ZACK) restart = true;
                }
                if (restart) {
                    step = Step::StartFrame;
                    break;
                }
            }
            grow_block(zp);
            if (status != 0) step = Step::Done;
            else if (zp->end_of_file) step = Step::Eof;
            break;
        }
        case Step::Eof: {
            send_bin(port, ZEOF, zp->tx_pos);
            const std::int16_t r = z_sync_(port, 0);
            if (r == ZACK) break;
            if (r == ZRPOS) step = Step::StartFrame;
            else if (r == ZRINIT) status = ZFILE;
            else if (r == ZSKIP || r == RX_NO_CARRIER || r == RX_USER_ABORT) status = r;
            else status = -1;
            if (status != 0) step = Step::Done;
            break;
        }
        case Step::Done:
            break;
        }
    }
    if (status < 0 || status == ZSKIP || status == ZCAN) (void)c_txflush(port, 0);
    return status;
}

// Drops the finished (or skipped) head file from the queue. false when the
// queue cannot be advanced; the session then ends rather than offer the
// same file again and again.
bool next_file(hPORT port, std::int16_t& state) {
    XferRecord* xr = port->xfer;
    if (funload(static_cast<std::int16_t>(port->queue_index), xr->name) != 0) return false;
    state = xr->count == 0 ? ZFIN : ZFILE;
    return true;
}

void run_session(hPORT port, std::uint16_t size, Ending& e) {
    std::int16_t state = ST_START;
    while (!e.done) {
        switch (state) {
        case ST_START:
            (void)c_puts(port, "rz\r");
            state = ZRQINIT;
            break;
        case ZRQINIT:
            send_hex(port, ZRQINIT, 0);
            state = get_zrinit(port);
            break;
        case ZFILE:
            state = offer_file(port, size, e);
            break;
        case ZSKIP:
            if (!next_file(port, state)) end_with(e, -1, -1);
            break;
        case ZFIN:
            state = z_s_fin_(port);
            break;
        case ZDATA: {
            const std::int16_t r = data_phase(port);
            if (r == ZFILE) {
                if (!next_file(port, state)) end_with(e, -1, -1);
            } else if (r == ZCAN) {
                (void)next_file(port, state);
                end_with(e, XFER_REMOTE_CANCEL, -1);
            } else if (r == -1) {
                // The receiver took the file but stopped answering.
                end_with(e, XFER_TIMEOUT, -1);
            } else if (r < 0 && r != RX_USER_ABORT && r != RX_NO_CARRIER) {
                // The file could not be read: stop the session and tell the
                // receiver, which would otherwise wait for data.
                (void)x_can(port);
                end_with(e, r, -1);
            } else {
                state = r;
            }
            break;
        }
        case ZCOMPL: end_with(e, 1, 0); break;
        case ZCAN:
        case XFER_REMOTE_CANCEL: end_with(e, XFER_REMOTE_CANCEL, -1); break;
        case RX_NO_CARRIER: end_with(e, RX_NO_CARRIER, RX_NO_CARRIER); break;
        case RX_USER_ABORT:
            (void)x_can(port);
            end_with(e, RX_USER_ABORT, RX_USER_ABORT);
            break;
        case XFER_NO_START: end_with(e, XFER_NO_START, XFER_NO_START); break;
        default: end_with(e, -1, -1); break;
        }
    }
}

}  // namespace

std::int16_t z_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback) {
    XferRecord* xr = port->xfer;
    if (xr == nullptr) return -1;
    if (xr->count == 0) {
        port->xfer_result = ERR_NO_FILE;
        return -1;
    }
    xr->callback = callback;
    port->xfer_result = 0;
    // Written only when it changes, so that a receiver running on another
    // port at the same time, which holds it at 1 as well, is not disturbed.
    const std::int16_t saved_kbd = kbd_clear_;
    if (kbd_clear_ != 1) kbd_clear_ = 1;

    XlatSave saved_xlat;
    (void)save_xlat(port, &saved_xlat);
    port->xl.rx_xlat_on = 1;
    port->xl.tx_xlat_on = 1;
    port->xl.tx_eol_mode = 0;
    port->xl.tx_case = 0;
    port->xl.tx_strip8 = 0;

    auto restore = [&]() {
        (void)restore_xlat(port, &saved_xlat);
        if (kbd_clear_ != saved_kbd) kbd_clear_ = saved_kbd;
    };
    if (std::int16_t r = zmodem_set(port, XPARM_INIT, 0); r != 0) {
        restore();
        return r;
    }
    if (get_tx_xlat(port, XL_CARRIER) == 1) (void)zmodem_set(port, XPARM_CARRIER_WATCH, 1);

    op_write_fn saved_write = port->op_write;
    echo_fn_t saved_echo = port->echo_fn;
    if (port->terminal != nullptr) {
        port->op_write = port->terminal->saved_write;
        port->echo_fn = port->terminal->saved_echo;
    }

    Ending e;
    run_session(port, size, e);

    port->xfer_result = e.code == 1 ? 0 : e.code;
    if (e.result < 0) xfer_event(port, xr, port->xfer_result, port->zmodem->byte_count);
    (void)c_rxflush(port, 0);
    if (port->terminal != nullptr) {
        port->op_write = saved_write;
        port->echo_fn = saved_echo;
    }
    restore();
    close_file(xr);
    (void)ffreebuf_(xr);
    (void)zmodem_set(port, XPARM_RELEASE, 0);
    return e.result;
}
