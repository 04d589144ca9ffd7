// The UART model, driven through its registers on the manual clock, and its
// line boundary (batches to and from the backend) on the real clock.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"
#include "support/vpc_scripted_line.h"

namespace {

using namespace uart;
using vpctest::ScriptedLine;

constexpr std::uint16_t BASE = 0x3F8;
constexpr int IRQ = 4;

// Character time at 115200 / divisor, 8N1 (10 bits).
std::uint64_t char_ns(unsigned divisor) { return (10ull * divisor * 1'000'000'000ull + 115199) / 115200; }

// Programs the UART at BASE for 115200 / divisor bit/s, 8N1.
void set_speed_8n1(std::uint8_t divisor) {
    pc_outp(BASE + LCR, LCR_DLAB);
    pc_outp(BASE + DLL, divisor);
    pc_outp(BASE + DLM, 0);
    pc_outp(BASE + LCR, 0x03);
}

// A UART on the manual clock at 9600 bit/s, 8N1, on a scripted line.
class UartOnManualClock : public ::testing::Test {
protected:
    void attach(vpc::UartType type) {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        cfg.idle_advances = false;
        machine = std::make_unique<vpc::Machine>(cfg);
        auto l = std::make_unique<ScriptedLine>();
        line = l.get();
        vpc::UartConfig uc;
        uc.base = BASE;
        uc.irq = IRQ;
        uc.type = type;
        std::string err;
        ASSERT_TRUE(vpc::attach_uart(uc, std::move(l), &err)) << err;
        set_speed_8n1(12);  // 9600 bit/s
    }

    static void out(std::uint16_t reg, std::uint8_t v) { pc_outp(BASE + reg, v); }
    static std::uint8_t in(std::uint16_t reg) { return pc_inp(BASE + reg); }

    std::unique_ptr<vpc::Machine> machine;
    ScriptedLine* line = nullptr;
};

class UartModelTest : public UartOnManualClock, public ::testing::WithParamInterface<vpc::UartType> {
protected:
    void SetUp() override { attach(GetParam()); }
};

// One step of a register script: a write, a read with its expected value
// (under a mask), or moving the clock on by some character times.
struct Step {
    enum Kind { W, R, WAIT_CHARS, FEED } kind;
    std::uint16_t reg;
    std::uint8_t value;
    std::uint8_t mask = 0xFF;
    const char* note = "";
};

void run_script(const std::vector<Step>& steps, ScriptedLine* line, const char* name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.kind) {
        case Step::W: pc_outp(BASE + s.reg, s.value); break;
        case Step::R: {
            std::uint8_t got = pc_inp(BASE + s.reg);
            EXPECT_EQ(got & s.mask, s.value & s.mask)
                << name << " row " << i << " (" << s.note << "): reg " << s.reg << " read 0x" << std::hex
                << int(got) << " expected 0x" << int(s.value) << " mask 0x" << int(s.mask);
            break;
        }
        case Step::WAIT_CHARS: vpc::clock_advance_ns(s.value * char_ns(12)); break;
        case Step::FEED: line->feed(static_cast<std::uint8_t>(s.reg), s.value); break;
        }
    }
}

TEST_P(UartModelTest, DivisorLatchAndLineFormat) {
    run_script({
        {Step::W, LCR, LCR_DLAB | 0x1F, 0xFF, "DLAB on, 8E2"},
        {Step::W, DLL, 0x30},
        {Step::W, DLM, 0x01},
        {Step::R, DLL, 0x30, 0xFF, "DLL reads back"},
        {Step::R, DLM, 0x01, 0xFF, "DLM reads back"},
        {Step::W, LCR, 0x1F, 0xFF, "DLAB off"},
        {Step::R, IER, 0x00, 0xFF, "IER is not the latch"},
        {Step::R, LCR, 0x1F, 0xFF, "LCR reads back"},
    }, line, "divisor");
    std::lock_guard<std::mutex> l(line->mx);
    EXPECT_EQ(line->format.nominal_bps, 115200u / 0x130);
    EXPECT_EQ(line->format.data_bits, 8);
    EXPECT_EQ(line->format.parity, 'E');
    EXPECT_EQ(line->format.stop_bits_x2, 4);
}

TEST_P(UartModelTest, ThreEmptyIndicationAndPacing) {
    run_script({
        {Step::R, IIR, IIR_NO_INT, 0x0F, "nothing enabled"},
        {Step::R, LSR, LSR_THRE | LSR_TEMT, 0x61, "idle transmitter"},
        {Step::W, IER, IER_THRI, 0xFF, "enable THRI with THR empty"},
        {Step::R, IIR, IIR_THRI, 0x0F, "THRE reported"},
        {Step::R, IIR, IIR_NO_INT, 0x0F, "IIR read cleared it"},
        {Step::W, IER, IER_THRI, 0xFF, "second IER write"},
        {Step::R, IIR, IIR_THRI, 0x0F, "raised again"},
        {Step::W, THR, 'A', 0xFF, "A goes to the shift register"},
        {Step::W, THR, 'B', 0xFF, "B waits in THR"},
        {Step::R, IIR, IIR_NO_INT, 0x0F, "THR write cleared THRE"},
        {Step::R, LSR, 0x00, 0x60, "THR and shift register full"},
        {Step::WAIT_CHARS, 0, 1, 0xFF, "A leaves"},
        {Step::R, LSR, LSR_THRE, 0x60, "B in the shift register"},
        {Step::R, IIR, IIR_THRI, 0x0F, "THRE again"},
        {Step::WAIT_CHARS, 0, 1, 0xFF, "B leaves"},
        {Step::R, LSR, LSR_THRE | LSR_TEMT, 0x60, "all sent"},
        {Step::W, IER, 0, 0xFF, "disable"},
        {Step::R, IIR, IIR_NO_INT, 0x0F, "nothing pending"},
    }, line, "thre");
    EXPECT_EQ(line->sent_bytes(), (std::vector<std::uint8_t>{'A', 'B'}));
}

TEST_P(UartModelTest, CharacterTimeIsExact) {
    out(THR, 'x');
    vpc::clock_advance_ns(char_ns(12) - 1000);
    EXPECT_EQ(in(LSR) & LSR_TEMT, 0) << "still shifting just before the character time";
    EXPECT_EQ(line->sent_bytes().size(), 1u) << "handed to the line when committed";
    vpc::clock_advance_ns(2000);
    EXPECT_EQ(in(LSR) & LSR_TEMT, LSR_TEMT);
    EXPECT_EQ(line->sent_bytes().size(), 1u);
}

TEST_P(UartModelTest, InterruptPriorities) {
    run_script({
        {Step::W, MCR, MCR_OUT2},
        {Step::W, IER, IER_MASK, 0xFF, "every source"},
        {Step::R, LSR, LSR_THRE, LSR_THRE | LSR_DR, "only THR empty"},
        {Step::FEED, 0x55, vpc::RX_ERR_PARITY, 0xFF, "a byte with a parity error"},
        {Step::WAIT_CHARS, 0, 1},
        {Step::R, IIR, IIR_RLSI, 0x0F, "line status first"},
        {Step::R, LSR, LSR_DR | LSR_PE, 0x0F, "DR and PE"},
        {Step::R, LSR, LSR_DR, 0x0F, "PE cleared by the read"},
        {Step::R, IIR, IIR_RDI, 0x0F, "then received data"},
        {Step::R, RBR, 0x55},
        {Step::R, IIR, IIR_THRI, 0x0F, "then THRE"},
        {Step::R, IIR, IIR_NO_INT, 0x0F, "reported once"},
    }, line, "priorities");
    line->set_inputs({false, true, true, true});  // CTS drops, RI rises
    run_script({
        {Step::R, IIR, IIR_MSI, 0x0F, "modem status last"},
        {Step::R, MSR, MSR_DCTS | MSR_DSR | MSR_DCD | MSR_RI, 0xFF, "DCTS, RI on, no TERI yet"},
        {Step::R, MSR, MSR_DSR | MSR_DCD | MSR_RI, 0xFF, "deltas cleared by the read"},
        {Step::R, IIR, IIR_NO_INT, 0x0F},
    }, line, "msr");
    line->set_inputs({false, true, true, false});  // RI trailing edge
    run_script({
        {Step::R, MSR, MSR_TERI | MSR_DSR | MSR_DCD, 0xFF, "TERI on the trailing edge"},
    }, line, "teri");
}

TEST_P(UartModelTest, LoopbackMapsOutputsAndData) {
    run_script({
        {Step::W, MCR, MCR_LOOP | MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2, 0xFF, "loop, all outputs"},
        {Step::R, MSR, 0xF0, 0xF0, "CTS DSR RI DCD from RTS DTR OUT1 OUT2"},
        {Step::W, MCR, MCR_LOOP | MCR_DTR},
        {Step::R, MSR, MSR_DSR, 0xF0, "only DTR->DSR"},
        {Step::W, MCR, MCR_LOOP | MCR_RTS},
        {Step::R, MSR, MSR_CTS, 0xF0, "only RTS->CTS"},
        {Step::W, THR, 0x5A, 0xFF, "sent to ourselves"},
        {Step::WAIT_CHARS, 0, 1},
        {Step::R, LSR, LSR_DR, LSR_DR, "received"},
        {Step::R, RBR, 0x5A},
        {Step::W, THR, 1}, {Step::WAIT_CHARS, 0, 1},
        {Step::W, THR, 2}, {Step::WAIT_CHARS, 0, 1},
    }, line, "loopback");
    std::uint8_t lsr = in(LSR);
    EXPECT_EQ(lsr & LSR_OE, LSR_OE) << "second byte overran RBR";
    EXPECT_EQ(in(RBR), 2) << "RBR overwritten by the newer byte";
    EXPECT_TRUE(line->sent_bytes().empty()) << "nothing reaches the line in loopback";
    std::lock_guard<std::mutex> l(line->mx);
    EXPECT_FALSE(line->dtr);
    EXPECT_FALSE(line->rts);
}

// The PIC's request register, read with OCW3.
std::uint8_t master_irr() {
    pc_outp(0x20, 0x0A);
    return pc_inp(0x20);
}

TEST_P(UartModelTest, Out2GatesTheIrqLine) {
    // IRQ 4 stays masked (the BIOS's state): only the request latch shows.
    out(IER, IER_THRI);
    EXPECT_EQ(in(IIR) & 0x0F, IIR_THRI);
    EXPECT_EQ(master_irr() & (1 << IRQ), 0) << "INTR without OUT2 does not reach the bus";
    out(IER, IER_THRI);
    out(MCR, MCR_OUT2);
    EXPECT_EQ(master_irr() & (1 << IRQ), 1 << IRQ) << "OUT2 lets the edge through";
}

TEST_P(UartModelTest, ScratchAndBreak) {
    out(SCR, 0xA5);
    if (GetParam() == vpc::UartType::U8250) {
        EXPECT_EQ(in(SCR), 0xFF) << "the 8250 has no scratch register";
    } else {
        EXPECT_EQ(in(SCR), 0xA5);
    }
    out(LCR, 0x03 | LCR_BREAK);
    {
        std::lock_guard<std::mutex> l(line->mx);
        EXPECT_TRUE(line->brk);
    }
    out(LCR, 0x03);
    std::lock_guard<std::mutex> l(line->mx);
    EXPECT_FALSE(line->brk);
}

// A carrier that drops behind the last characters (a peer that ends after
// its last output) is seen only once they have all entered RBR: the one
// still being shifted in when the drop came is not overtaken by it.
TEST_P(UartModelTest, CarrierDropComesAfterTheCharacterOnItsWay) {
    if (GetParam() == vpc::UartType::U16550A) out(FCR, 0x01);  // FIFO: room for all three
    line->set_inputs({true, true, true, false});
    vpc::clock_advance_ns(char_ns(12));
    (void)in(MSR);
    for (char c : std::string("xyz")) line->feed(static_cast<std::uint8_t>(c));
    vpc::clock_advance_ns(char_ns(12) / 2);  // 'x' is on its way in
    (void)in(LSR);
    line->set_inputs({true, true, false, false});
    std::string got;
    for (int step = 0; step < 100 && (in(MSR) & MSR_DCD) != 0; ++step) {
        if (in(LSR) & LSR_DR) got.push_back(static_cast<char>(in(RBR)));
        vpc::clock_advance_ns(char_ns(12) / 10);
    }
    while (in(LSR) & LSR_DR) got.push_back(static_cast<char>(in(RBR)));
    EXPECT_EQ(in(MSR) & MSR_DCD, 0) << "the carrier drops";
    EXPECT_GE(got.size(), 1u) << "the character on its way when the carrier dropped was overtaken";
}

// A stream read behind its schedule, as a receive routine reads one that
// arrives faster than it runs: every character, its line errors and the
// overruns the line reported come out exactly as defined per character (the
// errors of the character at the top of the FIFO in LSR; an overrun once the
// character that carries it has entered), whatever the word length. The
// model takes such a stream a character per RBR read on a short path: the
// rows put errors at its ends, next to each other and back to back with it.
struct StreamErrorRow {
    const char* name;
    std::uint8_t lcr;
    std::vector<std::pair<int, std::uint8_t>> errors;  // (position, backend error bits)
};

class UartStreamErrors : public UartOnManualClock, public ::testing::WithParamInterface<StreamErrorRow> {};

TEST_P(UartStreamErrors, ReadBehindTheScheduleComeOutPerCharacter) {
    const StreamErrorRow& row = GetParam();
    for (const vpc::UartType type : {vpc::UartType::U8250, vpc::UartType::U16550A}) {
        SCOPED_TRACE(type == vpc::UartType::U8250 ? "8250" : "16550A");
        machine.reset();
        attach(type);
        out(LCR, row.lcr);
        const bool fifo = type == vpc::UartType::U16550A;
        if (fifo) out(FCR, FCR_ENABLE);
        const int capacity = fifo ? 16 : 1;
        constexpr int N = 80;
        std::vector<std::uint8_t> errors(N, 0);
        for (const auto& [pos, e] : row.errors) errors[static_cast<std::size_t>(pos)] = e;
        // Expected per character: its own PE FE BI when it is at the top; an
        // overrun from the read after the one that let its character in.
        std::vector<std::uint8_t> expect(N, 0);
        for (int i = 0; i < N; ++i) {
            expect[static_cast<std::size_t>(i)] |= errors[static_cast<std::size_t>(i)] & (LSR_PE | LSR_FE | LSR_BI);
            if (errors[static_cast<std::size_t>(i)] & vpc::RX_ERR_OVERRUN) {
                expect[static_cast<std::size_t>(std::max(0, i - capacity + 1))] |= LSR_OE;
            }
        }
        const std::uint8_t mask = row.lcr == 0x03 ? 0xFF : 0x7F;
        for (int i = 0; i < N; ++i) line->feed(static_cast<std::uint8_t>(0xC0 ^ (i * 37)), errors[static_cast<std::size_t>(i)]);
        vpc::clock_advance_ns(4 * N * char_ns(12));
        for (int i = 0; i < N; ++i) {
            const std::uint8_t lsr = in(LSR);
            ASSERT_NE(lsr & LSR_DR, 0) << "character " << i;
            EXPECT_EQ(lsr & LSR_ERRORS, expect[static_cast<std::size_t>(i)]) << "character " << i;
            EXPECT_EQ(in(RBR), static_cast<std::uint8_t>((0xC0 ^ (i * 37)) & mask)) << "character " << i;
        }
        EXPECT_EQ(in(LSR) & (LSR_DR | LSR_ERRORS), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UartStreamErrors,
    ::testing::Values(StreamErrorRow{"clean", 0x03, {}},
                      StreamErrorRow{"ends", 0x03, {{0, LSR_PE}, {79, LSR_FE}}},
                      StreamErrorRow{"neighbours", 0x03, {{20, LSR_PE}, {21, LSR_FE}, {22, LSR_BI}}},
                      StreamErrorRow{"overruns", 0x03, {{5, vpc::RX_ERR_OVERRUN}, {30, vpc::RX_ERR_OVERRUN | LSR_PE}, {31, vpc::RX_ERR_OVERRUN}}},
                      StreamErrorRow{"seven_bits", 0x02, {{17, LSR_FE}, {40, vpc::RX_ERR_OVERRUN}}}),
    [](const ::testing::TestParamInfo<StreamErrorRow>& row) { return std::string(row.param.name); });

// The receiver's streaming run (RBR reads back to back at one time, as a
// receive routine reads a stream behind its schedule) against the plain
// per-character step it short-cuts: the same stream read with an SCR read
// before every RBR read (any access but RBR and LSR ends a run) gives the
// same characters, line status and interrupt identification at every read,
// and the same arrivals round after round. The rows cross the receive
// batch's bounds (256), the catch-up window (1024 characters behind),
// errors and overruns, and a stream that arrives while it is read.
struct StreamRunRow {
    const char* name;
    std::uint8_t lcr;
    int chars;
    int round_chars;  // character times the clock moves between rounds
    std::vector<std::pair<int, std::uint8_t>> errors;
};

class UartStreamRun : public UartOnManualClock, public ::testing::WithParamInterface<StreamRunRow> {
protected:
    // What a reader sees, read by read: IIR at each round, then LSR and RBR
    // until DR clears.
    std::vector<std::uint16_t> trace(vpc::UartType type, bool plain) {
        const StreamRunRow& row = GetParam();
        machine.reset();
        attach(type);
        out(LCR, row.lcr);
        if (type == vpc::UartType::U16550A) out(FCR, FCR_ENABLE | 0x80);  // trigger level 8
        out(IER, IER_RDI | IER_RLSI);
        std::vector<std::uint8_t> errors(static_cast<std::size_t>(row.chars), 0);
        for (const auto& [pos, e] : row.errors) errors[static_cast<std::size_t>(pos)] = e;
        for (int i = 0; i < row.chars; ++i) {
            line->feed(static_cast<std::uint8_t>(0x5A ^ (i * 29)), errors[static_cast<std::size_t>(i)]);
        }
        std::vector<std::uint16_t> seen;
        int got = 0;
        for (int round = 0; round < 4 * row.chars && got < row.chars; ++round) {
            vpc::clock_advance_ns(static_cast<std::uint64_t>(row.round_chars) * char_ns(12));
            seen.push_back(static_cast<std::uint16_t>(0x100 | in(IIR)));
            for (int k = 0; k <= row.chars; ++k) {
                const std::uint8_t lsr = in(LSR);
                seen.push_back(static_cast<std::uint16_t>(0x200 | lsr));
                if ((lsr & LSR_DR) == 0) break;
                if (plain) (void)in(SCR);
                seen.push_back(in(RBR));
                ++got;
            }
        }
        EXPECT_EQ(got, row.chars);
        return seen;
    }
};

TEST_P(UartStreamRun, ReadsAsThePerCharacterStep) {
    for (const vpc::UartType type : {vpc::UartType::U8250, vpc::UartType::U16550A}) {
        SCOPED_TRACE(type == vpc::UartType::U8250 ? "8250" : "16550A");
        const std::vector<std::uint16_t> plain = trace(type, true);
        const std::vector<std::uint16_t> run = trace(type, false);
        ASSERT_EQ(run.size(), plain.size());
        for (std::size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run[i], plain[i]) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UartStreamRun,
    ::testing::Values(StreamRunRow{"far_behind", 0x03, 1100, 2400, {}},
                      StreamRunRow{"arriving", 0x03, 300, 37, {}},
                      StreamRunRow{"batch_edges", 0x03, 520, 1000,
                                   {{0, LSR_PE}, {255, LSR_FE}, {256, LSR_BI}, {257, vpc::RX_ERR_OVERRUN}, {511, LSR_PE}}},
                      StreamRunRow{"errors_arriving", 0x02, 300, 23,
                                   {{40, LSR_FE}, {41, LSR_PE}, {200, vpc::RX_ERR_OVERRUN | LSR_PE}, {299, LSR_BI}}}),
    [](const ::testing::TestParamInfo<StreamRunRow>& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Types, UartModelTest,
                         ::testing::Values(vpc::UartType::U8250, vpc::UartType::U16450, vpc::UartType::U16550A));

class Uart16550Test : public UartModelTest {};

TEST_P(Uart16550Test, FifoTriggerAndTimeout) {
    run_script({
        {Step::W, FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | 0x40, 0xFF, "FIFO on, trigger 4"},
        {Step::W, IER, IER_RDI},
        {Step::R, IIR, IIR_FIFO_ON | IIR_NO_INT, 0xCF, "FIFO bits"},
        {Step::FEED, 1, 0}, {Step::FEED, 2, 0}, {Step::FEED, 3, 0},
        {Step::WAIT_CHARS, 0, 3},
        {Step::R, IIR, IIR_FIFO_ON | IIR_NO_INT, 0xCF, "three below the trigger"},
        {Step::WAIT_CHARS, 0, 4},
        {Step::R, IIR, IIR_FIFO_ON | IIR_CTI, 0xCF, "character time-out"},
        {Step::R, RBR, 1}, {Step::R, RBR, 2},
        {Step::R, IIR, IIR_FIFO_ON | IIR_NO_INT, 0xCF, "a read restarts the time-out"},
        {Step::FEED, 4, 0}, {Step::FEED, 5, 0}, {Step::FEED, 6, 0},
        {Step::WAIT_CHARS, 0, 3},
        {Step::R, IIR, IIR_FIFO_ON | IIR_RDI, 0xCF, "four at the trigger"},
        {Step::R, RBR, 3}, {Step::R, RBR, 4}, {Step::R, RBR, 5}, {Step::R, RBR, 6},
        {Step::R, LSR, 0, LSR_DR, "empty"},
    }, line, "fifo");
}

TEST_P(Uart16550Test, TransmitFifoSendsBackToBack) {
    out(FCR, FCR_ENABLE);
    for (int i = 0; i < 16; ++i) out(THR, static_cast<std::uint8_t>(i));
    vpc::clock_advance_ns(16 * char_ns(12));
    EXPECT_EQ(line->sent_bytes().size(), 16u);
    EXPECT_EQ(in(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
}

INSTANTIATE_TEST_SUITE_P(Fifo, Uart16550Test, ::testing::Values(vpc::UartType::U16550A));

// A transmitter kept fed on the real clock, as a transmit routine feeds it
// (a FIFO's worth, or a character, each time THRE shows): every character
// reaches the line once and in order, whatever room the backend reports (a
// batch that fills at every character, or at odd points of the FIFO's
// refills). The model hands the character a stream writes on a short path
// while the transmit batch is open with room; the rows put the batch's ends
// everywhere against it.
struct TxStreamRow {
    const char* name;
    vpc::UartType type;
    std::size_t room;
};

class UartTransmitStream : public ::testing::TestWithParam<TxStreamRow> {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.time_scale = 1;
        machine = std::make_unique<vpc::Machine>(cfg);
        auto l = std::make_unique<ScriptedLine>();
        line = l.get();
        line->room = GetParam().room;
        std::string err;
        ASSERT_TRUE(vpc::attach_uart({BASE, IRQ, 16, GetParam().type}, std::move(l), &err)) << err;
        set_speed_8n1(1);  // 115200 bit/s x16: a character takes about 5 us
    }
    void TearDown() override { vpc::detach_uart(BASE); }

    std::unique_ptr<vpc::Machine> machine;
    ScriptedLine* line = nullptr;
};

TEST_P(UartTransmitStream, EveryCharacterReachesTheLineOnceInOrder) {
    const bool fifo = GetParam().type == vpc::UartType::U16550A;
    if (fifo) pc_outp(BASE + FCR, FCR_ENABLE);
    constexpr std::size_t N = 2000;
    std::vector<std::uint8_t> want;
    while (want.size() < N) {
        while ((pc_inp(BASE + LSR) & LSR_THRE) == 0) {
        }
        for (int k = 0; k < (fifo ? 16 : 1) && want.size() < N; ++k) {
            want.push_back(static_cast<std::uint8_t>(want.size() * 131 + 7));
            pc_outp(BASE + THR, want.back());
        }
    }
    while ((pc_inp(BASE + LSR) & LSR_TEMT) == 0) {
    }
    for (int i = 0; i < 1000 && line->sent_bytes().size() < N; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a batch left behind goes out on its own
    }
    EXPECT_EQ(line->sent_bytes(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UartTransmitStream,
    ::testing::Values(TxStreamRow{"u8250_room64", vpc::UartType::U8250, 64},
                      TxStreamRow{"u8250_room1", vpc::UartType::U8250, 1},
                      TxStreamRow{"u16550_room64", vpc::UartType::U16550A, 64},
                      TxStreamRow{"u16550_room1", vpc::UartType::U16550A, 1},
                      TxStreamRow{"u16550_room5", vpc::UartType::U16550A, 5},
                      TxStreamRow{"u16550_room16", vpc::UartType::U16550A, 16}),
    [](const ::testing::TestParamInfo<TxStreamRow>& row) { return std::string(row.param.name); });

// ---- the line boundary on the real clock -------------------------------------------

// A line that logs, in the order they reach it, the bytes the UART hands it
// and the line controls, and feeds a queue of received bytes.
class LoggingLine final : public vpc::Backend {
public:
    void start(vpc::LineEvents* e) override { events_ = e; }
    void stop() override {}
    std::size_t tx_room() override { return 4096; }
    void tx_write(const std::uint8_t* d, std::size_t n) override {
        std::lock_guard<std::mutex> l(mx_);
        log_.append(reinterpret_cast<const char*>(d), n);
    }
    int rx_pop(std::uint8_t* errors) override {
        std::lock_guard<std::mutex> l(mx_);
        *errors = 0;
        if (incoming_.empty()) return -1;
        const int b = incoming_.front();
        incoming_.pop_front();
        return b;
    }
    void set_format(const vpc::LineFormat& f) override { note("<format " + std::to_string(f.data_bits) + ">"); }
    void set_outputs(bool dtr, bool) override { note(dtr ? "<dtr on>" : "<dtr off>"); }
    void set_break(bool on) override { note(on ? "<break on>" : "<break off>"); }
    vpc::ModemInputs inputs() override {
        std::lock_guard<std::mutex> l(mx_);
        return in_;
    }
    const char* kind() const override { return "logging"; }

    // Queues bytes and, in the same instant, new connector inputs.
    void feed_then_inputs(const std::string& bytes, vpc::ModemInputs in) {
        {
            std::lock_guard<std::mutex> l(mx_);
            incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
            in_ = in;
        }
        events_->rx_ready();
        events_->inputs_changed();
    }
    std::string log() {
        std::lock_guard<std::mutex> l(mx_);
        return log_;
    }

private:
    void note(const std::string& s) {
        std::lock_guard<std::mutex> l(mx_);
        log_ += s;
    }
    vpc::LineEvents* events_ = nullptr;
    std::mutex mx_;
    std::string log_;
    std::deque<std::uint8_t> incoming_;
    vpc::ModemInputs in_{true, true, true, false};
};

class UartLineBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.time_scale = 1;
        machine = std::make_unique<vpc::Machine>(cfg);
        auto l = std::make_unique<LoggingLine>();
        line = l.get();
        std::string err;
        ASSERT_TRUE(vpc::attach_uart({BASE, IRQ, 1, vpc::UartType::U16550A}, std::move(l), &err)) << err;
        set_speed_8n1(12);  // 9600 bit/s: a character takes about 1 ms
        pc_outp(BASE + MCR, MCR_DTR);
        pc_outp(BASE + FCR, FCR_ENABLE);
    }
    void TearDown() override { vpc::detach_uart(BASE); }

    // Waits up to a second of host time, without touching the machine.
    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

    std::unique_ptr<vpc::Machine> machine;
    LoggingLine* line = nullptr;
};

// Characters written before a line control reach the line before it, even
// while they wait in a transmit batch.
struct ControlRow {
    std::uint16_t reg;
    std::uint8_t value;
    const char* expect;
};

class UartLineControls : public UartLineBoundary, public ::testing::WithParamInterface<ControlRow> {};

TEST_P(UartLineControls, FollowTheCharactersWrittenBeforeThem) {
    const std::string before = line->log();
    for (char c : std::string("abc")) pc_outp(BASE + THR, static_cast<std::uint8_t>(c));
    pc_outp(BASE + GetParam().reg, GetParam().value);
    EXPECT_EQ(line->log().substr(before.size()), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Controls, UartLineControls,
                         ::testing::Values(ControlRow{LCR, 0x03 | LCR_BREAK, "abc<break on>"},
                                           ControlRow{LCR, 0x02, "abc<format 7>"},
                                           ControlRow{MCR, 0, "abc<dtr off>"}));

// A batch the program leaves behind goes out on its own: nobody touches the
// machine after the writes.
TEST_F(UartLineBoundary, ABatchLeftBehindReachesTheLine) {
    const std::string before = line->log();
    for (char c : std::string("hello")) pc_outp(BASE + THR, static_cast<std::uint8_t>(c));
    EXPECT_TRUE(eventually([&] { return line->log().size() == before.size() + 5; }));
    EXPECT_EQ(line->log().substr(before.size()), "hello");
}

// A carrier that drops right behind some characters drops, as the program
// sees it, no earlier than when they have left the line for the UART (at most
// a FIFO and the shift register still to read), though the model took them
// all from the line at once.
TEST_F(UartLineBoundary, CarrierDropsBehindTheCharactersBeforeIt) {
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    constexpr std::size_t HELD_BY_THE_UART = 16 + 1;
    line->feed_then_inputs(data, vpc::ModemInputs{true, true, false, false});
    std::string got;
    std::size_t read_with_carrier = 0;
    ASSERT_TRUE(eventually([&] {
        while (got.size() < data.size() && (pc_inp(BASE + LSR) & LSR_DR)) {
            if ((pc_inp(BASE + MSR) & MSR_DCD) != 0) read_with_carrier = got.size() + 1;
            got += static_cast<char>(pc_inp(BASE + RBR));
        }
        return got.size() == data.size();
    }));
    EXPECT_EQ(got, data);
    EXPECT_GE(read_with_carrier, data.size() - HELD_BY_THE_UART);
    EXPECT_TRUE(eventually([] { return (pc_inp(BASE + MSR) & MSR_DCD) == 0; }));
}

// A transmitter refilled a little late (the host's scheduling, the device
// thread's looks while the foreground is busy: up to a few ms) loses no
// line time: a real UART with a ring behind it would have kept the line
// busy, so the next characters start back to back with the last one and
// their time has passed by the time the burst is written.
struct LateRow {
    std::chrono::microseconds late;       // how late the refill comes
    std::chrono::microseconds gap_bound;  // a round whose host took longer tells nothing
    const char* note;
};

class UartLateRefill : public UartLineBoundary, public ::testing::WithParamInterface<LateRow> {};

TEST_P(UartLateRefill, LosesNoLineTime) {
#if defined(__SANITIZE_THREAD__)
    // Real host time is the premise: under ThreadSanitizer a 16-byte burst
    // and the model's look at it take as long as the slack being tested.
    GTEST_SKIP() << "needs host timing that ThreadSanitizer does not give";
#endif
    using Clock = std::chrono::steady_clock;
    // Longer than the burst's own 1.4 ms of line time, so that when the burst
    // starts back to back with the last character its time has passed by the
    // check.
    const auto LATE = GetParam().late;
    // The premise needs the whole late burst written within the bound the
    // model absorbs; a host that slept or wrote far slower (a sanitizer
    // build) makes the round tell nothing: retry it.
    const auto GAP_BOUND = GetParam().gap_bound;
    constexpr int ROUNDS = 10;
    set_speed_8n1(1);  // 115200 bit/s: 16 characters take 1.4 ms
    auto burst = [] {
        for (int i = 0; i < 16; ++i) pc_outp(BASE + THR, static_cast<std::uint8_t>('a' + i));
    };
    auto drained = [] { return (pc_inp(BASE + LSR) & LSR_TEMT) != 0; };
    int tried = 0;
    for (; tried < ROUNDS; ++tried) {
        burst();
        // Watched closely (1.4 ms of polling): the gap counts from the last
        // look that still saw the line busy, the earliest the line can have
        // gone idle (a poller descheduled past the drain sees it late).
        const auto give_up = Clock::now() + std::chrono::seconds(1);
        auto idle_since = Clock::now();
        while (Clock::now() < give_up) {
            const auto looked = Clock::now();
            if (drained()) break;
            idle_since = looked;
            std::this_thread::yield();
        }
        ASSERT_TRUE(drained());
        std::this_thread::sleep_for(LATE);
        burst();
        const bool at_once = drained();
        if (Clock::now() - idle_since > GAP_BOUND) continue;
        EXPECT_TRUE(at_once) << "the late burst waited for its own line time";
        break;
    }
    // Every round too slow to tell anything is the host's load, not a fault.
    if (tried == ROUNDS) GTEST_SKIP() << "the host never wrote the burst within " << GAP_BOUND.count() << " us";
}

INSTANTIATE_TEST_SUITE_P(
    Lateness, UartLateRefill,
    ::testing::Values(LateRow{std::chrono::microseconds(1600), std::chrono::microseconds(4000),
                              "the device thread's look behind a busy foreground"},
                      LateRow{std::chrono::microseconds(3000), std::chrono::microseconds(4700),
                              "an idle foreground's latest wake-up in a long burst, scheduled 1 ms late"}));

// A paced stream through an interrupt routine that sends one byte per THRE
// (as the driver does), with the foreground idle between: the foreground
// wakes a little late for each THRE, later as the burst grows, and serves a
// few milliseconds of characters per wake-up (each routine catches the
// transmitter up back to back); the device thread, whose looks only back the
// idle waits up, sleeps meanwhile. Bounds on counts, not on speed: a slower
// host only makes fewer wake-ups.
std::atomic<std::uint32_t> g_stream_sent{0};
constexpr std::uint32_t STREAM_TOTAL = 5760;  // half a second at 115200 bit/s

void stream_isr() {
    for (int guard = 0; guard < 64; ++guard) {
        const std::uint8_t iir = pc_inp(BASE + IIR);
        if (iir & IIR_NO_INT) break;
        if ((iir & IIR_ID_MASK) == IIR_THRI && g_stream_sent.load() < STREAM_TOTAL) {
            pc_outp(BASE + THR, 'x');
            g_stream_sent.fetch_add(1);
        }
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

// The calling thread's voluntary context switches: its wake-ups.
long thread_wake_ups() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST_F(UartLineBoundary, APacedStreamCostsFewWakeUpsPerByte) {
    g_stream_sent.store(0);
    set_speed_8n1(1);  // 115200 bit/s
    pc_setvect(pic::MASTER_VECTOR_BASE + IRQ, stream_isr);
    pc_outp(pic::MASTER + pic::IMR_OFFSET, pc_inp(pic::MASTER + pic::IMR_OFFSET) & ~(1u << IRQ));
    pc_outp(BASE + MCR, MCR_DTR | MCR_OUT2);
    const long wakes = thread_wake_ups();
    const std::uint64_t looks = vpc::device_looks();
    const auto t0 = std::chrono::steady_clock::now();
    pc_outp(BASE + IER, IER_THRI);
    while (g_stream_sent.load() < STREAM_TOTAL) pc_idle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long foreground = thread_wake_ups() - wakes;
    const std::uint64_t device = vpc::device_looks() - looks;
    pc_outp(BASE + IER, 0);
    // Before: a wake-up about every 8 characters, and a device look every
    // 2 ms.
    EXPECT_LE(foreground, static_cast<long>(STREAM_TOTAL / 14)) << "characters per foreground wake-up: " << STREAM_TOTAL / std::max(foreground, 1L);
    EXPECT_LE(static_cast<double>(device), 200 * seconds) << device << " device looks in " << seconds << " s";
    EXPECT_TRUE(eventually([&] { return line->log().size() >= STREAM_TOTAL; }));
    pc_outp(pic::MASTER + pic::IMR_OFFSET, pc_inp(pic::MASTER + pic::IMR_OFFSET) | (1u << IRQ));
    pc_setvect(pic::MASTER_VECTOR_BASE + IRQ, nullptr);
}

// A transmit routine as the driver's (one byte per THR-empty indication,
// looping while IIR reports one): how many bytes its first run wrote.
using SteadyClock = std::chrono::steady_clock;
std::atomic<int> g_routines{0}, g_first_run_bytes{0};
std::atomic<std::int64_t> g_first_run_at{0};  // steady clock, ns

void refill_routine() {
    int bytes = 0;
    for (int turn = 0; turn < 4096 && (pc_inp(BASE + IIR) & (IIR_NO_INT | IIR_ID_MASK)) == IIR_THRI; ++turn) {
        pc_outp(BASE + THR, 'x');
        ++bytes;
    }
    if (g_routines.fetch_add(1) == 0) {
        g_first_run_bytes = bytes;
        g_first_run_at = SteadyClock::now().time_since_epoch().count();
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}

// A transmit routine delivered later than the gap the model absorbs
// (interrupts held off here) refills from where a prompt routine would
// have, up to that gap (5 ms) behind and not before the THR-empty
// indication it answers: its first run writes that many characters back to
// back. (Restarting the line at the delivery instead, it wrote two, and on
// a line much faster than the program every following routine came late
// again.)
class LateRefill : public UartLineBoundary, public ::testing::WithParamInterface<int> {};

TEST_P(LateRefill, CatchesUpTheAbsorbedGap) {
    constexpr std::uint64_t SLACK_NS = 5'000'000;
    const std::uint64_t c = char_ns(1);
    g_routines = 0;
    g_first_run_bytes = 0;
    set_speed_8n1(1);  // 115200 bit/s
    pc_outp(BASE + FCR, 0);  // one byte per THR-empty indication
    pc_setvect(pic::MASTER_VECTOR_BASE + IRQ, refill_routine);
    pc_outp(pic::MASTER + 1, static_cast<std::uint8_t>(pc_inp(pic::MASTER + 1) & ~(1u << IRQ)));
    pc_outp(BASE + MCR, MCR_DTR | MCR_OUT2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the line idle well past the gap
    const auto hold = std::chrono::milliseconds(GetParam());
    pc_disable();
    const auto raised = SteadyClock::now();
    pc_outp(BASE + IER, IER_THRI);  // THR empty raised now; its routine waits
    std::this_thread::sleep_for(hold);
    pc_enable();
    for (int i = 0; i < 1000 && g_routines.load() == 0; ++i) pc_idle();
    pc_outp(BASE + IER, 0);
    ASSERT_GT(g_routines.load(), 0);
    const auto late = static_cast<std::uint64_t>(g_first_run_at.load() - raised.time_since_epoch().count());
    const std::uint64_t held = static_cast<std::uint64_t>(std::chrono::nanoseconds(hold).count());
    // Characters whose time has passed since the indication (at most the
    // gap), the one in the shift register and the one in THR.
    EXPECT_GE(static_cast<std::uint64_t>(g_first_run_bytes.load()), std::min(held, SLACK_NS) / c)
        << "a late routine catches up";
    EXPECT_LE(static_cast<std::uint64_t>(g_first_run_bytes.load()), std::min(late, SLACK_NS) / c + 2)
        << "no character starts before the indication it answers, nor more than the gap behind";
}

INSTANTIATE_TEST_SUITE_P(HeldOff, LateRefill, ::testing::Values(2, 20));

TEST(VpcBus, AbsentDeviceReadsOpenBus) {
    vpc::MachineConfig cfg;
    cfg.manual_clock = true;
    vpc::Machine m(cfg);
    pc_outp(0x2F8 + 7, 0x12);
    EXPECT_EQ(pc_inp(0x2F8 + 7), 0xFF);
    EXPECT_EQ(pc_inp(0x3F8 + 5), 0xFF);
}

TEST(VpcBus, TraceRecordsForegroundAccessesInOrder) {
    vpc::MachineConfig cfg;
    cfg.manual_clock = true;
    vpc::Machine m(cfg);
    vpc::trace_start();
    pc_outp(0x21, 0xEF);
    (void)pc_inp(0x21);
    auto t = vpc::trace_stop();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (vpc::PortAccess{true, 0x21, 0xEF}));
    EXPECT_EQ(t[1], (vpc::PortAccess{false, 0x21, 0xEF}));
}

TEST(VpcBus, AttachRejectsTakenRangesAndBadIrq) {
    vpc::MachineConfig cfg;
    cfg.manual_clock = true;
    vpc::Machine m(cfg);
    std::string err;
    vpc::UartConfig uc;
    EXPECT_TRUE(vpc::attach_uart(uc, std::make_unique<ScriptedLine>(), &err));
    uc.base = 0x3FC;
    EXPECT_FALSE(vpc::attach_uart(uc, std::make_unique<ScriptedLine>(), &err));
    uc.base = 0x2F8;
    uc.irq = 16;
    EXPECT_FALSE(vpc::attach_uart(uc, std::make_unique<ScriptedLine>(), &err));
    EXPECT_NE(vpc::uart_backend(0x3F8), nullptr);
    vpc::detach_uart(0x3F8);
    EXPECT_EQ(vpc::uart_backend(0x3F8), nullptr);
    EXPECT_EQ(pc_inp(0x3F8 + 5), 0xFF);
}

}  // namespace
