// A virtual PC with two UARTs on an in-process null-modem cable, for tests
// of the driver and of every layer above it.
//
// Port A is COM1 (0x3F8, IRQ 4), port B is COM2 (0x2F8, IRQ 3), on one
// machine or, with two_machines, each on its own (A's is the process's
// machine; a thread that works on port B binds itself with on_b()). Both are
// opened with u8250_init (8 data bits, no parity, 1 stop bit) and, unless
// told otherwise, switched to interrupt mode: receive and transmit routines
// with 8192-byte rings and the default entry routine on their IRQ.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace uart_test {

inline constexpr std::uint16_t kBaseA = 0x3F8;
inline constexpr std::int16_t kIrqA = 4;
inline constexpr std::uint16_t kBaseB = 0x2F8;
inline constexpr std::int16_t kIrqB = 3;
inline constexpr std::uint16_t kRingSize = 8192;

struct PairConfig {
    vpc::MachineConfig machine{};
    double clock_multiple = 1;  // UART crystal multiple (both UARTs)
    vpc::UartType type = vpc::UartType::U16550A;
    std::int32_t speed = 115200;
    bool interrupts = true;     // install rings and entry routines
    std::uint16_t ring_size = kRingSize;
    vpc::LineFaults a_to_b{};
    vpc::LineFaults b_to_a{};
    bool two_machines = false;  // port B on a machine of its own
};

class UartPair {
public:
    explicit UartPair(const PairConfig& config = {});
    // Closes every open port (restoring the UARTs), detaches the UARTs and
    // stops the machine.
    ~UartPair();
    UartPair(const UartPair&) = delete;
    UartPair& operator=(const UartPair&) = delete;

    bool ok() const { return error.empty(); }
    // Binds the calling thread to the machine of port A or B for as long as
    // the binding lives (on one machine, both are the same).
    [[nodiscard]] vpc::MachineBinding on_a() const { return vpc::MachineBinding(*machine_); }
    [[nodiscard]] vpc::MachineBinding on_b() const { return vpc::MachineBinding(machine_b()); }
    vpc::Machine& machine_b() const { return second_ ? *second_ : *machine_; }
    // Waits up to five seconds for both ends' DCD: each follows the other's
    // DTR, which reaches it through the model's threads. Carrier watch
    // needs the carrier up first. True when both are up.
    bool wait_for_carriers() const;

    hPORT a = nullptr;
    hPORT b = nullptr;
    std::string error;  // why construction failed; empty when ok()

private:
    std::unique_ptr<vpc::Machine> machine_;
    std::unique_ptr<vpc::Machine> second_;  // port B's machine, with two_machines
};

// Switches one port to interrupt mode: receive and transmit routines with
// rings of `size` bytes, then the default entry routine on `irq`. 0 or the
// first failing status.
std::int16_t install_interrupts(hPORT port, std::int16_t irq, std::uint16_t size = kRingSize);

// Byte i of test stream `seed`: no short period, so a lost, doubled or
// reordered byte shows as a mismatch.
std::uint8_t pattern_byte(std::uint64_t i, std::uint32_t seed);

// One direction of a bulk transfer through the rings.
struct Stream {
    hPORT tx = nullptr;
    hPORT rx = nullptr;
    std::uint64_t total = 0;
    std::uint32_t seed = 1;
    bool read_with_c_getc = false;  // the receive path with throttle release
    bool read_with_c_waitc = false; // the engines' wait (c_waitc), which releases too
    // When set, the consumer reads nothing while it returns true (a stall).
    bool (*stalled)(const Stream& s, void* ctx) = nullptr;
    void* ctx = nullptr;

    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    std::int64_t first_mismatch = -1;
};

// Runs the streams from the one foreground thread until every byte has
// arrived or nothing has moved for `stall_seconds` of host time. Idles the
// machine (no spinning) whenever a turn moves nothing. true when complete.
bool run_streams(Stream* streams, int count, double stall_seconds = 10);

// Queues n bytes through the port's current write operation, idling while
// there is no room; false when the port takes nothing for `host_seconds`.
bool send_bytes(hPORT port, const std::uint8_t* data, std::size_t n, double host_seconds = 10);

// Waits (idling the machine) until pred() or `host_seconds` have passed.
bool wait_for(bool (*pred)(void* ctx), void* ctx, double host_seconds);

}  // namespace uart_test
