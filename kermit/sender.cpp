// Kermit sender: k_tx_ sends every file of the transfer queue in one
// session, one packet at a time, each resent until it is acknowledged.
//
// States (values are packet letters and receive results) and who moves on:
//
//   S  --send_init(): "S" <-> "Y" with the remote's parameters-->  F
//   F  --send_file(): prepare the buffer, "F" with the base name-->   D
//   D  --send_data(): "D" packets until the file is used up-->        Z
//   Z  --send_eof(): "Z"; close and unqueue the file-->               F (files left) | B
//   B  --send_break(): "B" <-> "Y"-->                                 KS_COMPLETE (success)
//   E  (remote Error packet)  --Error packet back-->                  A
//   RX_USER_ABORT             --Error packet "User intervention"-->   A
//   RX_NO_CARRIER, A          --> the session ends, failed
//
// Every exchange is up to `retries` tries of k_exchange_ (discard input,
// send the packet again, read the reply); k_send_step_ decides each reply.
// An exchange out of tries ends with XFER_NO_START. Only the break's
// acknowledgement is success: a reply no state expects ends the session
// as a failure (XFER_UNSPECIFIED). The parameter block, with what the last
// Send-Init negotiated, stays on the port afterwards.
#include <cstring>

#include "chario/chario.h"
#include "kermit/kermit.h"
#include "xfer/xfer.h"

namespace {

constexpr char USER_ABORT_TEXT[] = "User intervention";
constexpr char READ_FAILED_TEXT[] = "File cannot be read";

// A state the session loop does not know: the exchange it came from got an
// answer no state expects.
bool ends_state(std::int16_t r) {
    return r == K_ERROR || r == K_ABORT || r == RX_USER_ABORT || r == RX_NO_CARRIER;
}

// The base name a file header carries: nothing up to the last "/", "\"
// or ":", so no local directory reaches the remote.
const char* base_name(const char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    return base;
}

// One exchange of the packet in the send buffer for `state`. Returns the
// decided step; out of tries, Leave to A with xfer_result XFER_NO_START.
KSendStep exchange(hPORT port, std::int16_t state) {
    KermitParams* kp = port->kermit;
    for (std::uint16_t attempt = 1; attempt <= kp->retries; ++attempt) {
        const std::int16_t r = k_exchange_(port);
        const bool seq_ok = r > 0 && kp->rx_seq == kp->sequence % 64;
        const KSendStep step = k_send_step_(state, r, seq_ok);
        if (step.event != 0) xfer_event(port, port->xfer, step.event, step.try_value ? attempt : 0);
        if (step.verdict != KVerdict::Retry) return step;
    }
    port->xfer_result = XFER_NO_START;
    return {KVerdict::Leave, K_ABORT, 0, false};
}

std::int16_t send_init(hPORT port) {
    KermitParams* kp = port->kermit;
    kp->use[KF_CHKT] = K_CHKT_SUM;
    xfer_event(port, port->xfer, XFER_KERMIT_PKT + KPKT_SINIT, 0);
    k_build_sinit_(kp);
    k_build_pkt_(kp, nullptr, K_SINIT);
    const KSendStep step = exchange(port, K_SINIT);
    if (step.verdict != KVerdict::Advance) return step.next;
    k_parse_sinit_(kp);
    ++kp->sequence;
    return K_FILE;
}

// Prepares the queue's first file and announces it. A file that cannot be
// prepared ends the session (the receiver is told), rather than pass for
// sent.
std::int16_t send_file(hPORT port, std::uint16_t size) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    if (const std::int16_t r = fmakebuf_(xr, size); r != 0) {
        port->xfer_result = r == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_NO_FILE;
        k_send_error_(port, READ_FAILED_TEXT);
        return K_ABORT;
    }
    k_build_pkt_(kp, base_name(xr->name), K_FILE);
    const KSendStep step = exchange(port, K_FILE);
    if (step.verdict != KVerdict::Advance) return step.next;
    xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_FILE, 0);
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xr->name));
    vdx_stat_t st{};
    if (vdx_file_stat_(xr->name, &st) == 0) {
        xfer_event(port, xr, XFER_FILE_SIZE, st.st_size);
        xfer_event(port, xr, XFER_FILE_DATE, static_cast<std::intptr_t>(st.st_modtime));
    }
    ++kp->sequence;
    return K_DATA;
}

std::int16_t send_data(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    kp->byte_count = 0;
    kp->read_error = 0;
    xfer_event(port, xr, XFER_BYTES, 0);
    xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_DATA, 0);
    for (;;) {
        std::memset(kp->tx_pkt, 0, kp->buffer_size);
        const std::int16_t n = k_encode_(kp, xr, kp->tx_pkt + KP_DATA);
        if (kp->read_error != 0) {
            port->xfer_result = ERR_NO_FILE;
            k_send_error_(port, READ_FAILED_TEXT);
            return K_ABORT;
        }
        if (n == 0) return K_EOF;
        k_build_pkt_(kp, nullptr, K_DATA);
        const KSendStep step = exchange(port, K_DATA);
        if (step.verdict != KVerdict::Advance) return step.next;
        kp->byte_count += static_cast<std::uint32_t>(n);
        xr->byte_count = kp->byte_count;
        xfer_event(port, xr, XFER_BYTES, kp->byte_count);
        ++kp->sequence;
    }
}

// Closes the file just sent and takes it off the queue.
void finish_file(hPORT port) {
    XferRecord* xr = port->xfer;
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    (void)ffreebuf_(xr);
    if (xr->name != nullptr) (void)funqueue(static_cast<std::int16_t>(port->queue_index), xr->name);
}

std::int16_t send_eof(hPORT port) {
    KermitParams* kp = port->kermit;
    xfer_event(port, port->xfer, XFER_KERMIT_PKT + KPKT_EOF, kp->sequence);
    k_build_pkt_(kp, "", K_EOF);
    const KSendStep step = exchange(port, K_EOF);
    if (step.verdict != KVerdict::Advance) return step.next;
    ++kp->sequence;
    return port->xfer->count == 0 ? K_BREAK : K_FILE;
}

std::int16_t send_break(hPORT port) {
    KermitParams* kp = port->kermit;
    xfer_event(port, port->xfer, XFER_KERMIT_PKT + KPKT_BREAK, kp->sequence);
    k_build_pkt_(kp, "", K_BREAK);
    const KSendStep step = exchange(port, K_BREAK);
    if (step.verdict != KVerdict::Advance) return step.next;
    ++kp->sequence;
    return KS_COMPLETE;
}

// Runs the states; the session's result (0 or -1).
std::int16_t run_session(hPORT port, std::uint16_t size) {
    KermitParams* kp = port->kermit;
    std::int16_t state = K_SINIT;
    for (;;) {
        switch (state) {
        case K_SINIT: state = send_init(port); break;
        case K_FILE: state = send_file(port, size); break;
        case K_DATA:
            state = send_data(port);
            if (state == K_EOF) finish_file(port);
            break;
        case K_EOF: state = send_eof(port); break;
        case K_BREAK: state = send_break(port); break;
        case KS_COMPLETE: return 0;
        case K_ERROR:
            port->xfer_result = XFER_REMOTE_CANCEL;
            k_send_error_(port, "");
            state = K_ABORT;
            break;
        case K_ABORT: return -1;
        case RX_NO_CARRIER:
            xfer_event(port, port->xfer, RX_NO_CARRIER, kp->byte_count);
            port->xfer_result = RX_NO_CARRIER;
            return -1;
        case RX_USER_ABORT:
            xfer_event(port, port->xfer, RX_USER_ABORT, kp->byte_count);
            k_send_error_(port, USER_ABORT_TEXT);
            port->xfer_result = RX_USER_ABORT;
            state = K_ABORT;
            break;
        default:
            if (port->xfer_result == 0) port->xfer_result = XFER_UNSPECIFIED;
            return -1;
        }
    }
}

}  // namespace

KSendStep k_send_step_(std::int16_t state, std::int16_t reply, bool seq_ok) {
    const KSendStep advance{KVerdict::Advance, 0, 0, false};
    const KSendStep leave{KVerdict::Leave, reply, 0, false};
    const KSendStep nak{KVerdict::Retry, 0, XFER_NAK_RCVD, false};
    const KSendStep no_start{KVerdict::Retry, 0, XFER_NO_START, true};
    const KSendStep again{KVerdict::Retry, 0, 0, false};
    switch (state) {
    case K_SINIT:
        // The reply's number is not checked: the remote answers our first
        // packet whatever it numbers its ACK.
        if (reply == K_ACK) return advance;
        if (reply == K_NAK) return nak;
        if (reply == K_BAD_PACKET) return no_start;
        return leave;
    case K_FILE:
    case K_DATA:
        if (reply == K_ACK && seq_ok) return advance;
        if (ends_state(reply)) return leave;
        if (reply == K_NAK) return state == K_DATA ? KSendStep{KVerdict::Retry, 0, XFER_NAK_RCVD, true} : nak;
        if (reply == K_BAD_PACKET) return no_start;
        return again;
    case K_EOF:
        if (reply == K_ACK) return advance;
        if (reply == K_NAK) return nak;
        if (reply == K_BAD_PACKET) return no_start;
        return leave;
    case K_BREAK:
        if (reply == K_ACK) return advance;
        if (ends_state(reply)) return leave;
        if (reply == K_NAK) return nak;
        return no_start;
    default:
        return leave;
    }
}

std::int16_t k_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback) {
    XferRecord* xr = port->xfer;
    port->xfer_result = 0;
    if (xr == nullptr) return -1;
    if (const std::int16_t r = k_init_(port); r != 0) return r;
    KermitParams* kp = port->kermit;
    xr->byte_count = 0;
    if (callback != nullptr) xr->callback = callback;
    // Written only when it changes, so a receiver on another port that
    // holds it at 1 as well is not disturbed.
    const std::int16_t saved_kbd = kbd_clear_;
    if (kbd_clear_ != 1) kbd_clear_ = 1;
    op_write_fn saved_write = port->op_write;
    echo_fn_t saved_echo = port->echo_fn;
    if (port->terminal != nullptr) {
        port->op_write = port->terminal->saved_write;
        port->echo_fn = port->terminal->saved_echo;
    }
    if (kp->parity == 0) kp->announced[KF_QBIN] = K_WILL_QBIN;
    (void)c_rxflush(port, 0);

    const std::int16_t result = run_session(port, size);

    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    (void)ffreebuf_(xr);
    if (port->terminal != nullptr) {
        port->op_write = saved_write;
        port->echo_fn = saved_echo;
    }
    if (kbd_clear_ != saved_kbd) kbd_clear_ = saved_kbd;
    return result;
}
