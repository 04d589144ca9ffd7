// UARTs whose line opens on first use: the address range is claimed when
// the line is configured, and the line is opened and the UART attached
// when the foreground first reads or writes one of its registers. A program
// that never uses the port never opens the device, so a real serial port
// sees no DTR or RTS and a peer program is never started.
//
// The foreground (one thread per machine) opens the line before the access
// reaches the bus, holding no lock of the machine: opening may spawn a
// program or wait for a TCP connection.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "vpc/machine/internal.h"

namespace vpc {

namespace {

constexpr std::uint16_t UART_REGISTERS = 8;

struct WaitingUart {
    UartConfig config;
    LineOpener open;
};

// Lock order: dev_mx before g_waiting_mx.
std::mutex g_waiting_mx;
std::vector<WaitingUart> g_waiting;  // guarded by g_waiting_mx

// One bit per I/O port, set while a waiting UART claims it (written under
// g_waiting_mx): a bus access to any other port costs one load, whatever
// UART waits elsewhere.
constexpr std::size_t PORT_COUNT = 0x10000;
constexpr std::size_t BITS_PER_WORD = 64;
std::atomic<std::uint64_t> g_claimed[PORT_COUNT / BITS_PER_WORD];

void mark(const UartConfig& config, bool on) {
    const std::uint32_t end = std::uint32_t{config.base} + UART_REGISTERS;
    for (std::uint32_t p = config.base; p < end; ++p) {
        const std::uint64_t bit = std::uint64_t{1} << (p % BITS_PER_WORD);
        if (on) {
            g_claimed[p / BITS_PER_WORD].fetch_or(bit, std::memory_order_release);
        } else {
            g_claimed[p / BITS_PER_WORD].fetch_and(~bit, std::memory_order_release);
        }
    }
}

bool claimed(std::uint16_t port) {
    return (g_claimed[port / BITS_PER_WORD].load(std::memory_order_acquire) >> (port % BITS_PER_WORD)) & 1;
}

bool covers(const UartConfig& config, std::uint16_t port) {
    return port >= config.base && port < config.base + UART_REGISTERS;
}

}  // namespace

bool attach_uart_on_first_use(const UartConfig& config, LineOpener open, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    MachineState* m = machine();
    if (!m) return fail("no machine");
    if (!m->primary) return fail("a line opened on first use belongs to the process's first machine");
    if (!open) return fail("no line backend");
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    if (const char* why = uart_config_problem_locked(*m, config)) return fail(why);
    std::lock_guard<std::mutex> w(g_waiting_mx);
    g_waiting.push_back({config, std::move(open)});
    mark(config, true);
    return true;
}

void open_on_first_use(std::uint16_t port) {
    if (!claimed(port) || !machine()->primary) return;
    release_routine_devices();
    WaitingUart uart;
    {
        std::lock_guard<std::mutex> w(g_waiting_mx);
        auto it = std::find_if(g_waiting.begin(), g_waiting.end(),
                               [port](const WaitingUart& u) { return covers(u.config, port); });
        if (it == g_waiting.end()) return;
        uart = std::move(*it);
        g_waiting.erase(it);
        mark(uart.config, false);
    }
    // A line that cannot be opened leaves an empty slot; its opener has
    // said why.
    std::unique_ptr<Backend> line = uart.open();
    std::string error;
    if (line) (void)attach_uart(uart.config, std::move(line), &error);
}

bool first_use_claims(std::uint16_t base) {
    std::lock_guard<std::mutex> w(g_waiting_mx);
    return std::any_of(g_waiting.begin(), g_waiting.end(), [base](const WaitingUart& u) {
        return base < u.config.base + UART_REGISTERS && u.config.base < base + UART_REGISTERS;
    });
}

void forget_first_use(std::uint16_t base, bool all) {
    std::lock_guard<std::mutex> w(g_waiting_mx);
    std::erase_if(g_waiting, [&](const WaitingUart& u) {
        const bool gone = all || u.config.base == base;
        if (gone) mark(u.config, false);
        return gone;
    });
}

}  // namespace vpc
