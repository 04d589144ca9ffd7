// Kermit receiver: k_rcv_ waits for the sender's Send-Init, answers with
// its own parameters, then stores the files the sender's headers announce
// until the sender's break.
//
// States and who moves on (each state reads at most `retries` packets
// without a decisive one, then XFER_NO_START):
//
//   R  --rcv_init(): "S" answered by "Y" with our Send-Init-->   F
//   F  --rcv_file(): "F" opens the file, ACK-->                  D
//         "B" ACK --> KS_BATCH_DONE;  "S" (our ACK was lost) answered again;
//         "Z" (its ACK was lost) acknowledged again;  bad packet NAK
//   D  --rcv_data(): "D" stored and acknowledged, "Z" ACK, written out--> F
//         "Z" with "D" (the sender discards the file) ACK, the file given up--> F
//         the previous packet again: acknowledged again with its number
//   E  --ACK--> the session ends (XFER_REMOTE_CANCEL)
//   RX_USER_ABORT --Error packet "User intervention"--> ends
//   A, XFER_WRITE_ERROR, XFER_NO_START, RX_NO_CARRIER --> ends
//
// Where this departs from the classic description, and why:
// - Received names are made safe: only the part after the last "/", "\"
//   or ":" is used, and ".", ".." or an empty name become the default
//   receive name, so nothing is created outside the receive directory.
// - A data packet or header that would decode past the work buffer (or
//   ends inside a prefix) is answered with a NAK and never stored.
// - Our answer to a Send-Init sent again is the Send-Init ACK itself (a NAK
//   sent meanwhile may sit in the send buffer), and an end-of-file packet
//   sent again is acknowledged with its own number.
// - A file that cannot be created or written, and a header whose name has
//   no free form, end the session with an Error packet to the sender and
//   an outcome in xfer_result, rather than leave the sender retrying.
// - A write failure while storing data ends the file as one at its end
//   does.
// - A keyboard abort or carrier loss in D leaves the sequence as it is
//   (the sender's packet is still unanswered), so the Error packet is
//   numbered as the sender expects.
// - An end-of-file packet whose data is "D" means the sender discards the
//   file (it was interrupted): the file is given up as a failed one is
//   (deleted unless partial files are kept) rather than stored as whole,
//   and the session, which goes on with the sender's next file, ends as
//   cancelled by the remote.
#include <cstring>

#include "chario/chario.h"
#include "kermit/kermit.h"
#include "xfer/xfer.h"

namespace {

constexpr char USER_ABORT_TEXT[] = "User intervention";
constexpr char CREATE_FAILED_TEXT[] = "Cannot create file";
constexpr char WRITE_FAILED_TEXT[] = "Cannot write file";
constexpr std::uint16_t XON = 17;
constexpr std::uint8_t DISCARD = 'D';  // data of an end-of-file packet that gives the file up
// Opening an incoming file: created if absent, emptied if present.
constexpr std::uint16_t K_OPEN_RECEIVE = VF_RECEIVE | PC_O_TRUNC;

std::uint16_t previous_seq(const KermitParams* kp) {
    return static_cast<std::uint16_t>((kp->sequence + 63) % 64);
}

// The name an incoming file is stored under: the sender's name from its
// last "/", "\" or ":" on, at most 79 characters; the default receive name
// for an empty name, "." or "..".
void safe_name(const char* offered, char* out) {
    const char* base = offered;
    for (const char* p = offered; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) base = ftempname;
    std::memset(out, 0, K_NAME_SIZE);
    for (std::uint16_t k = 0; k < K_NAME_SIZE - 1 && base[k] != '\0'; ++k) out[k] = base[k];
}

std::int16_t decode_packet(KermitParams* kp) {
    return k_decode_(kp->rx_pkt + KP_DATA, kp->work, K_WORK_SIZE, kp->rx_length,
                     static_cast<std::int16_t>(kp->use[KF_QCTL]), static_cast<std::int16_t>(kp->use[KF_QBIN]),
                     static_cast<std::int16_t>(kp->use[KF_REPT]));
}

// The ACK of a Send-Init: this side's parameters, numbered 0, with the
// block check the session will use in CHKT (type 3 only when the sender
// asked for it too). The ACK itself carries type 1, like the Send-Init.
void build_sinit_ack(KermitParams* kp) {
    const std::uint16_t seq = kp->sequence;
    const std::uint16_t chkt = kp->use[KF_CHKT];
    k_build_sinit_(kp);
    kp->tx_pkt[KP_DATA + KF_CHKT - 1] = static_cast<char>(chkt);
    kp->use[KF_CHKT] = K_CHKT_SUM;
    k_build_pkt_(kp, nullptr, K_ACK);
    kp->use[KF_CHKT] = chkt;
    kp->sequence = seq;
}

std::int16_t rcv_init(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    for (std::uint16_t reads = 1; reads <= kp->retries; ++reads) {
        const std::int16_t r = k_read_pkt_(port);
        if (r == K_SINIT) {
            xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_SINIT, kp->sequence);
            k_parse_sinit_(kp);
            kp->sequence = 0;
            build_sinit_ack(kp);
            (void)c_puts(port, kp->tx_pkt);
            ++kp->sequence;
            return K_FILE;
        }
        if (r == K_ERROR || r == RX_USER_ABORT || r == RX_NO_CARRIER) return r;
        if (r == K_BAD_PACKET) xfer_event(port, xr, XFER_NO_START, reads);
    }
    return XFER_NO_START;
}

// Ends the session from this side: the sender is told, the outcome kept.
std::int16_t refuse(hPORT port, std::int16_t outcome, const char* text) {
    port->xfer_result = outcome;
    k_send_error_(port, text);
    return K_ABORT;
}

// A file header: the name to store under, made free when protecting, and
// the file opened. The next state.
std::int16_t open_file(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    if ((kp->flags & KFL_RX_NAME) == 0) safe_name(reinterpret_cast<const char*>(kp->work), kp->rx_name);
    xr->name = kp->rx_name;
    if (kp->flags & KFL_PROTECT_FILES) {
        if (fmodname(kp->rx_name) != 0) return refuse(port, XFER_NO_FREE_NAME, CREATE_FAILED_TEXT);
        xfer_event(port, xr, XFER_RENAMED, reinterpret_cast<std::intptr_t>(kp->rx_name));
        xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(kp->rx_name));
    }
    const FHANDLE fh = vdx_file_open_(kp->rx_name, K_OPEN_RECEIVE);
    if (fh == 0) return refuse(port, XFER_DISK_FULL, CREATE_FAILED_TEXT);
    xr->handle = fh;
    xr->position = xr->buffer;
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(kp->rx_name));
    (void)k_send_short_(port, K_ACK);
    ++kp->sequence;
    return K_DATA;
}

std::int16_t rcv_file(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    for (std::uint16_t reads = 1; reads <= kp->retries; ++reads) {
        const std::int16_t r = k_read_pkt_(port);
        switch (r) {
        case RX_USER_ABORT:
        case RX_NO_CARRIER:
        case K_ERROR:
            return r;
        case K_BAD_PACKET:
            (void)k_send_short_(port, K_NAK);
            break;
        case K_BREAK:
            (void)k_send_short_(port, K_ACK);
            xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_BREAK, kp->sequence);
            return KS_BATCH_DONE;
        case K_FILE:
            xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_FILE, kp->sequence);
            if (decode_packet(kp) < 0) {
                (void)k_send_short_(port, K_NAK);
                break;
            }
            return open_file(port);
        case K_SINIT:
            build_sinit_ack(kp);
            (void)c_puts(port, kp->tx_pkt);
            reads = 0;
            break;
        case K_EOF:
            (void)k_send_numbered_(port, K_ACK, kp->rx_seq);
            return K_FILE;
        default:
            break;
        }
    }
    return XFER_NO_START;
}

// Stores the decoded bytes; 0 or XFER_WRITE_ERROR.
std::int16_t store(hPORT port, std::int16_t n) {
    const std::uint8_t* work = port->kermit->work;
    for (std::int16_t i = 0; i < n; ++i) {
        if (c_fputc_(port, work[i]) != 0) return XFER_WRITE_ERROR;
    }
    return 0;
}

// The data of one file up to its end-of-file packet. The next state.
std::int16_t read_data(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    kp->byte_count = 0;
    std::int32_t overhead = 0;
    for (std::uint16_t reads = 1; reads <= kp->retries; ++reads) {
        const std::int16_t r = k_read_pkt_(port);
        if (r == K_BAD_PACKET) {
            (void)k_send_short_(port, K_NAK);
            continue;
        }
        if (r > 0 && r != K_ERROR && kp->rx_seq == previous_seq(kp)) {
            (void)k_send_numbered_(port, K_ACK, previous_seq(kp));
            continue;
        }
        switch (r) {
        case K_DATA: {
            const std::int16_t n = decode_packet(kp);
            if (n < 0) {
                (void)k_send_short_(port, K_NAK);
                continue;
            }
            (void)k_send_short_(port, K_ACK);
            if (store(port, n) != 0) return refuse(port, XFER_WRITE_ERROR, WRITE_FAILED_TEXT);
            ++kp->sequence;
            reads = 0;
            kp->byte_count += static_cast<std::uint32_t>(n);
            xr->byte_count = kp->byte_count;
            xfer_event(port, xr, XFER_BYTES, kp->byte_count);
            overhead += kp->rx_length - n;
            xfer_event(port, xr, XFER_QUOTE_BYTES, overhead);
            continue;
        }
        case K_ABORT:
            xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_ABORT, kp->sequence);
            return K_ABORT;
        case K_ERROR:
            return K_ERROR;
        case K_EOF:
            (void)k_send_short_(port, K_ACK);
            ++kp->sequence;
            if (decode_packet(kp) > 0 && kp->work[0] == DISCARD) {
                xfer_event(port, xr, XFER_REMOTE_CANCEL, kp->byte_count);
                return KS_DISCARDED;
            }
            // A failed or short write-out (a full disk) leaves the file
            // incomplete.
            if (c_fwrite_(port) != 0) {
                xfer_event(port, xr, XFER_WRITE_ERROR, kp->sequence);
                port->xfer_result = XFER_WRITE_ERROR;
                return K_ABORT;
            }
            return K_FILE;
        default:
            // Another packet moves the sequence on; a keyboard abort or lost
            // carrier does not, so the Error packet that follows carries the
            // number the sender waits for.
            if (r > 0) ++kp->sequence;
            return r;
        }
    }
    return XFER_NO_START;
}

// State D: the data, then the file is written out and closed; a failed
// or abandoned file is deleted unless partial files are kept.
std::int16_t rcv_data(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    std::int16_t next = read_data(port);
    if (c_fwrite_(port) != 0 && next == K_FILE) next = XFER_WRITE_ERROR;
    if (xr->handle != 0) {
        // A file that cannot be closed may not hold what was written.
        if (vdx_file_close_(xr->handle) != 0 && next == K_FILE) next = XFER_WRITE_ERROR;
        xr->handle = 0;
    }
    // Every end but the sender's EOF after the whole file (a write error,
    // the remote's Error or Abort packet, a lost line, the sender's discard)
    // leaves a partial file.
    const bool abandoned = next != K_FILE;
    if (abandoned && (kp->flags & KFL_KEEP_PARTIAL) == 0) (void)vdx_file_delete_(kp->rx_name);
    if (next != KS_DISCARDED) return next;
    // The sender goes on with its next file or its break.
    port->xfer_result = XFER_REMOTE_CANCEL;
    return K_FILE;
}

std::int16_t run_session(hPORT port) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    std::int16_t state = 'R';
    for (;;) {
        switch (state) {
        case 'R': state = rcv_init(port); break;
        case K_FILE:
            xfer_event(port, xr, XFER_BYTES, 0);
            state = rcv_file(port);
            break;
        case K_DATA: state = rcv_data(port); break;
        case KS_BATCH_DONE: return port->xfer_result == 0 ? 0 : -1;  // a file discarded fails the batch
        case K_ABORT: return -1;
        case K_ERROR:
            (void)k_send_short_(port, K_ACK);
            port->xfer_result = XFER_REMOTE_CANCEL;
            xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_ERROR, kp->sequence);
            return -1;
        case XFER_WRITE_ERROR:
            xfer_event(port, xr, XFER_WRITE_ERROR, kp->sequence);
            port->xfer_result = XFER_WRITE_ERROR;
            return -1;
        case XFER_NO_START:
            port->xfer_result = XFER_NO_START;
            return -1;
        case RX_USER_ABORT:
            k_send_error_(port, USER_ABORT_TEXT);
            [[fallthrough]];
        case RX_NO_CARRIER:
            xfer_event(port, xr, state, kp->byte_count);
            port->xfer_result = state;
            return -1;
        default:
            if (port->xfer_result == 0) port->xfer_result = XFER_UNSPECIFIED;
            return -1;
        }
    }
}

}  // namespace

std::int16_t k_rcv_(hPORT port) {
    if (const std::int16_t r = k_init_(port); r != 0) return r;
    KermitParams* kp = port->kermit;
    port->xfer_result = 0;
    kp->use[KF_CHKT] = K_CHKT_SUM;  // a new Send-Init decides again
    (void)c_rxflush(port, 0);
    kp->announced[KF_QBIN] = kp->parity != 0 ? K_DEF_QBIN : K_WILL_QBIN;
    if (get_tx_xlat(port, XL_FLOW) & FLOW_THROTTLE_XOFF) (void)c_putc(port, XON);
    const std::int16_t result = run_session(port);
    XferRecord* xr = port->xfer;
    if (xr != nullptr && xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    return result;
}
