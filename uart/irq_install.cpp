// Interrupt processing routines of the 8250 driver: installing and removing
// them per UART interrupt source, enabling the sources, and the IRQ test.
//
// Per port and source: uninstalled (polled primitive) -> installed (ring
// operation, IER bit on, OUT2 on) -> uninstalled. Installing the receive or
// transmit routine allocates that direction's ring and switches the port's
// current operations to the ring versions; removing it puts the driver's
// primitives back. The last routine removed drops OUT2 and unhooks the
// vector.
#include "port/port.h"
#include "uart/uart8250.h"
#include "platform/uart_regs.h"

namespace {

// The drain of u8250_int_set_ ends when the chip reports nothing pending; a
// chip that never does (a broken or stuck device) must not hang the caller.
constexpr int kDrainLimit = 256;
constexpr std::uint32_t kIrqTestMs = 50;
constexpr std::uint16_t kSmallestRing = 2;  // one byte of capacity

struct Source {
    int slot;            // index in ipr
    std::uint8_t ier;    // IER bit
    ipr_fn fallback;     // default routine
};

// The source an id names (1001/1, 1002/2, 1004/4, 1008/8), or nullptr.
const Source* find_source(std::int16_t id) {
    static constexpr Source kRx{IPR_SLOT_RX, uart::IER_RDI, com_rx_ipr_};
    static constexpr Source kTx{IPR_SLOT_TX, uart::IER_THRI, com_tx_ipr_};
    static constexpr Source kLine{IPR_SLOT_LINE, uart::IER_RLSI, com_rls_ipr_};
    static constexpr Source kModem{IPR_SLOT_MODEM, uart::IER_MSI, com_ms_ipr_};
    switch (id) {
        case IPR_RX: case 1: return &kRx;
        case IPR_TX: case 2: return &kTx;
        case IPR_LINE: case 4: return &kLine;
        case IPR_MODEM: case 8: return &kModem;
        default: return nullptr;
    }
}

void install_rx_ops(hPORT port) {
    port->op_read = i_read;
    port->op_rxstat = i_rxstat;
    port->op_rxflush = i_rxflush;
}

void install_tx_ops(hPORT port) {
    port->op_write = i_write;
    port->op_txstat = i_txstat;
    port->op_txstart = i_txstart;
    port->op_txflush = i_txflush;
}

void reset_ring(Ring& ring, std::uint8_t* buf, std::uint16_t size) {
    ring.buf = buf;
    ring.head = 0;
    ring.tail = 0;
    ring.size = size;
}

// Allocates a ring for the receive or transmit source; false when the heap
// has no block of that size.
bool attach_ring(hPORT port, const Source& src, std::uint16_t size) {
    auto* buf = static_cast<std::uint8_t*>(pc_calloc(size));
    if (buf == nullptr) return false;
    if (src.slot == IPR_SLOT_RX) {
        reset_ring(port->rx_ring, buf, size);
        // Integer division first: 8192 gives 6552 and 1638.
        if (port->rx_high_water == 0) port->rx_high_water = static_cast<std::uint16_t>((size / 10) * 8);
        if (port->rx_low_free == 0) port->rx_low_free = static_cast<std::uint16_t>((size / 10) * 2);
        install_rx_ops(port);
    } else {
        reset_ring(port->tx_ring, buf, size);
        // A transmitter left marked as running by an earlier install would
        // never be started again.
        port->tx_active.fetch_and(static_cast<std::uint16_t>(~TXA_RUNNING));
        port->tx_kick.fetch_and(static_cast<std::uint16_t>(~1u));
        install_tx_ops(port);
    }
    return true;
}

void detach_ring(hPORT port, const Source& src) {
    if (src.slot == IPR_SLOT_RX) {
        pc_free(port->rx_ring.buf);
        reset_ring(port->rx_ring, nullptr, 0);
        port->op_read = u8250_read_;
        port->op_rxstat = u8250_rxstat_;
        port->op_rxflush = u8250_rxflush_;
    } else {
        pc_free(port->tx_ring.buf);
        reset_ring(port->tx_ring, nullptr, 0);
        port->op_write = port->drv_write;
        port->op_txstat = port->drv_txstat;
        port->op_txflush = port->drv_txflush;
        port->op_txstart = nullptr;
        port->tx_active.fetch_and(static_cast<std::uint16_t>(~TXA_RUNNING));
    }
}

bool has_ring(const Source& src) { return src.slot == IPR_SLOT_RX || src.slot == IPR_SLOT_TX; }

}  // namespace

// ---- generic entries -----------------------------------------------------------

std::int16_t install_ipr(hPORT port, std::int16_t id, ipr_fn routine, std::uint16_t size) {
    if (port == nullptr || port->drv_install_ipr == nullptr) return ERR_NO_PORT;
    return port->drv_install_ipr(port, id, routine, size);
}

std::int16_t deinstall_ipr(hPORT port, std::int16_t id) {
    if (port == nullptr || port->drv_deinstall_ipr == nullptr) return ERR_NO_PORT;
    return port->drv_deinstall_ipr(port, id);
}

std::int16_t enable_comm_int(hPORT port, std::int16_t bits) {
    if (port == nullptr || port->drv_enable_int == nullptr) return ERR_NO_PORT;
    return port->drv_enable_int(port, bits);
}

std::int16_t disable_comm_int(hPORT port, std::int16_t bits) {
    if (port == nullptr || port->drv_disable_int == nullptr) return ERR_NO_PORT;
    return port->drv_disable_int(port, bits);
}

// ---- the UART driver's implementations ------------------------------------------

namespace {

bool receive_pending(std::uint8_t iir) {
    const auto id = static_cast<std::uint8_t>(iir & uart::IIR_ID_MASK);
    return id == uart::IIR_RDI || id == uart::IIR_CTI;
}

}  // namespace

// Enabling the transmitter-empty source writes IER twice: the chip raises
// the THRE indication on the enabling write only when the register was
// clear, and the second write makes sure an empty holding register is
// reported. The drain reads away whatever is pending. While the receive
// source is on, received data is left for its routine: a peer that writes
// as soon as the line opens would otherwise lose its first bytes (a whole
// FIFO of them) to the installation of the transmit routine. With the
// receive source off, a received byte present at that moment is dropped.
std::int16_t u8250_int_set_(hPORT port, std::int16_t bits, std::int16_t on) {
    const auto mask = static_cast<std::uint8_t>(bits & uart::IER_MASK);
    const std::uint8_t ier = pc_inp(port->reg_ier);
    if (on != 0) {
        port->int_enabled |= mask;
        pc_outp(port->reg_ier, ier | mask);
        if (bits == uart::IER_THRI) pc_outp(port->reg_ier, ier | mask);
        (void)u8250_set_(port, UPARM_OUT2, 1);
    } else {
        port->int_enabled &= static_cast<std::uint16_t>(~mask);
        pc_outp(port->reg_ier, ier & static_cast<std::uint8_t>(~mask));
    }
    const bool keep_received = (port->int_enabled & uart::IER_RDI) != 0;
    for (int i = 0; i < kDrainLimit; ++i) {
        const std::uint8_t lsr = u8250_read_lsr(port);
        if (!keep_received || (lsr & uart::LSR_DR) == 0) (void)pc_inp(port->reg_data);
        (void)pc_inp(port->reg_msr);
        const std::uint8_t iir = pc_inp(port->reg_iir);
        if ((iir & uart::IIR_NO_INT) != 0 || (keep_received && receive_pending(iir))) break;
    }
    return 0;
}

std::int16_t u8250_enable_comm_int_(hPORT port, std::int16_t bits) { return u8250_int_set_(port, bits, 1); }
std::int16_t u8250_disable_comm_int_(hPORT port, std::int16_t bits) { return u8250_int_set_(port, bits, 0); }

// Returns 0, ERR_NO_PORT, ERR_IPR_INSTALLED, ERR_NO_MEMORY, or -1 for an
// unknown id or a ring smaller than 2 bytes (a ring keeps one slot free).
// Runs with interrupts disabled so the entry routine never sees a
// half-installed source, and always ends with interrupts enabled.
std::int16_t u8250_install_ipr_(hPORT port, std::int16_t id, ipr_fn routine, std::uint16_t size) {
    if (port == nullptr) return ERR_NO_PORT;
    pc_disable();
    std::int16_t result = 0;
    const Source* src = find_source(id);
    if (src == nullptr) {
        result = -1;
    } else if (port->ipr[src->slot] != nullptr) {
        result = ERR_IPR_INSTALLED;
    } else if (has_ring(*src) && size < kSmallestRing) {
        result = -1;
    } else if (has_ring(*src) && !attach_ring(port, *src, size)) {
        result = ERR_NO_MEMORY;
    } else {
        port->ipr[src->slot] = routine != nullptr ? routine : src->fallback;
        (void)u8250_int_set_(port, src->ier, 1);
    }
    pc_enable();
    return result;
}

// Returns 0, or -1 for an unknown id or a source that is not installed.
std::int16_t u8250_deinstall_ipr_(hPORT port, std::int16_t id) {
    if (port == nullptr) return ERR_NO_PORT;
    pc_disable();
    std::int16_t result = 0;
    const Source* src = find_source(id);
    if (src == nullptr || port->ipr[src->slot] == nullptr) {
        result = -1;
    } else {
        port->ipr[src->slot] = nullptr;
        if (has_ring(*src)) detach_ring(port, *src);
        (void)u8250_int_set_(port, src->ier, 0);
        const bool none_left = port->ipr[0] == nullptr && port->ipr[1] == nullptr &&
                               port->ipr[2] == nullptr && port->ipr[3] == nullptr;
        if (none_left) {
            (void)u8250_set_(port, UPARM_OUT2, 0);
            (void)deinstall_isr(port);
        }
    }
    pc_enable();
    return result;
}

// ---- IRQ test ------------------------------------------------------------------

namespace {

// Tests one port: makes its UART raise a transmitter-empty interrupt with the
// IRQ masked at the 8259 (so the entry routine stays out) and reads the
// 8259's request register. Every register touched is put back. true when the
// request was seen.
bool irq_seen(hPORT port) {
    const std::uint16_t saved_enabled = port->int_enabled;
    const std::uint16_t imr_port = port->pic_base + pic::IMR_OFFSET;
    const auto bit = static_cast<std::uint8_t>(1u << (port->irq & 7));
    const std::uint8_t imr = pc_inp(imr_port);
    pc_outp(imr_port, imr | bit);
    const bool tx_was_on = (saved_enabled & uart::IER_THRI) != 0;
    if (!tx_was_on) (void)enable_comm_int(port, uart::IER_THRI);
    pc_outp(port->reg_data, 0);
    ms_pause(kIrqTestMs);
    pc_outp(port->pic_base, pic::OCW3_READ_IRR);
    const std::uint8_t irr = pc_inp(port->pic_base);
    (void)pc_inp(port->reg_data);
    if (!tx_was_on) (void)disable_comm_int(port, uart::IER_THRI);
    (void)pc_inp(port->reg_iir);
    pc_outp(imr_port, imr);
    return (irr & bit) != 0;
}

}  // namespace

// Only ports whose vector is hooked take part: a port that never went
// through install_isr has no IRQ (its irq field is 0, which would otherwise
// match a test of the timer's IRQ 0).
std::int16_t u8250_irq_test(std::int16_t irq) {
    if (irq < 0 || irq > 15) return -1;
    int tested = 0;
    for (hPORT port : zbport) {
        if (port == nullptr || port->isr_entry == nullptr || port->irq != static_cast<std::uint16_t>(irq)) {
            continue;
        }
        ++tested;
        if (!irq_seen(port)) return ERR_NO_IRQ;
    }
    return tested > 0 ? 0 : ERR_NO_PORT;
}
