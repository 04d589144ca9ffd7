// ASCII parameter block: ascii_set / ascii_get, and the pure steps the
// sender and the capture share with their table tests.
#include <cstring>

#include "ascii/ascii.h"
#include "xfer/xfer.h"

namespace {

constexpr std::uint32_t kBitsPerChar = 10;  // start, 8 data, stop: a bound, not a measurement
constexpr std::uint32_t kMsPerSecond = 1000;
constexpr std::uint32_t kDrainMargin = 2;   // the drain may take twice the line time

// Returns nullptr when the allocation fails, and the caller then leaves the port without a block.
AsciiParams* make_block(hPORT port) {
    auto* ap = static_cast<AsciiParams*>(pc_calloc(sizeof(AsciiParams)));
    if (ap == nullptr) return nullptr;
    ap->timeout = ASCII_DEF_TIMEOUT;
    ap->retries = ASCII_DEF_RETRIES;
    // A new block takes over the port's carrier watch as it stands now; later changes to the
    // port's status do not reach this flag.
    if (port->status & ST_CARRIER_WATCH) ap->flags |= AF_CARRIER_WATCH;
    // At most 79 characters are copied into the zero-filled block, so the last byte stays NUL and
    // ends the name.
    std::memcpy(ap->rx_name, ftempname, ::strnlen(ftempname, ASCII_NAME_SIZE - 1));
    return ap;
}

void set_flag(AsciiParams* ap, std::uint16_t bit, std::intptr_t value) {
    if (value != 0) ap->flags |= bit;
    else ap->flags &= static_cast<std::uint16_t>(~bit);
}

}  // namespace

std::int16_t ascii_set(hPORT port, std::int16_t id, std::intptr_t value) {
    if (id == XPARM_RELEASE) {
        if (port->ascii != nullptr) pc_free(port->ascii);
        // Clearing the pointer makes a second release harmless and lets the next call with another
        // id build a fresh block with defaults.
        port->ascii = nullptr;
        return 0;
    }
    // This runs before the id is checked, so even an unknown id that returns -1 leaves a block
    // behind.
    if (port->ascii == nullptr) {
        port->ascii = make_block(port);
        if (port->ascii == nullptr) return ERR_NO_MEMORY;
    }
    AsciiParams* ap = port->ascii;
    switch (id) {
    case XPARM_INIT: return 0;
    case XPARM_CARRIER_WATCH: set_flag(ap, AF_CARRIER_WATCH, value); return 0;
    case XPARM_PROTECT_FILES: set_flag(ap, AF_PROTECT_FILES, value); return 0;
    case XPARM_RETRIES: ap->retries = static_cast<std::uint16_t>(value); return 0;
    case XPARM_TIMEOUT: ap->timeout = static_cast<std::uint16_t>(value); return 0;
    case XPARM_FILENAME: {
        const char* name = reinterpret_cast<const char*>(value);
        if (name == nullptr) return -1;
        // Clearing the whole field first keeps the tail of a longer old name from showing after a
        // shorter new one, and supplies the NUL.
        std::memset(ap->rx_name, 0, ASCII_NAME_SIZE);
        std::memcpy(ap->rx_name, name, ::strnlen(name, ASCII_NAME_SIZE - 1));
        return 0;
    }
    default: return -1;
    }
}

std::intptr_t ascii_get(hPORT port, std::int16_t id) {
    const AsciiParams* ap = port->ascii;
    if (ap == nullptr) return -1;
    switch (id) {
    case XPARM_CARRIER_WATCH: return (ap->flags & AF_CARRIER_WATCH) ? 1 : 0;
    case XPARM_PROTECT_FILES: return (ap->flags & AF_PROTECT_FILES) ? 1 : 0;
    case XPARM_RETRIES: return ap->retries;
    case XPARM_TIMEOUT: return ap->timeout;
    // The pointer leads into the block itself, so it dangles after XPARM_RELEASE.
    case XPARM_FILENAME: return reinterpret_cast<std::intptr_t>(ap->rx_name);
    default: return -1;
    }
}

AsciiSendPath ascii_send_path(bool tx_interrupts, bool whole_file, std::uint16_t valid,
                              std::int32_t ring_room) {
    // c_putn's count and XFER_TIMEOUT (an echo wait's failure) share the
    // positive range: a hand-over that long goes byte by byte instead.
    const bool countable = valid < static_cast<std::uint16_t>(XFER_TIMEOUT);
    // Computed in 32 bits, since doubling could overflow 16: 1000 characters need 2000 free slots.
    const bool fits = 2 * static_cast<std::int32_t>(valid) <= ring_room;
    return tx_interrupts && whole_file && countable && fits ? AsciiSendPath::Whole
                                                            : AsciiSendPath::ByteByByte;
}

std::uint32_t ascii_drain_limit_ms(std::uint32_t queued, std::int32_t speed, std::uint16_t timeout) {
    // A speed of zero or less counts as 1 bit/s, which avoids a division by zero.
    const std::uint32_t bps = speed > 0 ? static_cast<std::uint32_t>(speed) : 1;
    // 2048 characters at 9600 bit/s give 2048 * 20000 / 9600 = 4266 ms; the product needs 64 bits
    // from 214749 characters on.
    const std::uint64_t line_ms =
        static_cast<std::uint64_t>(queued) * kBitsPerChar * kMsPerSecond * kDrainMargin / bps;
    const std::uint64_t total = line_ms + timeout;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

CaptureState capture_next(CaptureState state, std::int16_t g) {
    // End states are final: no later result changes them.
    if (state != CaptureState::Waiting && state != CaptureState::Capturing) return state;
    if (g >= 0) return CaptureState::Capturing;
    switch (g) {
    // A dropped character does not count as a start, so silence after nothing else still ends in
    // NoStart.
    case RX_DROPPED: return state;
    case RX_TIMEOUT: return state == CaptureState::Waiting ? CaptureState::NoStart : CaptureState::Quiet;
    case RX_USER_ABORT: return CaptureState::Aborted;
    case RX_NO_CARRIER: return CaptureState::NoCarrier;
    default: return CaptureState::Failed;
    }
}
