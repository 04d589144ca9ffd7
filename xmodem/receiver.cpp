// XMODEM/YMODEM receiver: xmodem_rx_ takes one XMODEM file, or a YMODEM
// batch, for protocol numbers 105..109. It starts the sender with the
// protocol's start character, accepts 128- and 1024-byte blocks in any mix,
// stores what passes its checks through the receive buffer and answers
// each packet; a block 0 at the start turns any session into a YMODEM
// batch, whose files are announced by block 0 and which an empty block 0
// ends. YMODEM-g data blocks are not answered, and the first damaged one
// cancels the session: a stream cannot be repaired.
//
// Phases (expected block) and who moves on:
//
//   start    (0)  --header_wait() sends the start character before each wait
//                   (not right after a NAK); after X_CRC_FALLBACK_AFTER unanswered
//                   "C"s an XMODEM-CRC or 1K session asks with NAK for the checksum
//                 --read_packet(): block 1 --> accept_first(): file opened--> data (2)
//                                  block 0 --> accept_first(): YMODEM, block 0 parsed,
//                                              file opened-->                header (1)
//                                              an empty name-->              end (success)
//   header   (1)  --header_wait() sends the start character again: YMODEM's request
//                   for the data; block 1 -->                                 data (2)
//   data     (>=2)--read_packet(): the expected block stored and answered (ACK;
//                   YMODEM-g: nothing); the one before it answered again; a damaged
//                   one NAKed (YMODEM-g: cancelled); a time-out NAKed--> data
//                 --header_wait(): EOT, NAKed the first time (a line fault cannot
//                   end a file), accepted the second time unless a block may be
//                   missing or a YMODEM file is short of its length--> end_of_file()
//   end_of_file() --XMODEM--> end (success);  --YMODEM, after 1 s--> start (0)
//
// Every other end (the sender's CAN, the retries used up, the abort key,
// carrier loss, a file that cannot be stored) sends the cancel sequence.
// A block 0 whose name has no end within the block cancels the session
// with XFER_NO_FREE_NAME (the name cut at the block's end would not be the
// sender's).
// Invariants: only blocks whose number, complement and check agree are
// stored; a YMODEM file never gets more bytes than its block 0 announced;
// the name of a stored file never leaves the receive directory when it
// comes from block 0 (x_safe_name_).
#include <cstring>

#include "xmodem/xmodem.h"

namespace {

// What the receiver answers for the current packet.
enum class Action {
    None,      // accepted: nothing yet (ACK goes out while storing)
    Ack,       // a repeated block: acknowledged again
    Nak,       // damaged or missing: asked for again
    Cancel,    // the session ends: cancel sequence
    TimedOut,  // a header wait timed out: nothing more
    BadChar,   // stray characters before a file: nothing more
    GiveUp,    // the retries are used up
};

constexpr std::int16_t CURRENT_DRIVE = 0;
constexpr std::uint32_t PURGE_MIN_QUIET_MS = 110;  // two clock ticks
constexpr std::uint32_t PURGE_QUIET_CHARS = 3;     // character times of silence that end a purge
constexpr std::uint32_t BITS_PER_CHAR = 10;
constexpr std::uint32_t BATCH_PAUSE_MS = 1000;  // between a YMODEM file's EOT and the next start
constexpr std::intptr_t OBEY_CTS = 32;           // XL_FLOW values of the receive side
constexpr std::intptr_t OBEY_DSR = 64;
constexpr std::intptr_t THROTTLE_XON_XOFF = 16;  // XL_FLOW value of the transmit side

struct RxSession {
    hPORT port;
    XferRecord* xr;
    XmodemParams* xp;
    std::int16_t protocol;
    std::uint16_t expected;      // number of the next new block; 0 before a file's first
    std::uint16_t tries;         // header waits since the last accepted block
    bool batch;                  // a block 0 came at the start: YMODEM
    bool name_from_header;       // the receive name was taken from block 0
    bool eot_answered;           // one EOT was NAKed since the last block
    bool block_missing;          // a packet was rejected, or stray characters came, since
                                 // the last block stored: the sender may think it got through
    bool nak_sent;               // the last packet was answered with NAK
    Action action;
    std::int16_t pending;        // event raised when the packet closes, 0 for none
    std::int16_t final_code;     // 0 while the session goes on; XFER_ACK_SENT: success
    YmodemHeader header;         // the last block 0; zero outside batch mode
};

bool streaming(const RxSession& s) { return s.protocol == XFER_PROTO_YMODEM_G; }

// Once a YMODEM-g stream flows (after block 0) nothing can be asked for
// again.
bool stream_flowing(const RxSession& s) { return streaming(s) && s.batch && s.expected >= 1; }

std::uint32_t byte_count(const RxSession& s) { return s.xr->byte_count; }

void event(const RxSession& s, std::int16_t code, std::intptr_t value = 0) {
    xfer_event(s.port, s.xr, code, value);
}

void default_name(RxSession& s) {
    if (!s.name_from_header) return;
    (void)xmodem_set(s.port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(ftempname));
    s.name_from_header = false;
}

// Writes out the buffer and closes the file: 0, or the first failure.
std::int16_t close_file(RxSession& s) {
    std::int16_t r = c_fwrite_(s.port);
    if (s.xr->handle != 0) {
        const std::int16_t c = vdx_file_close_(s.xr->handle);
        s.xr->handle = 0;
        if (r == 0) r = c;
    }
    return r;
}

// Reads and drops what comes until the line has been quiet for a few
// character times (at most the session's time-out), so that the rest of a
// damaged packet is not read as more packets: each would be answered, and
// every answer makes the sender send the block once more.
void purge_line(const RxSession& s) {
    const std::int32_t speed = get_speed(s.port);
    std::uint32_t quiet = speed > 0 ? PURGE_QUIET_CHARS * BITS_PER_CHAR * 1000u / static_cast<std::uint32_t>(speed) : 0;
    if (quiet < PURGE_MIN_QUIET_MS) quiet = PURGE_MIN_QUIET_MS;
    const std::uint32_t start = GETTICKCOUNT();
    while (GETTICKCOUNT() - start < s.xp->timeout) {
        if (c_waitc(s.port, -1, quiet) < 0) return;
    }
}

// A sender paced with XOFF (YMODEM-g) is let go again once our ring has
// drained below its low mark: the waits read the ring directly, and
// nothing else would send the XON.
void release_sender(hPORT port) {
    if ((port->flow_state.load() & FS_SENT_XOFF) == 0) return;
    if (c_rxcount(port) >= static_cast<std::int16_t>(port->rx_low_free.load())) return;
    (void)c_putc_(port, static_cast<std::int16_t>(port->xon_char.load()));
    port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_SENT_XOFF));
}

// Opens the receive name, made free first when files are protected.
void open_file(RxSession& s) {
    XmodemParams* xp = s.xp;
    if (xp->flags & XFL_PROTECT_FILES) {
        if (fmodname(xp->rx_name) != 0) {
            s.pending = s.final_code = XFER_NO_FREE_NAME;
            return;
        }
        event(s, XFER_RENAMED, reinterpret_cast<std::intptr_t>(xp->rx_name));
        event(s, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xp->rx_name));
    }
    const FHANDLE fh = vdx_file_open_(xp->rx_name, VF_RECEIVE | PC_O_TRUNC);
    if (fh == 0) {
        s.pending = s.final_code = XFER_WRITE_ERROR;
        return;
    }
    s.xr->handle = fh;
    s.xr->name = xp->rx_name;
}

// The next character from the sender, within the time-out. A sender
// paced with XOFF is let go first once the ring has drained.
std::int16_t wait_char(const RxSession& s) {
    release_sender(s.port);
    return c_waitc(s.port, -1, s.xp->timeout);
}

// An EOT the second time: the file is complete. false when the session
// ends (XMODEM, or the file could not be written out); true when a YMODEM
// batch goes on with the next file's block 0.
bool end_of_file(RxSession& s) {
    event(s, XFER_FINAL_ACK, byte_count(s));
    // An XMODEM sender ends an empty file with EOT before any block.
    if (!s.batch && s.expected == 0) {
        open_file(s);
        if (s.final_code != 0) return false;
    }
    if (const std::int16_t r = close_file(s); r != 0) {
        s.final_code = r;
        return false;
    }
    (void)c_putc(s.port, X_ACK);
    if (!s.batch) {
        s.final_code = XFER_ACK_SENT;
        return false;
    }
    default_name(s);
    s.expected = 0;
    s.tries = 0;
    s.action = Action::None;
    s.final_code = 0;
    s.eot_answered = false;
    s.block_missing = false;
    s.header = YmodemHeader{};
    event(s, XFER_BYTES, 0);
    ms_pause(BATCH_PAUSE_MS);
    return true;
}

// Whether an EOT ends the file. It must come twice in a row, so that a
// line fault cannot end a file early; and never while a block may be
// missing (a rejected packet or stray characters since the last block
// stored: the sender may have taken a stale answer for its last block) or,
// YMODEM, before the announced length has arrived. An EOT refused is NAKed.
bool eot_ends_file(RxSession& s) {
    const bool short_of_length = s.batch && s.header.has_size &&
                                 byte_count(s) < static_cast<std::uint32_t>(s.header.size);
    const bool complete = !s.block_missing && !short_of_length;
    if (!complete || !s.eot_answered) {
        s.eot_answered = complete;
        return false;
    }
    return true;
}

// A header wait with nothing to show for it: ask for the block again, or
// (YMODEM-g, streaming) give up.
void header_timed_out(RxSession& s) {
    if (s.tries != 0) event(s, XFER_TIMEOUT, s.tries);
    s.action = Action::TimedOut;
    if (s.expected < 2) {
        if (s.expected == 0 && !s.batch &&
            x_crc_fallback_due_(s.protocol, s.xp->start_char, static_cast<std::uint16_t>(s.tries + 1))) {
            s.xp->start_char = X_NAK;
            s.xp->check = checksum;
            event(s, XFER_USING_CHECKSUM);
        }
        return;
    }
    if (stream_flowing(s)) {
        s.action = Action::Cancel;
        s.final_code = XFER_TIMEOUT;
        return;
    }
    event(s, XFER_NAK_SENT, static_cast<std::intptr_t>(s.expected) * s.xp->block_size);
    (void)c_rxflush(s.port, 0);
    (void)c_putc(s.port, X_NAK);
}

// A character that starts no packet. Whatever follows it is dropped until
// the line is quiet, and the whole run counts as one try (a line that
// never stops cannot hold the receiver). With a file open a packet was
// probably lost in it: it is asked for again, or, in a stream, the session
// ends.
void stray_character(RxSession& s, std::int16_t c) {
    if (s.expected < 2) event(s, XFER_BAD_CHAR, c);
    if (stream_flowing(s)) {
        s.action = Action::Cancel;
        s.final_code = XFER_BAD_CHAR;
        return;
    }
    purge_line(s);
    if (s.xr->handle == 0) {
        s.action = Action::BadChar;
        return;
    }
    s.action = Action::Nak;
    s.pending = XFER_BAD_CHAR;
}

// Waits for the start of a packet. true when a header byte (SOH or STX)
// came; false with an action or the final code set.
bool header_wait(RxSession& s) {
    for (;;) {
        // A NAK has just asked for the packet again: a start character
        // after it could be taken for a second request.
        if (s.expected < 2 && !s.nak_sent) (void)c_putc(s.port, static_cast<std::int16_t>(s.xp->start_char));
        s.nak_sent = false;
        const std::int16_t c = wait_char(s);
        bool seen = false;
        switch (c) {
        case X_SOH:
        case X_STX:
            s.xp->block_size = c == X_STX ? X_BLOCK_1K : X_BLOCK_128;
            seen = true;
            event(s, c == X_STX ? XFER_STX_RCVD : XFER_SOH_RCVD, s.expected);
            break;
        case X_CAN:
            s.final_code = XFER_REMOTE_CANCEL;
            s.action = Action::Cancel;
            event(s, XFER_CAN_RCVD, byte_count(s));
            break;
        case X_EOT:
            if (!eot_ends_file(s)) {
                s.action = Action::Nak;
                break;
            }
            if (end_of_file(s)) continue;  // the next file: not counted as a try
            return false;
        case RX_USER_ABORT:
        case RX_NO_CARRIER:
            if (c == RX_USER_ABORT) s.action = Action::Cancel;
            event(s, c, byte_count(s));
            s.final_code = c;
            break;
        case RX_TIMEOUT:
            header_timed_out(s);
            break;
        default:
            stray_character(s, c);
            break;
        }
        // The wait in which the limit is reached ends the session, even if a
        // header came in it.
        if (s.tries == s.xp->retries && s.final_code == 0) {
            s.action = Action::GiveUp;
            s.final_code = XFER_NO_START;
        }
        ++s.tries;
        if (seen || s.action != Action::None || s.final_code != 0) return seen && s.final_code == 0;
    }
}

// A wait inside a packet failed: carrier, key or time-out.
void packet_wait_failed(RxSession& s, std::int16_t c) {
    if (c == RX_NO_CARRIER || c == RX_USER_ABORT) {
        if (c == RX_USER_ABORT) s.action = Action::Cancel;
        s.final_code = c;
        s.pending = c;
        return;
    }
    s.pending = XFER_TIMEOUT;
    s.action = Action::Nak;
}

// Stores what a data block holds of the file.
void store_block(RxSession& s) {
    const YmodemHeader* announced = s.batch ? &s.header : nullptr;
    const std::uint16_t n = x_store_count_(announced, s.xr->byte_count, s.xp->block_size);
    for (std::uint16_t i = 0; i < n; ++i) {
        if (c_fputc_(s.port, s.xp->rx_data[i]) != 0) {
            s.final_code = XFER_WRITE_ERROR;
            return;
        }
        ++s.xr->byte_count;
    }
}

// The first block of a file (block 0 in batch mode, block 1 otherwise):
// the file's name and length from block 0, then the file itself.
void accept_first(RxSession& s, bool block0) {
    XferRecord* xr = s.xr;
    XmodemParams* xp = s.xp;
    xr->byte_count = 0;
    xr->position = xr->buffer;
    if (block0) {
        if (ymodem_hdr_parse_(xp->rx_data, xp->block_size, &s.header) != 0) {
            // The name runs past the end of block 0 (a path longer than the
            // block): there is no name to store the file under, and sending
            // the block again would not mend it.
            s.action = Action::Cancel;
            s.pending = s.final_code = XFER_NO_FREE_NAME;
            return;
        }
        if (s.header.name[0] == '\0') {
            s.final_code = XFER_ACK_SENT;
            (void)c_putc(s.port, X_ACK);
            return;
        }
        if (std::strcmp(xp->rx_name, ftempname) == 0) {
            x_safe_name_(s.header.name, ftempname, xp->rx_name, X_NAME_SIZE);
            s.name_from_header = true;
        }
        event(s, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xp->rx_name));
        event(s, XFER_FILE_SIZE, s.header.size);
        event(s, XFER_FILE_DATE, s.header.date);
    }
    if (s.header.has_size && dfree(CURRENT_DRIVE) < s.header.size) {
        s.pending = s.final_code = XFER_DISK_FULL;
        return;
    }
    open_file(s);
}

// The event that names the variant of a file's first XMODEM block.
std::int16_t xmodem_variant_event(const RxSession& s) {
    if (s.xp->block_size == X_BLOCK_1K) return XFER_USING_XMODEM_1K;
    return s.xp->check == checksum ? XFER_USING_XMODEM : XFER_USING_XMODEM_CRC;
}

// Reads the rest of a packet whose header byte came: number, complement,
// data and check; then decides what it is and deals with it.
void read_packet(RxSession& s) {
    XmodemParams* xp = s.xp;
    std::int16_t c = wait_char(s);
    if (c < 0) return packet_wait_failed(s, c);
    const auto number = static_cast<std::uint8_t>(c);
    c = wait_char(s);
    if (c < 0) return packet_wait_failed(s, c);
    const auto complement = static_cast<std::uint8_t>(c);
    std::uint16_t acc = 0;
    for (std::uint16_t i = 0; i < xp->block_size; ++i) {
        c = wait_char(s);
        if (c < 0) return packet_wait_failed(s, c);
        xp->rx_data[i] = static_cast<std::uint8_t>(c);
        acc = xp->check(acc, static_cast<std::uint16_t>(c));
    }
    // The check bytes are read without looking at failures: a missing one
    // is a mismatch whatever the accumulator holds. (Taken as a value, the
    // time-out after a packet short of a byte would pass one such packet in
    // 256 under the checksum.)
    std::uint8_t check[2] = {};
    bool check_missing = false;
    const std::uint16_t check_length = x_check_length(xp->check);
    for (std::uint16_t i = 0; i < check_length; ++i) {
        c = wait_char(s);
        check_missing |= c < 0;
        check[i] = static_cast<std::uint8_t>(c);
    }
    std::uint8_t expect[2] = {};
    (void)x_put_check(xp->check, acc, expect);

    const XBlockKind kind = x_classify_block_(s.expected, number, complement);
    if (kind == XBlockKind::BadNumber) {
        s.pending = XFER_BAD_PKTNUM;
        s.action = Action::Nak;
        return;
    }
    if (check_missing || std::memcmp(check, expect, check_length) != 0) {
        s.pending = XFER_CRC_ERROR;
        s.action = Action::Nak;
        return;
    }
    switch (kind) {
    case XBlockKind::Repeat:
        // Our answer to it went astray. A stream is never answered.
        s.action = streaming(s) ? Action::BadChar : Action::Ack;
        s.block_missing = false;
        return;
    case XBlockKind::Header:
        s.batch = true;
        event(s, XFER_USING_YMODEM);
        accept_first(s, true);
        break;
    case XBlockKind::FirstData:
        event(s, xmodem_variant_event(s));
        s.expected = 1;
        accept_first(s, false);
        if (s.final_code == 0) store_block(s);
        break;
    default:
        store_block(s);
        break;
    }
    if (s.action == Action::None && s.final_code == 0 && !streaming(s)) {
        event(s, XFER_ACK_SENT, byte_count(s));
        (void)c_putc(s.port, X_ACK);
    }
}

// Closes a packet: the accepted block moves the session on; otherwise the
// pending event and the answer go out.
void close_packet(RxSession& s) {
    // A packet was rejected (an EOT refused has no pending event).
    const bool damaged = s.action == Action::Nak && s.pending != 0;
    // A damaged or missing block of a stream ends the session.
    if (s.action == Action::Nak && s.pending != 0 && stream_flowing(s) && s.final_code == 0) {
        s.final_code = s.pending;
        s.action = Action::Cancel;
    }
    if (s.action == Action::None && s.final_code == 0) {
        event(s, XFER_BYTES, byte_count(s));
        s.tries = 0;
        ++s.expected;
        s.eot_answered = false;
        s.block_missing = false;
    }
    if (damaged) s.block_missing = true;
    if (s.pending != 0) {
        event(s, s.pending, s.pending == XFER_TIMEOUT ? s.tries : static_cast<std::intptr_t>(byte_count(s)));
        s.pending = 0;
    }
    switch (s.action) {
    case Action::Ack:
        event(s, XFER_ACK_SENT, byte_count(s));
        (void)c_putc(s.port, X_ACK);
        break;
    case Action::Cancel:
        (void)x_can(s.port);
        (void)c_rxflush(s.port, 0);
        break;
    case Action::Nak:
        event(s, XFER_NAK_SENT, static_cast<std::intptr_t>(s.expected) * s.xp->block_size);
        // A rejected packet may still be arriving; an EOT is a single byte.
        if (damaged) purge_line(s);
        else (void)c_rxflush(s.port, 0);
        (void)c_putc(s.port, X_NAK);
        s.nak_sent = true;
        break;
    default:
        break;
    }
}

void run_session(RxSession& s) {
    while (s.final_code == 0) {
        s.action = Action::None;
        const bool header = header_wait(s);
        if (header) read_packet(s);
        close_packet(s);
    }
}

// The obeyed flow control of the session: XON and XOFF from the sender are
// data, CTS and DSR stay as they were.
void obey_no_xon_xoff(hPORT port, std::uint16_t saved) {
    if ((saved & FLOW_OBEY_XON) == 0) return;
    (void)set_rx_xlat(port, XL_FLOW, 0);
    if (saved & FLOW_OBEY_CTS) (void)set_rx_xlat(port, XL_FLOW, OBEY_CTS);
    if (saved & FLOW_OBEY_DSR) (void)set_rx_xlat(port, XL_FLOW, OBEY_DSR);
}

}  // namespace

XBlockKind x_classify_block_(std::uint16_t expected, std::uint8_t number, std::uint8_t complement) {
    if (static_cast<std::uint8_t>(~number) != complement) return XBlockKind::BadNumber;
    if (expected == 0) {
        if (number == 0) return XBlockKind::Header;
        return number == 1 ? XBlockKind::FirstData : XBlockKind::BadNumber;
    }
    if (number == static_cast<std::uint8_t>(expected)) return XBlockKind::Next;
    if (number == static_cast<std::uint8_t>(expected - 1)) return XBlockKind::Repeat;
    return XBlockKind::BadNumber;
}

std::uint16_t x_store_count_(const YmodemHeader* announced, std::uint32_t stored, std::uint16_t block_size) {
    if (announced == nullptr || !announced->has_size) return block_size;
    const auto size = static_cast<std::uint32_t>(announced->size);
    if (stored >= size) return 0;
    return size - stored < block_size ? static_cast<std::uint16_t>(size - stored) : block_size;
}

bool x_crc_fallback_due_(std::int16_t protocol, std::uint16_t start_char, std::uint16_t unanswered) {
    if (protocol != XFER_PROTO_XMODEM_CRC && protocol != XFER_PROTO_XMODEM_1K) return false;
    return start_char == X_START_CRC && unanswered >= X_CRC_FALLBACK_AFTER;
}

std::int16_t xmodem_rx_(hPORT port, std::int16_t protocol) {
    const XProtocol* row = x_protocol_(protocol);
    XferRecord* xr = port->xfer;
    if (row == nullptr || xr == nullptr) return -1;
    port->xfer_result = 0;
    if (std::int16_t r = x_prepare_params_(port); r != 0) return r;
    XmodemParams* xp = port->xmodem;
    if (xp->rx_name[0] == '\0') (void)xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(ftempname));

    XPortSave saved;
    x_port_borrow_(port, &saved);
    const std::uint16_t saved_flow = port->flow_mode.load();
    obey_no_xon_xoff(port, saved_flow);
    xr->protocol = protocol;
    xp->start_char = row->start_char;
    xp->block_size = row->block_size;
    xp->check = row->crc ? x_crc16 : checksum;
    if (protocol == XFER_PROTO_YMODEM_G && get_tx_xlat(port, XL_FLOW) == 0) {
        (void)set_tx_xlat(port, XL_FLOW, THROTTLE_XON_XOFF);
    }

    RxSession s{};
    s.port = port;
    s.xr = xr;
    s.xp = xp;
    s.protocol = protocol;
    (void)c_rxflush(port, 0);
    event(s, XFER_BYTES, 0);
    run_session(s);

    if (s.final_code != XFER_ACK_SENT) (void)x_can(port);
    (void)c_rxflush(port, 0);
    (void)close_file(s);
    default_name(s);
    port->xfer_result = s.final_code == XFER_ACK_SENT ? 0 : s.final_code;

    x_port_return_(port, &saved);
    port->flow_mode.store(saved_flow);
    return port->xfer_result == 0 ? 0 : -1;
}
