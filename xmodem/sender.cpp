// XMODEM/YMODEM sender: xmodem_tx_ sends every file of the transfer queue,
// for protocol numbers 105..109. Plain XMODEM (checksum, CRC, 1K) sends each
// file as an exchange of its own that the receiver starts; YMODEM announces
// each file with a block 0 and closes the batch with an empty one; YMODEM-g
// streams its blocks without waiting for acknowledgements.
//
// Phases of a session (Phase) and who moves on:
//
//   Start    --start_file(): x_get_protocol_, fmakebuf_-->        Header (YMODEM, YMODEM-g) | Data
//            --no start, cancel, key, carrier; queue empty-->     Done
//   Header   --header_phase(): block 0, then ACK and "C" (YMODEM-g: "G")--> Data
//            --not taken within the retries-->                    FileEnd (the file fails)
//   Data     --data_phase(): a block per turn, each ACKed (YMODEM-g: none,
//              a cancel run is polled for instead)-->             Eot after the last block
//              (at once for an empty file of a batch)
//            --retries used, cancel, key, carrier, unreadable file--> FileEnd
//   Eot      --eot_phase(): EOT until ACKed-->                    FileEnd
//   FileEnd  --file_end(): file closed and taken off the queue-->  Start (files left) | BatchEnd
//                                                                 (YMODEM, last file sent) | Done
//   BatchEnd --batch_end(): the empty block 0 on "C"/"G", its ACK (YMODEM-g: none)--> Done
//
// Invariants: the try counter counts sends of the current packet (block 0,
// a data block or EOT) and the CAN counter the CANs seen since it was
// built; an answer counts only when it came after the packet had gone out
// (wait_answer); the block counter's low 8 bits are the number on the wire.
// Once a file has failed the session's outcome stays failed, whatever
// follows.
// The port is borrowed for exactly the length of xmodem_tx_ (x_port_borrow_,
// kbd_clear_, the sender's translation overrides).
#include "xmodem/xmodem.h"

namespace {

enum class Phase { Start, Header, Data, Eot, FileEnd, BatchEnd, Done };

constexpr std::int16_t FILE_DONE = 0x7FFF;   // status: the EOT was acknowledged
constexpr std::int16_t STOP_CANCEL = X_CAN;  // stop reason: the receiver cancelled
constexpr std::int16_t STOP_LAST = 0x7FFE;   // stop reason: the last file is done
constexpr std::int16_t CANCELLED = -1;       // status of a cancelled file

struct TxSession {
    hPORT port;
    XferRecord* xr;
    XmodemParams* xp;
    std::uint16_t buffer_size;    // requested file buffer
    std::uint32_t block;          // block counter
    std::uint16_t tries;          // sends of the current packet
    std::uint16_t cans;           // CANs since the current packet was built
    std::uint16_t can_run;        // YMODEM-g: consecutive CANs across polls
    std::int16_t status;          // 0 while the file goes on
    std::int16_t stop;            // 0 while the session goes on
    std::int16_t failed;          // the first failed file's status, 0 if none
    std::int16_t end_of_file;     // last x_build_block_ result
    std::uint8_t packet[X_MAX_PACKET];
};

bool batch_protocol(const XferRecord* xr) {
    return xr->protocol == XFER_PROTO_YMODEM || xr->protocol == XFER_PROTO_YMODEM_G;
}
bool streaming(const XferRecord* xr) { return xr->protocol == XFER_PROTO_YMODEM_G; }

std::int16_t wait_char(const TxSession& s) { return c_waitc(s.port, -1, s.xp->timeout); }

// Both ends of a session stop together on these: the code is the status
// and the stop reason.
void stop_with(TxSession& s, std::int16_t code) {
    s.status = code;
    s.stop = code;
}

// One CAN of an acknowledgement wait. true when it completes the run of
// the cancel count: the receiver is told (cancel sequence) and the file
// and session end.
bool cancel_run_complete(TxSession& s) {
    if (++s.cans < s.xp->can_count) return false;
    (void)x_can(s.port);
    s.stop = STOP_CANCEL;
    s.status = CANCELLED;
    xfer_event(s.port, s.xr, XFER_REMOTE_CANCEL);
    return true;
}

// The answers block 0 and EOT take alike: a NAK sends the packet again, a
// CAN waits for the rest of the cancel run, a lost carrier or the abort key
// stops the session. false when the file ends; `send` says whether the
// packet goes out again.
bool resend_or_end(TxSession& s, std::int16_t c, bool& send) {
    switch (c) {
    case X_NAK:
        (void)c_rxflush(s.port, 0);
        xfer_event(s.port, s.xr, XFER_NAK_RCVD);
        return true;
    case X_CAN:
        if (cancel_run_complete(s)) return false;
        send = false;
        return true;
    default:  // RX_NO_CARRIER, RX_USER_ABORT
        stop_with(s, c);
        return false;
    }
}

std::uint32_t bytes_sent(const TxSession& s) { return s.block * s.xp->block_size; }

// Waits until the interrupt-driven transmitter has handed everything to the
// UART, bounded so that a line held off for good cannot hold the sender.
void wait_transmitter_idle(const TxSession& s, std::uint32_t limit_ms) {
    const std::uint32_t start = GETTICKCOUNT();
    while ((s.port->tx_active.load() & TXA_RUNNING) != 0 && GETTICKCOUNT() - start < limit_ms) pc_idle();
}

// The next character in answer to what was just sent. One that arrives
// while the packet is still going out is older than any answer to it (the
// receiver needs the last byte first) and is passed over: a late second
// answer to an earlier packet, such as the ACK of a block the receiver got
// twice, would otherwise be taken for this packet's. CAN is never passed
// over, and no more characters than a packet holds.
std::int16_t wait_answer(const TxSession& s) {
    std::int16_t c = RX_TIMEOUT;
    for (std::uint16_t passed = 0; passed <= X_MAX_PACKET; ++passed) {
        c = wait_char(s);
        if (c < 0 || c == X_CAN || (s.port->tx_active.load() & TXA_RUNNING) == 0) break;
    }
    return c;
}

// Start: the receiver's start character for this file, then its buffer and
// the announcement events.
Phase start_file(TxSession& s) {
    XferRecord* xr = s.xr;
    if (xr->count == 0 || xr->head == nullptr) return Phase::Done;
    if (x_get_protocol_(s.port, xr) != 1) {
        if (s.failed == 0) s.failed = s.port->xfer_result;
        return Phase::Done;
    }
    s.status = 0;
    s.block = 1;
    if (std::int16_t r = fmakebuf_(xr, s.buffer_size); r != 0) {
        // The receiver has started and waits for data that will not come.
        (void)x_can(s.port);
        s.failed = r == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_NO_FILE;
        return Phase::Done;
    }
    xfer_event(s.port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xr->head->name));
    xfer_event(s.port, xr, XFER_FILE_SIZE, xr->status.st_size);
    xfer_event(s.port, xr, XFER_FILE_DATE, static_cast<std::intptr_t>(xr->status.st_modtime));
    xfer_event(s.port, xr, XFER_TX_START, xr->flags);
    xfer_event(s.port, xr, XFER_BYTES, 0);
    return batch_protocol(xr) ? Phase::Header : Phase::Data;
}

// Sends block 0 (already built in the packet). false when the retries are
// used up or the line failed; the status says which.
bool send_block0(TxSession& s) {
    if (s.tries >= s.xp->retries) {
        s.status = XFER_NO_START;
        return false;
    }
    const std::uint32_t length = YMODEM_HDR_SIZE + X_PACKET_OVERHEAD + x_check_length(s.xp->check);
    if (const std::int32_t r = c_putn(s.port, length, s.packet); r < -1) {
        stop_with(s, static_cast<std::int16_t>(r));
        return false;
    }
    ++s.tries;
    return true;
}

// Header: block 0 with the file's name, size and date, until the receiver
// takes it.
Phase header_phase(TxSession& s) {
    s.tries = 0;
    s.cans = 0;
    s.block = 0;
    (void)x_build_hdr_block_(s.packet, s.block, s.xr->name, &s.xr->status, s.xp->check);
    bool send = true;
    for (;;) {
        if (send && !send_block0(s)) return Phase::FileEnd;
        send = true;
        const std::int16_t c = wait_answer(s);
        switch (c) {
        case X_ACK: {
            ++s.block;
            const std::int16_t go = c_waitc(s.port, X_START_CRC, s.xp->timeout);
            if (go == X_START_CRC) return Phase::Data;
            if (go == RX_NO_CARRIER || go == RX_USER_ABORT) stop_with(s, go);
            else s.status = XFER_NO_START;
            return Phase::FileEnd;
        }
        case X_START_G:
            // A streaming receiver does not acknowledge block 0.
            ++s.block;
            return Phase::Data;
        case X_START_CRC:
            // A receiver that took block 0 acknowledges it first; "C" alone
            // still asks for it (rb, for one, drops what arrives right after
            // its own "C").
            xfer_event(s.port, s.xr, XFER_NAK_RCVD);
            break;
        case X_NAK:
        case X_CAN:
        case RX_NO_CARRIER:
        case RX_USER_ABORT:
            if (!resend_or_end(s, c, send)) return Phase::FileEnd;
            break;
        default:
            xfer_event(s.port, s.xr, XFER_TIMEOUT);
            break;
        }
    }
}

// The acknowledgement of one data block. true when the receiver took it
// (or, streaming, when nothing stopped the stream); false to send it again
// (status 0) or to end the file (status set).
bool block_taken(TxSession& s) {
    if (streaming(s.xr)) {
        if (is_key(s.port->xl.abort_key)) {
            stop_with(s, RX_USER_ABORT);
            return false;
        }
        if (x_remote_cancelled_(s.port, &s.can_run) != 0) {
            s.stop = STOP_CANCEL;
            s.status = CANCELLED;
            xfer_event(s.port, s.xr, XFER_REMOTE_CANCEL);
            return false;
        }
        xfer_event(s.port, s.xr, XFER_BYTES, static_cast<std::intptr_t>(bytes_sent(s)));
        ++s.block;
        return true;
    }
    for (;;) {
        const std::int16_t c = wait_answer(s);
        switch (c) {
        case X_ACK:
            xfer_event(s.port, s.xr, XFER_BYTES, static_cast<std::intptr_t>(bytes_sent(s)));
            ++s.block;
            return true;
        case X_NAK:
            (void)c_rxflush(s.port, 0);
            xfer_event(s.port, s.xr, XFER_NAK_RCVD);
            return false;
        case X_CAN:
            if (cancel_run_complete(s)) return false;
            continue;
        case RX_NO_CARRIER:
        case RX_USER_ABORT:
            stop_with(s, c);
            return false;
        default:
            xfer_event(s.port, s.xr, XFER_TIMEOUT, s.tries);
            return false;
        }
    }
}

// Data: the file's blocks, each sent until it is taken. An empty file of a
// batch has none: its block 0 said so, and a receiver that takes length 0
// for "not given" would otherwise keep a block of padding.
Phase data_phase(TxSession& s) {
    const std::uint32_t length = s.xp->block_size + X_PACKET_OVERHEAD + x_check_length(s.xp->check);
    s.can_run = 0;
    if (batch_protocol(s.xr) && s.xr->status.st_size == 0) return Phase::Eot;
    for (;;) {
        s.tries = 0;
        s.cans = 0;
        s.end_of_file = x_build_block_(s.port, s.block, s.packet);
        if (s.end_of_file < -1) {
            stop_with(s, s.end_of_file);
            return Phase::FileEnd;
        }
        bool taken = false;
        while (!taken) {
            if (s.status != 0) return Phase::FileEnd;
            if (s.tries >= s.xp->retries) {
                stop_with(s, XFER_NO_START);
                return Phase::FileEnd;
            }
            if (const std::int32_t r = c_putn(s.port, length, s.packet); r < -1) {
                stop_with(s, static_cast<std::int16_t>(r));
                return Phase::FileEnd;
            }
            ++s.tries;
            taken = block_taken(s);
        }
        if (s.status != 0) return Phase::FileEnd;
        if (s.end_of_file == -1) return Phase::Eot;
    }
}

// Eot: the end of the file, sent until acknowledged.
Phase eot_phase(TxSession& s) {
    s.tries = 0;
    s.cans = 0;
    bool send = true;
    for (;;) {
        if (send) {
            if (s.tries >= s.xp->retries) {
                s.status = XFER_NO_START;
                return Phase::FileEnd;
            }
            ++s.tries;
            if (const std::int16_t r = c_putc(s.port, X_EOT); r < -1) {
                stop_with(s, r);
                return Phase::FileEnd;
            }
        }
        send = true;
        const std::int16_t c = wait_answer(s);
        switch (c) {
        case X_ACK:
            s.status = FILE_DONE;
            xfer_event(s.port, s.xr, XFER_FINAL_ACK);
            return Phase::FileEnd;
        case X_NAK:
        case X_CAN:
        case RX_NO_CARRIER:
        case RX_USER_ABORT:
            if (!resend_or_end(s, c, send)) return Phase::FileEnd;
            break;
        default:
            break;
        }
    }
}

// FileEnd: the file is closed, freed and taken off the queue; the outcome
// is recorded and the session goes on, closes the batch or ends.
Phase file_end(TxSession& s) {
    XferRecord* xr = s.xr;
    if (s.stop == RX_USER_ABORT || s.stop == RX_NO_CARRIER) {
        (void)c_txflush(s.port, 0);
        if (s.stop == RX_USER_ABORT) (void)x_can(s.port);
        xfer_event(s.port, xr, s.stop, static_cast<std::intptr_t>(bytes_sent(s)));
    }
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    (void)ffreebuf_(xr);
    if (xr->name != nullptr) (void)funqueue(static_cast<std::int16_t>(s.port->queue_index), xr->name);
    xr->name = nullptr;

    const bool completed = s.status == FILE_DONE;
    if (xr->count > 0 || !completed) wait_transmitter_idle(s, static_cast<std::uint32_t>(s.xp->timeout) * (s.xp->retries + 1u));
    else if (s.stop == 0) s.stop = STOP_LAST;
    if (s.stop != 0) (void)c_rxflush(s.port, 0);
    if (!completed && s.failed == 0) s.failed = s.status;
    s.port->xfer_result = s.failed;

    if (completed && s.stop == STOP_LAST && batch_protocol(xr)) return Phase::BatchEnd;
    return s.stop == 0 ? Phase::Start : Phase::Done;
}

// BatchEnd: the empty block 0 that closes a YMODEM batch, sent in answer to
// the receiver's "C" (or "G") and resent on NAK or time-out within the
// retries; its ACK ends the session. A streaming receiver is not waited
// for. The try and CAN counters carry on from the EOT.
Phase batch_end(TxSession& s) {
    s.status = 0;
    (void)x_build_hdr_block_(s.packet, 0, nullptr, nullptr, s.xp->check);
    auto fail = [&](std::int16_t code) {
        if (s.failed == 0) s.failed = code;
        s.port->xfer_result = s.failed;
        return Phase::Done;
    };
    bool send = false;
    for (;;) {
        if (send) {
            if (!send_block0(s)) return fail(s.status);
            if (streaming(s.xr)) return Phase::Done;
        }
        send = true;
        const std::int16_t c = wait_answer(s);
        switch (c) {
        case X_ACK:
            (void)c_rxflush(s.port, 0);
            return Phase::Done;
        case X_NAK:
            (void)c_rxflush(s.port, 0);
            xfer_event(s.port, s.xr, XFER_NAK_RCVD);
            break;
        case X_START_CRC:
        case X_START_G:
            break;
        case X_CAN:
            if (cancel_run_complete(s)) return fail(s.status);
            send = false;
            break;
        case RX_NO_CARRIER:
        case RX_USER_ABORT:
            return fail(c);
        default:
            xfer_event(s.port, s.xr, XFER_TIMEOUT);
            break;
        }
    }
}

}  // namespace

// The body of a session on a prepared port. 0 when every file went, else -1.
std::int16_t x_send_files_(hPORT port, XferRecord* xr, std::uint16_t buffer_size) {
    auto* s = static_cast<TxSession*>(pc_calloc(sizeof(TxSession)));
    if (s == nullptr) {
        port->xfer_result = ERR_NO_MEMORY;
        return -1;
    }
    s->port = port;
    s->xr = xr;
    s->xp = port->xmodem;
    s->buffer_size = buffer_size;
    Phase phase = Phase::Start;
    while (phase != Phase::Done) {
        switch (phase) {
        case Phase::Start: phase = start_file(*s); break;
        case Phase::Header: phase = header_phase(*s); break;
        case Phase::Data: phase = data_phase(*s); break;
        case Phase::Eot: phase = eot_phase(*s); break;
        case Phase::FileEnd: phase = file_end(*s); break;
        case Phase::BatchEnd: phase = batch_end(*s); break;
        case Phase::Done: break;
        }
    }
    if (s->failed != 0) port->xfer_result = s->failed;
    pc_free(s);
    return port->xfer_result != 0 ? -1 : 0;
}

std::int16_t xmodem_tx_(hPORT port, std::int16_t protocol, std::uint16_t size, xfer_callback_t callback) {
    XferRecord* xr = port->xfer;
    const XProtocol* row = x_protocol_(protocol);
    if (xr == nullptr || row == nullptr) return -1;
    if (std::int16_t r = x_prepare_params_(port); r != 0) return r;
    port->xmodem->block_size = row->block_size;
    xr->protocol = protocol;
    xr->callback = callback;
    port->xfer_result = 0;
    // Written only when it changes, so that a receiver running on another
    // port at the same time, which holds it at 1 as well, is not disturbed.
    const std::int16_t saved_kbd = kbd_clear_;
    if (kbd_clear_ != 1) kbd_clear_ = 1;

    XPortSave saved;
    x_port_borrow_(port, &saved);
    // Every character takes the full paths with their flow-control, abort
    // and carrier checks; nothing may alter the binary data.
    port->xl.rx_xlat_on = 1;
    port->xl.tx_xlat_on = 1;
    port->xl.tx_eol_mode = 0;
    port->xl.tx_case = 0;
    port->xl.tx_strip8 = 0;

    const std::int16_t r = x_send_files_(port, xr, size);

    x_port_return_(port, &saved);
    if (kbd_clear_ != saved_kbd) kbd_clear_ = saved_kbd;
    if (r < -1) return -1;
    return r > 1 ? 0 : r;
}
