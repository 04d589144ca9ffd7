// Cost of the interrupt path: host CPU time per byte moved through the rings
// (interrupt entry, receive and transmit routines, ring operations and the
// foreground's reads and writes), and the highest UART clock multiple at
// which 8 MB each way still crosses a null-modem pair with no loss.
//
// Prints figures as ratios: CPU nanoseconds per byte, and for each clock
// multiple the achieved throughput as a fraction of the line's capacity.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace {

// At the lowest clock, x12, the line carries 138,240 characters per second, so 8,388,608 bytes
// each way take at least about 61 s.
constexpr std::uint64_t kBytes = 8u << 20;
// A lost byte keeps `received` below the total for good, so this limit is what ends the loop in
// `run` after a loss.
constexpr double kStallSeconds = 5;

// The byte depends only on its position and the seed, so the receiver can recompute what it should
// see without keeping a copy of the data.
std::uint8_t pattern(std::uint64_t i, std::uint32_t seed) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint8_t>(x >> 56);
}

double host_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `std::clock` counts the whole process, so CPU time spent on threads other than the caller's is
// in the figure too.
double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One direction of traffic. `sent` and `received` double as positions in the pattern, so each must
// advance by exactly one per byte.
struct Dir {
    hPORT tx, rx;
    std::uint32_t seed;
    std::uint64_t sent = 0, received = 0, bad = 0;
};

struct Result {
    bool complete = false;
    std::uint64_t bad = 0;
    std::uint64_t moved = 0;
    double host_seconds = 0;
    double cpu_seconds = 0;
};

// Never waits: it moves at most what the rings report on entry and returns false when neither loop
// moved a byte, which `run` uses to detect a stall.
bool step(Dir& d, std::uint64_t total) {
    bool moved = false;
    for (std::int16_t room = d.tx->op_txstat(d.tx); room > 0 && d.sent < total; --room) {
        d.tx->op_write(d.tx, pattern(d.sent++, d.seed));
        moved = true;
    }
    for (std::int16_t n = d.rx->op_rxstat(d.rx); n > 0; --n) {
        // The expected byte is chosen by arrival count, so one dropped byte shifts all later
        // comparisons. `bad` is therefore evidence of damage, not a count of damaged bytes.
        if (d.rx->op_read(d.rx) != pattern(d.received, d.seed)) ++d.bad;
        ++d.received;
        moved = true;
    }
    return moved;
}

// A false return may leave a UART attached or a port open; `run` does its cleanup in either case.
bool open_pair(double multiple, hPORT* a, hPORT* b) {
    auto [la, lb] = vpc::make_null_modem();
    std::string error;
    if (!vpc::attach_uart({0x3F8, 4, multiple, vpc::UartType::U16550A}, std::move(la), &error) ||
        !vpc::attach_uart({0x2F8, 3, multiple, vpc::UartType::U16550A}, std::move(lb), &error)) {
        std::fprintf(stderr, "attach: %s\n", error.c_str());
        return false;
    }
    *a = u8250_init(1, 115200, 8, 0, 1);
    *b = u8250_init(2, 115200, 8, 0, 1);
    if (*a == nullptr || *b == nullptr) return false;
    // Each IRQ must match the one its UART was attached with above: 4 for 0x3F8, 3 for 0x2F8.
    for (auto [p, irq] : {std::pair{*a, std::int16_t{4}}, std::pair{*b, std::int16_t{3}}}) {
        if (install_ipr(p, IPR_RX, nullptr, 8192) != 0 || install_ipr(p, IPR_TX, nullptr, 8192) != 0 ||
            install_isr(p, irq, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

Result run(double multiple, std::uint64_t total) {
    Result r;
    vpc::MachineConfig config;
    config.time_scale = 1;
    auto machine = std::make_unique<vpc::Machine>(config);
    hPORT a = nullptr, b = nullptr;
    if (open_pair(multiple, &a, &b)) {
        // Different seeds give the two directions different data, so bytes turning up in the wrong
        // direction show as mismatches.
        Dir d[2] = {{a, b, 1}, {b, a, 2}};
        const double host0 = host_now(), cpu0 = cpu_now();
        double last = host0;
        for (;;) {
            // The non-short-circuit `|` matters: with `||` the second direction would be skipped
            // whenever the first moved something.
            const bool moved = step(d[0], total) | step(d[1], total);
            if (d[0].received >= total && d[1].received >= total) {
                r.complete = true;
                break;
            }
            if (moved) {
                last = host_now();
            } else {
                // After a stall, `host_seconds` includes this waiting time, which lowers the
                // printed throughput of a failed run.
                if (host_now() - last > kStallSeconds) break;
                pc_idle();
            }
        }
        r.host_seconds = host_now() - host0;
        r.cpu_seconds = cpu_now() - cpu0;
        r.bad = d[0].bad + d[1].bad;
        r.moved = d[0].received + d[1].received;
    }
    // The ports go before their UARTs are detached, and both while `machine` still exists.
    deinit_all_ports();
    vpc::detach_uart(0x3F8);
    vpc::detach_uart(0x2F8);
    return r;
}

// Foreground ring operations alone, on a port whose UART is absent (no
// interrupts): i_txstat + i_write per byte queued, i_rxstat + i_read per byte
// taken. Host ns per byte.
void ring_operations() {
    vpc::Machine machine;
    hPORT p = u8250_init(0x6000, 115200, 8, 0, 1);
    if (p == nullptr || install_ipr(p, IPR_RX, nullptr, 8192) != 0 || install_ipr(p, IPR_TX, nullptr, 8192) != 0) {
        std::fprintf(stderr, "ring setup failed\n");
        return;
    }
    p->tx_active.fetch_or(TXA_RUNNING);  // queue only: nothing starts the transmitter
    constexpr int kRounds = 2000;
    std::uint64_t moved = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        while (p->op_txstat(p) > 0) {
            p->op_write(p, static_cast<std::int16_t>(moved & 0xFF));
            ++moved;
        }
        // Empties the full ring by moving the tail up to the head, so the next round can queue
        // again though nothing is transmitted.
        p->tx_ring.tail.store(p->tx_ring.head.load());
    }
    const double tx_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / moved;
    std::uint64_t taken = 0;
    std::uint32_t sum = 0;
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        // Presents 8191 unread bytes without receiving any; one slot stays free because equal
        // indexes mean empty. With the tail at 8191 the head becomes 16382 % 8192 = 8190, again
        // 8191 bytes.
        p->rx_ring.head.store(static_cast<std::uint16_t>((p->rx_ring.tail.load() + 8191) % 8192));
        for (std::int16_t n = p->op_rxstat(p); n > 0; n = p->op_rxstat(p)) {
            sum += static_cast<std::uint32_t>(p->op_read(p));
            ++taken;
        }
    }
    const double rx_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / taken;
    std::printf("foreground ring operations: %.1f ns per byte queued, %.1f ns per byte taken (checksum %u)\n", tx_ns,
                rx_ns, sum & 0xFF);
    std::fflush(stdout);
    deinit_all_ports();
}

}  // namespace

int main() {
    ring_operations();
    std::printf("interrupt path: 8 MB each way, 115200 bit/s programmed, 10 bits per character\n");
    double best = 0;
    double best_cpu_ns = 0;
    for (double multiple : {12.0, 16.0, 24.0, 32.0, 48.0, 64.0, 96.0, 128.0, 192.0, 256.0, 512.0, 1024.0}) {
        const Result r = run(multiple, kBytes);
        const double capacity = 11520.0 * multiple;  // characters per second, one direction
        // `moved` sums both directions, so half of it is compared with the capacity of one. The
        // guard covers a run whose ports never opened.
        const double ratio = r.host_seconds > 0 ? (r.moved / 2.0 / r.host_seconds) / capacity : 0;
        const double cpu_ns = r.moved > 0 ? r.cpu_seconds * 1e9 / static_cast<double>(r.moved) : 0;
        const bool clean = r.complete && r.bad == 0;
        std::printf("  clock x%-5.0f %s  %.2f s  throughput/capacity %.3f  cpu ns/byte %.0f\n", multiple,
                    clean ? "no loss" : (r.complete ? "CORRUPT" : "LOSS   "), r.host_seconds, ratio, cpu_ns);
        std::fflush(stdout);
        // Multiples rise, so the first failure ends the search and `best` keeps the last one that
        // passed.
        if (!clean) break;
        best = multiple;
        best_cpu_ns = cpu_ns;
    }
    std::printf("highest clock multiple with no loss: x%.0f (%.0f bit/s on the wire)\n", best, 115200 * best);
    std::printf("host cpu per byte through the rings (sent + received, both ports): %.0f ns\n", best_cpu_ns);
    // Fails only when not even the lowest multiple came through intact.
    return best > 0 ? 0 : 1;
}
