// A transmit routine's register accesses on their short paths against the
// general path they short-cut: the UART model driven directly at chosen
// virtual times (a routine runs at the time of its delivery, early or late
// against the line's schedule), and the 8259 pair shown a routine's IRQ
// edges at its end rather than one by one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/uart_regs.h"
#include "support/vpc_scripted_line.h"
#include "vpc/machine/internal.h"
#include "vpc/machine/uart_model.h"

namespace {

using namespace uart;
using vpctest::ScriptedLine;

constexpr std::uint16_t BASE = 0x3F8;
constexpr int IRQ = 4;

struct ShortPathRow {
    const char* name;
    vpc::UartType type;
    bool fifo;          // FCR enables the FIFOs (receive side; the routine sends one per THRE)
    std::size_t room;   // what the backend reports it takes
};

// What the program and the line saw of one run, access by access.
struct RunLog {
    std::vector<std::uint64_t> seen;  // register values, next events, IRQ line, bytes handed
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> sent;
};

// Routines delivered at times spread around the line's schedule (on time,
// a little late, far beyond the gap the transmitter absorbs), each serving
// THR-empty indications one character at a time as com_tx_ipr_ does and
// the modem-status changes the line posts; between them the device
// thread's look and a foreground's status reads.
RunLog run(const ShortPathRow& row, bool short_paths) {
    auto m = std::make_unique<vpc::MachineState>();
    m->config.short_paths = short_paths;
    auto owned = std::make_unique<ScriptedLine>();
    ScriptedLine* line = owned.get();
    line->room = row.room;
    auto u = std::make_unique<vpc::UartModel>(vpc::UartConfig{BASE, IRQ, 16, row.type}, std::move(owned), m.get());
    u->start();
    RunLog log;
    std::uint64_t t = 1'000'000;
    auto out = [&](std::uint16_t reg, std::uint8_t v) { u->write(reg, v, t); };
    auto in = [&](std::uint16_t reg) {
        const std::uint8_t v = u->read(reg, t);
        log.seen.push_back(v);
        return v;
    };
    out(LCR, LCR_DLAB);
    out(DLL, 1);
    out(DLM, 0);
    out(LCR, 0x03);
    out(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    if (row.fifo) out(FCR, FCR_ENABLE);
    out(IER, IER_THRI | IER_MSI);
    out(IER, IER_THRI | IER_MSI);
    const std::uint64_t char_ns = 5'425;  // 10 bits at 1843200 bit/s, rounded
    // Delivery lateness in character times, cycled: within and beyond the
    // absorbed gap (at most 1024 characters here).
    const std::uint64_t late[] = {0, 1, 3, 40, 1, 0, 200, 2, 1500, 0, 7, 1023, 1025, 5};
    std::uint8_t next = 0;
    for (int r = 0; r < 600; ++r) {
        t += late[r % std::size(late)] * char_ns + (r % 3) * 1'000;
        if (r % 97 == 50) line->set_inputs(vpc::ModemInputs{(r / 97) % 2 == 0, true, true, false});
        if (r % 61 == 30) line->room = 0;  // the backend fills up for a while
        if (r % 61 == 33) {
            line->room = row.room;
            u->tx_ready();
        }
        (void)u->service(t);
        log.seen.push_back(u->next_event());
        vpc::tls_devices_held = m.get();  // the routine holds the devices
        for (int turn = 0; turn < 64; ++turn) {
            const std::uint8_t iir = in(IIR);
            log.seen.push_back(u->irq_line());
            if (iir & IIR_NO_INT) break;
            if ((iir & IIR_ID_MASK) == IIR_MSI) {
                (void)in(MSR);
            } else if ((iir & IIR_ID_MASK) == IIR_THRI) {
                log.written.push_back(next);
                out(THR, next++);
                log.seen.push_back(u->irq_line());
            }
        }
        vpc::tls_devices_held = nullptr;
        if (m->msr_publish_due) vpc::publish_msr_snapshots_locked(*m);
        log.seen.push_back(u->next_event());
        log.seen.push_back(line->sent_bytes().size());
        if (r % 5 == 0) (void)in(LSR);  // a foreground's look between routines
    }
    t += 1'000'000'000;  // everything left goes out
    (void)u->service(t);
    (void)u->service(t + 1);
    log.sent = line->sent_bytes();
    u->stop();
    return log;
}

class UartRoutineShortPaths : public ::testing::TestWithParam<ShortPathRow> {};

TEST_P(UartRoutineShortPaths, GiveWhatTheGeneralPathGives) {
    const RunLog plain = run(GetParam(), false);
    const RunLog fast = run(GetParam(), true);
    EXPECT_EQ(fast.seen, plain.seen);
    EXPECT_EQ(fast.sent, plain.sent);
    // ...and every character written reached the line once, in order.
    EXPECT_EQ(plain.sent, plain.written);
    EXPECT_GT(plain.written.size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UartRoutineShortPaths,
    ::testing::Values(ShortPathRow{"u8250_room1", vpc::UartType::U8250, false, 1},
                      ShortPathRow{"u8250_room5", vpc::UartType::U8250, false, 5},
                      ShortPathRow{"u8250_room64", vpc::UartType::U8250, false, 64},
                      ShortPathRow{"u8250_room_large", vpc::UartType::U8250, false, 1 << 20},
                      ShortPathRow{"u16550_room1", vpc::UartType::U16550A, false, 1},
                      ShortPathRow{"u16550_fifo_room16", vpc::UartType::U16550A, true, 16},
                      ShortPathRow{"u16550_fifo_room64", vpc::UartType::U16550A, true, 64},
                      ShortPathRow{"u16550_fifo_room_large", vpc::UartType::U16550A, true, 1 << 20}),
    [](const ::testing::TestParamInfo<ShortPathRow>& row) { return std::string(row.param.name); });

// A routine's IRQ line as levels in turn, from the level the pair saw last:
// rises noted and shown at the end (pic_latch_edge, then the last level)
// latch what the pair latched with every edge shown as it came.
struct EdgeRow {
    const char* name;
    bool start;
    std::vector<bool> levels;
};

class PicDeferredEdges : public ::testing::TestWithParam<EdgeRow> {};

TEST_P(PicDeferredEdges, LatchWhatEachEdgeWouldHave) {
    for (const int irq : {IRQ, 11}) {
        vpc::PicPair each, deferred;
        vpc::pic_reset(each);
        vpc::pic_reset(deferred);
        vpc::pic_set_line(each, irq, GetParam().start);
        vpc::pic_set_line(deferred, irq, GetParam().start);
        (void)vpc::pic_acknowledge(each);  // a request latched at the start is in service
        (void)vpc::pic_acknowledge(deferred);
        bool level = GetParam().start, rose = false;
        for (const bool next : GetParam().levels) {
            vpc::pic_set_line(each, irq, next);
            rose |= next && !level;
            level = next;
        }
        if (rose) vpc::pic_latch_edge(deferred, irq);
        vpc::pic_set_line(deferred, irq, level);
        EXPECT_EQ(deferred.master.irr, each.master.irr) << "IRQ " << irq;
        EXPECT_EQ(deferred.slave.irr, each.slave.irr) << "IRQ " << irq;
        EXPECT_EQ(deferred.master.lines, each.master.lines) << "IRQ " << irq;
        EXPECT_EQ(deferred.slave.lines, each.slave.lines) << "IRQ " << irq;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PicDeferredEdges,
    ::testing::Values(EdgeRow{"high_stays", true, {}}, EdgeRow{"high_drops", true, {false}},
                      EdgeRow{"high_drops_rises", true, {false, true}},
                      EdgeRow{"transmit_routine", true, {false, true, false, true, false}},
                      EdgeRow{"low_rises", false, {true}}, EdgeRow{"low_pulse", false, {true, false}},
                      EdgeRow{"low_stays", false, {false, false}}),
    [](const ::testing::TestParamInfo<EdgeRow>& row) { return std::string(row.param.name); });

}  // namespace
