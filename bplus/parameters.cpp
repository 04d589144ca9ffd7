// B Plus state block and its set/get calls, the answer to the host's ENQ,
// the transport-parameter ("+") exchange with its negotiation, and the
// quote table.
//
// The negotiated set (parameters in effect), by byte:
//   WS   smaller of our WS and the host's WR (and at most 8 ahead, so the
//        unacknowledged packets keep distinct digits)
//   WR   smaller of our WR and the host's WS
//   BS, CM, spare, DR, UR, FI   smaller of the two
//   quote level   3 for 101, the host's for 102, 0 for 103
//   quote set     the host's OR ours for 103, else zero
#include <algorithm>
#include <cstring>

#include "bplus/bplus.h"
#include "chario/chario.h"

namespace {

constexpr std::uint8_t C0_FIRST = 0x00, C0_LAST = 0x1F;
constexpr std::uint8_t C1_FIRST = 0x80, C1_LAST = 0x9F;
constexpr std::uint8_t CONTROL_MASK = 0x7F;  // 207 accepts C0 and C1 controls only
constexpr std::int16_t QUOTE_LEVEL_101 = 3;

// The characters quote level 0 of protocol 102 quotes.
constexpr std::uint8_t kLevel0[] = {0x00, BP_ETX, BP_ENQ, BP_DLE, BP_XON, BP_XOFF, BP_NAK};
constexpr std::uint8_t kLevel2Extra[] = {0x91, 0x93};

void mark_range(std::uint8_t* table, std::uint8_t first, std::uint8_t last) {
    for (unsigned c = first; c <= last; ++c) table[c] = 1;
}

void set_defaults(BplusState* st) {
    std::memset(st, 0, sizeof *st);
    st->retries = BP_DEF_RETRIES;
    st->protocol = XFER_PROTO_BPLUS_0;
    st->ours = BP_DEFAULT_PARMS;
    st->check_fn = bp_checksum;
    st->timeout = BP_DEF_TIMEOUT;
    std::memcpy(st->name, ftempname, std::min<std::size_t>(sizeof st->name, sizeof ftempname));
    st->name[BP_NAME_SIZE - 1] = '\0';
}

void set_flag(BplusState* st, std::uint16_t bit, std::intptr_t value) {
    if (value != 0) st->flags |= bit;
    else st->flags &= static_cast<std::uint16_t>(~bit);
}

// 202: at most 80 bytes copied, the rest zeroed, the 80th forced to 0.
void set_name(BplusState* st, std::intptr_t value) {
    const char* name = reinterpret_cast<const char*>(value);
    std::memset(st->name, 0, sizeof st->name);
    if (name == nullptr) {
        st->flags &= static_cast<std::uint16_t>(~BPF_NAME_GIVEN);
        std::memcpy(st->name, ftempname, std::min<std::size_t>(sizeof st->name, sizeof ftempname));
    } else {
        for (std::size_t i = 0; i + 1 < sizeof st->name && name[i] != '\0'; ++i) st->name[i] = name[i];
        st->flags |= BPF_NAME_GIVEN;
    }
    st->name[BP_NAME_SIZE - 1] = '\0';
}

// 206: 128, 256, 512 or 1024 bytes; anything else leaves BS 0 (512 bytes).
std::uint8_t block_units(std::intptr_t value) {
    switch (value) {
    case 128: case 256: case 512: case 1024: return static_cast<std::uint8_t>(value / BP_BLOCK_UNIT);
    default: return 0;
    }
}

// 207: a C0 or C1 control is marked; anything else (including values past
// the 256-entry table) is refused.
std::int16_t quote_one(BplusState* st, std::intptr_t value) {
    if (value < 0 || value > 0xFF || (value & CONTROL_MASK) > C0_LAST) return -1;
    st->quote[value] = 1;
    return 0;
}

void raise_parms(hPORT port, std::int16_t base, const BpParms& p) {
    XferRecord* xr = port->xfer;
    xfer_event(port, xr, static_cast<std::int16_t>(base + 1), p[BP_WS]);
    xfer_event(port, xr, base, p[BP_WR]);
    for (std::size_t n = BP_BS; n < BP_PARM_COUNT; ++n) {
        xfer_event(port, xr, static_cast<std::int16_t>(base + n), p[n]);
    }
}

}  // namespace

std::int16_t b_set(hPORT port, std::int16_t id, std::intptr_t value) {
    if (id == XPARM_RELEASE) {
        if (port->bplus != nullptr) pc_free(port->bplus);
        port->bplus = nullptr;
        return 0;
    }
    if (port->bplus == nullptr) {
        auto* st = static_cast<BplusState*>(pc_calloc(sizeof(BplusState)));
        if (st == nullptr) return ERR_NO_MEMORY;
        set_defaults(st);
        port->bplus = st;
    }
    BplusState* st = port->bplus;
    switch (id) {
    case XPARM_INIT: return 0;
    case XPARM_CARRIER_WATCH: set_flag(st, BPF_CARRIER_WATCH, value); return 0;
    case XPARM_PROTECT_FILES: set_flag(st, BPF_PROTECT_FILES, value); return 0;
    case XPARM_RETRIES: st->retries = static_cast<std::uint8_t>(value); return 0;
    case XPARM_TIMEOUT: st->timeout = static_cast<std::uint16_t>(value); return 0;
    case XPARM_FILENAME: set_name(st, value); return 0;
    case XPARM_BP_CHECK:
        if (value == BP_CHECK_CRC) {
            st->ours[BP_CM] = 1;
        } else if (value == BP_CHECK_SUM) {
            st->ours[BP_CM] = 0;
            st->check_fn = bp_checksum;
        }
        return 0;
    case XPARM_BP_BLOCKSIZE: st->ours[BP_BS] = block_units(value); return 0;
    case XPARM_BP_QUOTE: return quote_one(st, value);
    case XPARM_WINDOW: st->ours[BP_WR] = static_cast<std::uint8_t>(value); return 0;
    case XPARM_BP_SEND_WINDOW: st->ours[BP_WS] = static_cast<std::uint8_t>(value); return 0;
    case XPARM_BP_RESUME: st->ours[BP_DR] = value != 0 ? 1 : 0; return 0;
    default: return -1;
    }
}

std::intptr_t b_get(hPORT port, std::int16_t id) {
    const BplusState* st = port->bplus;
    if (st == nullptr) return -1;
    switch (id) {
    case XPARM_CARRIER_WATCH: return (st->flags & BPF_CARRIER_WATCH) ? 1 : 0;
    case XPARM_PROTECT_FILES: return (st->flags & BPF_PROTECT_FILES) ? 1 : 0;
    case XPARM_RETRIES: return st->retries;
    case XPARM_TIMEOUT: return st->timeout;
    case XPARM_FILENAME: return reinterpret_cast<std::intptr_t>(st->name);
    case XPARM_BP_CHECK: return st->ours[BP_CM] != 0 ? BP_CHECK_CRC : BP_CHECK_SUM;
    case XPARM_BP_BLOCKSIZE:
        switch (st->ours[BP_BS]) {
        case 1: case 2: case 4: case 8: return st->ours[BP_BS] * BP_BLOCK_UNIT;
        default: return BP_DEFAULT_BLOCK;
        }
    case XPARM_WINDOW: return st->ours[BP_WR];
    case XPARM_BP_SEND_WINDOW: return st->ours[BP_WS];
    case XPARM_BP_RESUME: return st->ours[BP_DR];
    default: return -1;
    }
}

void bp_negotiate(std::int16_t protocol, const BpParms& ours, const BpParms& host, BpParms* effect) {
    BpParms& e = *effect;
    e.fill(0);
    e[BP_WS] = std::min({ours[BP_WS], host[BP_WR], BP_MAX_SEND_AHEAD});
    e[BP_WR] = std::min(ours[BP_WR], host[BP_WS]);
    for (std::size_t n : {BP_BS, BP_CM, BP_SPARE, BP_DR, BP_UR, BP_FI}) e[n] = std::min(ours[n], host[n]);
    switch (protocol) {
    case XFER_PROTO_BPLUS_0: e[BP_QL] = QUOTE_LEVEL_101; break;
    case XFER_PROTO_BPLUS_1: e[BP_QL] = host[BP_QL]; break;
    default: e[BP_QL] = 0; break;
    }
    if (protocol == XFER_PROTO_BPLUS_2) {
        for (std::size_t n = BP_QS; n < BP_QS + BP_QUOTE_SET_BYTES; ++n) {
            e[n] = static_cast<std::uint8_t>(ours[n] | host[n]);
        }
    }
}

void bp_build_quote_table(std::int16_t protocol, const BpParms& effect, std::uint8_t* table) {
    std::memset(table, 0, 256);
    if (protocol == XFER_PROTO_BPLUS_0) {
        mark_range(table, C0_FIRST, C0_LAST);
        return;
    }
    if (protocol == XFER_PROTO_BPLUS_1) {
        const std::uint8_t level = effect[BP_QL];
        if (level <= 2) {
            for (std::uint8_t c : kLevel0) table[c] = 1;
            if (level >= 1) table[0x00] = 0;
            if (level == 2) {
                for (std::uint8_t c : kLevel2Extra) table[c] = 1;
            }
        } else if (level == 3) {
            mark_range(table, C0_FIRST, C0_LAST);
            mark_range(table, C1_FIRST, C1_LAST);
        }
        return;
    }
    // 103: bytes 0..3 of the set cover 0x00..0x1F, bytes 4..7 cover
    // 0x80..0x9F; the most significant bit stands for the first character.
    for (std::size_t i = 0; i < BP_QUOTE_SET_BYTES; ++i) {
        const std::uint8_t bits = effect[BP_QS + i];
        const unsigned group = i < 4 ? C0_FIRST : C1_FIRST;
        for (unsigned k = 0; k < 8; ++k) {
            if (bits & (0x80u >> k)) table[group + (i % 4) * 8 + k] = 1;
        }
    }
}

std::int16_t bp_login_enq(hPORT port) {
    BplusState* st = port->bplus;
    (void)c_putc(port, BP_DLE);
    if (st->protocol != XFER_PROTO_BPLUS_0) {
        (void)c_putc(port, BP_PLUS);
        if (st->protocol == XFER_PROTO_BPLUS_2) (void)c_putc(port, BP_PLUS);
        (void)c_putc(port, BP_DLE);
    }
    (void)c_putc(port, '0');
    st->sequence = 0;
    st->effect[BP_CM] = 0;
    st->effect[BP_BS] = 0;
    st->effect[BP_WS] = 0;
    // A new start: nothing sent before it will be acknowledged.
    st->outstanding = 0;
    st->history_first = 0;
    if (st->protocol != XFER_PROTO_BPLUS_0) mark_range(st->quote, C0_FIRST, C0_LAST);
    if (st->protocol == XFER_PROTO_BPLUS_2) mark_range(st->quote, C1_FIRST, C1_LAST);
    return 0;
}

std::int16_t bp_transport_parms_(hPORT port, const BpPacket* received) {
    BplusState* st = port->bplus;
    // A short "+" packet leaves the missing parameters at 0, the value
    // every rule of the negotiation falls back to.
    st->host.fill(0);
    std::memcpy(st->host.data(), received->data, std::min<std::size_t>(received->length, BP_PARM_COUNT));
    raise_parms(port, XFER_BP_HOST_PARM, st->host);

    BpPacket* answer = &st->build;
    std::memset(answer, 0, sizeof *answer);
    answer->type = BP_TYPE_PARMS;
    std::memcpy(answer->data, st->ours.data(), BP_PARM_COUNT);
    answer->length = BP_PARM_COUNT;
    st->effect[BP_WS] = 1;
    if (std::int16_t r = bp_send_packet_(port, answer); r != 0) return r;
    if (std::int16_t r = bp_wait_acks_(port); r != 0) return r;

    bp_negotiate(st->protocol, st->ours, st->host, &st->effect);
    bp_build_quote_table(st->protocol, st->effect, st->quote);
    raise_parms(port, XFER_BP_PARM, st->effect);
    return 0;
}
