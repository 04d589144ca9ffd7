// The 8259 pair and interrupt delivery: mask, EOI, set-priority, OCW3
// reads, cascade, and the CPU flag keeping routines out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "support/vpc_scripted_line.h"
#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

using namespace uart;

struct Wired {
    std::uint16_t base;
    int irq;
};
// IRQ 10 is input 2 of the slave: mask bit 0x04 there, and vector SLAVE_VECTOR_BASE + 2.
constexpr Wired COM1{0x3F8, 4}, COM2{0x2F8, 3}, SLAVE_UART{0x3E8, 10};

// Guards g_log and g_isr, which routines append to while a test may be reading the log.
std::mutex g_log_mx;
std::vector<int> g_log;            // IRQs in the order their routines ran
std::vector<std::uint8_t> g_isr;   // master ISR seen inside the routine
bool g_send_eoi = true;

// Shared body of the test routines. It must run before any EOI reaches the PIC, since the ISR
// value it stores is meant to show its own request still in service.
void log_irq(int irq, std::uint16_t base) {
    (void)pc_inp(base + IIR);  // reading IIR clears the THRE indication
    pc_outp(pic::MASTER, pic::OCW3_READ_ISR);
    std::uint8_t isr = pc_inp(pic::MASTER);
    // The OCW3 choice sticks for later reads of the command port, so IRR is selected again before
    // leaving.
    pc_outp(pic::MASTER, pic::OCW3_READ_IRR);
    {
        std::lock_guard<std::mutex> l(g_log_mx);
        g_log.push_back(irq);
        g_isr.push_back(isr);
    }
    // Leaving here keeps the request's bit set in ISR, which is how a test simulates a forgotten
    // EOI.
    if (!g_send_eoi) return;
    // A slave request is in service on both chips, its own bit on the slave and cascade bit 2 on
    // the master, so each needs an EOI. Without the master's, IRQ 3 to 7 would stay blocked.
    if (irq >= 8) pc_outp(pic::SLAVE, pic::OCW2_EOI);
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}
void isr_com1() { log_irq(COM1.irq, COM1.base); }
void isr_com2() { log_irq(COM2.irq, COM2.base); }
void isr_slave() { log_irq(SLAVE_UART.irq, SLAVE_UART.base); }

std::vector<int> log_snapshot() {
    std::lock_guard<std::mutex> l(g_log_mx);
    return g_log;
}

// Gives each test a fresh machine with three UARTs on scripted lines and a logging routine on each
// vector. The PIC masks stay as the machine set them, so a test opens the IRQs it needs before
// expecting a routine.
class PicTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        g_isr.clear();
        g_send_eoi = true;
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(cfg);
        for (Wired w : {COM1, COM2, SLAVE_UART}) {
            vpc::UartConfig uc;
            uc.base = w.base;
            uc.irq = w.irq;
            std::string err;
            ASSERT_TRUE(vpc::attach_uart(uc, std::make_unique<vpctest::ScriptedLine>(), &err)) << err;
            // OUT2 gates the UART's interrupt onto the bus; without it raise() would never reach
            // the PIC.
            pc_outp(w.base + MCR, MCR_OUT2);
        }
        pc_setvect(pic::MASTER_VECTOR_BASE + COM1.irq, isr_com1);
        pc_setvect(pic::MASTER_VECTOR_BASE + COM2.irq, isr_com2);
        pc_setvect(pic::SLAVE_VECTOR_BASE + SLAVE_UART.irq - 8, isr_slave);
    }

    // Raises the UART's THRE interrupt (the PIC latches the edge).
    static void raise(Wired w) { pc_outp(w.base + IER, IER_THRI); }

    // Advances by nothing: virtual time stays put, and the tests expect a deliverable request to
    // have run its routine by the return.
    static void settle() { vpc::clock_advance_ns(0); }

    std::unique_ptr<vpc::Machine> machine;
};

TEST_F(PicTest, BiosInitialMasks) {
    // 0xF8 leaves IRQ 0, 1 and the cascade input 2 open and masks 3 to 7.
    EXPECT_EQ(pc_inp(pic::MASTER + pic::IMR_OFFSET), 0xF8);
    EXPECT_EQ(pc_inp(pic::SLAVE + pic::IMR_OFFSET), 0xFF);
    pc_outp(pic::MASTER + 1, 0xA5);
    EXPECT_EQ(pc_inp(pic::MASTER + 1), 0xA5);
}

TEST_F(PicTest, MaskedRequestIsLatchedNotDelivered) {
    raise(COM1);
    settle();
    EXPECT_TRUE(log_snapshot().empty());
    pc_outp(pic::MASTER, pic::OCW3_READ_IRR);
    EXPECT_EQ(pc_inp(pic::MASTER) & 0x10, 0x10) << "IRR bit 4 set while masked";
    // Gives 0xE8. No second raise() follows: the latched request alone must cause the delivery.
    pc_outp(pic::MASTER + 1, 0xF8 & ~0x10);  // unmask IRQ 4
    settle();
    EXPECT_EQ(log_snapshot(), std::vector<int>{4});
    pc_outp(pic::MASTER, pic::OCW3_READ_IRR);
    EXPECT_EQ(pc_inp(pic::MASTER) & 0x10, 0) << "acknowledged";
    EXPECT_EQ(g_isr.at(0) & 0x10, 0x10) << "ISR bit 4 set inside the routine";
    pc_outp(pic::MASTER, pic::OCW3_READ_ISR);
    EXPECT_EQ(pc_inp(pic::MASTER), 0) << "EOI cleared ISR";
}

TEST_F(PicTest, PriorityOrderAndSetPriority) {
    pc_outp(pic::MASTER + 1, 0xE0);  // IRQ 3 and 4 open
    struct Row {
        int set_priority;  // -1: the default order
        // Set-priority names the lowest IRQ, and the next one up becomes the highest. With 3 the
        // order is 4, 5, 6, 7, 0, 1, 2, 3, so 4 runs first; with 4 it starts at 5 and wraps,
        // reaching 3 before 4. The setting lasts, so the default row must come first.
        std::vector<int> expected;
    } rows[] = {{-1, {3, 4}}, {3, {4, 3}}, {4, {3, 4}}, {7, {3, 4}}};
    for (const Row& r : rows) {
        g_log.clear();
        if (r.set_priority >= 0) pc_outp(pic::MASTER, static_cast<std::uint8_t>(pic::OCW2_SET_PRIORITY | r.set_priority));
        pc_disable();  // both requests arrive while the CPU is closed
        // IRQ 4 is raised before IRQ 3, so {3, 4} can't come from arrival order. Writing IER again
        // raises THRE anew, which gives every row its own edges.
        raise(COM1);
        raise(COM2);
        settle();
        EXPECT_TRUE(log_snapshot().empty()) << "no routine runs under CLI";
        pc_enable();
        settle();
        EXPECT_EQ(log_snapshot(), r.expected) << "set priority " << r.set_priority;
    }
}

TEST_F(PicTest, MissingEoiHoldsLowerPriority) {
    pc_outp(pic::MASTER + 1, 0xE0);
    g_send_eoi = false;
    raise(COM2);  // IRQ 3 in service, never ended
    settle();
    raise(COM1);
    settle();
    EXPECT_EQ(log_snapshot(), std::vector<int>{3}) << "IRQ 4 waits for the EOI of IRQ 3";
    // Set before the EOI below, because that EOI releases IRQ 4, whose routine reads this flag.
    g_send_eoi = true;
    pc_outp(pic::MASTER, pic::OCW2_EOI);
    settle();
    EXPECT_EQ(log_snapshot(), (std::vector<int>{3, 4}));
}

TEST_F(PicTest, CascadeDeliversSlaveVectors) {
    // Only the slave's mask changes; the master's 0xF8 already has the cascade input open.
    pc_outp(pic::SLAVE + 1, 0xFF & ~0x04);  // IRQ 10
    raise(SLAVE_UART);
    settle();
    EXPECT_EQ(log_snapshot(), std::vector<int>{10});
    EXPECT_EQ(g_isr.at(0) & 0x04, 0x04) << "the master shows the cascade in service";
    pc_outp(pic::SLAVE, pic::OCW3_READ_ISR);
    EXPECT_EQ(pc_inp(pic::SLAVE), 0);
    // Passing through two chips still counts as one delivery.
    EXPECT_EQ(vpc::interrupts_delivered(), 1u);
}

TEST_F(PicTest, DeviceOnIrq2UsesTheMastersVector) {
    constexpr Wired IRQ2_UART{0x2E8, 2};
    std::string err;
    ASSERT_TRUE(vpc::attach_uart({IRQ2_UART.base, IRQ2_UART.irq, 1, vpc::UartType::U16550A},
                                 std::make_unique<vpctest::ScriptedLine>(), &err))
        << err;
    // The number 2 is below 8, so log_irq sends its EOI to the master alone.
    pc_setvect(pic::MASTER_VECTOR_BASE + 2, [] { log_irq(2, 0x2E8); });
    pc_outp(IRQ2_UART.base + MCR, MCR_OUT2);
    raise(IRQ2_UART);  // IR2 is open in the BIOS's mask
    settle();
    EXPECT_EQ(log_snapshot(), std::vector<int>{2});
}

TEST_F(PicTest, TraceShowsRoutineAccessesOnlyWhenAsked) {
    pc_outp(pic::MASTER + 1, 0xE8);
    for (bool with_interrupts : {false, true}) {
        vpc::trace_start(with_interrupts);
        raise(COM1);
        settle();
        auto t = vpc::trace_stop();
        ASSERT_FALSE(t.empty());
        // The foreground's IER write causes the interrupt, so it comes first in the trace in both
        // modes.
        EXPECT_EQ(t.front(), (vpc::PortAccess{true, static_cast<std::uint16_t>(COM1.base + IER), IER_THRI}));
        bool saw_eoi = false;
        for (const auto& a : t) saw_eoi |= a == vpc::PortAccess{true, pic::MASTER, pic::OCW2_EOI};
        EXPECT_EQ(saw_eoi, with_interrupts) << "the routine's EOI in the trace";
    }
}

TEST_F(PicTest, RoutineFlagIsLocal) {
    // -1 means the routine never ran, 0 that it started with interrupts off, 1 that it started
    // with them on, and 2 that its own pc_enable() had no effect. The final check for 0 therefore
    // covers both the entry state and the enable.
    static std::atomic<int> seen{-1};
    pc_setvect(pic::MASTER_VECTOR_BASE + COM1.irq, [] {
        seen = pc_interrupts_enabled() ? 1 : 0;
        pc_enable();
        if (!pc_interrupts_enabled()) seen = 2;
        (void)pc_inp(COM1.base + IIR);
        pc_outp(pic::MASTER, pic::OCW2_EOI);
    });
    pc_outp(pic::MASTER + 1, 0xE8);
    EXPECT_TRUE(pc_interrupts_enabled());
    pc_disable();
    pc_disable();  // CLI twice is CLI
    EXPECT_FALSE(pc_interrupts_enabled());
    pc_enable();
    pc_enable();
    raise(COM1);
    settle();
    EXPECT_EQ(seen.load(), 0) << "routines start with interrupts off";
}

// A foreground that computes without platform calls never delivers: the
// interrupt thread runs the routine for it, and never inside the
// foreground's pc_disable()..pc_enable(), however long that lasts.
TEST_F(PicTest, RoutineRunsBesideAForegroundThatMakesNoCalls) {
    static std::atomic<int> ran{0};
    static std::atomic<bool> in_critical{false};
    static std::atomic<bool> ran_inside{false};
    // Statics outlive the test body, so a repeated run in the same process needs them reset.
    ran = 0;
    in_critical = false;
    ran_inside = false;
    pc_setvect(pic::MASTER_VECTOR_BASE + COM1.irq, [] {
        if (in_critical.load()) ran_inside = true;
        (void)pc_inp(COM1.base + IIR);
        pc_outp(pic::MASTER, pic::OCW2_EOI);
        // Counted last, so once the foreground sees ran above 0, ran_inside is already decided.
        ran.fetch_add(1);
    });
    pc_outp(pic::MASTER + 1, 0xE8);
    // Polls the host clock and makes no platform call, so the foreground gives the machine no
    // chance to deliver on its thread.
    const auto spin_until = [](auto done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
        }
    };
    pc_disable();
    in_critical = true;
    raise(COM1);
    spin_until([] { return false; }, std::chrono::milliseconds(20));  // far past the longest deferral
    // Cleared before pc_enable(), since the routine may run the moment interrupts open; the other
    // order could report an overlap that never happened.
    in_critical = false;
    pc_enable();
    spin_until([] { return ran.load() > 0; }, std::chrono::seconds(5));
    EXPECT_EQ(ran.load(), 1) << "the interrupt thread delivers beside a computing foreground";
    EXPECT_FALSE(ran_inside.load()) << "no routine inside pc_disable()..pc_enable()";
}

}  // namespace
