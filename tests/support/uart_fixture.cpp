/*
 * Joins two virtual UARTs by a null modem, opens a driver port on each, and moves checked byte
 * streams between them. Construction attaches both UARTs before it opens either port and stops at
 * the first failure, which it leaves in `error`. The transfer loops run on one foreground thread,
 * alternate writes and reads, and idle the machine when nothing moves, with limits counted in host
 * time, not virtual time.
 */
#include "support/uart_fixture.h"

#include <chrono>
#include <thread>

namespace uart_test {

namespace {

// Opens one end's UART (attached on the calling thread's machine) as COM `n`.
std::string open_end(const PairConfig& config, int n, std::int16_t irq, hPORT* port) {
    *port = u8250_init(static_cast<std::uint16_t>(n), config.speed, 8, 0, 1);
    if (*port == nullptr) return "u8250_init failed";
    // On failure *port stays set, so ~UartPair still closes the port.
    if (config.interrupts && install_interrupts(*port, irq, config.ring_size) != 0) {
        return "interrupt installation failed";
    }
    return "";
}

}  // namespace

UartPair::UartPair(const PairConfig& config) {
    machine_ = std::make_unique<vpc::Machine>(config.machine);
    if (config.two_machines) second_ = std::make_unique<vpc::Machine>(config.machine);
    auto [line_a, line_b] = vpc::make_null_modem(config.a_to_b, config.b_to_a);
    vpc::UartConfig ua{kBaseA, kIrqA, config.clock_multiple, config.type};
    vpc::UartConfig ub{kBaseB, kIrqB, config.clock_multiple, config.type};
    bool attached = vpc::attach_uart(ua, std::move(line_a), &error);
    if (attached) {
        // This binding ends with the block, so port A below is opened on its own machine.
        const auto on = on_b();
        attached = vpc::attach_uart(ub, std::move(line_b), &error);
    }
    if (!attached) {
        if (error.empty()) error = "attach_uart failed";
        return;
    }
    error = open_end(config, 1, kIrqA, &a);
    if (!error.empty()) return;
    const auto on = on_b();
    error = open_end(config, 2, kIrqB, &b);
}

bool UartPair::wait_for_carriers() const {
    auto up = [this] {
        // A's DCD is read before the binding, which lasts until the return and would send the read
        // to B's machine.
        const std::int16_t dcd_a = get_dcd(a);
        const auto on = on_b();
        return dcd_a == 1 && get_dcd(b) == 1;
    };
    for (int i = 0; i < 500 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return up();
}

UartPair::~UartPair() {
    // With two machines, B must be closed under its own binding; `b` is null when construction
    // stopped early.
    if (b != nullptr) {
        const auto on = on_b();
        (void)deinit_port(b, 0);
    }
    deinit_all_ports();
    vpc::detach_uart(kBaseA);
    {
        const auto on = on_b();
        vpc::detach_uart(kBaseB);
    }
    second_.reset();
    machine_.reset();
}

std::int16_t install_interrupts(hPORT port, std::int16_t irq, std::uint16_t size) {
    // A failure returns at once and leaves earlier routines installed; the entry routine comes
    // last, when both rings exist.
    if (auto rc = install_ipr(port, IPR_RX, nullptr, size); rc != 0) return rc;
    if (auto rc = install_ipr(port, IPR_TX, nullptr, size); rc != 0) return rc;
    return install_isr(port, irq, nullptr);
}

std::uint8_t pattern_byte(std::uint64_t i, std::uint32_t seed) {
    // The + 1 matters for seed 0: byte 0 would otherwise start from x = 0, which the steps below
    // leave at zero.
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint8_t>(x >> 56);
}

namespace {

bool feed(Stream& s) {
    bool moved = false;
    std::int16_t room = s.tx->op_txstat(s.tx);
    while (room > 0 && s.sent < s.total) {
        s.tx->op_write(s.tx, pattern_byte(s.sent, s.seed));
        ++s.sent;
        --room;
        moved = true;
    }
    return moved;
}

void check(Stream& s, std::int16_t ch) {
    // A negative status never equals a pattern byte (0 to 255), so it counts as a mismatch and
    // still advances the position.
    if (ch != pattern_byte(s.received, s.seed)) {
        if (s.first_mismatch < 0) s.first_mismatch = static_cast<std::int64_t>(s.received);
        ++s.mismatches;
    }
    ++s.received;
}

bool drain(Stream& s) {
    // A stall counts as no movement, so it can run into the stall_seconds limit of run_streams().
    if (s.stalled != nullptr && s.stalled(s, s.ctx)) return false;
    bool moved = false;
    if (s.read_with_c_waitc) {
        for (std::int16_t ch = c_waitc(s.rx, -1, 0); ch >= 0; ch = c_waitc(s.rx, -1, 0)) {
            check(s, ch);
            moved = true;
        }
        return moved;
    }
    if (s.read_with_c_getc) {
        for (std::int16_t ch = c_getc(s.rx); ch >= 0; ch = c_getc(s.rx)) {
            check(s, ch);
            moved = true;
        }
        return moved;
    }
    for (std::int16_t n = s.rx->op_rxstat(s.rx); n > 0; n = s.rx->op_rxstat(s.rx)) {
        for (; n > 0; --n) check(s, s.rx->op_read(s.rx));
        moved = true;
    }
    return moved;
}

double host_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace

// True tells only that enough bytes came; whether they were right is in each stream's
// `mismatches`.
bool run_streams(Stream* streams, int count, double stall_seconds) {
    double last_progress = host_seconds();
    for (;;) {
        bool moved = false;
        bool done = true;
        for (int i = 0; i < count; ++i) {
            Stream& s = streams[i];
            moved |= feed(s);
            moved |= drain(s);
            if (s.received < s.total) done = false;
        }
        if (done) return true;
        if (moved) {
            last_progress = host_seconds();
        } else {
            if (host_seconds() - last_progress > stall_seconds) return false;
            pc_idle();
        }
    }
}

bool send_bytes(hPORT port, const std::uint8_t* data, std::size_t n, double host_limit) {
    double last_progress = host_seconds();
    std::size_t i = 0;
    while (i < n) {
        if (port->op_txstat(port) > 0) {
            port->op_write(port, data[i++]);
            last_progress = host_seconds();
        } else {
            if (host_seconds() - last_progress > host_limit) return false;
            pc_idle();
        }
    }
    // Reached only when all n bytes are queued; they may still be waiting to go out.
    if (port->op_txstart != nullptr) port->op_txstart(port);
    return true;
}

bool wait_for(bool (*pred)(void* ctx), void* ctx, double host_limit) {
    const double end = host_seconds() + host_limit;
    // The predicate is tested before the limit, so it runs at least once.
    while (!pred(ctx)) {
        if (host_seconds() > end) return false;
        pc_idle();
    }
    return true;
}

}  // namespace uart_test
