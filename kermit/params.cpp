// The Kermit parameter block: k_init_ with its defaults, kermit_set and
// kermit_get over the shared and the Kermit parameter ids, and the release
// of the block's three buffers when the port frees it.
#include <cstring>

#include "chario/chario.h"
#include "kermit/kermit.h"
#include "xfer/xfer.h"

namespace {

// Frees the three buffers; the port core frees the block itself.
void release_buffers(KermitParams* kp) {
    if (kp == nullptr) return;
    pc_free(kp->rx_pkt);
    pc_free(kp->tx_pkt);
    pc_free(kp->work);
    // The block outlives this call, since its owner frees it afterwards, so no pointer to freed
    // memory stays in it.
    kp->rx_pkt = kp->tx_pkt = nullptr;
    kp->work = nullptr;
}

// Fills what this side announces and what is in effect with the same values; a Send-Init exchange
// later changes the latter. Parity is copied from the port here, and k_init_ does not come back
// here for a block that exists.
void set_defaults(hPORT port, KermitParams* kp) {
    // Placed by position: each value must stand at the index of its KF_ constant, so KF_CHKT,
    // which is 8, picks the ninth.
    constexpr std::uint16_t defaults[KF_COUNT] = {
        K_DEF_MARK, K_DEF_MAXL, K_DEF_TIME, 0, 0, K_DEF_EOL,
        K_DEF_QCTL, K_DEF_QBIN, K_OFFER_CHKT, K_DEF_REPT, 0,
    };
    for (int f = 0; f < KF_COUNT; ++f) kp->announced[f] = kp->use[f] = defaults[f];
    kp->use[KF_CHKT] = K_CHKT_SUM;  // until a Send-Init exchange agrees on more
    kp->retries = K_DEF_RETRIES;
    kp->timeout = K_DEF_TIMEOUT;
    kp->parity = static_cast<std::uint16_t>(get_parity(port));
}

void set_flag(KermitParams* kp, std::uint16_t bit, std::intptr_t value) {
    if (value != 0) kp->flags |= bit;
    else kp->flags &= static_cast<std::uint16_t>(~bit);
}

// XPARM_FILENAME: at most 79 characters of the string, the rest zeroed; a
// null pointer clears the name.
void set_name(KermitParams* kp, std::intptr_t value) {
    // The characters are copied, so the caller's string need not outlive the call.
    const char* name = reinterpret_cast<const char*>(value);
    std::memset(kp->rx_name, 0, K_NAME_SIZE);
    if (name == nullptr) {
        // Without this flag open_file derives the name from the sender's header; with it, rx_name
        // is used as it stands.
        kp->flags &= static_cast<std::uint16_t>(~KFL_RX_NAME);
        return;
    }
    for (std::uint16_t n = 0; n < K_NAME_SIZE - 1 && name[n] != '\0'; ++n) kp->rx_name[n] = name[n];
    kp->flags |= KFL_RX_NAME;
}

// The upper end is excluded, so id - base is a valid index into a KF_COUNT array.
bool field_id(std::int16_t id, std::int16_t base) { return id >= base && id < base + KF_COUNT; }

}  // namespace

// Safe to repeat: an existing block keeps its settings, so values set before k_rcv_ survive its
// own call here.
std::int16_t k_init_(hPORT port) {
    if (port->kermit != nullptr) return 0;
    auto* kp = static_cast<KermitParams*>(pc_calloc(sizeof(KermitParams)));
    if (kp == nullptr) return ERR_NO_MEMORY;
    kp->buffer_size = K_PACKET_SIZE;
    kp->rx_pkt = static_cast<char*>(pc_calloc(K_PACKET_SIZE));
    kp->tx_pkt = static_cast<char*>(pc_calloc(K_PACKET_SIZE));
    kp->work = static_cast<std::uint8_t*>(pc_calloc(K_WORK_SIZE));
    if (kp->rx_pkt == nullptr || kp->tx_pkt == nullptr || kp->work == nullptr) {
        release_buffers(kp);
        pc_free(kp);
        port->kermit = nullptr;
        return ERR_NO_MEMORY;
    }
    set_defaults(port, kp);
    port_kermit_release = release_buffers;
    // Attached only once complete, so a failed allocation leaves the port without a block.
    port->kermit = kp;
    return 0;
}

std::int16_t kermit_set(hPORT port, std::int16_t id, std::intptr_t value) {
    // Tested before k_init_, or a release on a port without a block would first allocate one.
    if (id == XPARM_RELEASE) return kermit_deinit(port);
    if (std::int16_t r = k_init_(port); r != 0) return r;
    KermitParams* kp = port->kermit;
    // Keeps the low 16 bits: 65537 becomes 1. Flags and the name take the full value instead.
    const auto v16 = static_cast<std::uint16_t>(value);
    // k_rcv_ sets the check type in effect and the announced KF_QBIN itself, so values stored for
    // those two do not last into a receive.
    if (field_id(id, XPARM_K_IN_EFFECT)) {
        kp->use[id - XPARM_K_IN_EFFECT] = v16;
        return 0;
    }
    if (field_id(id, XPARM_K_ANNOUNCED)) {
        kp->announced[id - XPARM_K_ANNOUNCED] = v16;
        return 0;
    }
    switch (id) {
    // k_init_ above has done the work; an existing block is not reset.
    case XPARM_INIT: break;
    case XPARM_CARRIER_WATCH: set_flag(kp, KFL_CARRIER_WATCH, value); break;
    case XPARM_PROTECT_FILES: set_flag(kp, KFL_PROTECT_FILES, value); break;
    case XPARM_KEEP_PARTIAL: set_flag(kp, KFL_KEEP_PARTIAL, value); break;
    case XPARM_RETRIES: kp->retries = v16; break;
    case XPARM_TIMEOUT: kp->timeout = v16; break;
    case XPARM_FILENAME: set_name(kp, value); break;
    default: return -1;
    }
    return 0;
}

// Unlike kermit_set, never creates the block: -1 means no block or an unknown id.
std::intptr_t kermit_get(hPORT port, std::int16_t id) {
    const KermitParams* kp = port->kermit;
    if (kp == nullptr) return -1;
    if (field_id(id, XPARM_K_IN_EFFECT)) return kp->use[id - XPARM_K_IN_EFFECT];
    if (field_id(id, XPARM_K_ANNOUNCED)) return kp->announced[id - XPARM_K_ANNOUNCED];
    switch (id) {
    case XPARM_CARRIER_WATCH: return (kp->flags & KFL_CARRIER_WATCH) ? 1 : 0;
    case XPARM_PROTECT_FILES: return (kp->flags & KFL_PROTECT_FILES) ? 1 : 0;
    case XPARM_KEEP_PARTIAL: return (kp->flags & KFL_KEEP_PARTIAL) ? 1 : 0;
    case XPARM_RETRIES: return kp->retries;
    case XPARM_TIMEOUT: return kp->timeout;
    // Points into the block itself: it dies with the block, and its text changes when open_file
    // stores a sender's name.
    case XPARM_FILENAME: return reinterpret_cast<std::intptr_t>(kp->rx_name);
    default: return -1;
    }
}
