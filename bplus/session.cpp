// B Plus session: bplus_xfer runs one session on a port, from the host's
// ENQ to the end of the one transfer the host asks for, and bp_transfer_
// hands the "T" packet to the download or the upload.
//
// States (BpSession) and who moves on; the character-driven ones come from
// bp_session_next():
//
//   (fsend)    type the file name and CR --> WaitEnq
//   (freceive) the caller saw the ENQ   --> Answer
//   WaitEnq    --ENQ (either parity)--> Answer  --DLE--> AfterDle  --other, time-out--> WaitEnq
//   Answer     --bp_login_enq()--> WaitDle
//   WaitDle    --DLE--> AfterDle   --other, time-out--> WaitDle (no limit)
//   AfterDle   --"B"--> ReadPacket --other--> WaitEnq
//   ReadPacket bp_read_() with the packet expected, then by its type:
//                acknowledgement only --> WaitDle
//                "+" --bp_transport_parms_()--> WaitDle | Fail, or ReadPacket
//                    holding the host's packet that came during its wait
//                "T" --bp_transfer_()--> End | Fail
//                "F" --acknowledged--> End (cancelled by the host)
//                "N" --counted--> ReadPacket (read from idle), Fail past the retry limit
//              a failed read --> Fail
//   carrier loss --> End; keyboard abort --> Abort
//   Abort, Fail --bp_send_failure_("A")--> End
//
// Invariants: the state block is freed at the end of every call; the port's
// line settings, translation state and kbd_clear_ are restored on every
// way out; at most one failure packet goes out per session.
#include <cstring>

#include "bplus/bplus.h"
#include "chario/chario.h"

namespace {

constexpr std::int16_t DATA_BITS = 8;
constexpr std::int16_t NO_PARITY = 0;
constexpr std::int16_t STOP_BITS = 1;
constexpr std::uint16_t MIN_TIMEOUT_MS = 55;

// What the session put aside to restore at its end.
struct Saved {
    std::int16_t databits = 0, parity = 0, stopbits = 0;
    std::int16_t kbd_clear = 0;
    XlatSave xlat{};
    op_write_fn write = nullptr;
    echo_fn_t echo = nullptr;
};

struct Session {
    hPORT port;
    BplusState* st;
    XferRecord* xr;
    BpSession state = BpSession::WaitDle;
    std::int16_t result = 0;
    std::uint16_t unexpected = 0;
    bool read_from_idle = false;  // the next read begins at idle, not at the digit
    bool held = false;            // the receive record holds a packet still to handle
    bool downloaded = false;      // a download ran: its outcome is the session's
};

void borrow_port(hPORT port, const BplusState* st, Saved* saved) {
    saved->kbd_clear = kbd_clear_;
    // Written only when it changes: a session on another port holds it at
    // 1 as well and must not see it move.
    if (kbd_clear_ != 1) kbd_clear_ = 1;
    (void)save_xlat(port, &saved->xlat);
    port->xl.rx_xlat_on = 1;
    port->xl.tx_xlat_on = 1;
    port->xl.tx_eol_mode = 0;
    port->xl.tx_case = 0;
    port->xl.tx_strip8 = 0;
    // A time-out of 0 would make every wait a busy poll: one tick at least.
    (void)set_rx_xlat(port, XL_TIMEOUT, st->timeout != 0 ? st->timeout : MIN_TIMEOUT_MS);

    saved->databits = get_databits(port);
    saved->parity = get_parity(port);
    saved->stopbits = get_stopbits(port);
    if (saved->databits != DATA_BITS) (void)set_databits(port, DATA_BITS);
    if (saved->parity != NO_PARITY) (void)set_parity(port, NO_PARITY);
    if (saved->stopbits != STOP_BITS) (void)set_stopbits(port, STOP_BITS);
    saved->write = port->op_write;
    saved->echo = port->echo_fn;
    if (port->terminal != nullptr) {
        port->op_write = port->terminal->saved_write;
        port->echo_fn = port->terminal->saved_echo;
    }
}

void give_back_port(hPORT port, const Saved& saved) {
    if (port->terminal != nullptr) {
        port->op_write = saved.write;
        port->echo_fn = saved.echo;
    }
    (void)set_databits(port, saved.databits);
    (void)set_parity(port, saved.parity);
    (void)set_stopbits(port, saved.stopbits);
    (void)restore_xlat(port, &saved.xlat);
    if (kbd_clear_ != saved.kbd_clear) kbd_clear_ = saved.kbd_clear;
}

// fsend: the host is told which file comes (its name and CR); up to five
// characters of its echo are taken without waiting.
void type_file_name(hPORT port, const XferRecord* xr) {
    if (xr->head != nullptr) (void)c_puts(port, xr->head->name);
    (void)c_putc(port, BP_CR);
    for (std::uint16_t i = 0; i < BP_NAME_POLLS; ++i) {
        const std::int16_t c = c_inchar(port);
        if (c < 0 || c == BP_LF) break;
    }
}

// A character-driven state. A receive failure ends (carrier) or aborts
// (keyboard) the session.
void wait_step(Session& s) {
    const std::int16_t c = c_getc(s.port);
    if (c == RX_NO_CARRIER || c == RX_USER_ABORT) s.result = c;
    s.state = bp_session_next(s.state, c);
}

// ReadPacket: one packet, handled by its type.
void read_packet(Session& s) {
    BpPacket* rec = s.st->rx;
    if (s.held) {
        s.held = false;
    } else {
        std::memset(rec, 0, sizeof *rec);
        const bool expect = !s.read_from_idle;
        s.read_from_idle = false;
        if (bp_read_(s.port, rec, expect) != 0) {
            s.result = -1;
            s.state = BpSession::Fail;
            return;
        }
    }
    switch (rec->type) {
    case 0:
        s.state = BpSession::WaitDle;
        break;
    case BP_TYPE_PARMS:
        s.result = bp_transport_parms_(s.port, rec);
        s.state = s.result < 0 ? BpSession::Fail : BpSession::WaitDle;
        // The host's next packet may have come while we waited for the
        // acknowledgement of our "+" (it settles ours): it is handled, not
        // dropped.
        if (s.result >= 0 && rec->type != 0) {
            s.held = true;
            s.state = BpSession::ReadPacket;
        }
        break;
    case BP_TYPE_TRANSFER:
        s.downloaded = rec->length > 0 && rec->data[0] == BP_T_DOWNLOAD;
        s.result = bp_transfer_(s.port, rec);
        s.state = s.result < 0 ? BpSession::Fail : BpSession::End;
        break;
    case BP_TYPE_FAILURE:
        // The host gives up before any transfer: acknowledged, and the
        // session ends as cancelled by the remote.
        bp_send_ack_(s.port, rec->sequence);
        s.result = XFER_REMOTE_CANCEL;
        s.state = BpSession::End;
        break;
    default:
        // A data packet outside a transfer.
        if (++s.unexpected > s.st->retries) {
            s.result = -1;
            s.state = BpSession::Fail;
        } else {
            s.read_from_idle = true;
        }
        break;
    }
}

void run(Session& s) {
    while (s.state != BpSession::End) {
        switch (s.state) {
        case BpSession::Answer:
            xfer_event(s.port, s.xr, XFER_ENQ_RCVD, 0);
            (void)bp_login_enq(s.port);
            s.state = BpSession::WaitDle;
            break;
        case BpSession::ReadPacket: read_packet(s); break;
        case BpSession::Abort:
        case BpSession::Fail:
            (void)bp_send_failure_(s.port, BP_FAIL_ABORT);
            s.state = BpSession::End;
            break;
        default: wait_step(s); break;
        }
    }
}

// The session's outcome into xfer_result; what bplus_xfer returns.
std::int16_t finish(const Session& s) {
    hPORT port = s.port;
    if (s.downloaded) {
        port->xfer_result = s.st->outcome;
        return s.st->outcome == 0 ? 0 : -1;
    }
    if (s.st->remote_failed) {
        port->xfer_result = XFER_REMOTE_CANCEL;
        return -1;
    }
    port->xfer_result = s.result;
    // A cancel by the host is a failure, whichever front end called.
    return s.result > 0 ? -1 : s.result;
}

}  // namespace

BpSession bp_session_next(BpSession state, std::int16_t c) {
    using S = BpSession;
    if (c == RX_NO_CARRIER) return S::End;
    if (c == RX_USER_ABORT) return S::Abort;
    switch (state) {
    case S::WaitEnq:
        if (c < 0) return S::WaitEnq;
        if ((c & 0x7F) == BP_ENQ) return S::Answer;
        if ((c & 0x7F) == BP_DLE) return S::AfterDle;
        return S::WaitEnq;
    case S::WaitDle:
        return c == BP_DLE ? S::AfterDle : S::WaitDle;
    case S::AfterDle:
        return c == BP_LEAD ? S::ReadPacket : S::WaitEnq;
    default:
        return state;
    }
}

std::int16_t bp_transfer_(hPORT port, const BpPacket* packet) {
    if (packet->length == 0) return -1;
    switch (packet->data[0]) {
    case BP_T_DOWNLOAD: return bp_download(port);
    case BP_T_UPLOAD: return bp_upload_(port);
    default: return -1;
    }
}

std::int16_t bplus_xfer(hPORT port, std::int16_t protocol, std::uint16_t, xfer_callback_t callback) {
    if (std::int16_t r = b_set(port, XPARM_INIT, 0); r != 0) return r;
    BplusState* st = port->bplus;
    if (get_tx_xlat(port, XL_CARRIER) == 1) (void)b_set(port, XPARM_CARRIER_WATCH, 1);
    XferRecord* xr = port->xfer;
    if (xr != nullptr) {
        xr->protocol = protocol;
        xr->callback = callback;
    }
    st->protocol = protocol;
    st->sequence = st->slot = st->ack_toggle = st->outstanding = 0;
    st->history_first = 0;
    st->failure_sent = st->remote_failed = 0;
    st->outcome = 0;
    port->xfer_result = 0;

    Saved saved;
    borrow_port(port, st, &saved);
    std::memset(&st->received, 0, sizeof st->received);
    st->rx = &st->received;

    Session s{port, st, xr};
    if (xr != nullptr && xr->count != 0) {
        type_file_name(port, xr);
        s.state = BpSession::WaitEnq;
    } else {
        s.state = BpSession::Answer;
    }
    run(s);
    const std::int16_t result = finish(s);

    give_back_port(port, saved);
    (void)b_set(port, XPARM_RELEASE, 0);
    return result;
}
