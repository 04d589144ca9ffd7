// Interrupt installation, the IRQ test, warp-drive priority, the rings and
// interrupt-time flow control, on the manual clock (deterministic).

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "caravel.h"
#include "support/uart_fixture.h"
#include "support/vpc_scripted_line.h"
#include "platform/uart_regs.h"

namespace {

using uart_test::kBaseA;
using uart_test::kBaseB;
using uart_test::kIrqA;
using uart_test::kIrqB;
using uart_test::PairConfig;
using uart_test::UartPair;
using Trace = std::vector<vpc::PortAccess>;

constexpr std::uint16_t kAbsentBase = 0x6000;

PairConfig config(bool interrupts) {
    PairConfig c;
    c.machine.manual_clock = true;
    c.interrupts = interrupts;
    return c;
}

std::uint8_t imr(std::uint16_t pic_base) { return pc_inp(pic_base + pic::IMR_OFFSET); }

// Lets virtual time pass (the manual clock moves while the foreground idles).
void settle(std::uint32_t ms) { ms_pause(ms); }

std::vector<std::uint8_t> read_all(hPORT port) {
    std::vector<std::uint8_t> out;
    while (port->op_rxstat(port) > 0) out.push_back(static_cast<std::uint8_t>(port->op_read(port)));
    return out;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = uart_test::pattern_byte(i, seed);
    return v;
}

class Polled : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair_.ok()) << pair_.error; }
    UartPair pair_{config(false)};
};

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair_.ok()) << pair_.error; }
    UartPair pair_{config(true)};
};

// ---- vector and 8259 -----------------------------------------------------------

TEST_F(Polled, IsrHooksTheIrqsVectorAndUnmasksIt) {
    struct Row {
        std::int16_t irq;
        std::uint8_t vector;
        std::uint16_t pic;
        std::uint8_t bit;
    };
    const Row rows[] = {{4, 0x0C, 0x20, 0x10}, {3, 0x0B, 0x20, 0x08}, {10, 0x72, 0xA0, 0x04}, {15, 0x77, 0xA0, 0x80}};
    hPORT a = pair_.a;
    for (const Row& row : rows) {
        const pc_isr_t old = pc_getvect(row.vector);
        const std::uint8_t master_before = imr(pic::MASTER);
        pc_outp(row.pic + 1, imr(row.pic) | row.bit);
        ASSERT_EQ(install_isr(a, row.irq, nullptr), 0) << "irq " << row.irq;
        EXPECT_EQ(a->int_vector, row.vector) << "irq " << row.irq;
        EXPECT_EQ(a->pic_base, row.pic) << "irq " << row.irq;
        EXPECT_EQ(pc_getvect(row.vector), com_isr0_) << "irq " << row.irq;
        EXPECT_EQ(zb_isr[0], a);
        EXPECT_EQ(imr(row.pic) & row.bit, 0) << "irq " << row.irq << " still masked";
        if (row.pic == pic::SLAVE) {
            EXPECT_EQ(imr(pic::MASTER), master_before) << "cascade touched";
        }
        EXPECT_EQ(install_isr(a, row.irq, nullptr), -1) << "second hook of one port";
        ASSERT_EQ(deinstall_isr(a), 0);
        EXPECT_EQ(pc_getvect(row.vector), old) << "irq " << row.irq;
        EXPECT_NE(imr(row.pic) & row.bit, 0) << "irq " << row.irq << " not masked again";
        EXPECT_EQ(zb_isr[0], nullptr);
        EXPECT_EQ(a->irq, 0);
        EXPECT_EQ(a->int_vector, 0);
    }
    EXPECT_EQ(deinstall_isr(a), -1);
    EXPECT_EQ(install_isr(a, 16, nullptr), -1);
    EXPECT_EQ(install_isr(nullptr, 4, nullptr), ERR_NO_PORT);
}

TEST_F(Polled, FifthPortGetsNoEntryRoutine) {
    std::vector<hPORT> ports;
    for (int i = 0; i < 5; ++i) {
        hPORT p = u8250_init(static_cast<std::uint16_t>(kAbsentBase + 8 * i), 9600, 8, 0, 1);
        ASSERT_NE(p, nullptr);
        ports.push_back(p);
    }
    const pc_isr_t vec9 = pc_getvect(0x71);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(install_isr(ports[i], static_cast<std::int16_t>(10 + i), nullptr), 0);
        EXPECT_EQ(pc_getvect(static_cast<std::uint8_t>(0x72 + i)), zb_isr_entry[i]);
    }
    EXPECT_EQ(install_isr(ports[4], 9, nullptr), -1);
    EXPECT_EQ(pc_getvect(0x71), vec9);
    EXPECT_EQ(ports[4]->isr_entry, nullptr);
}

// ---- routine installation ---------------------------------------------------------

TEST_F(Polled, ReceiveInstallSizesTheRingAndItsMarks) {
    hPORT a = pair_.a;
    ASSERT_EQ(install_ipr(a, IPR_RX, nullptr, 8192), 0);
    EXPECT_EQ(a->rx_ring.size, 8192);
    EXPECT_NE(a->rx_ring.buf, nullptr);
    EXPECT_EQ(a->rx_high_water, 6552);
    EXPECT_EQ(a->rx_low_free, 1638);
    EXPECT_EQ(a->ipr[IPR_SLOT_RX], com_rx_ipr_);
    EXPECT_EQ(a->op_read, i_read);
    EXPECT_EQ(a->op_rxstat, i_rxstat);
    EXPECT_EQ(a->op_rxflush, i_rxflush);
    EXPECT_EQ(pc_inp(kBaseA + uart::IER), uart::IER_RDI);
    EXPECT_NE(pc_inp(kBaseA + uart::MCR) & uart::MCR_OUT2, 0);
    EXPECT_TRUE(pc_interrupts_enabled());

    hPORT b = pair_.b;
    b->rx_high_water = 100;
    b->rx_low_free = 50;
    ASSERT_EQ(install_ipr(b, IPR_RX, nullptr, 8192), 0);
    EXPECT_EQ(b->rx_high_water, 100);
    EXPECT_EQ(b->rx_low_free, 50);
}

TEST_F(Polled, ShortAndLongIdsNameTheSameSource) {
    hPORT a = pair_.a;
    struct Row {
        std::int16_t short_id, long_id;
        int slot;
        std::uint8_t ier;
        ipr_fn fallback;
    };
    const Row rows[] = {{1, IPR_RX, IPR_SLOT_RX, uart::IER_RDI, com_rx_ipr_},
                        {2, IPR_TX, IPR_SLOT_TX, uart::IER_THRI, com_tx_ipr_},
                        {4, IPR_LINE, IPR_SLOT_LINE, uart::IER_RLSI, com_rls_ipr_},
                        {8, IPR_MODEM, IPR_SLOT_MODEM, uart::IER_MSI, com_ms_ipr_}};
    for (const Row& row : rows) {
        ASSERT_EQ(install_ipr(a, row.short_id, nullptr, 64), 0) << row.short_id;
        EXPECT_EQ(a->ipr[row.slot], row.fallback) << row.short_id;
        EXPECT_EQ(install_ipr(a, row.long_id, nullptr, 64), ERR_IPR_INSTALLED) << row.long_id;
        EXPECT_NE(pc_inp(kBaseA + uart::IER) & row.ier, 0) << row.short_id;
        EXPECT_NE(a->int_enabled & row.ier, 0) << row.short_id;
    }
    for (std::int16_t id : {3, 0, 1003, 16, -1}) {
        EXPECT_EQ(install_ipr(a, id, nullptr, 64), -1) << id;
        EXPECT_EQ(deinstall_ipr(a, id), -1) << id;
    }
    for (const Row& row : rows) {
        EXPECT_EQ(deinstall_ipr(a, row.long_id), 0) << row.long_id;
        EXPECT_EQ(deinstall_ipr(a, row.short_id), -1) << row.short_id;
    }
    EXPECT_EQ(install_ipr(nullptr, IPR_RX, nullptr, 64), ERR_NO_PORT);
}

void my_routine(hPORT) {}

TEST_F(Polled, ApplicationRoutineReplacesTheDefault) {
    hPORT a = pair_.a;
    ASSERT_EQ(install_ipr(a, IPR_MODEM, my_routine, 0), 0);
    EXPECT_EQ(a->ipr[IPR_SLOT_MODEM], my_routine);
}

TEST_F(Polled, RingAllocationFailureLeavesTheSourceUninstalled) {
    hPORT a = pair_.a;
    vpc::fail_next_allocations(1);
    EXPECT_EQ(install_ipr(a, IPR_TX, nullptr, 8192), ERR_NO_MEMORY);
    EXPECT_EQ(a->ipr[IPR_SLOT_TX], nullptr);
    EXPECT_EQ(a->op_write, u8250_write_);
    EXPECT_EQ(pc_inp(kBaseA + uart::IER), 0);
    EXPECT_TRUE(pc_interrupts_enabled());
    EXPECT_EQ(install_ipr(a, IPR_RX, nullptr, 1), -1);  // no room for even one byte
    EXPECT_EQ(a->ipr[IPR_SLOT_RX], nullptr);
}

TEST_F(Interrupts, RemovingBothRoutinesPutsThePolledPortBack) {
    hPORT a = pair_.a;
    EXPECT_EQ(pc_getvect(0x0C), com_isr0_);
    EXPECT_EQ(deinstall_ipr(a, IPR_RX), 0);
    EXPECT_NE(pc_inp(kBaseA + uart::MCR) & uart::MCR_OUT2, 0);  // the transmit routine is still there
    EXPECT_EQ(a->op_read, u8250_read_);
    EXPECT_EQ(a->op_rxstat, u8250_rxstat_);
    EXPECT_EQ(a->op_rxflush, u8250_rxflush_);
    EXPECT_EQ(deinstall_ipr(a, IPR_TX), 0);
    EXPECT_EQ(pc_inp(kBaseA + uart::MCR) & uart::MCR_OUT2, 0);
    EXPECT_EQ(pc_inp(kBaseA + uart::IER), 0);
    EXPECT_NE(pc_getvect(0x0C), com_isr0_);
    EXPECT_NE(imr(pic::MASTER) & (1 << kIrqA), 0);
    EXPECT_EQ(a->op_write, u8250_write_);
    EXPECT_EQ(a->op_txstat, u8250_txstat_);
    EXPECT_EQ(a->op_txflush, u8250_txflush_);
    EXPECT_EQ(a->op_txstart, nullptr);
    EXPECT_EQ(a->isr_entry, nullptr);
    EXPECT_EQ(a->rx_ring.buf, nullptr);
    EXPECT_EQ(a->tx_ring.buf, nullptr);
}

TEST_F(Interrupts, TransmitEnableWritesIerTwiceAndRaisesOut2) {
    hPORT a = pair_.a;
    ASSERT_EQ(disable_comm_int(a, uart::IER_THRI), 0);
    const std::uint8_t ier = pc_inp(kBaseA + uart::IER);
    vpc::trace_start();
    ASSERT_EQ(enable_comm_int(a, uart::IER_THRI), 0);
    const Trace t = vpc::trace_stop();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0], (vpc::PortAccess{false, static_cast<std::uint16_t>(kBaseA + uart::IER), ier}));
    EXPECT_EQ(t[1], (vpc::PortAccess{true, static_cast<std::uint16_t>(kBaseA + uart::IER),
                                     static_cast<std::uint8_t>(ier | uart::IER_THRI)}));
    EXPECT_EQ(t[2], t[1]);
    EXPECT_EQ(t[3].port, kBaseA + uart::MCR);  // OUT2 read-modify-write follows
    EXPECT_FALSE(t[3].write);
}

// ---- IRQ test -----------------------------------------------------------------

TEST_F(Interrupts, IrqTestSeesBothUarts) {
    const std::uint8_t mask = imr(pic::MASTER);
    const std::uint8_t ier_a = pc_inp(kBaseA + uart::IER);
    EXPECT_EQ(u8250_irq_test(kIrqA), 0);
    EXPECT_EQ(u8250_irq_test(kIrqB), 0);
    EXPECT_EQ(imr(pic::MASTER), mask);
    EXPECT_EQ(pc_inp(kBaseA + uart::IER), ier_a);
    EXPECT_EQ(u8250_irq_test(5), ERR_NO_PORT);
    EXPECT_EQ(u8250_irq_test(16), -1);
    // The NUL of each test went out on the line.
    settle(110);
    std::vector<std::uint8_t> got = read_all(pair_.b);
    EXPECT_EQ(got, std::vector<std::uint8_t>{0});
}

TEST_F(Polled, IrqTestFollowsItsRegisterSequence) {
    hPORT a = pair_.a;
    ASSERT_EQ(install_isr(a, kIrqA, nullptr), 0);
    const std::uint8_t mask = imr(pic::MASTER);
    vpc::trace_start();
    EXPECT_EQ(u8250_irq_test(kIrqA), 0);
    const Trace t = vpc::trace_stop();
    // The accesses that the test fixes, in this order (clock reads and the
    // enable/disable drains may come between them).
    const std::vector<vpc::PortAccess> milestones = {
        {false, 0x21, mask},
        {true, 0x21, static_cast<std::uint8_t>(mask | 0x10)},
        {true, kBaseA + uart::IER, uart::IER_THRI},
        {true, kBaseA + uart::THR, 0},
        {true, 0x20, pic::OCW3_READ_IRR},
    };
    auto it = t.begin();
    for (const auto& m : milestones) {
        it = std::find(it, t.end(), m);
        ASSERT_NE(it, t.end()) << "missing or out of order: " << (m.write ? "write " : "read ") << std::hex
                               << m.port << " " << int(m.value);
        ++it;
    }
    ASSERT_NE(it, t.end());
    EXPECT_EQ(it->port, 0x20);  // the request register is read right after
    EXPECT_FALSE(it->write);
    EXPECT_NE(it->value & 0x10, 0);
    EXPECT_EQ(t.back(), (vpc::PortAccess{true, 0x21, mask}));
    EXPECT_EQ(pc_inp(kBaseA + uart::IER), 0);  // transmitter source off again
}

TEST_F(Polled, IrqTestOnAnAbsentUartSeesNoInterrupt) {
    hPORT p = u8250_init(kAbsentBase, 9600, 8, 0, 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(install_isr(p, 5, nullptr), 0);
    const std::uint8_t mask = imr(pic::MASTER);
    EXPECT_EQ(u8250_irq_test(5), ERR_NO_IRQ);
    EXPECT_EQ(imr(pic::MASTER), mask);
}

// ---- warp drive ------------------------------------------------------------------

TEST_F(Polled, WarpDriveWritesTheSetPriorityCommand) {
    struct Row {
        std::int16_t level;
        std::int16_t result;
        Trace writes;
    };
    const Row rows[] = {
        {4, 0, {{true, 0x20, 0xC3}}}, {0, 0, {{true, 0x20, 0xC7}}}, {1, 0, {{true, 0x20, 0xC0}}},
        {7, 0, {{true, 0x20, 0xC6}}}, {8, -1, {}},                  {-1, -1, {}},
    };
    for (const Row& row : rows) {
        const std::uint8_t before = vdx_warpdrive;
        vpc::trace_start();
        EXPECT_EQ(set_warpdrive(row.level), row.result) << "level " << row.level;
        EXPECT_EQ(vpc::trace_stop(), row.writes) << "level " << row.level;
        EXPECT_EQ(vdx_warpdrive, row.result == 0 ? row.level : before) << "level " << row.level;
    }
    EXPECT_EQ(set_warpdrive(0), 0);
}

// ---- rings ------------------------------------------------------------------------

TEST_F(Interrupts, ReceiveRingHoldsSizeLessOneAndKeepsTheOldest) {
    hPORT a = pair_.a;
    const auto data = bytes(8200, 7);
    ASSERT_TRUE(uart_test::send_bytes(pair_.b, data.data(), data.size()));
    settle(1500);  // 8200 characters at 115200 bit/s take about 712 ms
    EXPECT_EQ(i_rxstat(a), 8191);
    const auto got = read_all(a);
    ASSERT_EQ(got.size(), 8191u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST_F(Interrupts, RingCountsWrap) {
    hPORT a = pair_.a;
    EXPECT_EQ(i_txstat(a), 8191);
    EXPECT_EQ(i_rxstat(a), 0);
    // Indices set by hand on an idle port.
    pc_disable();
    a->rx_ring.head = 5;
    a->rx_ring.tail = 8190;
    pc_enable();
    EXPECT_EQ(i_rxstat(a), 7);
    pc_disable();
    a->rx_ring.head = 0;
    a->rx_ring.tail = 0;
    pc_enable();
}

TEST(Rings, SmallRingsWrapWithoutLoss) {
    for (std::uint16_t size : {2, 3, 4}) {
        PairConfig c = config(true);
        c.ring_size = size;
        UartPair pair(c);
        ASSERT_TRUE(pair.ok()) << pair.error;
        uart_test::Stream s[2];
        s[0].tx = pair.a;
        s[0].rx = pair.b;
        s[0].total = 600;
        s[0].seed = size;
        s[1].tx = pair.b;
        s[1].rx = pair.a;
        s[1].total = 600;
        s[1].seed = size + 100;
        ASSERT_TRUE(uart_test::run_streams(s, 2)) << "ring size " << size << ": " << s[0].received << " and "
                                                  << s[1].received << " of 600";
        EXPECT_EQ(s[0].mismatches + s[1].mismatches, 0u) << "ring size " << size;
    }
}

TEST_F(Interrupts, ReadMasksByTheRecordedDataBits) {
    hPORT a = pair_.a;
    a->databits = 7;  // recorded only (the line stays 8 bits)
    const std::uint8_t data[] = {0xC1, 0x7F, 0x80};
    ASSERT_TRUE(uart_test::send_bytes(pair_.b, data, sizeof data));
    settle(110);
    EXPECT_EQ(read_all(a), (std::vector<std::uint8_t>{0x41, 0x7F, 0x00}));
}

TEST_F(Interrupts, FlushesCountWhatTheyDrop) {
    hPORT a = pair_.a;
    EXPECT_EQ(i_txflush(a, 0), 0);
    EXPECT_TRUE(pc_interrupts_enabled());

    const auto data = bytes(20, 3);
    ASSERT_TRUE(uart_test::send_bytes(pair_.b, data.data(), data.size()));
    settle(110);
    EXPECT_EQ(i_rxflush(a, 5), 5);
    EXPECT_EQ(i_rxstat(a), 15);
    EXPECT_EQ(c_rxflush(a, 100), 15);
    EXPECT_EQ(i_rxstat(a), 0);

    // Output held by an XOFF from the remote: what is queued stays queued.
    a->flow_mode = FLOW_OBEY_XON;
    const std::uint8_t xoff = 0x13;
    ASSERT_TRUE(uart_test::send_bytes(pair_.b, &xoff, 1));
    settle(55);
    ASSERT_NE(a->flow_state & FS_HELD_XOFF, 0);
    ASSERT_TRUE(uart_test::send_bytes(a, data.data(), data.size()));
    EXPECT_EQ(i_txflush(a, 3), 20);
    EXPECT_EQ(i_txstat(a), 8191);
    EXPECT_TRUE(pc_interrupts_enabled());
}

// ---- interrupt-time flow control --------------------------------------------------

TEST_F(Interrupts, XoffHoldsOutputUntilXonAndNeitherIsStored) {
    hPORT a = pair_.a;
    hPORT b = pair_.b;
    a->flow_mode = FLOW_OBEY_XON;
    const std::uint8_t xoff = 0x13, xon = 0x11;
    ASSERT_TRUE(uart_test::send_bytes(b, &xoff, 1));
    settle(55);
    EXPECT_NE(a->flow_state & FS_HELD_XOFF, 0);
    EXPECT_EQ(i_rxstat(a), 0);

    const auto data = bytes(50, 11);
    ASSERT_TRUE(uart_test::send_bytes(a, data.data(), data.size()));
    settle(330);
    EXPECT_TRUE(read_all(b).empty());

    ASSERT_TRUE(uart_test::send_bytes(b, &xon, 1));
    settle(110);
    EXPECT_EQ(a->flow_state & FS_HELD_XOFF, 0);
    EXPECT_EQ(i_rxstat(a), 0);
    EXPECT_EQ(read_all(b), data);
}

TEST_F(Interrupts, ThrottleSendsOneXoffPastTheHighWaterMark) {
    hPORT a = pair_.a;
    hPORT b = pair_.b;
    a->flow_mode = FLOW_THROTTLE_XOFF;
    const auto data = bytes(7000, 5);
    // 6553 bytes waiting is not yet past 6552 when the 6553rd arrives...
    ASSERT_TRUE(uart_test::send_bytes(b, data.data(), 6553));
    settle(800);
    EXPECT_EQ(i_rxstat(a), 6553);
    EXPECT_EQ(a->flow_state & FS_SENT_XOFF, 0);
    EXPECT_TRUE(read_all(b).empty());
    // ...the next byte finds 6553 waiting and throttles; later ones do not
    // send a second XOFF.
    ASSERT_TRUE(uart_test::send_bytes(b, data.data() + 6553, data.size() - 6553));
    settle(200);
    EXPECT_EQ(i_rxstat(a), 7000);
    EXPECT_NE(a->flow_state & FS_SENT_XOFF, 0);
    EXPECT_EQ(read_all(b), std::vector<std::uint8_t>{0x13});

    // The receive path releases the remote once the ring has drained.
    std::vector<std::uint8_t> got;
    for (std::int16_t ch = c_getc(a); ch >= 0; ch = c_getc(a)) got.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(got, data);
    (void)c_getc(a);
    settle(55);
    EXPECT_EQ(a->flow_state & FS_SENT_XOFF, 0);
    EXPECT_EQ(read_all(b), std::vector<std::uint8_t>{0x11});
}

TEST_F(Interrupts, ThrottledInputIsDiscardedWhenAsked) {
    hPORT a = pair_.a;
    a->flow_mode = FLOW_THROTTLE_RTS | FLOW_DISCARD_THROTTLED;
    a->rx_high_water = 10;
    const auto data = bytes(40, 9);
    ASSERT_TRUE(uart_test::send_bytes(pair_.b, data.data(), data.size()));
    settle(110);
    EXPECT_NE(a->flow_state & FS_DROPPED_RTS, 0);
    EXPECT_EQ(pc_inp(kBaseA + uart::MCR) & uart::MCR_RTS, 0);
    // Bytes up to and including the one that throttled are kept.
    const auto got = read_all(a);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

struct HoldRow {
    const char* what;
    std::uint16_t mode;
    std::uint16_t held_bit;
    std::int16_t (*drop)(hPORT, std::int16_t);  // on B: drives A's input
};

// Port A with the default modem status routine and the row's flow mode;
// B's outputs drive A's inputs.
class ModemStatusHold : public ::testing::TestWithParam<HoldRow> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.ok()) << pair_.error;
        ASSERT_EQ(install_ipr(a, IPR_MODEM, nullptr, 0), 0);
        a->flow_mode = row.mode;
    }
    UartPair pair_{config(true)};
    hPORT a = pair_.a;
    hPORT b = pair_.b;
    const HoldRow& row = GetParam();
};

TEST_P(ModemStatusHold, InputLowHoldsOutputAndHighReleasesIt) {
    ASSERT_EQ(row.drop(b, 0), 0);
    settle(55);
    EXPECT_NE(a->flow_state & row.held_bit, 0) << row.what;

    const auto data = bytes(100, 21);
    ASSERT_TRUE(uart_test::send_bytes(a, data.data(), data.size()));
    settle(550);
    EXPECT_TRUE(read_all(b).empty()) << row.what << " did not hold output";

    ASSERT_EQ(row.drop(b, 1), 0);
    settle(110);
    EXPECT_EQ(a->flow_state & row.held_bit, 0) << row.what;
    EXPECT_EQ(read_all(b), data) << row.what;
    EXPECT_NE(a->last_msr & (uart::MSR_DCTS | uart::MSR_DDSR), 0) << row.what;
}

// The input drops while a burst is going out: at most the byte being
// shifted out and the one waiting in the holding register follow it, and
// the rest goes, in order, once the input is back.
TEST_P(ModemStatusHold, ADropMidBurstStopsOutputWithinACharacter) {
    const auto data = bytes(3000, 23);  // about 260 ms of line time
    ASSERT_TRUE(uart_test::send_bytes(a, data.data(), data.size()));
    settle(55);
    std::vector<std::uint8_t> got = read_all(b);
    ASSERT_GT(got.size(), 0u) << row.what;
    ASSERT_LT(got.size(), data.size()) << row.what;

    ASSERT_EQ(row.drop(b, 0), 0);
    settle(55);
    const std::vector<std::uint8_t> after_drop = read_all(b);
    EXPECT_LE(after_drop.size(), 2u) << row.what << ": bytes sent after the drop";
    got.insert(got.end(), after_drop.begin(), after_drop.end());
    settle(550);
    EXPECT_TRUE(read_all(b).empty()) << row.what << ": output went on while held";
    EXPECT_NE(a->flow_state & row.held_bit, 0) << row.what;

    ASSERT_EQ(row.drop(b, 1), 0);
    settle(550);
    const std::vector<std::uint8_t> rest = read_all(b);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(a->flow_state & row.held_bit, 0) << row.what;
    EXPECT_TRUE(got == data) << row.what << ": " << got.size() << " of " << data.size() << " bytes, in order";
}

// A foreground MSR read (here the carrier poll a transfer makes for every
// character) that comes between the input's change and the interrupt
// clears the chip's delta bit and so the interrupt: the change still holds
// output, and its return still releases it.
TEST_P(ModemStatusHold, AnMsrReadBeforeTheInterruptLosesNoChange) {
    const auto change_and_poll = [&](std::int16_t level) {
        pc_disable();
        EXPECT_EQ(row.drop(b, level), 0);
        vpc::clock_advance_ns(5'000'000);
        (void)get_dcd(a);
        pc_enable();
        settle(55);
    };
    change_and_poll(0);
    EXPECT_NE(a->flow_state & row.held_bit, 0) << row.what << ": the drop was lost";
    const auto data = bytes(100, 24);
    ASSERT_TRUE(uart_test::send_bytes(a, data.data(), data.size()));
    settle(110);
    EXPECT_TRUE(read_all(b).empty()) << row.what << " did not hold output";
    change_and_poll(1);
    settle(110);
    EXPECT_EQ(a->flow_state & row.held_bit, 0) << row.what << ": the rise was lost";
    EXPECT_EQ(read_all(b), data) << row.what;
}

// A put into a full transmit ring while CTS holds output: the abort key
// ends the wait, and so does a ring that stands still for a minute; once
// CTS is back the ring drains and puts go on.
TEST(HeldRing, APutIntoAFullHeldRingEndsByKeyOrTimeOut) {
    PairConfig c = config(true);
    c.ring_size = 64;
    UartPair pair(c);
    ASSERT_TRUE(pair.ok()) << pair.error;
    hPORT a = pair.a;
    hPORT b = pair.b;
    ASSERT_EQ(install_ipr(a, IPR_MODEM, nullptr, 0), 0);
    ASSERT_EQ(set_rx_xlat(a, XL_FLOW, 0x20), 0);  // obey CTS
    ASSERT_EQ(set_rts(b, 0), 0);
    settle(55);
    ASSERT_NE(a->flow_state & FS_HELD_CTS, 0);
    for (int i = 0; i < c.ring_size - 1; ++i) ASSERT_EQ(c_putc(a, 'x'), 0) << "room for byte " << i;

    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_putc(a, 'y'), RX_USER_ABORT);
    const std::uint32_t start = GETTICKCOUNT();
    EXPECT_EQ(c_putc(a, 'y'), XFER_TIMEOUT);
    EXPECT_GE(GETTICKCOUNT() - start, 60000u) << "a minute of a ring standing still";
    EXPECT_LT(GETTICKCOUNT() - start, 61000u);
    EXPECT_TRUE(read_all(b).empty());

    ASSERT_EQ(set_rts(b, 1), 0);
    EXPECT_EQ(c_putc(a, 'z'), 0) << "room again once CTS is back";
    std::vector<std::uint8_t> got;
    for (int step = 0; step < 200; ++step) {  // in steps: B's ring is as small as A's
        vpc::clock_advance_ns(500'000);
        const std::vector<std::uint8_t> more = read_all(b);
        got.insert(got.end(), more.begin(), more.end());
    }
    std::vector<std::uint8_t> want(c.ring_size - 1, 'x');
    want.push_back('z');
    EXPECT_EQ(got, want) << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Lines, ModemStatusHold,
                         ::testing::Values(HoldRow{"CTS", FLOW_OBEY_CTS, FS_HELD_CTS, set_rts},
                                           HoldRow{"DSR", FLOW_OBEY_DSR, FS_HELD_DSR, set_dtr}),
                         [](const auto& row) { return std::string(row.param.what); });

TEST_F(Interrupts, LineStatusRoutineKeepsTheErrorAndDropsItsByte) {
    hPORT a = pair_.a;
    ASSERT_EQ(install_ipr(a, IPR_LINE, nullptr, 0), 0);
    EXPECT_EQ(send_break(pair_.b, 0), 0);
    settle(110);
    EXPECT_NE(a->last_lsr & uart::LSR_BI, 0);
    EXPECT_EQ(i_rxstat(a), 0);
}

// A machine on the manual clock with one UART of `type` at COM1 on a
// scripted line whose modem inputs start as `inputs`, its port opened with
// u8250_init. The port is closed (which must succeed) and the UART
// detached at the end, also after a failed ASSERT.
struct ScriptedUart {
    explicit ScriptedUart(vpc::UartType type, vpc::ModemInputs inputs = {}) : machine(manual_clock()) {
        auto owned = std::make_unique<vpctest::ScriptedLine>();
        line = owned.get();
        line->set_inputs(inputs);
        if (!vpc::attach_uart({kBaseA, kIrqA, 1, type}, std::move(owned), &error)) return;
        attached = true;
        port = u8250_init(kBaseA, 115200, 8, 0, 1);
        if (port == nullptr) error = "u8250_init failed";
    }
    ~ScriptedUart() {
        if (port != nullptr) {
            EXPECT_EQ(deinit_port(port, 0), 0);
        }
        if (attached) vpc::detach_uart(kBaseA);
    }
    ScriptedUart(const ScriptedUart&) = delete;
    ScriptedUart& operator=(const ScriptedUart&) = delete;
    bool ok() const { return error.empty(); }

    static vpc::MachineConfig manual_clock() {
        vpc::MachineConfig c;
        c.manual_clock = true;
        return c;
    }

    vpc::Machine machine;
    vpctest::ScriptedLine* line = nullptr;
    hPORT port = nullptr;
    bool attached = false;
    std::string error;
};

}  // namespace

// A line error that a receive drain's LSR read finds is not lost: the
// line-status routine still sees it and drops its byte, as when it is the
// first to read it.
TEST(LineStatus, ErrorFoundByTheReceiveDrainReachesTheLineStatusRoutine) {
    ScriptedUart u(vpc::UartType::U8250);
    ASSERT_TRUE(u.ok()) << u.error;
    hPORT port = u.port;
    vpctest::ScriptedLine* line = u.line;
    ASSERT_EQ(uart_test::install_interrupts(port, kIrqA), 0);
    ASSERT_EQ(install_ipr(port, IPR_LINE, nullptr, 0), 0);

    // Both arrive before the routines run: the drain reads 'A', then finds
    // the overrun that came with 'B'.
    pc_disable();
    line->feed('A');
    line->feed('B', vpc::RX_ERR_OVERRUN);
    vpc::clock_advance_ns(1'000'000);
    pc_enable();
    settle(110);

    EXPECT_NE(port->last_lsr.load() & uart::LSR_OE, 0) << "the overrun was swallowed";
    EXPECT_EQ(read_all(port), std::vector<std::uint8_t>{'A'});
}

// Bytes that arrived before the receive routine was installed (a peer that
// writes as soon as its line opens) are kept for the routine: installing
// the receive and then the transmit source drains only what else is
// pending, never the received data.
TEST(ReceiveInstall, BytesAlreadyInTheUartReachTheRing) {
    for (const vpc::UartType type : {vpc::UartType::U8250, vpc::UartType::U16550A}) {
        SCOPED_TRACE(static_cast<int>(type));
        ScriptedUart u(type);
        ASSERT_TRUE(u.ok()) << u.error;
        hPORT port = u.port;
        vpctest::ScriptedLine* line = u.line;
        const std::string greeting = "rz\r**";
        for (char c : greeting) line->feed(static_cast<std::uint8_t>(c));
        settle(5);  // in the UART (or waiting on the line behind a full one)
        ASSERT_EQ(uart_test::install_interrupts(port, kIrqA), 0);
        settle(5);
        const std::vector<std::uint8_t> got = read_all(port);
        EXPECT_EQ(std::string(got.begin(), got.end()), greeting);
    }
}

// A carrier that drops right behind the last character: while that
// character is still in the UART (its interrupt not served yet), a wait
// with the carrier watched does not report the loss; the character is
// read first, then the loss.
TEST(ReceiveInstall, CarrierLossWaitsForTheCharacterStillInTheUart) {
    ScriptedUart u(vpc::UartType::U16550A, {true, true, true, false});
    ASSERT_TRUE(u.ok()) << u.error;
    hPORT port = u.port;
    vpctest::ScriptedLine* line = u.line;
    ASSERT_EQ(uart_test::install_interrupts(port, kIrqA), 0);
    ASSERT_EQ(set_rx_xlat(port, XL_CARRIER, 1), 0);
    settle(5);

    pc_disable();  // the receive interrupt waits
    line->feed('A');
    vpc::clock_advance_ns(1'000'000);
    line->set_inputs({true, true, false, false});
    vpc::clock_advance_ns(1'000'000);
    EXPECT_EQ(get_dcd(port), 0);
    EXPECT_EQ(c_waitc(port, -1, 0), RX_TIMEOUT) << "the loss overtook the character in the UART";
    pc_enable();
    EXPECT_EQ(c_waitc(port, -1, 100), 'A');
    EXPECT_EQ(c_waitc(port, -1, 100), RX_NO_CARRIER);
}
