// Two virtual PCs in one process, as the two ends of a null-modem cable: a
// thread bound to a machine sees only that machine's vectors, devices and
// clock; one machine's routines run while the other's foreground holds its
// CPU (on one machine they wait for it, as they must); and the machines end
// cleanly in either order while their lines carry data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/pc.h"
#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"

namespace {

using namespace uart;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBaseA = 0x3F8;
constexpr int kIrqA = 4;
constexpr std::uint16_t kBaseB = 0x2F8;
constexpr int kIrqB = 3;
constexpr std::uint8_t kOpenBus = 0xFF;

std::atomic<int> g_received{0};  // characters B's routine read
std::atomic<int> g_routines{0};  // B's routines that ran

// B's receive routine: reads what the FIFO holds, then EOI.
void receive_isr() {
    while (pc_inp(kBaseB + LSR) & LSR_DR) {
        (void)pc_inp(kBaseB + RBR);
        ++g_received;
    }
    ++g_routines;
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

// 8N1 at the divisor's fastest rate, FIFO on, DTR and RTS up, OUT2 on;
// receive interrupts when `rx_interrupts`.
void program(std::uint16_t base, int irq, bool rx_interrupts) {
    pc_disable();
    pc_outp(base + LCR, LCR_DLAB);
    pc_outp(base + DLL, 1);
    pc_outp(base + DLM, 0);
    pc_outp(base + LCR, 0x03);
    pc_outp(base + FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);  // trigger 1
    pc_outp(base + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    pc_outp(base + IER, rx_interrupts ? IER_RDI : 0);
    if (rx_interrupts) pc_outp(pic::MASTER + 1, pc_inp(pic::MASTER + 1) & ~(1 << irq));
    pc_enable();
}

// Waits (idling the calling thread's machine) until `pred` or the host limit.
template <typename Pred>
bool idle_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        pc_idle();
    }
    return true;
}

// The cable's end A on the process's machine, end B on `b` (or on the same
// machine when `b` is null), at `multiple` times 115200 bit/s.
void attach_cable(vpc::Machine* b, double multiple = 16) {
    auto [line_a, line_b] = vpc::make_null_modem();
    std::string error;
    ASSERT_TRUE(vpc::attach_uart({kBaseA, kIrqA, multiple, vpc::UartType::U16550A}, std::move(line_a), &error))
        << error;
    std::unique_ptr<vpc::MachineBinding> on;
    if (b) on = std::make_unique<vpc::MachineBinding>(*b);
    ASSERT_TRUE(vpc::attach_uart({kBaseB, kIrqB, multiple, vpc::UartType::U16550A}, std::move(line_b), &error))
        << error;
}

TEST(TwoMachines, BoundThreadSeesOnlyItsOwnMachine) {
    vpc::MachineConfig manual;
    manual.manual_clock = true;
    manual.idle_advances = false;
    vpc::Machine a(manual);
    vpc::Machine b(manual);
    ASSERT_NO_FATAL_FAILURE(attach_cable(&b));
    pc_setvect(pic::MASTER_VECTOR_BASE + kIrqB, receive_isr);
    {
        vpc::MachineBinding on(b);
        EXPECT_EQ(pc_getvect(pic::MASTER_VECTOR_BASE + kIrqB), nullptr) << "B's vectors are its own";
        EXPECT_NE(pc_getvect(PC_VEC_CTRL_C), nullptr) << "with DOS's defaults";
        EXPECT_TRUE(vpc::uart_present(kBaseB));
        EXPECT_FALSE(vpc::uart_present(kBaseA));
        EXPECT_NE(pc_inp(kBaseB + LSR), kOpenBus);
        EXPECT_EQ(pc_inp(kBaseA + LSR), kOpenBus);
        vpc::clock_advance_ns(5'000'000'000ULL);
        EXPECT_EQ(vpc::now_ns(), 5'000'000'000ULL);
        {
            vpc::MachineBinding back(a);  // bindings nest
            EXPECT_EQ(vpc::now_ns(), 0u);
        }
        EXPECT_EQ(vpc::now_ns(), 5'000'000'000ULL);
        EXPECT_GT(pc_bios_ticks(), 0u);
    }
    EXPECT_EQ(pc_getvect(pic::MASTER_VECTOR_BASE + kIrqB), receive_isr);
    EXPECT_TRUE(vpc::uart_present(kBaseA));
    EXPECT_FALSE(vpc::uart_present(kBaseB));
    EXPECT_EQ(pc_inp(kBaseB + LSR), kOpenBus);
    EXPECT_EQ(vpc::now_ns(), 0u);
    EXPECT_EQ(pc_bios_ticks(), 0u);
    // Another thread that binds nothing works on the process's machine.
    bool sees_a = false;
    std::thread([&] { sees_a = vpc::uart_present(kBaseA) && !vpc::uart_present(kBaseB); }).join();
    EXPECT_TRUE(sees_a);
}

// A's foreground sends while it holds its CPU; B's receive routine runs
// on B at once when B is a machine of its own, and only after A's
// pc_enable() when both ends share one machine.
class HeldCpu : public ::testing::TestWithParam<bool> {};

TEST_P(HeldCpu, OtherMachinesRoutinesRunMeanwhile) {
    const bool two = GetParam();
    vpc::MachineConfig real;
    real.time_scale = 1;
    vpc::Machine a(real);
    std::unique_ptr<vpc::Machine> b;
    if (two) b = std::make_unique<vpc::Machine>(real);
    vpc::Machine& machine_b = two ? *b : a;
    ASSERT_NO_FATAL_FAILURE(attach_cable(b.get()));
    g_received = 0;
    g_routines = 0;
    program(kBaseA, kIrqA, false);
    {
        vpc::MachineBinding on(machine_b);
        pc_setvect(pic::MASTER_VECTOR_BASE + kIrqB, receive_isr);
        program(kBaseB, kIrqB, true);
    }
    constexpr int kBytes = 8;
    std::atomic<bool> sent{false}, release{false};
    int received_while_held = -1;
    std::thread sender([&] {
        vpc::MachineBinding on(a);
        pc_disable();
        for (int i = 0; i < kBytes; ++i) pc_outp(kBaseA + THR, static_cast<std::uint8_t>('a' + i));
        sent = true;
        // Holds A's CPU (without a platform call) until the receiver has
        // looked long enough, a host sleep rather than a spin.
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!release.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        received_while_held = g_received.load();
        pc_enable();
    });
    {
        vpc::MachineBinding on(machine_b);
        ASSERT_TRUE(idle_until([&] { return sent.load(); }, std::chrono::seconds(5)));
        // Two machines: B's routine takes every character on B's own CPU.
        // One machine: nothing may run in A's critical section, so after
        // a while nothing has.
        if (two) {
            EXPECT_TRUE(idle_until([] { return g_received.load() == kBytes; }, std::chrono::seconds(5)));
        } else {
            EXPECT_FALSE(idle_until([] { return g_received.load() > 0; }, std::chrono::milliseconds(200)));
        }
        release = true;
        sender.join();
        EXPECT_TRUE(idle_until([] { return g_received.load() == kBytes; }, std::chrono::seconds(5)));
        pc_outp(kBaseB + IER, 0);
    }
    EXPECT_EQ(received_while_held, two ? kBytes : 0);
    EXPECT_GT(g_routines.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(TwoMachines, HeldCpu, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "two_machines" : "one_machine"; });

// Each end streams to the other through its registers (polled) while the
// machines end, the process's first or the other first; what is left goes on
// working until it ends, and a machine built afterwards is the process's.
class EndOrder : public ::testing::TestWithParam<bool> {};

TEST_P(EndOrder, MachinesEndCleanlyInEitherOrder) {
    const bool first_ends_first = GetParam();
    vpc::MachineConfig real;
    real.time_scale = 1;
    auto a = std::make_unique<vpc::Machine>(real);
    auto b = std::make_unique<vpc::Machine>(real);
    ASSERT_NO_FATAL_FAILURE(attach_cable(b.get(), 256));
    std::atomic<bool> stop_a{false}, stop_b{false};
    std::atomic<int> moved_a{0}, moved_b{0};
    auto stream = [](vpc::Machine& m, std::uint16_t base, std::atomic<bool>& stop, std::atomic<int>& moved) {
        vpc::MachineBinding on(m);
        program(base, 0, false);
        while (!stop.load()) {
            if (pc_inp(base + LSR) & LSR_THRE) pc_outp(base + THR, 0x5A);
            while (pc_inp(base + LSR) & LSR_DR) {
                (void)pc_inp(base + RBR);
                ++moved;
            }
            pc_idle();
        }
    };
    std::thread end_a(stream, std::ref(*a), kBaseA, std::ref(stop_a), std::ref(moved_a));
    std::thread end_b(stream, std::ref(*b), kBaseB, std::ref(stop_b), std::ref(moved_b));
    EXPECT_TRUE(idle_until([&] { return moved_a.load() > 1000 && moved_b.load() > 1000; }, std::chrono::seconds(10)));
    auto end = [](std::unique_ptr<vpc::Machine>& m, std::atomic<bool>& stop, std::thread& t) {
        stop = true;
        t.join();
        m.reset();
    };
    if (first_ends_first) {
        end(a, stop_a, end_a);
        // B runs on without its peer: its clock moves and its UART answers.
        {
            vpc::MachineBinding on(*b);
            const std::uint64_t t0 = vpc::now_ns();
            EXPECT_TRUE(idle_until([&] { return vpc::now_ns() > t0; }, std::chrono::seconds(5)));
            EXPECT_NE(pc_inp(kBaseB + LSR), kOpenBus);
        }
        end(b, stop_b, end_b);
    } else {
        end(b, stop_b, end_b);
        EXPECT_NE(pc_inp(kBaseA + LSR), kOpenBus) << "the process's machine goes on";
        end(a, stop_a, end_a);
    }
    vpc::Machine again(real);
    EXPECT_FALSE(vpc::uart_present(kBaseA));
    std::string error;
    EXPECT_TRUE(vpc::attach_uart({kBaseB, kIrqB, 1, vpc::UartType::U16550A}, vpc::make_backend("none", &error), &error))
        << error;
    EXPECT_TRUE(vpc::uart_present(kBaseB)) << "an unbound thread reaches the new machine";
}

INSTANTIATE_TEST_SUITE_P(TwoMachines, EndOrder, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "first_machine_first" : "other_first"; });

}  // namespace
