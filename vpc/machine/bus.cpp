// The I/O bus: byte-wide port reads and writes dispatched to the 8259 pair
// and the UARTs by address. An address with no device reads 0xFF and
// ignores writes, as an empty slot does. The port trace records accesses
// in the order they reach the bus.
#include "platform/uart_regs.h"
#include "vpc/machine/uart_model.h"
#include "vpc/machine/internal.h"

namespace vpc {

namespace {

constexpr std::uint8_t OPEN_BUS = 0xFF;

// The device lock for one register access: a routine's accesses share the
// hold its deliverer keeps (hold_devices_in_routine); others lock each time.
class DeviceAccess {
public:
    explicit DeviceAccess(MachineState& m) : m_(m), own_(!in_interrupt()) {
        if (own_) m_.dev_mx.lock();
        else hold_devices_in_routine(m_);
    }
    ~DeviceAccess() {
        if (own_) m_.dev_mx.unlock();
    }
    DeviceAccess(const DeviceAccess&) = delete;
    DeviceAccess& operator=(const DeviceAccess&) = delete;

private:
    MachineState& m_;
    const bool own_;
};

[[gnu::always_inline]] inline UartModel* uart_at(MachineState& m, std::uint16_t port) {
    for (auto& u : m.uarts) {
        if (u->owns(port)) return u.get();
    }
    return nullptr;
}

[[gnu::always_inline]] inline void record(MachineState& m, bool write, std::uint16_t port, std::uint8_t value) {
    if (!m.tracing) return;
    if (in_interrupt() && !m.trace_isr) return;
    m.trace.push_back(PortAccess{write, port, value});
}

// The device thread sleeps until the time it planned (the next event it knew
// of, plus the lateness the events allow): ring it only when this access
// brought an event well before that. A routine's accesses leave the look
// to the end of the routine (release_routine_devices).
void wake_device_if_needed(MachineState& m, const UartModel& u, std::uint64_t now) {
    if (device_wakes_soon(m, now)) return;
    const std::uint64_t e = u.next_event();
    if (device_wake_needed(m, e, u.event_slack())) {
        m.device_wake_at = e;
        m.dev_bell.ring();
    }
}

// After an access that moved this UART's interrupt line: inside a routine,
// with the UART the machine's only one, a rise is only noted and the pair
// is shown the edges and the levels when the routine ends (or touches the
// pair: update_irq_lines_locked). A transmit routine moves its line twice
// a character.
// (Inline: in a routine that holds the devices, routine_holds_devices is
// known.)
[[gnu::always_inline]] inline void irq_line_moved(MachineState& m, const UartModel& u,
                                                   bool in_routine = false) {
    if (m.uarts.size() != 1 || !(in_routine || routine_holds_devices(m))) {
        update_irq_lines_locked(m);
        return;
    }
    if (u.irq_line()) m.irq_rises_deferred = static_cast<std::uint16_t>(m.irq_rises_deferred | 1u << u.config().irq);
    m.irq_look_deferred = true;
}

// A UART register read under the device lock (held by the caller or the
// routine): the 8259 pair looked at when the UART's interrupt line moved,
// recorded in the trace.
std::uint8_t read_uart_locked(MachineState& m, UartModel& u, std::uint16_t port) {
    const auto offset = static_cast<std::uint16_t>(port - u.config().base);
    const bool irq_before = u.irq_line();
    std::uint8_t v = OPEN_BUS;
    if (offset != uart::MSR || !u.read_untimed(offset, &v)) {
        const std::uint64_t now = device_now(m);
        v = u.read(offset, now);
        if (!in_interrupt()) wake_device_if_needed(m, u, now);
    }
    // Only this UART changed: the 8259 pair needs a look only when its
    // interrupt line moved.
    if (u.irq_line() != irq_before) irq_line_moved(m, u);
    record(m, false, port, v);
    return v;
}

void write_uart_locked(MachineState& m, UartModel& u, std::uint16_t port, std::uint8_t value) {
    const std::uint64_t now = device_now(m);
    const bool irq_before = u.irq_line();
    u.write(static_cast<std::uint16_t>(port - u.config().base), value, now);
    if (!in_interrupt()) wake_device_if_needed(m, u, now);
    if (u.irq_line() != irq_before) irq_line_moved(m, u);
    record(m, true, port, value);
}

// A read or write under the device lock, dispatched by address.
std::uint8_t read_locked(MachineState& m, std::uint16_t port) {
    if (UartModel* u = uart_at(m, port)) return read_uart_locked(m, *u, port);
    std::uint8_t v = OPEN_BUS;
    if (pic_owns(port)) {
        v = pic_read(m.pic, port);
        update_irq_lines_locked(m);
    }
    record(m, false, port, v);
    return v;
}

void write_locked(MachineState& m, std::uint16_t port, std::uint8_t value) {
    if (UartModel* u = uart_at(m, port)) return write_uart_locked(m, *u, port, value);
    if (pic_owns(port)) {
        pic_write(m.pic, port, value);
        m.pic_touched = true;
        update_irq_lines_locked(m);
    }
    record(m, true, port, value);
}

// The UART at `port` for a routine's access, or nullptr (no UART there):
// the one the routine reached last, else looked up. A routine's accesses
// share the hold of the devices its deliverer keeps.
[[gnu::always_inline]] inline UartModel* routine_uart_at(MachineState& m, std::uint16_t port) {
    hold_devices_in_routine(m);
    UartModel* u = tls_routine_uart;
    if (u != nullptr && u->owns(port)) return u;
    u = uart_at(m, port);
    if (u != nullptr) tls_routine_uart = u;
    return u;
}

// A routine's UART register read: the routine's time for all its
// accesses, no device-thread look (the routine's end makes it), the 8259
// pair shown a moved line at the routine's end.
std::uint8_t routine_read_uart(MachineState& m, UartModel& u, std::uint16_t port) {
    const auto offset = static_cast<std::uint16_t>(port - u.config().base);
    const bool irq_before = u.irq_line();
    std::uint8_t v = OPEN_BUS;
    if (offset != uart::MSR || !u.read_untimed(offset, &v)) v = u.read(offset, tls_isr_now);
    if (u.irq_line() != irq_before) irq_line_moved(m, u, true);
    if (m.tracing) record(m, false, port, v);
    return v;
}

void routine_write_uart(MachineState& m, UartModel& u, std::uint16_t port, std::uint8_t value) {
    const bool irq_before = u.irq_line();
    u.write(static_cast<std::uint16_t>(port - u.config().base), value, tls_isr_now);
    if (u.irq_line() != irq_before) irq_line_moved(m, u, true);
    if (m.tracing) record(m, true, port, value);
}

// A routine's access to the 8259 pair (any other port takes the
// foreground's path: it may be a line waiting for its first use).
std::uint8_t routine_read_pic(MachineState& m, std::uint16_t port) {
    hold_devices_in_routine(m);
    return read_locked(m, port);
}

void routine_write_pic(MachineState& m, std::uint16_t port, std::uint8_t value) {
    hold_devices_in_routine(m);
    write_locked(m, port, value);
}

}  // namespace

bool msr_snapshot_read(const MachineState& m, std::uint16_t port, std::uint8_t* v) {
    if (!(m.msr_port_ends.load(std::memory_order_relaxed) & (1u << (port & 7)))) return false;
    if (m.tracing_on.load(std::memory_order_relaxed)) return false;
    const std::uint32_t want = static_cast<std::uint32_t>(port) << 16 | MSR_SNAPSHOT_VALID;
    for (const auto& slot : m.msr_snapshots) {
        const std::uint32_t word = slot.load(std::memory_order_acquire);
        if ((word & ~0xFFu) == want) {
            *v = static_cast<std::uint8_t>(word);
            return true;
        }
    }
    return false;
}

std::uint8_t bus_read(std::uint16_t port) {
    MachineState* m = machine();
    if (!m) return OPEN_BUS;
    if (in_interrupt()) {
        // A routine reads one or two registers per character.
        if (UartModel* u = routine_uart_at(*m, port)) return routine_read_uart(*m, *u, port);
        if (pic_owns(port)) return routine_read_pic(*m, port);
    }
    foreground_checks(*m);
    // A carrier watch's MSR read while reading it changes nothing: no lock.
    if (std::uint8_t v; msr_snapshot_read(*m, port, &v)) return v;
    open_on_first_use(port);
    std::uint8_t v = OPEN_BUS;
    bool status_poll = false;
    {
        const DeviceAccess access(*m);
        if (UartModel* u = uart_at(*m, port)) {
            v = read_uart_locked(*m, *u, port);
            status_poll = port - u->config().base == uart::LSR;
        } else {
            v = read_locked(*m, port);
        }
    }
    // Only the driver's line-status waits (transmitter empty, data ready)
    // spin on a register without calling pc_idle(); other reads (MSR for the
    // carrier watch, say) come once per character of a busy reader and must
    // not put it to sleep.
    if (status_poll) note_poll(*m, port, v);
    return v;
}

void bus_write(std::uint16_t port, std::uint8_t value) {
    MachineState* m = machine();
    if (!m) return;
    if (in_interrupt()) {
        // A transmit routine writes one register per character.
        if (UartModel* u = routine_uart_at(*m, port)) return routine_write_uart(*m, *u, port, value);
        if (pic_owns(port)) return routine_write_pic(*m, port, value);
    }
    foreground_checks(*m);
    open_on_first_use(port);
    const DeviceAccess access(*m);
    write_locked(*m, port, value);
}

void trace_start(bool with_interrupts) {
    MachineState* m = machine();
    if (!m) return;
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    m->trace.clear();
    m->tracing = true;
    m->tracing_on.store(true);
    m->trace_isr = with_interrupts;
}

std::vector<PortAccess> trace_stop() {
    MachineState* m = machine();
    if (!m) return {};
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    m->tracing = false;
    m->tracing_on.store(false);
    std::vector<PortAccess> out;
    out.swap(m->trace);
    return out;
}

}  // namespace vpc

std::uint8_t pc_inp(std::uint16_t port) { return vpc::bus_read(port); }
void pc_outp(std::uint16_t port, std::uint8_t value) { vpc::bus_write(port, value); }
