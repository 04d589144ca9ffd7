// The 8250 driver: register values and access orders, line format, modem
// lines, save and restore, observed through the virtual PC's port trace.

#include <gtest/gtest.h>

#include <vector>

#include "caravel.h"
#include "support/uart_fixture.h"
#include "platform/uart_regs.h"

namespace {

using uart_test::kBaseA;
using uart_test::kBaseB;
using uart_test::PairConfig;
using uart_test::UartPair;
using Trace = std::vector<vpc::PortAccess>;

// With the manual clock, time moves only when the code under test or the test itself lets it, so
// tick counts are exact. Without interrupts, the driver's register accesses are the only ones in a
// trace.
PairConfig polled() {
    PairConfig c;
    c.machine.manual_clock = true;
    c.interrupts = false;
    return c;
}

// The first member of a PortAccess tells the direction: false for a read, true for a write.
vpc::PortAccess rd(std::uint16_t port, std::uint8_t value) { return {false, port, value}; }
vpc::PortAccess wr(std::uint16_t port, std::uint8_t value) { return {true, port, value}; }

std::uint8_t reg(std::uint16_t base, std::uint16_t offset) { return pc_inp(base + offset); }

// Reads the divisor latch directly (DLAB set and cleared around it).
std::uint16_t latch(std::uint16_t base) {
    // With DLAB set, offsets 0 and 1 address the divisor instead of the data and interrupt enable
    // registers, so the old LCR has to go back before anything else uses them. These accesses
    // would show up in a trace, so the tests call this outside of one.
    const std::uint8_t lcr = reg(base, uart::LCR);
    pc_outp(base + uart::LCR, lcr | uart::LCR_DLAB);
    const std::uint16_t d = static_cast<std::uint16_t>(reg(base, uart::DLM) << 8 | reg(base, uart::DLL));
    pc_outp(base + uart::LCR, lcr);
    return d;
}

class Driver : public ::testing::Test {
protected:
    // The pair is built with the fixture object, before SetUp() runs; a failed ASSERT here keeps
    // the test body from running on a broken pair.
    void SetUp() override { ASSERT_TRUE(pair_.ok()) << pair_.error; }
    UartPair pair_{polled()};
};

TEST_F(Driver, PortNumbersMapToTheirAddresses) {
    struct Row {
        std::uint16_t number, base;
    };
    // Numbers 1 to 8 are looked up, while 0x3E8 in the last row is taken as an address and comes
    // back unchanged.
    const Row rows[] = {{1, 0x3F8},  {2, 0x2F8},  {3, 0x3220}, {4, 0x3228}, {5, 0x4220},
                        {6, 0x4228}, {7, 0x5220}, {8, 0x5228}, {0x3E8, 0x3E8}};
    for (const Row& row : rows) EXPECT_EQ(u8250_port_base(row.number), row.base) << "port " << row.number;
    hPORT a = pair_.a;
    EXPECT_EQ(a->uart_base, 0x3F8);
    // The registers follow the base in the chip's order, so LCR at offset 3 is 0x3F8 + 3 = 0x3FB.
    EXPECT_EQ(a->reg_data, 0x3F8);
    EXPECT_EQ(a->reg_ier, 0x3F9);
    EXPECT_EQ(a->reg_iir, 0x3FA);
    EXPECT_EQ(a->reg_lcr, 0x3FB);
    EXPECT_EQ(a->reg_mcr, 0x3FC);
    EXPECT_EQ(a->reg_lsr, 0x3FD);
    EXPECT_EQ(a->reg_msr, 0x3FE);
}

TEST_F(Driver, InitLeavesInterruptsOffAndTheOutputsOn) {
    hPORT a = pair_.a;
    EXPECT_EQ(reg(kBaseA, uart::IER), 0);
    const std::uint8_t mcr = reg(kBaseA, uart::MCR);
    // On a PC, OUT2 gates the UART's interrupt line, so a polled port must leave it low.
    EXPECT_EQ(mcr & (uart::MCR_OUT1 | uart::MCR_OUT2 | uart::MCR_LOOP), 0);
    EXPECT_EQ(mcr & (uart::MCR_DTR | uart::MCR_RTS), uart::MCR_DTR | uart::MCR_RTS);
    EXPECT_EQ(reg(kBaseA, uart::LCR), 0x03);  // 8N1
    EXPECT_EQ(latch(kBaseA), 1);              // 115200
    EXPECT_EQ(a->xon_char, 17);
    EXPECT_EQ(a->xoff_char, 19);
    EXPECT_EQ(a->xl.abort_key, 0x011B);
    EXPECT_EQ(a->device_type, 1);
    EXPECT_EQ(a->op_read, u8250_read_);
    // A polled port has no transmitter to restart, so this operation stays null; callers have to
    // check for it.
    EXPECT_EQ(a->op_txstart, nullptr);
    EXPECT_EQ(a->drv_set, u8250_set_);
    EXPECT_EQ(a->drv_deinit, u8250_deinit_);
}

// The divisor is 115200 / speed, rounded down: 110 gives 1047.27, hence 1047 or 0x417, written as
// 0x17 to DLL and 0x04 to DLM. Reading back gives 115200 / 1047 = 110, again rounded down.
TEST_F(Driver, SpeedProgramsTheTruncatedDivisorInOrder) {
    struct Row {
        std::int32_t speed;
        std::uint16_t divisor;
    };
    const Row rows[] = {{9600, 12}, {300, 384}, {115200, 1}, {110, 1047}, {2400, 48}, {50, 2304}};
    hPORT a = pair_.a;
    const std::uint8_t lcr = reg(kBaseA, uart::LCR);
    for (const Row& row : rows) {
        vpc::trace_start();
        EXPECT_EQ(set_speed(a, row.speed), 0) << row.speed;
        const Trace t = vpc::trace_stop();
        // The order matters: IER is cleared before DLAB is set, since offset 1 then means DLM, and
        // it is written back only after the old LCR has cleared DLAB. Otherwise the restored IER
        // value would land in the divisor.
        const Trace expected = {
            rd(kBaseA + uart::IER, 0),           wr(kBaseA + uart::IER, 0),
            rd(kBaseA + uart::LCR, lcr),         wr(kBaseA + uart::LCR, lcr | uart::LCR_DLAB),
            wr(kBaseA + uart::DLL, row.divisor & 0xFF), wr(kBaseA + uart::DLM, row.divisor >> 8),
            wr(kBaseA + uart::LCR, lcr),         wr(kBaseA + uart::IER, 0),
        };
        EXPECT_EQ(t, expected) << "speed " << row.speed;
        EXPECT_EQ(a->speed, row.speed);
        EXPECT_EQ(get_speed(a), static_cast<std::int32_t>(115200 / row.divisor)) << row.speed;
    }
}

TEST_F(Driver, UnusableSpeedsAreRefusedWithoutTouchingTheChip) {
    hPORT a = pair_.a;
    // 115201 is the smallest speed whose truncated divisor would be 0. The latch must still hold
    // 1, the divisor of the 115200 the port was opened with.
    for (std::int32_t speed : {0, -1, -9600, 115201, 230400, 200000000}) {
        vpc::trace_start();
        EXPECT_EQ(set_speed(a, speed), -1) << speed;
        EXPECT_TRUE(vpc::trace_stop().empty()) << speed;
        EXPECT_EQ(latch(kBaseA), 1) << speed;
    }
}

TEST_F(Driver, SpeedReadsBackFromTheLatch) {
    hPORT a = pair_.a;
    ASSERT_EQ(set_speed(a, 2400), 0);
    a->speed = 19200;  // the record says something else: the chip wins
    EXPECT_EQ(get_speed(a), 2400);
    // Divisor 0 written straight into the latch.
    pc_outp(kBaseA + uart::LCR, 0x83);
    pc_outp(kBaseA + uart::DLL, 0);
    pc_outp(kBaseA + uart::DLM, 0);
    pc_outp(kBaseA + uart::LCR, 0x03);
    // A zero divisor has no speed, so the driver must answer -1 instead of dividing by it.
    EXPECT_EQ(get_speed(a), -1);
}

TEST_F(Driver, LineFormatTable) {
    hPORT a = pair_.a;
    struct Row {
        const char* what;
        std::int16_t (*set)(hPORT, std::int16_t);
        std::int16_t value;
        std::int16_t result;
        std::uint8_t mask;     // LCR bits the row controls
        std::uint8_t bits;     // their value afterwards (when accepted)
        std::int16_t (*get)(hPORT);
        std::int16_t readback;
    };
    // The masks follow the LCR layout: bits 0 and 1 hold the data bits less 5, bit 2 the stop
    // bits, and bits 3 to 5 the parity. Mark parity, for example, is 0x08 (enable) plus 0x20
    // (stick) = 0x28. The value 15 sets the same bit as 2, so it reads back as 2.
    const Row rows[] = {
        {"databits 5", set_databits, 5, 0, 0x03, 0x00, get_databits, 5},
        {"databits 6", set_databits, 6, 0, 0x03, 0x01, get_databits, 6},
        {"databits 7", set_databits, 7, 0, 0x03, 0x02, get_databits, 7},
        {"databits 8", set_databits, 8, 0, 0x03, 0x03, get_databits, 8},
        {"parity none", set_parity, 0, 0, 0x38, 0x00, get_parity, 0},
        {"parity odd", set_parity, 1, 0, 0x38, 0x08, get_parity, 1},
        {"parity even", set_parity, 2, 0, 0x38, 0x18, get_parity, 2},
        {"parity mark", set_parity, 3, 0, 0x38, 0x28, get_parity, 3},
        {"parity space", set_parity, 4, 0, 0x38, 0x38, get_parity, 4},
        {"stopbits 2", set_stopbits, 2, 0, 0x04, 0x04, get_stopbits, 2},
        {"stopbits 1", set_stopbits, 1, 0, 0x04, 0x00, get_stopbits, 1},
        {"stopbits 15", set_stopbits, 15, 0, 0x04, 0x04, get_stopbits, 2},
    };
    // The rows run on one port without a reset, so each starts from the LCR the previous one left;
    // the comparison with before catches a setter that rebuilds the register from scratch.
    for (const Row& row : rows) {
        const std::uint8_t before = reg(kBaseA, uart::LCR);
        EXPECT_EQ(row.set(a, row.value), row.result) << row.what;
        const std::uint8_t after = reg(kBaseA, uart::LCR);
        EXPECT_EQ(after & row.mask, row.bits) << row.what;
        EXPECT_EQ(after & ~row.mask, before & ~row.mask) << row.what << ": other LCR bits changed";
        EXPECT_EQ(row.get(a), row.readback) << row.what;
    }
}

TEST_F(Driver, RefusedLineFormatValuesAreRecordedButNotWritten) {
    hPORT a = pair_.a;
    struct Row {
        const char* what;
        std::int16_t (*set)(hPORT, std::int16_t);
        std::int16_t value;
        std::int16_t result;
        // A pointer to member lets one loop check a different field of the port record for each
        // row.
        std::uint16_t Port::*field;
    };
    // Parity 7 differs from the others: it is answered with 0, although the chip is left alone
    // just the same.
    const Row rows[] = {
        {"databits 9", set_databits, 9, -1, &Port::databits},
        {"databits 4", set_databits, 4, -1, &Port::databits},
        {"parity 7", set_parity, 7, 0, &Port::parity},
        {"stopbits 3", set_stopbits, 3, -1, &Port::stopbits},
    };
    for (const Row& row : rows) {
        const std::uint8_t before = reg(kBaseA, uart::LCR);
        vpc::trace_start();
        EXPECT_EQ(row.set(a, row.value), row.result) << row.what;
        const Trace t = vpc::trace_stop();
        EXPECT_EQ(reg(kBaseA, uart::LCR), before) << row.what;
        // Only writes are forbidden; a setter may read the LCR before it finds that the value is
        // of no use.
        for (const auto& access : t) EXPECT_FALSE(access.write) << row.what << " wrote port " << access.port;
        EXPECT_EQ(a->*row.field, static_cast<std::uint16_t>(row.value)) << row.what;
    }
}

TEST_F(Driver, ModemControlBitsChangeOneAtATime) {
    hPORT a = pair_.a;
    struct Row {
        std::int16_t id;
        std::uint8_t bit;
    };
    const Row rows[] = {{UPARM_DTR, uart::MCR_DTR},
                        {UPARM_RTS, uart::MCR_RTS},
                        {UPARM_OUT1, uart::MCR_OUT1},
                        {UPARM_OUT2, uart::MCR_OUT2},
                        {UPARM_LOOPBACK, uart::MCR_LOOP}};
    for (const Row& row : rows) {
        // The repeated pair covers both edges and leaves the bit at 0, so after the loop the five
        // control bits are low.
        for (std::int16_t value : {1, 0, 1, 0}) {
            const std::uint8_t before = reg(kBaseA, uart::MCR);
            EXPECT_EQ(u8250_set_(a, row.id, value), 0) << row.id;
            const std::uint8_t after = reg(kBaseA, uart::MCR);
            EXPECT_EQ(after & ~row.bit, before & ~row.bit) << "id " << row.id << " touched other bits";
            EXPECT_EQ(u8250_get_(a, row.id), value) << row.id;
        }
    }
    // A value other than 0 or 1 must not spill into the neighbouring line.
    ASSERT_EQ(u8250_set_(a, UPARM_DTR, 0), 0);
    // DTR is bit 0 and RTS bit 1, so a 2 merged in unmasked would raise RTS. RTS is low at this
    // point, so such a spill would show in the comparison.
    const std::uint8_t before = reg(kBaseA, uart::MCR);
    EXPECT_EQ(u8250_set_(a, UPARM_DTR, 2), 0);
    EXPECT_EQ(reg(kBaseA, uart::MCR), before);
}

TEST_F(Driver, DtrAndRtsSettersRecordAndDriveTheLines) {
    hPORT a = pair_.a;
    hPORT b = pair_.b;
    EXPECT_EQ(set_dtr(a, 0), 0);
    EXPECT_EQ(a->dtr, 0);
    EXPECT_EQ(get_dtr(a), 0);
    EXPECT_EQ(reg(kBaseA, uart::MCR) & uart::MCR_DTR, 0);
    // The far end sees a change only after virtual time has moved; 55 ms is about one BIOS tick.
    ms_pause(55);
    EXPECT_EQ(get_dsr(b), 0);  // null modem: DTR -> DSR and DCD
    EXPECT_EQ(get_dcd(b), 0);
    EXPECT_EQ(set_rts(a, 0), 0);
    ms_pause(55);
    EXPECT_EQ(get_cts(b), 0);
    EXPECT_EQ(set_dtr(a, 1), 0);
    EXPECT_EQ(set_rts(a, 1), 0);
    ms_pause(55);
    EXPECT_EQ(get_cts(b), 1);
    EXPECT_EQ(get_dsr(b), 1);
    EXPECT_EQ(get_dcd(b), 1);
    // The null modem carries no ring signal, so RI stays low whatever A does.
    EXPECT_EQ(get_ri(b), 0);
}

TEST_F(Driver, UnknownIdsAndReadOnlyLinesAnswerMinusOne) {
    hPORT a = pair_.a;
    // Ids 0 to 7 address the chip's registers directly, so 8 is the first one past them.
    for (std::int16_t id : {102, 99, 8, -1, 114, 1000}) {
        EXPECT_EQ(u8250_get_(a, id), -1) << id;
        EXPECT_EQ(u8250_set_(a, id, 1), -1) << id;
    }
    // These are inputs of the chip, driven by the other end, so they can be read but not set.
    for (std::int16_t id : {UPARM_CTS, UPARM_DCD, UPARM_DSR, UPARM_RI}) EXPECT_EQ(u8250_set_(a, id, 1), -1) << id;
    EXPECT_EQ(u8250_get_(a, UPARM_BREAK), -1);
    EXPECT_EQ(u8250_set_rx_xlat_(a, 81, 1), -1);
    EXPECT_EQ(u8250_get_tx_xlat_(a, 81), -1);
}

TEST_F(Driver, RawRegisterIdsReadBeforeTheyWrite) {
    hPORT a = pair_.a;
    vpc::trace_start();
    EXPECT_EQ(u8250_set_(a, 7, 0x5A), 0);
    const Trace t = vpc::trace_stop();
    ASSERT_EQ(t.size(), 2u);
    // Only direction and port are checked for the read, because the old content of the register is
    // not fixed by this test.
    EXPECT_FALSE(t[0].write);
    EXPECT_EQ(t[0].port, kBaseA + 7);
    EXPECT_EQ(t[1], wr(kBaseA + 7, 0x5A));
    EXPECT_EQ(u8250_get_(a, 7), 0x5A);
    EXPECT_EQ(u8250_get_(a, 3), reg(kBaseA, uart::LCR));
}

// Takes a void pointer to fit the predicate that wait_for() calls with its argument.
bool rx_ready(void* port) { return u8250_rxstat_(static_cast<hPORT>(port)) != 0; }

TEST_F(Driver, PolledReadMasksToTheDataBits) {
    hPORT a = pair_.a;
    hPORT b = pair_.b;
    struct Row {
        std::int16_t bits;
        std::uint8_t sent, read;
    };
    // The expected value is the sent byte cut to the word length: with 7 bits 0xC1 & 0x7F = 0x41,
    // with 5 bits 0xFF & 0x1F = 0x1F.
    const Row rows[] = {{8, 0xC1, 0xC1}, {7, 0xC1, 0x41}, {6, 0xFF, 0x3F}, {5, 0xFF, 0x1F}};
    for (const Row& row : rows) {
        // Both ends need the same word length, or the characters would be framed differently.
        ASSERT_EQ(set_databits(a, row.bits), 0);
        ASSERT_EQ(set_databits(b, row.bits), 0);
        ASSERT_EQ(u8250_txstat_(b), 1);
        u8250_write_(b, row.sent);
        ASSERT_TRUE(uart_test::wait_for(rx_ready, a, 5)) << row.bits;
        EXPECT_EQ(u8250_read_(a), row.read) << row.bits << " data bits";
    }
    // The loop has read what it sent, so the first flush finds nothing and returns 0; the second
    // counts the one byte it drops.
    EXPECT_EQ(u8250_rxflush_(a, 1), 0);
    u8250_write_(b, 0x11);
    ASSERT_TRUE(uart_test::wait_for(rx_ready, a, 5));
    EXPECT_EQ(u8250_rxflush_(a, 1), 1);
    EXPECT_EQ(u8250_rxstat_(a), 0);
}

TEST_F(Driver, BreakHoldsTheLineForThreeHundredMilliseconds) {
    hPORT a = pair_.a;
    const std::uint8_t lcr = reg(kBaseA, uart::LCR);
    // Starting from a set tick makes the end exact: 300 ms are about 5.5 ticks of 54.9 ms, so the
    // wait ends on the sixth, at 206.
    vpc::clock_set_ticks(200);
    vpc::trace_start();
    EXPECT_EQ(send_break(a, 10), 0);
    const Trace t = vpc::trace_stop();
    EXPECT_EQ(pc_bios_ticks(), 206u);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], rd(kBaseA + uart::LCR, lcr));
    EXPECT_EQ(t[1], wr(kBaseA + uart::LCR, lcr | uart::LCR_BREAK));
    // The last write puts back the LCR found at the start, which also clears the break bit;
    // accesses made while waiting may lie in between.
    EXPECT_EQ(t.back(), wr(kBaseA + uart::LCR, lcr));
}

TEST_F(Driver, CloseRestoresTheStateFoundAtInit) {
    // A third UART, left by "someone before us" at 2400 bit/s, 7E1, DTR only.
    constexpr std::uint16_t kBase = 0x3E8;
    std::string error;
    // The far end is kept in a local, so it lives until the test is over.
    auto [line, far_end] = vpc::make_null_modem();
    ASSERT_TRUE(vpc::attach_uart({kBase, 5, 1, vpc::UartType::U16550A}, std::move(line), &error)) << error;
    // 0x1A is 7 data bits (0x02), parity enabled (0x08) and even (0x10), with one stop bit; 0x80
    // opens the divisor latch for the next two writes.
    pc_outp(kBase + uart::LCR, 0x80 | 0x1A);
    pc_outp(kBase + uart::DLL, 48);
    pc_outp(kBase + uart::DLM, 0);
    pc_outp(kBase + uart::LCR, 0x1A);
    pc_outp(kBase + uart::MCR, uart::MCR_DTR);
    pc_outp(kBase + uart::IER, uart::IER_MSI);

    hPORT p = u8250_init(kBase, 9600, 8, 0, 1);
    ASSERT_NE(p, nullptr);
    // The old speed comes from the divisor found in the chip: 115200 / 48 = 2400. It has to be
    // read before 9600 is programmed, which leaves 12 in the latch.
    EXPECT_EQ(p->saved_speed, 2400);
    EXPECT_EQ(p->saved_regs[0], uart::IER_MSI);
    EXPECT_EQ(p->saved_regs[2], 0x1A);
    EXPECT_EQ(p->saved_regs[3], uart::MCR_DTR);
    EXPECT_EQ(latch(kBase), 12);
    ASSERT_EQ(uart_test::install_interrupts(p, 5), 0);
    // IRQs 0 to 7 use vectors from 8 up, so IRQ 5 is vector 0x0D.
    const pc_isr_t entry = pc_getvect(0x0D);
    EXPECT_NE(entry, nullptr);

    // With 0 as the second argument the close undoes everything: divisor, LCR, MCR and IER go back
    // to the values set up above, and the vector no longer points to the driver's entry.
    EXPECT_EQ(deinit_port(p, 0), 0);
    EXPECT_EQ(latch(kBase), 48);
    EXPECT_EQ(reg(kBase, uart::LCR), 0x1A);
    EXPECT_EQ(reg(kBase, uart::MCR), uart::MCR_DTR);
    EXPECT_EQ(reg(kBase, uart::IER), uart::IER_MSI);
    EXPECT_NE(pc_getvect(0x0D), entry);
    // The UART is detached last, since closing the port still writes to its registers.
    vpc::detach_uart(kBase);
}

TEST_F(Driver, CloseWithKeepLeavesTheUartAsItIs) {
    hPORT a = pair_.a;
    ASSERT_EQ(set_speed(a, 9600), 0);
    // The 1 asks the close to keep the line settings, so the divisor stays at 12 instead of going
    // back to what init found.
    ASSERT_EQ(c_close_(a, 1), 0);
    EXPECT_EQ(latch(kBaseA), 12);
    port_free(a);
    // The record has been freed, so the pair must not be left holding a pointer to it.
    pair_.a = nullptr;
}

}  // namespace
