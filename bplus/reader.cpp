// B Plus reader: bp_read_ takes one packet or one acknowledgement off the
// line; every wait of the engine for the host goes through it.
//
// States (BpRead) and their transitions; the character-driven ones come
// from bp_read_next():
//
//   Idle     --DLE--> AfterDle    --ETX--> BadPacket   --ENQ--> AckAgain
//            --NAK, time-out--> Lost                  --other--> Idle
//   AfterDle --digit: take_ack()--> Done (an acknowledgement)
//            --"B"--> Sequence  --";"--> Idle  --ENQ--> AckAgain
//            --time-out--> Lost  --other--> Idle
//   Sequence --digit: start the check--> Type   --ENQ--> AckAgain  --other--> BadPacket
//   Type     --"+" "T" "F" "N"--> Data  --ENQ, 0x85--> AckAgain  --other--> BadPacket
//   Data     --ETX--> Check   --byte (DLE-quoted or not)--> Data
//            --time-out, 1028th byte--> BadPacket
//   Check    --check good--> Accept   --bad, time-out--> BadPacket
//   Accept   accept(): the packet accepted last again --> AckAgain;
//            out of turn --> BadPacket; the next one --> Done
//   AckAgain --bp_send_ack_(last seen)--> Idle
//   BadPacket errors += 1: NAK --> Idle, or the 18th error --> Done (-1)
//   Lost     errors += 1, bp_resync_(), unacknowledged packets sent again
//            (bp_resend_) --> Idle, or Done when the resynchronisation
//            settled a packet, failed, or the 18th error was reached
//
// Carrier loss ends the read in any state; a keyboard abort sends the
// failure packet first. Invariants: the record holds a packet only when
// the read returns 0 with type != 0; "last seen" changes only for an
// acknowledgement read or a packet whose check was good.
#include <cstring>

#include "bplus/bplus.h"
#include "chario/chario.h"

namespace {

bool is_digit(std::int16_t c) { return c >= '0' && c <= '9'; }

bool is_type(std::int16_t c) {
    return c == BP_TYPE_PARMS || c == BP_TYPE_TRANSFER || c == BP_TYPE_FAILURE || c == BP_TYPE_DATA;
}

std::uint8_t digit_value(std::int16_t c) { return static_cast<std::uint8_t>(c - '0'); }

// One read's working state.
struct Read {
    hPORT port;
    BplusState* st;
    BpPacket* rec;
    std::uint16_t errors = 0;
    std::uint16_t count = 0;       // data bytes so far
    std::uint16_t noise = 0;       // meaningless characters while idle
    std::int16_t result = -1;
    std::uint8_t expected = 0;     // (sequence + 1) mod 10 at the start
};

std::uint32_t byte_count(const Read& r) {
    return r.port->xfer != nullptr ? r.port->xfer->byte_count : 0;
}

void raise(const Read& r, std::int16_t code, std::intptr_t value) { xfer_event(r.port, r.port->xfer, code, value); }

void feed(Read& r, std::uint8_t c) { r.st->check = r.st->check_fn(r.st->check, c); }

// A character, or RX_TIMEOUT. Carrier loss and a keyboard abort end the
// read (false); the failure packet goes out for the abort.
bool next_char(Read& r, std::int16_t* c) {
    *c = c_getc(r.port);
    if (*c == RX_NO_CARRIER) {
        r.result = RX_NO_CARRIER;
        return false;
    }
    if (*c == RX_USER_ABORT) {
        (void)bp_send_failure_(r.port, BP_FAIL_ABORT);
        r.result = RX_USER_ABORT;
        return false;
    }
    if (*c < 0) *c = RX_TIMEOUT;
    return true;
}

// A check byte: a plain character, or DLE and the quoted form. false when
// the read ended; *timed_out for a time-out.
bool next_byte(Read& r, std::uint8_t* b, bool* timed_out) {
    std::int16_t c;
    if (!next_char(r, &c)) return false;
    const bool quoted = c == BP_DLE;
    if (quoted && !next_char(r, &c)) return false;
    *timed_out = c == RX_TIMEOUT;
    if (*timed_out) raise(r, XFER_TIMEOUT, r.errors + 1);
    else *b = quoted ? bp_unquote(static_cast<std::uint8_t>(c)) : static_cast<std::uint8_t>(c);
    return true;
}

// An acknowledgement digit: settles the packets it names. One that names
// none of ours in flight (a stray "DLE digit", the host's answer to a NAK
// the line turned into ENQ) leaves "last seen" alone: it is what we answer
// the host's ENQ with, the packet we accepted last, and a wrong one would
// have the host go on past a packet we never got.
void take_ack(Read& r, std::int16_t c) {
    BplusState* st = r.st;
    st->ack_toggle ^= 1;
    if (bp_take_ack(st, digit_value(c)) > 0) st->last_seen = digit_value(c);
    raise(r, XFER_ACK_RCVD, byte_count(r));
    raise(r, XFER_RCVD_SEQ, st->last_seen);
    r.result = 0;
}

// Data: one byte, or the ETX that ends them (only an ETX as received: a
// quoted one is data). The next state.
BpRead read_data(Read& r) {
    std::int16_t c;
    if (!next_char(r, &c)) return BpRead::Done;
    if (c == BP_ETX) {
        feed(r, BP_ETX);
        r.rec->length = r.count;
        return BpRead::Check;
    }
    const bool quoted = c == BP_DLE;
    if (quoted && !next_char(r, &c)) return BpRead::Done;
    if (c == RX_TIMEOUT) {
        raise(r, XFER_TIMEOUT, r.errors + 1);
        return BpRead::BadPacket;
    }
    const std::uint8_t b = quoted ? bp_unquote(static_cast<std::uint8_t>(c)) : static_cast<std::uint8_t>(c);
    feed(r, b);
    r.rec->data[r.count++] = b;
    return r.count >= BP_DATA_MAX ? BpRead::BadPacket : BpRead::Data;
}

// The check: one byte, two under CRC (high byte first).
BpRead read_check(Read& r) {
    std::uint16_t v = 0;
    const int bytes = r.st->effect[BP_CM] != 0 ? 2 : 1;
    for (int i = 0; i < bytes; ++i) {
        std::uint8_t b = 0;
        bool timed_out = false;
        if (!next_byte(r, &b, &timed_out)) return BpRead::Done;
        if (timed_out) return BpRead::BadPacket;
        v = static_cast<std::uint16_t>((v << 8) | b);
    }
    if (v != r.st->check) {
        raise(r, XFER_CRC_ERROR, byte_count(r));
        return BpRead::BadPacket;
    }
    return BpRead::Accept;
}

// A packet whose check is good. A failure packet is taken whatever its
// number: the host has given up and will not send it in turn.
BpRead accept(Read& r) {
    BplusState* st = r.st;
    const std::uint8_t seq = r.rec->sequence;
    if (r.rec->type != BP_TYPE_FAILURE) {
        if (seq == st->sequence) {
            // The packet accepted last, sent again: acknowledged once more,
            // not handed on a second time.
            std::memset(r.rec, 0, sizeof *r.rec);
            return BpRead::AckAgain;
        }
        if (seq != r.expected) return BpRead::BadPacket;
    }
    st->sequence = seq;
    st->last_seen = seq;
    // The host numbers its packet after the last one it accepted from us:
    // everything we sent before is settled.
    st->outstanding = 0;
    st->history_first = 0;
    r.result = 0;
    return BpRead::Done;
}

// The 18th error ends the read. true when it did.
bool past_limit(Read& r) {
    if (++r.errors <= BP_READ_ERRORS) return false;
    raise(r, XFER_TIMEOUT, r.errors + 1);
    return true;
}

BpRead bad_packet(Read& r) {
    std::memset(r.rec, 0, sizeof *r.rec);
    if (past_limit(r)) {
        r.result = -1;
        return BpRead::Done;
    }
    bp_send_nak_(r.port);
    return BpRead::Idle;
}

// NAK or silence: ENQ ENQ; the host's answer settles what it accepted and
// the rest goes out again.
BpRead lost(Read& r) {
    const bool limit = past_limit(r);
    const std::int16_t rs = bp_resync_(r.port);
    if (rs != 0) {
        r.result = rs;
        return BpRead::Done;
    }
    const std::uint8_t settled = bp_take_ack(r.st, r.st->resync_ack);
    if (settled > 0) r.st->last_seen = r.st->resync_ack;
    bp_resend_(r.port);
    if (limit || settled > 0) {
        r.result = 0;
        return BpRead::Done;
    }
    return BpRead::Idle;
}

// A character-driven state: reads one character and follows bp_read_next.
BpRead step(Read& r, BpRead state) {
    std::int16_t c;
    if (!next_char(r, &c)) return BpRead::Done;
    const BpReadStep s = bp_read_next(state, c);
    switch (s.action) {
    case BpReadAction::None: break;
    case BpReadAction::Ack: take_ack(r, c); break;
    case BpReadAction::StartCheck:
        bp_start_check(r.st);
        feed(r, static_cast<std::uint8_t>(c));
        r.rec->sequence = digit_value(c);
        raise(r, XFER_RCVD_SEQ, r.rec->sequence);
        break;
    case BpReadAction::TakeType:
        raise(r, XFER_BP_RCVD_TYPE, c);
        feed(r, static_cast<std::uint8_t>(c));
        r.rec->type = static_cast<std::uint8_t>(c);
        r.count = 0;
        break;
    case BpReadAction::Timeout: raise(r, XFER_TIMEOUT, r.errors + 1); break;
    case BpReadAction::Enq: raise(r, XFER_ENQ_RCVD, byte_count(r)); break;
    case BpReadAction::Nak: raise(r, XFER_NAK_RCVD, byte_count(r)); break;
    case BpReadAction::Noise:
        // A stream of noise counts as a bad packet now and then, so that
        // it cannot hold the read for ever.
        if (++r.noise >= BP_IDLE_NOISE) {
            r.noise = 0;
            return BpRead::BadPacket;
        }
        break;
    }
    return s.next;
}

}  // namespace

BpReadStep bp_read_next(BpRead state, std::int16_t c) {
    using A = BpReadAction;
    using S = BpRead;
    switch (state) {
    case S::Idle:
        if (c == BP_ETX) return {S::BadPacket, A::None};
        if (c == RX_TIMEOUT) return {S::Lost, A::Timeout};
        if (c == BP_ENQ) return {S::AckAgain, A::Enq};
        if (c == BP_DLE) return {S::AfterDle, A::None};
        if (c == BP_NAK) return {S::Lost, A::Nak};
        return {S::Idle, A::Noise};
    case S::AfterDle:
        if (is_digit(c)) return {S::Done, A::Ack};
        if (c == BP_ENQ) return {S::AckAgain, A::None};
        if (c == RX_TIMEOUT) return {S::Lost, A::Timeout};
        if (c == BP_WAIT) return {S::Idle, A::None};
        if (c == BP_LEAD) return {S::Sequence, A::None};
        return {S::Idle, A::Noise};
    case S::Sequence:
        if (is_digit(c)) return {S::Type, A::StartCheck};
        if (c == RX_TIMEOUT) return {S::BadPacket, A::Timeout};
        if (c == BP_ENQ) return {S::AckAgain, A::None};
        return {S::BadPacket, A::None};
    case S::Type:
        if (is_type(c)) return {S::Data, A::TakeType};
        if (c == BP_ENQ || c == BP_ENQ_HIGH) return {S::AckAgain, A::None};
        if (c == RX_TIMEOUT) return {S::BadPacket, A::Timeout};
        return {S::BadPacket, A::None};
    default:
        return {S::Done, A::None};
    }
}

std::int16_t bp_read_(hPORT port, BpPacket* packet, bool expect_packet) {
    BplusState* st = port->bplus;
    Read r{port, st, packet};
    raise(r, XFER_WAIT_HOST, byte_count(r));
    std::memset(packet, 0, sizeof *packet);
    r.expected = static_cast<std::uint8_t>((st->sequence + 1) % BP_SEQ_MODULUS);
    BpRead state = expect_packet ? BpRead::Sequence : BpRead::Idle;
    while (state != BpRead::Done) {
        switch (state) {
        case BpRead::Data: state = read_data(r); break;
        case BpRead::Check: state = read_check(r); break;
        case BpRead::Accept: state = accept(r); break;
        case BpRead::AckAgain:
            bp_send_ack_(port, st->last_seen);
            state = BpRead::Idle;
            break;
        case BpRead::BadPacket: state = bad_packet(r); break;
        case BpRead::Lost: state = lost(r); break;
        default: state = step(r, state); break;
        }
    }
    if (r.result == RX_USER_ABORT || r.result == RX_NO_CARRIER) raise(r, r.result, byte_count(r));
    port->xfer_result = r.result;
    return r.result == 0 ? 0 : -1;
}
