// The XMODEM family's protocol table, the per-port parameter block with its
// set and get calls, and the port set-up that brackets every session of the
// sender and the receiver.
#include <array>
#include <cstring>

#include "xmodem/xmodem.h"

namespace {

// The five protocol numbers: what the receiver sends to start, the sender's
// block size, the receiver's check and whether files come with a block 0.
constexpr std::array<XProtocol, 5> kProtocols{{
    {XFER_PROTO_XMODEM, X_NAK, X_BLOCK_128, false, false},
    {XFER_PROTO_XMODEM_CRC, X_START_CRC, X_BLOCK_128, true, false},
    {XFER_PROTO_XMODEM_1K, X_START_CRC, X_BLOCK_1K, true, false},
    {XFER_PROTO_YMODEM, X_START_CRC, X_BLOCK_1K, true, true},
    {XFER_PROTO_YMODEM_G, X_START_G, X_BLOCK_1K, true, true},
}};

// Packets need all eight bits: block number 1 travels with its complement 0xFE, and check bytes
// can take any value.
constexpr std::int16_t LINE_DATA_BITS = 8;
constexpr std::int16_t LINE_NO_PARITY = 0;
constexpr std::int16_t LINE_STOP_BITS = 1;

// Relies on a zero-filled block: flags are only ORed in, and the fields not named here keep their
// zeros.
void set_defaults(hPORT port, XmodemParams* xp) {
    xp->can_count = X_DEF_CAN_COUNT;
    xp->timeout = X_DEF_TIMEOUT;
    xp->retries = X_DEF_RETRIES;
    if (port->status & ST_CARRIER_WATCH) xp->flags |= XFL_CARRIER_WATCH;
    // Copies the whole field without looking for a NUL, so X_NAME_SIZE must not exceed the size of
    // ftempname.
    std::memcpy(xp->rx_name, ftempname, X_NAME_SIZE);
    xp->rx_name[X_NAME_SIZE - 1] = '\0';
}

// Any non-zero value sets the bit and zero clears it; the other flags are left alone.
void set_flag(XmodemParams* xp, std::uint16_t bit, std::intptr_t value) {
    if (value != 0) xp->flags |= bit;
    else xp->flags &= static_cast<std::uint16_t>(~bit);
}

// Copies at most 79 characters and zero-fills the rest of the field.
void set_name(XmodemParams* xp, std::intptr_t value) {
    const char* name = reinterpret_cast<const char*>(value);
    // A null pointer keeps the present name, and xmodem_set still answers 0.
    if (name == nullptr) return;
    std::memset(xp->rx_name, 0, X_NAME_SIZE);
    for (std::size_t n = 0; n < X_NAME_SIZE - 1 && name[n] != '\0'; ++n) xp->rx_name[n] = name[n];
}

}  // namespace

// The answer points into the constant table, so it stays valid and must not be freed; null means
// the number is outside the family.
const XProtocol* x_protocol_(std::int16_t number) {
    for (const XProtocol& p : kProtocols) {
        if (p.number == number) return &p;
    }
    return nullptr;
}

// Every id but XPARM_RELEASE makes the block when the port has none, even an id that is then
// refused with -1.
std::int16_t xmodem_set(hPORT port, std::int16_t id, std::intptr_t value) {
    // Handled before the creation step, so that releasing a port without a block does not allocate
    // one.
    if (id == XPARM_RELEASE) {
        if (port->xmodem != nullptr) pc_free(port->xmodem);
        port->xmodem = nullptr;
        return 0;
    }
    if (port->xmodem == nullptr) {
        auto* xp = static_cast<XmodemParams*>(pc_calloc(sizeof(XmodemParams)));
        if (xp == nullptr) return ERR_NO_MEMORY;
        set_defaults(port, xp);
        // Attached only once the defaults are in; a failed allocation leaves the port without a
        // block.
        port->xmodem = xp;
    }
    XmodemParams* xp = port->xmodem;
    // Numeric parameters keep the low 16 bits only: 65537 becomes 1 and -1 becomes 65535. Flags
    // and the name use the full value.
    const auto v16 = static_cast<std::uint16_t>(value);
    switch (id) {
    case XPARM_INIT: break;
    case XPARM_CARRIER_WATCH: set_flag(xp, XFL_CARRIER_WATCH, value); break;
    case XPARM_PROTECT_FILES: set_flag(xp, XFL_PROTECT_FILES, value); break;
    case XPARM_RETRIES: xp->retries = v16; break;
    case XPARM_TIMEOUT: xp->timeout = v16; break;
    case XPARM_FILENAME: set_name(xp, value); break;
    case XPARM_CAN_COUNT: xp->can_count = v16; break;
    default: return -1;
    }
    return 0;
}

// Unlike the set call this never makes a block, so -1 means either no block yet or an unknown id.
std::intptr_t xmodem_get(hPORT port, std::int16_t id) {
    const XmodemParams* xp = port->xmodem;
    if (xp == nullptr) return -1;
    switch (id) {
    case XPARM_CARRIER_WATCH: return (xp->flags & XFL_CARRIER_WATCH) ? 1 : 0;
    case XPARM_PROTECT_FILES: return (xp->flags & XFL_PROTECT_FILES) ? 1 : 0;
    case XPARM_RETRIES: return xp->retries;
    case XPARM_TIMEOUT: return xp->timeout;
    // Points at the block's own field, not a copy: a later XPARM_FILENAME changes the text, and
    // XPARM_RELEASE ends its life.
    case XPARM_FILENAME: return reinterpret_cast<std::intptr_t>(xp->rx_name);
    case XPARM_CAN_COUNT: return xp->can_count;
    default: return -1;
    }
}

std::int16_t x_prepare_params_(hPORT port) {
    if (std::int16_t r = xmodem_set(port, XPARM_INIT, 0); r != 0) return r;
    // Only ever switches the watch on; a watch set earlier through xmodem_set survives when the
    // translation setting is not 1.
    if (get_tx_xlat(port, XL_CARRIER) == 1) (void)xmodem_set(port, XPARM_CARRIER_WATCH, 1);
    return 0;
}

// Everything is saved before it is changed, and the same save must go to x_port_return_ after the
// session.
void x_port_borrow_(hPORT port, XPortSave* save) {
    save->databits = static_cast<std::int16_t>(port->databits);
    save->parity = static_cast<std::int16_t>(port->parity);
    save->stopbits = static_cast<std::int16_t>(port->stopbits);
    if (save->databits != LINE_DATA_BITS) (void)set_databits(port, LINE_DATA_BITS);
    if (save->parity != LINE_NO_PARITY) (void)set_parity(port, LINE_NO_PARITY);
    if (save->stopbits != LINE_STOP_BITS) (void)set_stopbits(port, LINE_STOP_BITS);
    (void)save_xlat(port, &save->xlat);
    save->op_write = port->op_write;
    save->echo_fn = port->echo_fn;
    // With a terminal attached, the session writes and echoes through the routines the terminal
    // had saved, not the port's current ones.
    if (port->terminal != nullptr) {
        port->op_write = port->terminal->saved_write;
        port->echo_fn = port->terminal->saved_echo;
    }
}

void x_port_return_(hPORT port, const XPortSave* save) {
    // Tests the terminal again, so it must still be attached, or still absent, as it was at the
    // borrow for the two routines to be put back correctly.
    if (port->terminal != nullptr) {
        port->op_write = save->op_write;
        port->echo_fn = save->echo_fn;
    }
    (void)restore_xlat(port, &save->xlat);
    (void)set_databits(port, save->databits);
    (void)set_parity(port, save->parity);
    (void)set_stopbits(port, save->stopbits);
}
