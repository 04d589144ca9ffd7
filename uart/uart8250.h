// The 8250-family UART driver, its interrupt installation and the interrupt
// service routines with their ring buffers.
//
// u8250_init creates a port record for one UART and opens it; the u8250_*
// routines are the driver's entries of the record's operation table. The
// interrupt layer (install_ipr, install_isr) switches a port from the polled
// primitives to the ring operations i_*, which the interrupt processing
// routines com_*_ipr_ feed at interrupt time.
#pragma once

#include <cstdint>

#include "port/port.h"

// ---- driver (port record and chip programming) --------------------------------
// port is a port number 1..8 (see u8250_port_base) or an I/O address.
// Returns the opened port, or nullptr (no memory, or the registry refused it).
[[nodiscard]] hPORT u8250_init(std::uint16_t port, std::int32_t speed, std::int16_t databits,
                               std::int16_t parity, std::int16_t stopbits);
// Base I/O address of a port number 1..8; any other value is an address.
std::uint16_t u8250_port_base(std::uint16_t port);

// Reads the line status register. The read clears its error bits
// (overrun, parity, framing, break) on the chip, so any it finds are kept in
// the port's lsr_saved_errors until the line-status routine takes them: a
// transmit-status poll or a receive drain never swallows an error. Every
// LSR read of the driver goes through here.
std::uint8_t u8250_read_lsr(hPORT port);

// Reads the modem status register. The read clears its delta bits on the
// chip, and with them a modem-status interrupt still pending: a CTS or DSR
// change it finds is handed to the installed modem-status routine at once
// (i_modem_status_found), so that output flow control never misses the
// change. The driver's modem-line reads (get_cts, get_dcd, ...) go through
// here.
std::uint8_t u8250_read_msr(hPORT port);

// The mask a received byte gets for the recorded data bits (7: 0x7F,
// 6: 0x3F, 5: 0x1F; any other value keeps all eight), shared by the polled
// read and the ring read.
constexpr std::uint8_t u8250_data_mask(std::uint16_t databits) {
    switch (databits) {
        case 7: return 0x7F;
        case 6: return 0x3F;
        case 5: return 0x1F;
        default: return 0xFF;
    }
}

// Primitives: one register access each, no waiting.
std::int16_t u8250_txstat_(hPORT port);
std::int16_t u8250_write_(hPORT port, std::int16_t ch);
std::int16_t u8250_rxstat_(hPORT port);
std::int16_t u8250_read_(hPORT port);
std::int16_t u8250_rxflush_(hPORT port, std::uint16_t n);
std::int16_t u8250_txflush_(hPORT port, std::uint16_t n);

// Control operations (driver slots).
std::int16_t u8250_set_(hPORT port, std::int16_t id, std::int16_t value);
std::int16_t u8250_get_(hPORT port, std::int16_t id);
std::int16_t u8250_set_rx_xlat_(hPORT port, std::int16_t id, std::intptr_t value);
std::intptr_t u8250_get_rx_xlat_(hPORT port, std::int16_t id);
std::int16_t u8250_set_tx_xlat_(hPORT port, std::int16_t id, std::intptr_t value);
std::intptr_t u8250_get_tx_xlat_(hPORT port, std::int16_t id);
std::int16_t u8250_set_speed_(hPORT port, std::int32_t speed);
std::int32_t u8250_get_speed_(hPORT port);
std::int16_t u8250_deinit_(hPORT port, std::int16_t keep);
std::int16_t u8250_install_ipr_(hPORT port, std::int16_t id, ipr_fn routine, std::uint16_t size);
std::int16_t u8250_deinstall_ipr_(hPORT port, std::int16_t id);
std::int16_t u8250_enable_comm_int_(hPORT port, std::int16_t bits);
std::int16_t u8250_disable_comm_int_(hPORT port, std::int16_t bits);

// Register helpers.
std::int16_t u8250_get_reg(std::uint16_t address, std::uint8_t mask);
std::int16_t u8250_set_reg(std::uint16_t address, std::uint8_t value);
void u8250_modify_reg_(std::uint16_t address, std::uint8_t mask, std::uint8_t bits);
void u8250_save_status_(hPORT port);
void u8250_restore_status_(hPORT port);
std::int16_t u8250_send_break_(hPORT port);
std::int16_t u8250_set_databits_(hPORT port, std::int16_t n);
std::int16_t u8250_set_parity_(hPORT port, std::int16_t p);
std::int16_t u8250_set_stopbits_(hPORT port, std::int16_t s);
std::int16_t u8250_get_parity_(hPORT port);

// ---- interrupt installation ------------------------------------------------------
// Generic entries: forward through the port's driver operation table.
std::int16_t install_ipr(hPORT port, std::int16_t id, ipr_fn routine, std::uint16_t size);
std::int16_t deinstall_ipr(hPORT port, std::int16_t id);
std::int16_t enable_comm_int(hPORT port, std::int16_t bits);
std::int16_t disable_comm_int(hPORT port, std::int16_t bits);

// Enables (on) or disables the UART interrupt sources `bits` (IER bits 0..3)
// and drains whatever the chip has pending. Returns 0.
std::int16_t u8250_int_set_(hPORT port, std::int16_t bits, std::int16_t on);

// Hooks the IRQ's vector with an entry routine (nullptr: the one of the
// zb_isr position taken) and unmasks the IRQ. 0, ERR_NO_PORT, or -1.
std::int16_t install_isr(hPORT port, std::int16_t irq, pc_isr_t entry);
// Masks the IRQ and puts the old vector back. 0, or -1 when nothing is hooked.
std::int16_t deinstall_isr(hPORT port);
// Unmasks (on) or masks the IRQ at its 8259. Returns 0.
std::int16_t irq8259_set(std::int16_t irq, std::int16_t on);
// Checks that the UARTs of the open ports on `irq` raise it: 0, -1 (irq above
// 15), ERR_NO_PORT (no port on the IRQ) or ERR_NO_IRQ.
std::int16_t u8250_irq_test(std::int16_t irq);

inline constexpr int MAX_ISR = 4;
// The port each interrupt entry routine serves.
extern hPORT zb_isr[MAX_ISR];
// The entry routines, parallel to zb_isr.
extern const pc_isr_t zb_isr_entry[MAX_ISR];

// ---- interrupt service ----------------------------------------------------------
void com_isr0_();
void com_isr1_();
void com_isr2_();
void com_isr3_();

void com_rx_ipr_(hPORT port);
void com_tx_ipr_(hPORT port);
void com_rls_ipr_(hPORT port);
void com_ms_ipr_(hPORT port);

// Ring operations (current operations in interrupt mode).
std::int16_t i_read(hPORT port);
std::int16_t i_rxstat(hPORT port);
std::int16_t i_rxflush(hPORT port, std::uint16_t n);
std::int16_t i_write(hPORT port, std::int16_t ch);
std::int16_t i_txstat(hPORT port);
std::int16_t i_txflush(hPORT port, std::uint16_t n);
void i_txstart(hPORT port);
// A foreground MSR read found a CTS or DSR change, and so cleared the
// interrupt that would have reported it: runs the installed modem-status
// routine, and the transmit routine when that released held output, with
// interrupts disabled, as the entry routine would have.
void i_modem_status_found(hPORT port);

