// Two UARTs on the in-process null-modem cable, driven through their
// registers by a minimal interrupt routine of this test: a megabyte each
// way at 115200 bit/s without loss, the modem lines, and the cable's
// seeded faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/uart_regs.h"
#include "vpc/lines/backend.h"
#include "vpc/lines/line_faults.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

using namespace uart;

struct End {
    std::uint16_t base;
    int irq;
    std::uint8_t salt;
    std::atomic<std::uint32_t> sent{0};
    std::atomic<std::uint32_t> received{0};
    std::atomic<std::uint32_t> mismatches{0};
    std::atomic<std::uint32_t> line_errors{0};
};

// Sanitized builds run the interrupt side many times slower: they move a
// quarter of the data at a slower time scale, so the virtual CPU still keeps
// up with the line.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t TOTAL = 1u << 18;
constexpr double TIME_SCALE = 2;
#else
constexpr std::uint32_t TOTAL = 1u << 20;  // 91 s of line time
constexpr double TIME_SCALE = 16;          // in about 6 s
#endif
End g_a{0x3F8, 4, 0x00}, g_b{0x2F8, 3, 0x5A};

std::uint8_t pattern(std::uint32_t i, std::uint8_t salt) {
    return static_cast<std::uint8_t>((i * 7u + (i >> 9)) ^ salt);
}

// The UART routine: every pending source until IIR says none, then EOI.
void service(End& me, const End& peer) {
    for (int guard = 0; guard < 64; ++guard) {
        std::uint8_t iir = pc_inp(me.base + IIR);
        if (iir & IIR_NO_INT) break;
        switch (iir & IIR_ID_MASK) {
        case IIR_RLSI:
            if (pc_inp(me.base + LSR) & LSR_ERRORS) me.line_errors++;
            break;
        case IIR_RDI:
        case IIR_CTI:
            while (pc_inp(me.base + LSR) & LSR_DR) {
                std::uint8_t b = pc_inp(me.base + RBR);
                std::uint32_t n = me.received.load(std::memory_order_relaxed);
                if (b != pattern(n, peer.salt)) me.mismatches++;
                me.received.store(n + 1, std::memory_order_release);
            }
            break;
        case IIR_THRI:
            for (int k = 0; k < 16 && me.sent.load(std::memory_order_relaxed) < TOTAL; ++k) {
                std::uint32_t n = me.sent.load(std::memory_order_relaxed);
                pc_outp(me.base + THR, pattern(n, me.salt));
                me.sent.store(n + 1, std::memory_order_release);
            }
            break;
        default:
            (void)pc_inp(me.base + MSR);
            break;
        }
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}
void isr_a() { service(g_a, g_b); }
void isr_b() { service(g_b, g_a); }

void program(const End& e) {
    pc_outp(e.base + LCR, LCR_DLAB);
    pc_outp(e.base + DLL, 1);  // 115200 bit/s
    pc_outp(e.base + DLM, 0);
    pc_outp(e.base + LCR, 0x03);
    pc_outp(e.base + FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | 0xC0);  // trigger 14
    pc_outp(e.base + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    pc_outp(e.base + IER, IER_RDI | IER_RLSI | IER_THRI);
}

TEST(NullModem, MegabyteBothWaysWithoutLoss) {
    vpc::MachineConfig cfg;
    cfg.time_scale = TIME_SCALE;  // 91 s of line time in under 4 s
    vpc::Machine m(cfg);
    auto [a, b] = vpc::make_null_modem();
    std::string err;
    ASSERT_TRUE(vpc::attach_uart({g_a.base, g_a.irq, 1, vpc::UartType::U16550A}, std::move(a), &err)) << err;
    ASSERT_TRUE(vpc::attach_uart({g_b.base, g_b.irq, 1, vpc::UartType::U16550A}, std::move(b), &err)) << err;
    pc_setvect(pic::MASTER_VECTOR_BASE + g_a.irq, isr_a);
    pc_setvect(pic::MASTER_VECTOR_BASE + g_b.irq, isr_b);
    pc_disable();
    program(g_a);
    program(g_b);
    pc_outp(pic::MASTER + 1, pc_inp(pic::MASTER + 1) & ~((1 << g_a.irq) | (1 << g_b.irq)));
    pc_enable();

    std::uint64_t start = vpc::now_ns();
    // Bounded in host time only: a slow (sanitized) build may fall behind the
    // line's pace, but must not lose a byte.
    auto host_limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((g_a.received.load() < TOTAL || g_b.received.load() < TOTAL) &&
           std::chrono::steady_clock::now() < host_limit) {
        pc_idle();
    }
    if (g_a.received.load() < TOTAL || g_b.received.load() < TOTAL) {
        for (const End* e : {&g_a, &g_b}) {
            ADD_FAILURE() << "stalled at " << std::hex << e->base << std::dec << ": sent " << e->sent.load()
                          << " received " << e->received.load() << " IER " << int(pc_inp(e->base + IER))
                          << " LSR " << int(pc_inp(e->base + LSR)) << " IIR " << int(pc_inp(e->base + IIR))
                          << " IRR/ISR " << (pc_outp(0x20, 0x0A), int(pc_inp(0x20))) << "/"
                          << (pc_outp(0x20, 0x0B), int(pc_inp(0x20))) << " IMR " << int(pc_inp(0x21));
        }
    }
    double line_s = TOTAL * 10.0 / 115200;
    double took_s = (vpc::now_ns() - start) / 1e9;
    EXPECT_EQ(g_a.received.load(), TOTAL);
    EXPECT_EQ(g_b.received.load(), TOTAL);
    EXPECT_EQ(g_a.mismatches.load() + g_b.mismatches.load(), 0u);
    EXPECT_EQ(g_a.line_errors.load() + g_b.line_errors.load(), 0u);
    EXPECT_GE(took_s, line_s * 0.99) << "the line is not faster than 115200 bit/s";
    RecordProperty("line_time_ratio", std::to_string(took_s / line_s));
}

// ---- a transmitter behind its schedule, on the real clock -----------------------

// A routine takes no virtual time, so a transmitter that the host let fall
// behind its line schedule sends back to back within one routine, each
// character with its own THR-empty interrupt. That catch-up stays well
// inside the driver's entry-loop bound (4096 turns): a routine that reaches
// the bound ends with THRE pending, and the edge-triggered 8259 never sees
// another request from that UART.
struct CatchUp {
    std::atomic<bool> paused{false};   // the routine writes nothing while set
    std::atomic<int> sent{0};
    std::atomic<int> most_in_one_routine{0};
};
CatchUp g_catch;
constexpr int kCatchTurns = 20000;
constexpr int kDriverEntryLoopBound = 4096;

void catch_up_isr() {
    int in_this = 0;
    for (int turn = 0; turn < kCatchTurns; ++turn) {
        const std::uint8_t iir = pc_inp(0x3F8 + IIR);
        if (iir & IIR_NO_INT) break;
        if ((iir & IIR_ID_MASK) != IIR_THRI || g_catch.paused.load()) continue;
        pc_outp(0x3F8 + THR, 0x55);
        g_catch.sent++;
        ++in_this;
    }
    if (in_this > g_catch.most_in_one_routine.load()) g_catch.most_in_one_routine = in_this;
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

TEST(NullModem, TransmitCatchUpStaysInsideOneRoutinesBound) {
    vpc::MachineConfig cfg;
    cfg.time_scale = 1;
    vpc::Machine m(cfg);
    auto [a, b] = vpc::make_null_modem();
    std::string err;
    // x4096: a character takes about 21 ns, so a 2 ms pause of the host is
    // some 90 000 characters of line time.
    ASSERT_TRUE(vpc::attach_uart({0x3F8, 4, 4096, vpc::UartType::U16450}, std::move(a), &err)) << err;
    ASSERT_TRUE(vpc::attach_uart({0x2F8, 3, 4096, vpc::UartType::U16450}, std::move(b), &err)) << err;
    pc_setvect(pic::MASTER_VECTOR_BASE + 4, catch_up_isr);
    pc_disable();
    pc_outp(0x3F8 + LCR, LCR_DLAB);
    pc_outp(0x3F8 + DLL, 1);
    pc_outp(0x3F8 + DLM, 0);
    pc_outp(0x3F8 + LCR, 0x03);
    pc_outp(0x3F8 + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    pc_outp(0x3F8 + IER, IER_THRI);
    pc_outp(pic::MASTER + 1, pc_inp(pic::MASTER + 1) & ~(1 << 4));
    pc_enable();
    for (int round = 0; round < 5; ++round) {
        // The routine stops writing, the line goes idle, and after a pause
        // shorter than the gaps the model absorbs the foreground restarts it.
        g_catch.paused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g_catch.paused = false;
        pc_disable();
        pc_outp(0x3F8 + THR, 0x55);
        pc_enable();
        const int before = g_catch.sent.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_catch.sent.load() < before + 2 * kDriverEntryLoopBound && std::chrono::steady_clock::now() < limit) {
            pc_idle();
        }
        ASSERT_GE(g_catch.sent.load(), before + 2 * kDriverEntryLoopBound) << "the transmitter keeps going";
    }
    EXPECT_LT(g_catch.most_in_one_routine.load(), kDriverEntryLoopBound);
    pc_disable();
    pc_outp(0x3F8 + IER, 0);
    pc_enable();
}

// ---- a CTS drop reaches a transmitter behind its schedule -----------------------

// The sender's routine is the driver's: one byte per THR-empty interrupt,
// none while CTS is down, CTS looked at only in the modem-status routine.
// THR empty outranks modem status, and a late transmitter catching up raises
// THR empty at once after every character; were the catch-up to run on while
// a modem-status interrupt waits, a sender would go on for as many
// characters as it is behind (hundreds) after its receiver dropped RTS, more
// than a receive ring keeps free above its high-water mark at high clock
// multiples. On the chip the routine sees the modem status once THR holds
// a character again: after at most two more writes.
struct CtsWatch {
    std::atomic<bool> paused{false};  // the routine writes nothing while set
    std::atomic<bool> held{false};    // CTS down, as the modem-status routine saw it
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
};
CtsWatch g_cts;
constexpr std::uint16_t kSender = 0x3F8, kReceiver = 0x2F8;

void cts_sender_isr() {
    for (int turn = 0; turn < kCatchTurns; ++turn) {
        const std::uint8_t iir = pc_inp(kSender + IIR);
        if (iir & IIR_NO_INT) break;
        if ((iir & IIR_ID_MASK) == IIR_MSI) {
            g_cts.held = (pc_inp(kSender + MSR) & MSR_CTS) == 0;
        } else if ((iir & IIR_ID_MASK) == IIR_THRI && !g_cts.held.load() && !g_cts.paused.load()) {
            pc_outp(kSender + THR, 0x55);
            g_cts.sent++;
        }
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

void cts_receiver_isr() {
    for (int turn = 0; turn < kCatchTurns && (pc_inp(kReceiver + LSR) & LSR_DR); ++turn) {
        (void)pc_inp(kReceiver + RBR);
        g_cts.received++;
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

void program_cts_end(std::uint16_t base, std::uint8_t ier) {
    pc_outp(base + LCR, LCR_DLAB);
    pc_outp(base + DLL, 1);
    pc_outp(base + DLM, 0);
    pc_outp(base + LCR, 0x03);
    pc_outp(base + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    pc_outp(base + IER, ier);
}

// Waits (host time, bounded) in pc_idle until `done`.
template <class Done>
bool idle_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit) pc_idle();
    return done();
}

TEST(NullModem, ACtsDropStopsALateTransmitterWithinTwoCharacters) {
    g_cts.paused = false;
    g_cts.held = false;
    g_cts.sent = 0;
    g_cts.received = 0;
    vpc::MachineConfig cfg;
    cfg.time_scale = 1;
    vpc::Machine m(cfg);
    auto [a, b] = vpc::make_null_modem();
    std::string err;
    // x16: a character takes 5.4 us, and the transmitter absorbs a pause of
    // up to 5 ms (about 900 characters) by sending back to back.
    ASSERT_TRUE(vpc::attach_uart({kSender, 4, 16, vpc::UartType::U16450}, std::move(a), &err)) << err;
    ASSERT_TRUE(vpc::attach_uart({kReceiver, 3, 16, vpc::UartType::U16450}, std::move(b), &err)) << err;
    pc_setvect(pic::MASTER_VECTOR_BASE + 4, cts_sender_isr);
    pc_setvect(pic::MASTER_VECTOR_BASE + 3, cts_receiver_isr);
    pc_disable();
    program_cts_end(kReceiver, IER_RDI);
    program_cts_end(kSender, IER_THRI | IER_MSI);
    pc_outp(pic::MASTER + 1, pc_inp(pic::MASTER + 1) & ~((1 << 4) | (1 << 3)));
    pc_enable();
    ASSERT_TRUE(idle_until([] { return g_cts.sent.load() >= 2000; })) << "the sender runs";
    // The line goes quiet and the receiver takes everything.
    g_cts.paused = true;
    ASSERT_TRUE(idle_until([] { return g_cts.received.load() == g_cts.sent.load(); }));

    // Restarted as the driver restarts a burst, the transmitter is then held
    // off the CPU for 2 ms, and the receiver drops RTS meanwhile: the next
    // routine finds the transmitter some 370 characters behind.
    pc_disable();
    g_cts.paused = false;
    pc_outp(kSender + THR, 0x55);
    g_cts.sent++;
    pc_outp(kReceiver + MCR, MCR_DTR | MCR_OUT2);
    const int at_drop = g_cts.sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pc_enable();
    ASSERT_TRUE(idle_until([] { return g_cts.held.load(); })) << "the modem-status routine saw CTS drop";
    EXPECT_LE(g_cts.sent.load() - at_drop, 2) << "characters written after the receiver dropped RTS";
    pc_disable();
    pc_outp(kSender + IER, 0);
    pc_outp(kReceiver + IER, 0);
    pc_enable();
}

// ---- the cable's in-flight bound, on the backends themselves ---------------------

struct CountingEvents final : vpc::LineEvents {
    int tx_ready_calls = 0;
    void rx_ready() override {}
    void tx_ready() override { ++tx_ready_calls; }
    void inputs_changed() override {}
};

// While the receiving end keeps taking, the sender gets room for at most
// 1024 bytes ahead of it (less than a receive ring keeps free above its
// high-water mark, so an RTS drop holds): the sending UART then waits, and
// is told once half of that has been taken.
TEST(NullModem, SenderWaitsWhileItsReceiverIsBehind) {
    auto [a, b] = vpc::make_null_modem();
    CountingEvents ea, eb;
    a->start(&ea);
    b->start(&eb);
    std::uint8_t data[256] = {}, errors[256] = {};
    ASSERT_EQ(b->rx_take(data, errors, sizeof data), 0u) << "the receiver looks: it is taking";
    std::vector<std::uint8_t> out(4096, 0x41);
    std::size_t queued = 0;
    for (std::size_t room; (room = a->tx_room()) > 0;) queued += a->tx_put(out.data(), std::min(room, out.size()));
    EXPECT_EQ(queued, 1024u) << "what the cable holds ahead of a receiver that keeps taking";
    EXPECT_EQ(ea.tx_ready_calls, 0);
    std::size_t taken = 0;
    for (int i = 0; i < 2; ++i) taken += b->rx_take(data, errors, sizeof data);
    EXPECT_EQ(taken, 512u);
    EXPECT_EQ(ea.tx_ready_calls, 1) << "half of the bound free again";
    EXPECT_EQ(a->tx_room(), 512u);
    a->stop();
    b->stop();
}

// ---- modem lines and faults, polled on the manual clock ---------------------------

class Cable : public ::testing::Test {
protected:
    void open(const vpc::LineFaults& ab = {}, const vpc::LineFaults& ba = {}) {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(cfg);
        auto [a, b] = vpc::make_null_modem(ab, ba);
        std::string err;
        ASSERT_TRUE(vpc::attach_uart({0x3F8, 4, 1, vpc::UartType::U16550A}, std::move(a), &err));
        ASSERT_TRUE(vpc::attach_uart({0x2F8, 3, 1, vpc::UartType::U16550A}, std::move(b), &err));
        for (std::uint16_t base : {0x3F8, 0x2F8}) {
            pc_outp(base + LCR, LCR_DLAB);
            pc_outp(base + DLL, 1);
            pc_outp(base + LCR, 0x03);
            pc_outp(base + FCR, FCR_ENABLE);
        }
    }
    // Sends n bytes from A, polling, and collects what B receives.
    std::vector<std::uint8_t> send_a_to_b(const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> got;
        for (std::uint8_t byte : data) {
            while (!(pc_inp(0x3F8 + LSR) & LSR_THRE)) drain(&got);
            pc_outp(0x3F8 + THR, byte);
            drain(&got);
        }
        for (int i = 0; i < 100; ++i) {
            vpc::clock_advance_ns(100'000);
            drain(&got);
        }
        return got;
    }
    static void drain(std::vector<std::uint8_t>* got) {
        while (pc_inp(0x2F8 + LSR) & LSR_DR) got->push_back(pc_inp(0x2F8 + RBR));
    }
    std::unique_ptr<vpc::Machine> machine;
};

TEST_F(Cable, ModemLinesCrossOver) {
    open();
    struct Row {
        std::uint8_t mcr_a;
        std::uint8_t msr_b;  // status bits B sees
    } rows[] = {{0, 0},
                {MCR_DTR, MSR_DSR | MSR_DCD},
                {MCR_RTS, MSR_CTS},
                {MCR_DTR | MCR_RTS, MSR_DSR | MSR_DCD | MSR_CTS},
                {MCR_DTR | MCR_RTS | MCR_LOOP, 0}};
    for (const Row& r : rows) {
        pc_outp(0x3F8 + MCR, r.mcr_a);
        EXPECT_EQ(pc_inp(0x2F8 + MSR) & 0xF0, r.msr_b) << "MCR of A 0x" << std::hex << int(r.mcr_a);
    }
}

// MSR reads that find nothing changed are answered without the device lock
// (a carrier watch reads MSR once per character): while the far end's DTR
// toggles from another thread, every read that shows DCD other than the
// read before it also shows DDCD, and the last shows where DTR was left;
// a change made before a read on the same thread is in that read.
TEST_F(Cable, EveryCarrierChangeReachesAnMsrReadWithItsDelta) {
    open();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int TOGGLES = 2001;  // odd: DTR is left on
#else
    constexpr int TOGGLES = 20001;
#endif
    std::atomic<bool> done{false};
    std::thread far([&] {
        for (int i = 0; i < TOGGLES; ++i) pc_outp(0x3F8 + MCR, (i & 1) ? 0 : MCR_DTR);
        done.store(true);
    });
    std::uint8_t last = pc_inp(0x2F8 + MSR);
    int changes = 0, unannounced = 0;
    auto look = [&] {
        const std::uint8_t msr = pc_inp(0x2F8 + MSR);
        if (((msr ^ last) & MSR_DCD) != 0) {
            ++changes;
            if (!(msr & MSR_DDCD)) ++unannounced;
        }
        last = msr;
    };
    while (!done.load()) look();
    far.join();
    look();
    look();
    EXPECT_EQ(unannounced, 0) << "of " << changes << " changes of DCD seen";
    EXPECT_EQ(last & (MSR_DCD | MSR_DDCD), MSR_DCD) << "DTR left on, its change already read";
    // A change made before the read is in it, at once.
    for (int i = 0; i < 100; ++i) {
        const bool on = (i & 1) != 0;
        pc_outp(0x3F8 + MCR, on ? MCR_DTR : 0);
        const std::uint8_t msr = pc_inp(0x2F8 + MSR);
        ASSERT_EQ(msr & (MSR_DCD | MSR_DDCD), (on ? MSR_DCD : 0) | MSR_DDCD) << "toggle " << i;
        ASSERT_EQ(pc_inp(0x2F8 + MSR) & (MSR_DCD | MSR_DDCD), on ? MSR_DCD : 0) << "read twice, toggle " << i;
    }
}

std::vector<std::uint8_t> ramp(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

TEST_F(Cable, CleanLineDeliversEverything) {
    open();
    auto data = ramp(500);
    EXPECT_EQ(send_a_to_b(data), data);
}

// The cable's faults are the line-fault filter's: each byte hit as its
// offset in the direction's stream decides, however the UART hands the
// bytes over, so a seed damages the cable as it damages any other line.
TEST_F(Cable, FaultsAreThoseOfTheLineFaultFilter) {
    vpc::LineFaults f;
    f.seed = 42;
    f.bit_error_rate = 0.05;
    f.drop_rate = 0.02;
    f.noise_at = 100;
    f.noise_length = 10;
    f.flip_at = 7;
    auto expected = ramp(400);
    expected.resize(vpc::apply_line_faults(f, 0, expected.data(), expected.size()));
    ASSERT_LT(expected.size(), 400u) << "some bytes dropped";
    open(f);
    EXPECT_EQ(send_a_to_b(ramp(400)), expected);
}

TEST_F(Cable, CarrierLossAtOffset) {
    vpc::LineFaults f;
    f.carrier_loss_at = 50;
    open(f);
    pc_outp(0x3F8 + MCR, MCR_DTR | MCR_RTS);
    EXPECT_TRUE(pc_inp(0x2F8 + MSR) & MSR_DCD);
    auto got = send_a_to_b(ramp(80));
    EXPECT_EQ(got.size(), 50u);
    std::uint8_t msr = pc_inp(0x2F8 + MSR);
    EXPECT_FALSE(msr & MSR_DCD) << "carrier lost for good";
    EXPECT_TRUE(msr & MSR_DSR) << "DSR stays";
}

TEST_F(Cable, UnservicedReceiverOverruns) {
    open();
    // Nobody reads B: its FIFO fills, then the cable's queue, then bytes are lost.
    for (int i = 0; i < 40000; ++i) {
        while (!(pc_inp(0x3F8 + LSR) & LSR_THRE)) {
        }
        pc_outp(0x3F8 + THR, 0x41);
    }
    vpc::clock_advance_ns(10'000'000);
    std::vector<std::uint8_t> got;
    bool overrun = false;
    for (int empty = 0; empty < 3;) {
        std::uint8_t lsr = pc_inp(0x2F8 + LSR);
        overrun |= (lsr & LSR_OE) != 0;
        if (lsr & LSR_DR) {
            got.push_back(pc_inp(0x2F8 + RBR));
            empty = 0;
        } else {
            vpc::clock_advance_ns(1'000'000);
            ++empty;
        }
    }
    EXPECT_TRUE(overrun);
    EXPECT_LT(got.size(), 40000u);
    EXPECT_GE(got.size(), 32768u) << "the cable's queue and the FIFO";
}

}  // namespace
