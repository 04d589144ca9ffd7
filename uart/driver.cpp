// The 8250 / 16450 / 16550 UART driver: the port record's driver operations.
//
// The only code that knows the chip's register layout. It polls nothing and
// waits for nothing except in u8250_send_break_: each primitive reads or
// writes one register and returns at once.
#include <array>

#include "chario/chario.h"
#include "port/port.h"
#include "uart/uart8250.h"
#include "platform/com_ports.h"
#include "platform/uart_regs.h"

namespace {

constexpr std::uint16_t kAbortKeyEsc = 0x011B;
constexpr std::uint16_t kXon = 17;
constexpr std::uint16_t kXoff = 19;
constexpr std::uint16_t kDeviceUart = 1;
constexpr std::int32_t kDivisorNumerator = 1843200;  // crystal; divided by speed x 16
constexpr std::uint32_t kBreakMs = 300;

// The LCR parity field for parity 0 (none) .. 4 (space).
constexpr std::array<std::uint8_t, 5> kParityField = {uart::LCR_PARITY_NONE, uart::LCR_PARITY_ODD,
                                                      uart::LCR_PARITY_EVEN, uart::LCR_PARITY_MARK,
                                                      uart::LCR_PARITY_SPACE};

std::uint8_t inb(std::uint16_t address) { return pc_inp(address); }
void outb(std::uint16_t address, std::uint8_t value) { pc_outp(address, value); }

// A modem-control bit the set/get ids address: its MCR mask, or 0.
std::uint8_t mcr_bit(std::int16_t id) {
    switch (id) {
        case UPARM_DTR: return uart::MCR_DTR;
        case UPARM_RTS: return uart::MCR_RTS;
        case UPARM_OUT1: return uart::MCR_OUT1;
        case UPARM_OUT2: return uart::MCR_OUT2;
        case UPARM_LOOPBACK: return uart::MCR_LOOP;
        default: return 0;
    }
}

// A modem-status bit the get ids address: its MSR mask, or 0.
std::uint8_t msr_bit(std::int16_t id) {
    switch (id) {
        case UPARM_CTS: return uart::MSR_CTS;
        case UPARM_DCD: return uart::MSR_DCD;
        case UPARM_DSR: return uart::MSR_DSR;
        case UPARM_RI: return uart::MSR_RI;
        default: return 0;
    }
}

void set_register_addresses(hPORT port, std::uint16_t base) {
    port->uart_base = base;
    port->reg_data = base;
    port->reg_ier = base + uart::IER;
    port->reg_iir = base + uart::IIR;
    port->reg_lcr = base + uart::LCR;
    port->reg_mcr = base + uart::MCR;
    port->reg_lsr = base + uart::LSR;
    port->reg_msr = base + uart::MSR;
}

void fill_operations(hPORT port) {
    port->op_putn = c_putn_;
    port->op_puts = c_puts_;
    port->op_read = u8250_read_;
    port->op_write = u8250_write_;
    port->op_rxstat = u8250_rxstat_;
    port->op_txstat = u8250_txstat_;
    port->op_rxflush = u8250_rxflush_;
    port->op_txflush = u8250_txflush_;

    port->drv_txstat = u8250_txstat_;
    port->drv_write = u8250_write_;
    port->drv_rxstat = u8250_rxstat_;
    port->drv_read = u8250_read_;
    port->drv_rxflush = u8250_rxflush_;
    port->drv_txflush = u8250_txflush_;
    port->drv_set = u8250_set_;
    port->drv_get = u8250_get_;
    port->drv_set_rx_xlat = u8250_set_rx_xlat_;
    port->drv_get_rx_xlat = u8250_get_rx_xlat_;
    port->drv_set_tx_xlat = u8250_set_tx_xlat_;
    port->drv_get_tx_xlat = u8250_get_tx_xlat_;
    port->drv_set_speed = u8250_set_speed_;
    port->drv_get_speed = u8250_get_speed_;
    port->drv_install_ipr = u8250_install_ipr_;
    port->drv_deinstall_ipr = u8250_deinstall_ipr_;
    port->drv_deinit = u8250_deinit_;
    port->drv_enable_int = u8250_enable_comm_int_;
    port->drv_disable_int = u8250_disable_comm_int_;
}

}  // namespace

std::uint16_t u8250_port_base(std::uint16_t port) {
    if (port >= 1 && port <= COM_PORT_BASES.size()) return COM_PORT_BASES[port - 1];
    return port;
}

hPORT u8250_init(std::uint16_t port_number, std::int32_t speed, std::int16_t databits,
                 std::int16_t parity, std::int16_t stopbits) {
    hPORT port = port_alloc();
    if (port == nullptr) return nullptr;
    set_register_addresses(port, u8250_port_base(port_number));

    port->xl.abort_key = kAbortKeyEsc;
    port->rts = 1;
    port->dtr = 1;
    port->out1 = 0;
    port->out2 = 0;
    port->parity = static_cast<std::uint16_t>(parity);
    port->databits = static_cast<std::uint16_t>(databits);
    port->speed = speed;
    port->stopbits = static_cast<std::uint16_t>(stopbits);
    port->device_type = kDeviceUart;
    port->xon_char = kXon;
    port->xoff_char = kXoff;
    fill_operations(port);

    if (vdx_save_status != 0) u8250_save_status_(port);
    for (auto& routine : port->ipr) routine = nullptr;
    // OUT2 off keeps the UART's interrupt line off the bus until a source is
    // installed; then every source off and anything pending drained.
    (void)u8250_set_(port, UPARM_OUT1, static_cast<std::int16_t>(port->out1));
    (void)u8250_set_(port, UPARM_OUT2, static_cast<std::int16_t>(port->out2));
    (void)u8250_int_set_(port, uart::IER_MASK, 0);

    if (c_open_(port) != 0) {
        port_free(port);
        return nullptr;
    }
    return port;
}

// ---- primitives -----------------------------------------------------------------

std::uint8_t u8250_read_lsr(hPORT port) {
    const std::uint8_t lsr = inb(port->reg_lsr);
    const auto errors = static_cast<std::uint8_t>(lsr & uart::LSR_ERRORS);
    if (errors != 0) port->lsr_saved_errors.fetch_or(errors);
    return lsr;
}

std::uint8_t u8250_read_msr(hPORT port) {
    const std::uint8_t msr = inb(port->reg_msr);
    if ((msr & (uart::MSR_DCTS | uart::MSR_DDSR)) != 0 && port->ipr[IPR_SLOT_MODEM] != nullptr) {
        i_modem_status_found(port);
    }
    return msr;
}

std::int16_t u8250_txstat_(hPORT port) {
    return (u8250_read_lsr(port) & uart::LSR_THRE) != 0 ? 1 : 0;
}

std::int16_t u8250_write_(hPORT port, std::int16_t ch) {
    outb(port->reg_data, static_cast<std::uint8_t>(ch));
    return 0;
}

std::int16_t u8250_rxstat_(hPORT port) {
    return (u8250_read_lsr(port) & uart::LSR_DR) != 0 ? 1 : 0;
}

std::int16_t u8250_read_(hPORT port) {
    return static_cast<std::int16_t>(inb(port->reg_data) & u8250_data_mask(port->databits));
}

std::int16_t u8250_rxflush_(hPORT port, std::uint16_t /*n*/) {
    if ((u8250_read_lsr(port) & uart::LSR_DR) == 0) return 0;
    (void)inb(port->reg_data);
    return 1;
}

std::int16_t u8250_txflush_(hPORT /*port*/, std::uint16_t /*n*/) { return 0; }

// ---- register helpers -------------------------------------------------------------

std::int16_t u8250_get_reg(std::uint16_t address, std::uint8_t mask) {
    return static_cast<std::int16_t>(inb(address) & mask);
}

std::int16_t u8250_set_reg(std::uint16_t address, std::uint8_t value) {
    outb(address, value);
    return 0;
}

// Reads the register once, then writes (old & ~mask) | bits. The read has the
// register's read side effects (register 0 consumes a received character,
// register 2 clears a pending transmitter indication).
void u8250_modify_reg_(std::uint16_t address, std::uint8_t mask, std::uint8_t bits) {
    const std::uint8_t old = inb(address);
    outb(address, static_cast<std::uint8_t>((old & ~mask) | bits));
}

// ---- line format -----------------------------------------------------------------

std::int16_t u8250_set_databits_(hPORT port, std::int16_t n) {
    if (n < 5 || n > 8) return -1;
    u8250_modify_reg_(port->reg_lcr, uart::LCR_WLEN_MASK, static_cast<std::uint8_t>(n - 5));
    return 0;
}

std::int16_t u8250_set_parity_(hPORT port, std::int16_t p) {
    if (p < 0 || p >= static_cast<std::int16_t>(kParityField.size())) return -1;
    u8250_modify_reg_(port->reg_lcr, uart::LCR_PARITY_MASK, kParityField[p]);
    return 0;
}

std::int16_t u8250_get_parity_(hPORT port) {
    const std::uint8_t field = inb(port->reg_lcr) & uart::LCR_PARITY_MASK;
    for (std::size_t p = 0; p < kParityField.size(); ++p) {
        if (kParityField[p] == field) return static_cast<std::int16_t>(p);
    }
    return -1;
}

// 2 and 15 (one and a half, which the chip gives with 5 data bits) both set
// the stop-bit flag; reading back reports 2 for either.
std::int16_t u8250_set_stopbits_(hPORT port, std::int16_t s) {
    std::uint8_t field = 0;
    if (s == 1) {
        field = 0;
    } else if (s == 2 || s == 15) {
        field = uart::LCR_STOP2;
    } else {
        return -1;
    }
    u8250_modify_reg_(port->reg_lcr, uart::LCR_STOP2, field);
    return 0;
}

// ---- speed -------------------------------------------------------------------------

// Programs divisor 1843200 / (speed x 16), truncated (110 bit/s gives 1047),
// with IER held at 0 while DLAB is set so no interrupt can be raised while
// registers 0 and 1 address the latch. A speed of 0 or less, or one above
// 115200 (divisor 0, which the chip cannot use), is refused with -1 and
// nothing is written.
std::int16_t u8250_set_speed_(hPORT port, std::int32_t speed) {
    if (speed <= 0 || speed > static_cast<std::int32_t>(uart::DIVISOR_CLOCK)) return -1;
    const std::uint8_t ier = inb(port->reg_ier);
    outb(port->reg_ier, 0);
    const auto divisor = static_cast<std::uint16_t>(kDivisorNumerator / (speed * 16));
    const std::uint8_t lcr = inb(port->reg_lcr);
    outb(port->reg_lcr, lcr | uart::LCR_DLAB);
    outb(port->uart_base + uart::DLL, static_cast<std::uint8_t>(divisor & 0xFF));
    outb(port->uart_base + uart::DLM, static_cast<std::uint8_t>(divisor >> 8));
    outb(port->reg_lcr, lcr & static_cast<std::uint8_t>(~uart::LCR_DLAB));
    outb(port->reg_ier, ier);
    return 0;
}

// The speed the divisor latch holds, or -1 when it holds 0.
std::int32_t u8250_get_speed_(hPORT port) {
    const std::uint8_t ier = inb(port->reg_ier);
    outb(port->reg_ier, 0);
    const std::uint8_t lcr = inb(port->reg_lcr);
    outb(port->reg_lcr, lcr | uart::LCR_DLAB);
    const std::uint16_t low = inb(port->uart_base + uart::DLL);
    const std::uint16_t high = inb(port->uart_base + uart::DLM);
    outb(port->reg_lcr, lcr & static_cast<std::uint8_t>(~uart::LCR_DLAB));
    outb(port->reg_ier, ier);
    const std::uint16_t divisor = static_cast<std::uint16_t>((high << 8) | low);
    if (divisor == 0) return -1;
    return static_cast<std::int32_t>(uart::DIVISOR_CLOCK / divisor);
}

// ---- parameters ------------------------------------------------------------------

std::int16_t u8250_set_(hPORT port, std::int16_t id, std::int16_t value) {
    if (port == nullptr) return -1;
    if (id >= 0 && id < static_cast<std::int16_t>(uart::REG_COUNT)) {
        u8250_modify_reg_(port->uart_base + id, 0xFF, static_cast<std::uint8_t>(value));
        return 0;
    }
    switch (id) {
        case UPARM_DATABITS: return u8250_set_databits_(port, value);
        case UPARM_PARITY: return u8250_set_parity_(port, value);
        case UPARM_STOPBITS: return u8250_set_stopbits_(port, value);
        case UPARM_BREAK: return u8250_send_break_(port);
        default: break;
    }
    if (const std::uint8_t bit = mcr_bit(id); bit != 0) {
        // Only the addressed bit changes: a value other than 0 or 1 must not
        // reach the neighbouring control lines.
        const std::uint8_t bits = (value & 1) != 0 ? bit : 0;
        u8250_modify_reg_(port->reg_mcr, bit, bits);
        return 0;
    }
    return -1;
}

std::int16_t u8250_get_(hPORT port, std::int16_t id) {
    if (port == nullptr) return -1;
    // The carrier watch asks once per character: its answer comes first.
    if (id == UPARM_DCD) return (u8250_read_msr(port) & uart::MSR_DCD) != 0 ? 1 : 0;
    if (id >= 0 && id < static_cast<std::int16_t>(uart::REG_COUNT)) {
        return static_cast<std::int16_t>(inb(port->uart_base + id));
    }
    // The other modem-status inputs.
    if (const std::uint8_t bit = msr_bit(id); bit != 0) return (u8250_read_msr(port) & bit) != 0 ? 1 : 0;
    switch (id) {
        case UPARM_DATABITS: return static_cast<std::int16_t>((inb(port->reg_lcr) & uart::LCR_WLEN_MASK) + 5);
        case UPARM_PARITY: return u8250_get_parity_(port);
        case UPARM_STOPBITS: return (inb(port->reg_lcr) & uart::LCR_STOP2) != 0 ? 2 : 1;
        default: break;
    }
    if (const std::uint8_t bit = mcr_bit(id); bit != 0) return (inb(port->reg_mcr) & bit) != 0 ? 1 : 0;
    return -1;
}

// The driver does no translation of its own: -1 tells the generic
// translation code to handle every parameter itself.
std::int16_t u8250_set_rx_xlat_(hPORT, std::int16_t, std::intptr_t) { return -1; }
std::intptr_t u8250_get_rx_xlat_(hPORT, std::int16_t) { return -1; }
std::int16_t u8250_set_tx_xlat_(hPORT, std::int16_t, std::intptr_t) { return -1; }
std::intptr_t u8250_get_tx_xlat_(hPORT, std::int16_t) { return -1; }

// Holds the line in break for 300 ms, whatever the caller asked for.
std::int16_t u8250_send_break_(hPORT port) {
    const std::uint8_t lcr = inb(port->reg_lcr);
    outb(port->reg_lcr, lcr | uart::LCR_BREAK);
    ms_pause(kBreakMs);
    outb(port->reg_lcr, lcr & static_cast<std::uint8_t>(~uart::LCR_BREAK));
    return 0;
}

// ---- save, restore, deinit -------------------------------------------------------

void u8250_save_status_(hPORT port) {
    port->saved_speed = u8250_get_speed_(port);
    for (std::uint16_t i = 0; i < 6; ++i) port->saved_regs[i] = inb(port->uart_base + uart::IER + i);
}

// Writes back the state found at init. A UART found without a divisor
// (saved speed -1) keeps the divisor it has now: there is nothing to put
// back. The identification register is read-only and not written.
void u8250_restore_status_(hPORT port) {
    (void)u8250_set_speed_(port, port->saved_speed);
    outb(port->reg_ier, port->saved_regs[0]);
    outb(port->reg_lcr, port->saved_regs[2]);
    outb(port->reg_mcr, port->saved_regs[3]);
    outb(port->reg_lsr, port->saved_regs[4]);
    outb(port->reg_msr, port->saved_regs[5]);
}

// Removes every interrupt routine (the last one also drops OUT2 and unhooks
// the vector), unhooks a vector hooked without routines, and restores the
// UART unless `keep`.
std::int16_t u8250_deinit_(hPORT port, std::int16_t keep) {
    constexpr std::array<std::pair<std::int16_t, int>, 4> kSources = {{
        {IPR_LINE, IPR_SLOT_LINE},
        {IPR_RX, IPR_SLOT_RX},
        {IPR_TX, IPR_SLOT_TX},
        {IPR_MODEM, IPR_SLOT_MODEM},
    }};
    for (const auto& [id, slot] : kSources) {
        if (port->ipr[slot] != nullptr) (void)u8250_deinstall_ipr_(port, id);
    }
    if (port->isr_entry != nullptr) (void)deinstall_isr(port);
    if (keep == 0) u8250_restore_status_(port);
    return 0;
}
