// Interrupt service: the entry routines, the processing routines of the four
// UART sources, the ring operations and warp-drive priority.
//
// The interrupt side owns the receive ring's head and the transmit ring's
// tail (i_txstart also moves the tail, with interrupts off); the foreground
// owns the other two indices. Each index is one atomic 16-bit word, written
// after the byte it covers, so the reader never sees an index ahead of its
// data. flow_state, tx_active and tx_kick are changed from both sides, each
// change one indivisible fetch_or / fetch_and.
//
// Transmitter: idle (tx_active 0) -> running (i_txstart sent the first byte;
// each transmitter-empty interrupt sends the next, com_tx_ipr_) -> idle when
// com_tx_ipr_ finds the ring empty. While output is held (flow_state & 0x0F)
// it stays marked running with nothing sent until a release sets tx_kick and
// the entry routine calls com_tx_ipr_ again.
#include "chario/chario.h"
#include "port/port.h"
#include "uart/uart8250.h"
#include "platform/uart_regs.h"

std::uint8_t vdx_warpdrive = 0;

namespace {

// Interrupt loops end when the chip has nothing more to report; these bounds
// only stop a stuck or broken chip from holding the machine forever.
constexpr int kEntryLoopLimit = 4096;
constexpr int kRxLoopLimit = 4096;
// The holding register empties within one character time (200 ms at the
// slowest speed); a wait for it gives up after this many timer ticks, when
// the transmitter is stuck (a line that takes nothing).
constexpr std::uint32_t kThreWaitTicks = 5;
constexpr int kThreWaitPolls = 1 << 18;  // also bounded when the clock stands still

constexpr std::uint16_t kKick = 0x01;
constexpr std::uint16_t kTxActiveKeep = 0x00FE;  // clearing the running bit

std::uint16_t next_index(std::uint16_t index, std::uint16_t size) {
    const auto next = static_cast<std::uint16_t>(index + 1);
    return next == size ? 0 : next;
}

// Waits, at most a few ticks, until the transmit holding register is
// empty. true when it is.
bool wait_thre(hPORT port) {
    const std::uint32_t start = pc_bios_ticks();
    for (int polls = 0; port->drv_txstat(port) == 0; ++polls) {
        if (polls >= kThreWaitPolls || pc_bios_ticks() - start > kThreWaitTicks) return false;
    }
    return true;
}

bool thr_empty(hPORT port) { return (u8250_read_lsr(port) & uart::LSR_THRE) != 0; }

// True when the receive ring is past its throttle mark, measured before the
// byte now arriving is stored.
bool past_throttle_mark(const Port& port) {
    const std::uint16_t head = port.rx_ring.head.load();
    const std::uint16_t tail = port.rx_ring.tail.load();
    if (head >= tail) return static_cast<std::uint16_t>(head - tail) > port.rx_high_water.load();
    return static_cast<std::uint16_t>(tail - head) < port.rx_low_free.load();
}

// Throttles the remote in every way flow_mode asks for. The XOFF goes
// straight into the holding register, ahead of any queued data, but only
// once the register is empty: a byte of our own output that is still waiting
// there must not be overwritten.
void throttle_remote(hPORT port, std::uint16_t mode) {
    if ((mode & FLOW_THROTTLE_XOFF) != 0) {
        (void)wait_thre(port);
        pc_outp(port->reg_data, static_cast<std::uint8_t>(port->xoff_char.load()));
        port->flow_state.fetch_or(FS_SENT_XOFF);
    }
    if ((mode & FLOW_THROTTLE_RTS) != 0) {
        u8250_modify_reg_(port->reg_mcr, uart::MCR_RTS, 0);
        port->flow_state.fetch_or(FS_DROPPED_RTS);
    }
    if ((mode & FLOW_THROTTLE_DTR) != 0) {
        u8250_modify_reg_(port->reg_mcr, uart::MCR_DTR, 0);
        port->flow_state.fetch_or(FS_DROPPED_DTR);
    }
}

// One received byte: XON/XOFF obeyed, the remote throttled, the byte stored.
void receive_byte(hPORT port, std::uint8_t byte) {
    const std::uint16_t mode = port->flow_mode.load();
    if ((mode & FLOW_OBEY_XON) != 0) {
        if (byte == port->xoff_char.load()) {
            port->flow_state.fetch_or(FS_HELD_XOFF);
            return;
        }
        if (byte == port->xon_char.load()) {
            port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_HELD_XOFF));
            port->tx_kick.fetch_or(kKick);
            return;
        }
    }
    constexpr std::uint16_t kThrottleModes =
        FLOW_THROTTLE_XOFF | FLOW_THROTTLE_RTS | FLOW_THROTTLE_DTR | FLOW_DISCARD_THROTTLED;
    if ((mode & kThrottleModes) != 0) {
        if ((port->flow_state.load() & FS_THROTTLED_MASK) != 0) {
            if ((mode & FLOW_DISCARD_THROTTLED) != 0) return;
        } else if (past_throttle_mark(*port)) {
            throttle_remote(port, mode);
        }
    }
    // Ring full: the byte goes into the free slot but head stays, so the next
    // arrival overwrites it; what the ring already holds is kept.
    // Acquire on the tail: the foreground has read the slot before it gave
    // it back. Release on the head: the byte is there before the index that
    // covers it (no full fence per byte; nothing here orders the index
    // against a later load).
    Ring& ring = port->rx_ring;
    const std::uint16_t head = ring.head.load(std::memory_order_relaxed);
    ring.buf[head] = byte;
    const std::uint16_t next = next_index(head, ring.size);
    if (next != ring.tail.load(std::memory_order_acquire)) ring.head.store(next, std::memory_order_release);
}

bool ring_empty(const Ring& ring) { return ring.head.load() == ring.tail.load(); }

// Takes a release's request for the transmit routine. Looked at before it
// is taken: the entry loop asks once per byte, and a plain load costs far
// less than the locked read-modify-write (a request set just after the look
// is seen at the next turn, as one set just after the take would be).
bool take_tx_kick(hPORT port) {
    if ((port->tx_kick.load(std::memory_order_relaxed) & kKick) == 0) return false;
    return (port->tx_kick.fetch_and(static_cast<std::uint16_t>(~kKick)) & kKick) != 0;
}

// The entry routine's work for the port it serves.
void service(hPORT port) {
    ipr_fn* const ipr = port->ipr;
    for (int turn = 0; turn < kEntryLoopLimit; ++turn) {
        // An error another LSR read found (and so cleared on the chip) is
        // served first: the chip no longer indicates it.
        if (port->lsr_saved_errors.load() != 0 && ipr[IPR_SLOT_LINE] != nullptr) ipr[IPR_SLOT_LINE](port);
        const std::uint8_t iir = pc_inp(port->reg_iir);
        if ((iir & uart::IIR_NO_INT) != 0) break;
        const int k = iir & 7;
        // Only sources whose routine is installed are enabled in IER.
        if (ipr[k / 2] != nullptr) ipr[k / 2](port);
        if ((k == uart::IIR_RDI || k == uart::IIR_RLSI) && thr_empty(port)) {
            // A transmitter-empty condition hidden behind a receive
            // indication is served here.
            if (ipr[IPR_SLOT_TX] == nullptr) continue;
            ipr[IPR_SLOT_TX](port);
        }
        // A release asks for the transmit routine once more. It runs only
        // when the holding register is empty: a byte still waiting there
        // would be overwritten, and the transmitter-empty interrupt that
        // follows it keeps the chain going anyway.
        if (take_tx_kick(port)) {
            if (ipr[IPR_SLOT_TX] != nullptr && thr_empty(port)) ipr[IPR_SLOT_TX](port);
        }
    }
}

// Entry routine i: serves the port in zb_isr[i], then ends the interrupt at
// the 8259s (the master, and the slave when the IRQ is on it).
template <int I>
void com_isr() {
    pc_enable();
    hPORT port = zb_isr[I];
    std::uint16_t pic_base = pic::MASTER;
    if (port != nullptr) {
        service(port);
        pic_base = port->pic_base;
    }
    pc_disable();
    pc_outp(pic::MASTER, pic::OCW2_EOI);
    if (pic_base == pic::SLAVE) pc_outp(pic::SLAVE, pic::OCW2_EOI);
}

}  // namespace

void com_isr0_() { com_isr<0>(); }
void com_isr1_() { com_isr<1>(); }
void com_isr2_() { com_isr<2>(); }
void com_isr3_() { com_isr<3>(); }

// ---- processing routines ----------------------------------------------------

// Reads until the data-ready bit clears, which also empties a 16550 receive
// FIFO that something else has switched on. A byte that arrives with a line
// error is left for the line-status routine, which the entry routine calls
// next for the error this read saved.
void com_rx_ipr_(hPORT port) {
    for (int i = 0; i < kRxLoopLimit; ++i) {
        receive_byte(port, pc_inp(port->reg_data));
        const std::uint8_t lsr = u8250_read_lsr(port);
        if ((lsr & uart::LSR_DR) == 0 || (lsr & uart::LSR_ERRORS) != 0) break;
    }
}

// Sends one byte per call; the 16550's transmit FIFO is not used.
void com_tx_ipr_(hPORT port) {
    Ring& ring = port->tx_ring;
    if (ring_empty(ring)) {
        port->tx_active.fetch_and(kTxActiveKeep);
        // i_write queues its byte and then looks at tx_active without the
        // CPU, so on the virtual PC it can run between the two steps above:
        // it sees the transmitter running and leaves the byte, which would
        // wait for the next write. Looked at again once stopped, such a byte
        // goes now.
        if (ring_empty(ring)) return;
        port->tx_active.fetch_or(TXA_RUNNING);
    }
    if ((port->flow_state.load() & FS_HELD_MASK) != 0) return;
    const std::uint16_t tail = ring.tail.load(std::memory_order_relaxed);
    pc_outp(port->reg_data, ring.buf[tail]);
    // Release: the foreground only reads the tail for room, and nothing this
    // side does next depends on when it sees it (a full fence per byte).
    ring.tail.store(next_index(tail, ring.size), std::memory_order_release);
}

// Keeps the line status with the errors other reads saved; the byte that
// came with a line error is dropped.
void com_rls_ipr_(hPORT port) {
    const std::uint8_t lsr = u8250_read_lsr(port);
    port->last_lsr.store(static_cast<std::uint8_t>(lsr | port->lsr_saved_errors.exchange(0)));
    if ((lsr & uart::LSR_DR) != 0) (void)pc_inp(port->reg_data);
}

// CTS and DSR output flow control.
void com_ms_ipr_(hPORT port) {
    const std::uint8_t msr = pc_inp(port->reg_msr);
    port->last_msr.store(msr);
    const std::uint16_t mode = port->flow_mode.load();
    if ((mode & FLOW_OBEY_CTS) != 0) {
        if ((msr & uart::MSR_CTS) != 0) {
            port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_HELD_CTS));
            port->tx_kick.fetch_or(kKick);
        } else {
            port->flow_state.fetch_or(FS_HELD_CTS);
        }
    }
    if ((mode & FLOW_OBEY_DSR) != 0) {
        if ((msr & uart::MSR_DSR) != 0) {
            port->flow_state.fetch_and(static_cast<std::uint16_t>(~FS_HELD_DSR));
            port->tx_kick.fetch_or(kKick);
        } else {
            port->flow_state.fetch_or(FS_HELD_DSR);
        }
    }
}

// ---- ring operations --------------------------------------------------------

// The caller checks op_rxstat first. No interrupt masking: the tail is the
// foreground's own.
std::int16_t i_read(hPORT port) {
    Ring& ring = port->rx_ring;
    const std::uint16_t tail = ring.tail.load(std::memory_order_relaxed);
    const std::uint8_t byte = ring.buf[tail];
    // Release: the slot is read before the interrupt side may refill it. A
    // full fence per byte bought nothing (a throttle release looks at the
    // ring at every turn of the reader anyway).
    ring.tail.store(next_index(tail, ring.size), std::memory_order_release);
    return static_cast<std::int16_t>(byte & u8250_data_mask(port->databits));
}

std::int16_t i_rxstat(hPORT port) {
    const Ring& ring = port->rx_ring;
    const std::uint16_t head = ring.head.load();
    const std::uint16_t tail = ring.tail.load();
    if (head >= tail) return static_cast<std::int16_t>(head - tail);
    return static_cast<std::int16_t>(ring.size - (tail - head));
}

// Drops up to n received characters through c_getc with translation and
// display off; returns how many were read.
std::int16_t i_rxflush(hPORT port, std::uint16_t n) {
    const std::uint16_t xlat_on = port->xl.rx_xlat_on;
    const std::uint16_t flags = port->xl.xlat_flags;
    port->xl.rx_xlat_on = 0;
    port->xl.xlat_flags = static_cast<std::uint16_t>(flags & ~XF_RX_DISPLAY);
    std::int16_t count = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
        if (c_getc(port) < 0) break;
        ++count;
    }
    port->xl.rx_xlat_on = xlat_on;
    port->xl.xlat_flags = flags;
    return count;
}

// The caller checks op_txstat first. The byte is queued and head advanced
// before tx_active is looked at, so a transmit routine that has just found
// the ring empty and stopped cannot strand the new byte.
std::int16_t i_write(hPORT port, std::int16_t ch) {
    Ring& ring = port->tx_ring;
    const std::uint16_t head = ring.head.load(std::memory_order_relaxed);
    ring.buf[head] = static_cast<std::uint8_t>(ch);
    ring.head.store(next_index(head, ring.size));
    if (port->tx_active.load() == 0) i_txstart(port);
    return 0;
}

std::int16_t i_txstat(hPORT port) {
    const Ring& ring = port->tx_ring;
    const std::uint16_t head = ring.head.load(std::memory_order_relaxed);
    const std::uint16_t tail = ring.tail.load();
    if (tail > head) return static_cast<std::int16_t>(tail - head - 1);
    return static_cast<std::int16_t>(ring.size - (head - tail) - 1);
}

// Drops every byte still queued; returns how many. The count passed by the
// caller is ignored.
std::int16_t i_txflush(hPORT port, std::uint16_t /*n*/) {
    pc_disable();
    Ring& ring = port->tx_ring;
    const std::uint16_t head = ring.head.load();
    const std::uint16_t tail = ring.tail.load();
    std::uint16_t count = 0;
    if (head != tail) {
        count = head > tail ? static_cast<std::uint16_t>(head - tail)
                            : static_cast<std::uint16_t>(head + (ring.size - tail));
        ring.head.store(tail);
    }
    pc_enable();
    return static_cast<std::int16_t>(count);
}

// Sends the first byte of a burst when the transmitter is idle, output is
// not held and something is queued; the transmitter-empty interrupt it
// causes keeps the chain going. The wait for the holding register lasts at
// most one character time; a transmitter stuck longer is left idle with the
// bytes still queued (the next write tries again).
void i_txstart(hPORT port) {
    pc_disable();
    Ring& ring = port->tx_ring;
    if (port->tx_active.load() == 0 && (port->flow_state.load() & FS_HELD_MASK) == 0 && !ring_empty(ring) &&
        wait_thre(port)) {
        const std::uint16_t tail = ring.tail.load();
        const std::uint8_t byte = ring.buf[tail];
        ring.tail.store(next_index(tail, ring.size));
        port->drv_write(port, byte);
        port->tx_active.fetch_or(TXA_RUNNING);
    }
    pc_enable();
}

void i_modem_status_found(hPORT port) {
    pc_disable();
    ipr_fn* const ipr = port->ipr;
    if (ipr[IPR_SLOT_MODEM] != nullptr) ipr[IPR_SLOT_MODEM](port);
    if (take_tx_kick(port)) {
        if (ipr[IPR_SLOT_TX] != nullptr && thr_empty(port)) ipr[IPR_SLOT_TX](port);
    }
    pc_enable();
}

// OCW2 set-priority: IRQ L becomes the lowest, so level n (1..7) puts IRQ n
// first, ahead of the timer and keyboard; level 0 gives the normal order.
std::int16_t set_warpdrive(std::int16_t level) {
    if (level < 0 || level > 7) return -1;
    vdx_warpdrive = static_cast<std::uint8_t>(level);
    const auto lowest = static_cast<std::uint8_t>(level == 0 ? 7 : level - 1);
    pc_disable();
    pc_outp(pic::MASTER, pic::OCW2_SET_PRIORITY | lowest);
    pc_enable();
    return 0;
}
