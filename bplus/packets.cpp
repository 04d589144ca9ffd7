// B Plus packets on the wire: the two checks, DLE quoting, sending with the
// send window, acknowledgements and NAK, the ENQ resynchronisation and the
// session's one failure packet.
//
// Wire form of a packet:  DLE "B" seq type data... ETX check
// (data and check quoted; the check covers seq, type, the data before
// quoting and ETX). An acknowledgement is DLE and the digit of the packet
// it acknowledges; NAK is one character.
//
// The send window: a packet goes out only while at most WS in effect
// packets are unacknowledged, so at most WS + 1 are in flight, and each is
// kept in the history until acknowledged. An acknowledgement names a
// packet and settles it and everything sent before it. A NAK or a silent
// host leads the reader to bp_resync_ (ENQ ENQ, the host answers with the
// digit of the last packet it accepted); what it did not accept is sent
// again from the history (bp_resend_).
#include <cstring>

#include "bplus/bplus.h"
#include "chario/chario.h"
#include "zmodem/zmodem.h"

namespace {

constexpr std::uint16_t CRC_START = 0xFFFF;
constexpr std::uint16_t SUM_START = 0;
constexpr std::uint16_t BYTE_LIMIT = 0xFF;
constexpr std::uint8_t C0_LAST = 0x1F;
constexpr std::uint8_t C1_FIRST = 0x80, C1_LAST = 0x9F;
constexpr std::uint8_t QUOTE_C0 = 0x40;   // 0x00..0x1F travel as 0x40..0x5F
constexpr std::uint8_t QUOTE_C1 = 0x60;   // 0x80..0x9F travel as 0x60..0x7F
constexpr std::uint8_t LOW5 = 0x1F;
// DLE "B" seq type, each data byte and check byte quoted, ETX.
constexpr std::size_t WIRE_MAX = 4 + 2 * BP_DATA_MAX + 1 + 2 * 2;

std::uint8_t digit(std::uint8_t n) { return static_cast<std::uint8_t>('0' + n); }

void feed(BplusState* st, std::uint8_t c) { st->check = st->check_fn(st->check, c); }

// The packet's wire form, check computed with CM in effect. The length.
std::size_t encode_packet(BplusState* st, const BpPacket* p, std::uint8_t* wire) {
    std::size_t n = 0;
    bp_start_check(st);
    wire[n++] = BP_DLE;
    wire[n++] = BP_LEAD;
    wire[n++] = digit(p->sequence);
    feed(st, digit(p->sequence));
    wire[n++] = p->type;
    feed(st, p->type);
    const std::uint16_t length = p->length < BP_DATA_MAX ? p->length : BP_DATA_MAX - 1;
    for (std::uint16_t i = 0; i < length; ++i) {
        n += bp_quote(st->quote, p->data[i], wire + n);
        feed(st, p->data[i]);
    }
    wire[n++] = BP_ETX;
    feed(st, BP_ETX);
    if (st->effect[BP_CM] != 0) {
        n += bp_quote(st->quote, static_cast<std::uint8_t>(st->check >> 8), wire + n);
    }
    n += bp_quote(st->quote, static_cast<std::uint8_t>(st->check), wire + n);
    return n;
}

// Puts one packet on the line. 0, or -1 when the line refused it.
std::int16_t transmit(hPORT port, const BpPacket* p) {
    BplusState* st = port->bplus;
    std::uint8_t wire[WIRE_MAX];
    const std::size_t n = encode_packet(st, p, wire);
    const std::int32_t r = c_putn(port, static_cast<std::uint32_t>(n), wire);
    xfer_event(port, port->xfer, XFER_SENT_SEQ, p->sequence);
    xfer_event(port, port->xfer, XFER_BP_SENT_TYPE, p->type);
    return r == static_cast<std::int32_t>(n) ? 0 : -1;
}

BpPacket* history_at(BplusState* st, std::size_t i) {
    return &st->history[(st->history_first + i) % BP_HISTORY];
}

// A failure packet the host sent while we were sending: acknowledged, and
// the transfer ends as cancelled by the remote. true when it was one.
bool remote_failure(hPORT port) {
    BplusState* st = port->bplus;
    if (st->rx == nullptr || st->rx->type != BP_TYPE_FAILURE) return false;
    bp_send_ack_(port, st->rx->sequence);
    st->remote_failed = 1;
    st->failure_sent |= 1;  // the host has quit: nothing to tell it
    port->xfer_result = XFER_REMOTE_CANCEL;
    xfer_event(port, port->xfer, XFER_REMOTE_CANCEL, port->xfer != nullptr ? port->xfer->byte_count : 0);
    return true;
}

// Reads until no more than `limit` packets are unacknowledged. Each read is
// bounded by its own error limit; reads that settle nothing are counted
// too, so a host that keeps answering without acknowledging cannot hold
// the sender for ever. 0, or -1 with the reason in xfer_result.
std::int16_t wait_until(hPORT port, std::uint8_t limit) {
    BplusState* st = port->bplus;
    unsigned idle_reads = 0;
    while (st->outstanding > limit) {
        const std::uint8_t before = st->outstanding;
        if (bp_read_(port, st->rx, false) != 0) return -1;
        if (remote_failure(port)) return -1;
        if (st->outstanding < before) {
            idle_reads = 0;
        } else if (++idle_reads > st->retries) {
            port->xfer_result = XFER_TIMEOUT;
            return -1;
        }
    }
    return 0;
}

}  // namespace

std::uint16_t bp_checksum(std::uint16_t acc, std::uint16_t byte) {
    acc = static_cast<std::uint16_t>(acc << 1);
    if (acc > BYTE_LIMIT) acc = static_cast<std::uint16_t>((acc & BYTE_LIMIT) + 1);
    acc = static_cast<std::uint16_t>(acc + (byte & BYTE_LIMIT));
    if (acc > BYTE_LIMIT) acc = static_cast<std::uint16_t>((acc & BYTE_LIMIT) + 1);
    return acc;
}

void bp_start_check(BplusState* st) {
    if (st->effect[BP_CM] != 0) {
        st->check = CRC_START;
        st->check_fn = crc_ccitt;
    } else {
        st->check = SUM_START;
        st->check_fn = bp_checksum;
    }
}

std::size_t bp_quote(const std::uint8_t* table, std::uint8_t byte, std::uint8_t* out) {
    if (table[byte] == 0 && byte != BP_DLE && byte != BP_ETX) {
        out[0] = byte;
        return 1;
    }
    out[0] = BP_DLE;
    if (byte <= C0_LAST) out[1] = static_cast<std::uint8_t>(byte + QUOTE_C0);
    else if (byte >= C1_FIRST && byte <= C1_LAST) out[1] = static_cast<std::uint8_t>((byte & LOW5) + QUOTE_C1);
    else out[1] = byte;
    return 2;
}

std::uint8_t bp_unquote(std::uint8_t c) {
    if (c < QUOTE_C1) return static_cast<std::uint8_t>(c & LOW5);
    return static_cast<std::uint8_t>((c & LOW5) + C1_FIRST);
}

std::int16_t bp_encodec(hPORT port, std::int16_t byte) {
    std::uint8_t out[2];
    if (bp_quote(port->bplus->quote, static_cast<std::uint8_t>(byte), out) == 2) {
        (void)c_putc(port, BP_DLE);
        return out[1];
    }
    return out[0];
}

std::int16_t bp_decodec(hPORT port, std::int16_t c) {
    if (c != BP_DLE) return c;
    const std::int16_t next = c_getc(port);
    if (next < 0) return next;
    return bp_unquote(static_cast<std::uint8_t>(next));
}

std::int16_t bp_send_packet_(hPORT port, BpPacket* packet) {
    BplusState* st = port->bplus;
    if (wait_until(port, st->effect[BP_WS]) != 0) return -1;
    st->sequence = static_cast<std::uint8_t>((st->sequence + 1) % BP_SEQ_MODULUS);
    packet->sequence = st->sequence;
    BpPacket* kept = history_at(st, st->outstanding);
    if (kept != packet) std::memcpy(kept, packet, sizeof *packet);
    st->slot = st->slot == st->effect[BP_WS] ? 0 : static_cast<std::uint8_t>(st->slot + 1);
    ++st->outstanding;
    return transmit(port, kept);
}

std::int16_t bp_wait_acks_(hPORT port) { return wait_until(port, 0); }

void bp_send_ack_(hPORT port, std::uint8_t number) {
    const std::uint8_t ack[2] = {BP_DLE, digit(static_cast<std::uint8_t>(number % BP_SEQ_MODULUS))};
    (void)c_putn(port, 2, ack);
}

void bp_send_nak_(hPORT port) { (void)c_putc(port, BP_NAK); }

// What the host had in flight when it was asked (the rest of its window,
// a noise burst) comes before its answer and is passed over: a DLE not
// followed by a digit starts no answer. Each time-out counts as an error,
// and so does each run of BP_IDLE_NOISE other characters, so that a line
// that never stops cannot hold the resynchronisation.
std::int16_t bp_resync_(hPORT port) {
    BplusState* st = port->bplus;
    (void)c_putc(port, BP_ENQ);
    (void)c_putc(port, BP_ENQ);
    unsigned errors = 0, acks = 0, passed = 0;
    bool want_dle = true;
    while (errors < st->retries) {
        const std::int16_t c = c_getc(port);
        if (c == RX_NO_CARRIER || c == RX_USER_ABORT) return c;
        if (c < 0) {
            ++errors;
        } else if (!want_dle && c >= '0' && c <= '9') {
            st->resync_ack = static_cast<std::uint8_t>(c - '0');
            if (++acks == 2) return 0;
            want_dle = true;
        } else {
            want_dle = c != BP_DLE;
            if (++passed == BP_IDLE_NOISE) {
                passed = 0;
                ++errors;
            }
        }
    }
    return XFER_TIMEOUT;
}

std::uint8_t bp_take_ack(BplusState* st, std::uint8_t number) {
    for (std::uint8_t i = 0; i < st->outstanding; ++i) {
        if (history_at(st, i)->sequence == number) {
            const auto settled = static_cast<std::uint8_t>(i + 1);
            st->history_first = static_cast<std::uint8_t>((st->history_first + settled) % BP_HISTORY);
            st->outstanding = static_cast<std::uint8_t>(st->outstanding - settled);
            return settled;
        }
    }
    return 0;
}

void bp_resend_(hPORT port) {
    BplusState* st = port->bplus;
    for (std::uint8_t i = 0; i < st->outstanding; ++i) (void)transmit(port, history_at(st, i));
}

std::int16_t bp_send_failure_(hPORT port, std::uint8_t reason) {
    BplusState* st = port->bplus;
    if (st->failure_sent & 1) return 0;
    st->failure_sent |= 1;
    // The session ends with this packet: nothing still unacknowledged will
    // be sent again, and the failure need not wait for the window.
    st->outstanding = 0;
    st->history_first = 0;
    BpPacket* p = &st->build;
    std::memset(p, 0, sizeof *p);
    p->type = BP_TYPE_FAILURE;
    p->data[0] = reason;
    p->length = 1;
    if (std::int16_t r = bp_send_packet_(port, p); r != 0) return r;
    return bp_wait_acks_(port);
}
