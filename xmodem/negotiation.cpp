// How a session gets going and how a streaming one is stopped: the
// sender's start handshake, in which the receiver's start character picks
// the block check (and "G" makes the session YMODEM-g), and the YMODEM-g
// sender's look for the receiver's cancel between blocks.
//
//   handshake (x_get_protocol_), at most retries + 1 waits:
//     NAK          --> checksum                      result 1
//     "C"          --> CRC-16                        result 1
//                      (either: a YMODEM-g send becomes YMODEM)
//     "G"          --> CRC-16, protocol YMODEM-g,    result 1
//                      obey XON/XOFF from the receiver
//     CAN          --> XFER_REMOTE_CANCEL (one suffices)
//     carrier lost, abort key --> that code
//     anything else, time-out --> XFER_TIMEOUT event, next wait
//   all waits used --> XFER_NO_START
#include "xmodem/xmodem.h"

namespace {

constexpr std::intptr_t OBEY_XON_XOFF = 16;     // XL_FLOW value: obey XON/XOFF from the remote
constexpr std::uint16_t CANCEL_POLL_LIMIT = 64; // characters one cancel poll takes at most

// A receiver that starts with NAK or "C" acknowledges every block: a
// YMODEM-g send becomes plain YMODEM rather than stream at it.
void acknowledged(XferRecord* xr) {
    if (xr->protocol == XFER_PROTO_YMODEM_G) xr->protocol = XFER_PROTO_YMODEM;
}

}  // namespace

XStartAnswer x_start_answer_(std::int16_t c) {
    switch (c) {
    case X_NAK: return XStartAnswer::Checksum;
    case X_START_CRC: return XStartAnswer::Crc;
    case X_START_G: return XStartAnswer::Streaming;
    case X_CAN: return XStartAnswer::Cancel;
    case RX_NO_CARRIER:
    case RX_USER_ABORT: return XStartAnswer::Stop;
    default: return XStartAnswer::Retry;
    }
}

std::int16_t x_get_protocol_(hPORT port, XferRecord* xr) {
    XmodemParams* xp = port->xmodem;
    std::int16_t result = 0;
    const std::uint32_t attempts = static_cast<std::uint32_t>(xp->retries) + 1;
    for (std::uint32_t attempt = 1; attempt <= attempts && result == 0; ++attempt) {
        const std::int16_t c = c_waitc(port, -1, xp->timeout);
        switch (x_start_answer_(c)) {
        case XStartAnswer::Checksum:
            xp->check = checksum;
            acknowledged(xr);
            xfer_event(port, xr, XFER_USING_CHECKSUM);
            result = 1;
            break;
        case XStartAnswer::Crc:
            xp->check = x_crc16;
            acknowledged(xr);
            xfer_event(port, xr, XFER_USING_CRC);
            if (xr->protocol == XFER_PROTO_XMODEM_1K) xfer_event(port, xr, XFER_USING_XMODEM_1K);
            result = 1;
            break;
        case XStartAnswer::Streaming:
            xp->check = x_crc16;
            xr->protocol = XFER_PROTO_YMODEM_G;
            xfer_event(port, xr, XFER_USING_YMODEM_G);
            // The receiver paces a stream with XON/XOFF. This stays after
            // the session, as the port's owner may rely on it.
            if (get_rx_xlat(port, XL_FLOW) == 0) (void)set_rx_xlat(port, XL_FLOW, OBEY_XON_XOFF);
            result = 1;
            break;
        case XStartAnswer::Cancel:
            xfer_event(port, xr, XFER_REMOTE_CANCEL);
            result = XFER_REMOTE_CANCEL;
            break;
        case XStartAnswer::Stop:
            xfer_event(port, xr, c);
            result = c;
            break;
        case XStartAnswer::Retry:
            xfer_event(port, xr, XFER_TIMEOUT, static_cast<std::intptr_t>(attempt));
            break;
        }
    }
    (void)c_rxflush(port, 0);
    if (result == 0) result = XFER_NO_START;
    if (result != 1) port->xfer_result = result;
    return result;
}

std::int16_t x_remote_cancelled_(hPORT port, std::uint16_t* run) {
    const std::uint16_t needed = port->xmodem->can_count;
    for (std::uint16_t n = 0; n < CANCEL_POLL_LIMIT; ++n) {
        const std::int16_t c = c_inchar(port);
        if (c < 0) break;
        if (c != X_CAN) {
            *run = 0;
            continue;
        }
        if (++*run >= needed) return 1;
    }
    return 0;
}
