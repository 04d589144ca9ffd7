// Register map of the 8250 / 16450 / 16550 UART family.
//
// The one place that names the chip's registers and bits. The driver
// (uart/) programs the chip through these names and the virtual PC's UART
// model (vpc/) implements them, so both sides read the same data sheet.
#pragma once

#include <cstdint>

namespace uart {

// Register offsets from the base I/O address, grouped by DLAB and direction.
inline constexpr std::uint16_t RBR = 0;  // read, DLAB=0: receive buffer
inline constexpr std::uint16_t THR = 0;  // write, DLAB=0: transmit holding
inline constexpr std::uint16_t IER = 1;  // read/write, DLAB=0: interrupt enable
inline constexpr std::uint16_t DLL = 0;  // DLAB=1: divisor latch, low byte
inline constexpr std::uint16_t DLM = 1;  // DLAB=1: divisor latch, high byte
inline constexpr std::uint16_t IIR = 2;  // read: interrupt identification
inline constexpr std::uint16_t FCR = 2;  // write: FIFO control (16550)
inline constexpr std::uint16_t LCR = 3;  // line control
inline constexpr std::uint16_t MCR = 4;  // modem control
inline constexpr std::uint16_t LSR = 5;  // line status
inline constexpr std::uint16_t MSR = 6;  // modem status
inline constexpr std::uint16_t SCR = 7;  // scratch (16450 and later)
inline constexpr std::uint16_t REG_COUNT = 8;

// IER: interrupt sources.
inline constexpr std::uint8_t IER_RDI = 0x01;   // received data available
inline constexpr std::uint8_t IER_THRI = 0x02;  // transmit holding register empty
inline constexpr std::uint8_t IER_RLSI = 0x04;  // receiver line status
inline constexpr std::uint8_t IER_MSI = 0x08;   // modem status
inline constexpr std::uint8_t IER_MASK = 0x0F;

// IIR: bit 0 clear means an interrupt is pending; bits 1-3 identify it.
inline constexpr std::uint8_t IIR_NO_INT = 0x01;
inline constexpr std::uint8_t IIR_ID_MASK = 0x0E;
inline constexpr std::uint8_t IIR_MSI = 0x00;    // modem status (lowest priority)
inline constexpr std::uint8_t IIR_THRI = 0x02;   // transmitter holding register empty
inline constexpr std::uint8_t IIR_RDI = 0x04;    // received data available
inline constexpr std::uint8_t IIR_RLSI = 0x06;   // receiver line status (highest)
inline constexpr std::uint8_t IIR_CTI = 0x0C;    // 16550 character time-out
inline constexpr std::uint8_t IIR_FIFO_ON = 0xC0;  // 16550: FIFOs enabled

// FCR (16550 only).
inline constexpr std::uint8_t FCR_ENABLE = 0x01;
inline constexpr std::uint8_t FCR_CLEAR_RX = 0x02;
inline constexpr std::uint8_t FCR_CLEAR_TX = 0x04;
inline constexpr std::uint8_t FCR_TRIGGER_MASK = 0xC0;

// LCR: line format.
inline constexpr std::uint8_t LCR_WLEN_MASK = 0x03;  // 0 = 5 bits ... 3 = 8 bits
inline constexpr std::uint8_t LCR_STOP2 = 0x04;      // 2 stop bits (1.5 with 5 data bits)
inline constexpr std::uint8_t LCR_PARITY_MASK = 0x38;
inline constexpr std::uint8_t LCR_PARITY_ENABLE = 0x08;
inline constexpr std::uint8_t LCR_PARITY_NONE = 0x00;
inline constexpr std::uint8_t LCR_PARITY_ODD = 0x08;
inline constexpr std::uint8_t LCR_PARITY_EVEN = 0x18;
inline constexpr std::uint8_t LCR_PARITY_MARK = 0x28;
inline constexpr std::uint8_t LCR_PARITY_SPACE = 0x38;
inline constexpr std::uint8_t LCR_BREAK = 0x40;
inline constexpr std::uint8_t LCR_DLAB = 0x80;

// MCR: modem control outputs.
inline constexpr std::uint8_t MCR_DTR = 0x01;
inline constexpr std::uint8_t MCR_RTS = 0x02;
inline constexpr std::uint8_t MCR_OUT1 = 0x04;
inline constexpr std::uint8_t MCR_OUT2 = 0x08;  // on the PC: gates INTR onto the IRQ line
inline constexpr std::uint8_t MCR_LOOP = 0x10;

// LSR: line status.
inline constexpr std::uint8_t LSR_DR = 0x01;    // data ready
inline constexpr std::uint8_t LSR_OE = 0x02;    // overrun error (read clears)
inline constexpr std::uint8_t LSR_PE = 0x04;    // parity error (read clears)
inline constexpr std::uint8_t LSR_FE = 0x08;    // framing error (read clears)
inline constexpr std::uint8_t LSR_BI = 0x10;    // break interrupt (read clears)
inline constexpr std::uint8_t LSR_THRE = 0x20;  // transmit holding register empty
inline constexpr std::uint8_t LSR_TEMT = 0x40;  // transmitter empty
inline constexpr std::uint8_t LSR_FIFOE = 0x80; // 16550: error in receive FIFO
inline constexpr std::uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

// MSR: modem status inputs and their delta bits (read clears the deltas).
inline constexpr std::uint8_t MSR_DCTS = 0x01;
inline constexpr std::uint8_t MSR_DDSR = 0x02;
inline constexpr std::uint8_t MSR_TERI = 0x04;  // trailing edge of RI
inline constexpr std::uint8_t MSR_DDCD = 0x08;
inline constexpr std::uint8_t MSR_CTS = 0x10;
inline constexpr std::uint8_t MSR_DSR = 0x20;
inline constexpr std::uint8_t MSR_RI = 0x40;
inline constexpr std::uint8_t MSR_DCD = 0x80;
inline constexpr std::uint8_t MSR_DELTAS = 0x0F;

// The divisor latch counts a 1.8432 MHz crystal divided by 16.
inline constexpr std::uint32_t DIVISOR_CLOCK = 115200;

}  // namespace uart

// The 8259 programmable interrupt controller pair of the PC/AT.
namespace pic {

inline constexpr std::uint16_t MASTER = 0x20;  // command port; mask register at +1
inline constexpr std::uint16_t SLAVE = 0xA0;
inline constexpr std::uint16_t IMR_OFFSET = 1;

inline constexpr std::uint8_t OCW2_EOI = 0x20;           // non-specific end of interrupt
inline constexpr std::uint8_t OCW2_SET_PRIORITY = 0xC0;  // | level: that IRQ becomes lowest
inline constexpr std::uint8_t OCW3_READ_IRR = 0x0A;
inline constexpr std::uint8_t OCW3_READ_ISR = 0x0B;

inline constexpr std::uint8_t MASTER_VECTOR_BASE = 0x08;  // IRQ 0-7 -> vectors 0x08-0x0F
inline constexpr std::uint8_t SLAVE_VECTOR_BASE = 0x70;   // IRQ 8-15 -> vectors 0x70-0x77
inline constexpr int CASCADE_IRQ = 2;

}  // namespace pic
