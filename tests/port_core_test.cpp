// Port registry, Ctrl-Break guard, millisecond clock and pause.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "caravel.h"
#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"

namespace {

// Addresses with no device behind them: the driver still builds and opens a
// record (the registry does not care whether a chip answers).
constexpr std::uint16_t kAbsentBase = 0x6000;

// The tick count stands still until a test sets it or a pause moves it, so the clock tests below
// can expect exact numbers instead of ranges.
vpc::MachineConfig manual() {
    vpc::MachineConfig c;
    c.manual_clock = true;
    return c;
}

// Each test gets its own machine, and TearDown runs before the fixture's members are destroyed, so
// ports a test leaves open are closed while the machine they were opened on still exists. The
// registry, `portindex`, `tick_last` and `zb_errno` are globals and outlive the fixture; a test
// that depends on one of the clock or error globals sets it itself.
class PortCore : public ::testing::Test {
protected:
    void TearDown() override { deinit_all_ports(); }
    vpc::Machine machine_{manual()};
};

// Ports lie eight register addresses apart, so no two overlap: index 1 is at 0x6008, index 3 at
// 0x6018. u8250_init both builds the record and opens it, so what comes back already holds a slot.
hPORT open_absent(int i) { return u8250_init(static_cast<std::uint16_t>(kAbsentBase + 8 * i), 9600, 8, 0, 1); }

// Fills the table completely, then tries both ways past the limit: u8250_init, which can only
// answer with a null pointer, and c_open_ on a bare record, which names the error.
TEST_F(PortCore, ThirtyTwoPortsOpenAndTheThirtyThirdIsRefused) {
    std::vector<hPORT> ports;
    for (int i = 0; i < MAX_PORTS; ++i) {
        hPORT p = open_absent(i);
        ASSERT_NE(p, nullptr) << "port " << i;
        EXPECT_EQ(p->slot, i);
        ports.push_back(p);
    }
    EXPECT_EQ(portindex, MAX_PORTS);
    // The index is one past those used so far, so its address is new and the refusal comes from
    // the full table rather than from a base already in use.
    EXPECT_EQ(open_absent(MAX_PORTS), nullptr);

    // port_alloc makes a record without registering it, so this succeeds even though the table is
    // full. Only c_open_ needs a slot.
    hPORT extra = port_alloc();
    ASSERT_NE(extra, nullptr);
    extra->device_type = 6;
    EXPECT_EQ(c_open_(extra), ERR_NO_PORT);
    EXPECT_EQ(extra->is_open, 0);
    // The record never got a slot, so it is freed directly rather than through deinit_port, and
    // the count of open ports must not move.
    port_free(extra);
    EXPECT_EQ(portindex, MAX_PORTS);
}

TEST_F(PortCore, InitWithoutMemoryGivesNoPort) {
    // The count of zero shows that an init that fails halfway leaves no slot taken.
    vpc::fail_next_allocations(1);
    EXPECT_EQ(open_absent(0), nullptr);
    EXPECT_EQ(portindex, 0);
}

// The first c_open_ here is already the second open, since open_absent has opened the record. The
// refusal must not count the port twice, which is why `portindex` is checked right after it.
TEST_F(PortCore, OpenTwiceAndCloseTwiceAreRefused) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c_open_(p), ERR_ALREADY_OPEN);
    EXPECT_EQ(portindex, 1);
    // Closing gives up the slot but keeps the record, so `p` may still be read and even opened
    // again. Only deinit_port ends its life.
    EXPECT_EQ(c_close_(p, 0), 0);
    EXPECT_EQ(p->slot, -1);
    EXPECT_EQ(p->is_open, 0);
    EXPECT_EQ(c_close_(p, 0), ERR_NOT_OPEN);
    // The error is that of the close inside; the record is gone all the same, so `p` must not be
    // touched after this line.
    EXPECT_EQ(deinit_port(p, 0), ERR_NOT_OPEN);  // still freed
    EXPECT_EQ(portindex, 0);
}

TEST_F(PortCore, ReopenedRecordTakesTheLowestFreeSlot) {
    hPORT p0 = open_absent(0);
    hPORT p1 = open_absent(1);
    hPORT p2 = open_absent(2);
    ASSERT_TRUE(p0 && p1 && p2);
    // After these two closes slots 0 and 2 are free and p1 still holds 1. p2 then opens into slot
    // 0, not into its former slot 2: a slot belongs to the open, not to the record.
    ASSERT_EQ(c_close_(p2, 0), 0);
    ASSERT_EQ(c_close_(p0, 0), 0);
    ASSERT_EQ(c_open_(p2), 0);
    EXPECT_EQ(p2->slot, 0);
    EXPECT_EQ(zbport[0], p2);
    EXPECT_EQ(zbport[2], nullptr);
    (void)deinit_port(p0, 0);
}

// The hook is a plain function pointer and can't capture anything, so it reports through globals.
// The test resets the counter first, so a repeated run starts from zero.
int g_cleanup_calls = 0;
void* g_cleanup_arg = nullptr;
void count_cleanup(void* data) {
    ++g_cleanup_calls;
    g_cleanup_arg = data;
}

TEST_F(PortCore, DeinitPortFreesHungBlocksAndCallsTheCleanupHook) {
    g_cleanup_calls = 0;
    hPORT quiet = open_absent(0);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(deinit_port(quiet, 0), 0);  // no hook: nothing called
    EXPECT_EQ(g_cleanup_calls, 0);

    hPORT p = open_absent(1);
    ASSERT_NE(p, nullptr);
    int marker = 0;
    // The hook receives `user_data` as its argument; the address of a local is enough to prove
    // that this very pointer came through.
    p->user_data = &marker;
    p->cleanup_hook = count_cleanup;
    // Blocks hung by other layers come from the platform heap; the leak
    // checker of the sanitizer build sees any that is not given back.
    p->ascii = static_cast<AsciiParams*>(pc_calloc(64));
    p->xmodem = static_cast<XmodemParams*>(pc_calloc(64));
    p->zmodem = static_cast<ZmodemParams*>(pc_calloc(64));
    p->kermit = static_cast<KermitParams*>(pc_calloc(64));
    // The zeroed block has `active` at 0, so this terminal has no saved hooks to put back. The
    // buffer below can be reached only through the terminal, so it has to be freed before the
    // terminal is.
    auto* term = static_cast<Terminal*>(pc_calloc(sizeof(Terminal)));
    term->buffers[1] = static_cast<std::uint8_t*>(pc_calloc(16));
    p->terminal = term;
    EXPECT_EQ(deinit_port(p, 0), 0);
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(g_cleanup_arg, &marker);
    EXPECT_EQ(portindex, 0);
}

// With no block hung on the port both calls answer -1 and change nothing, so a caller can tell
// "nothing to free" from the 0 of a real release.
TEST_F(PortCore, TermAndKermitDeinitWithoutBlocksAnswerMinusOne) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(term_deinit(p), -1);
    EXPECT_EQ(kermit_deinit(p), -1);
}

std::int16_t fake_write(hPORT, std::int16_t) { return 0; }
void fake_echo(hPORT, std::int16_t) {}

// With `active` set, the terminal counts as having replaced the port's write and echo routines,
// and term_deinit must put the saved ones back before the block that holds them is gone.
TEST_F(PortCore, TermDeinitPutsBackWhatAnActiveTerminalSaved) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    auto* term = static_cast<Terminal*>(pc_calloc(sizeof(Terminal)));
    term->active = 1;
    term->saved_write = fake_write;
    term->saved_echo = fake_echo;
    p->terminal = term;
    EXPECT_EQ(term_deinit(p), 0);
    EXPECT_EQ(p->terminal, nullptr);
    EXPECT_EQ(p->op_write, fake_write);
    EXPECT_EQ(p->echo_fn, fake_echo);
}

TEST_F(PortCore, IsAbortAnswersOnceAfterAnAbort) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vdx_is_abort(p), 0);
    // Two bits are set to show that the query clears only its own: the first call answers 1 and
    // takes ST_ABORT_SEEN away, the second answers 0, and the carrier bit is still there at the
    // end.
    p->status |= ST_ABORT_SEEN | ST_CARRIER_WATCH;
    EXPECT_EQ(vdx_is_abort(p), 1);
    EXPECT_EQ(vdx_is_abort(p), 0);
    EXPECT_EQ(p->status, ST_CARRIER_WATCH);
}

TEST_F(PortCore, OpenFillsTheEchoHookAndRegistersTheExitClose) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->echo_fn, conoutc);
    EXPECT_EQ(f_atexit, 1);
    // Closing everything also takes back the exit registration. TearDown makes the same call
    // again, so it has to cope with an empty table.
    deinit_all_ports();
    EXPECT_EQ(f_atexit, 0);
    EXPECT_EQ(zbport[0], nullptr);
}

// ---- Ctrl-Break guard ---------------------------------------------------------

TEST_F(PortCore, GuardHooksBothVectorsOnceAndCanBeHookedAgain) {
    const pc_isr_t old_1b = pc_getvect(PC_VEC_CTRL_BREAK);
    const pc_isr_t old_23 = pc_getvect(PC_VEC_CTRL_C);
    // The result counts the vectors newly hooked: 2 the first time, 0 when both already point at
    // the guard. The second call must not save the guard's own routine as the old one, or the
    // restore checked below would put the guard back instead of the original.
    EXPECT_EQ(install_ctrl_brk_(vdx_ctrl_brk_), 2);
    EXPECT_EQ(install_ctrl_brk_(vdx_ctrl_brk_), 0);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_BREAK), vdx_ctrl_brk_);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_C), vdx_ctrl_brk_);
    EXPECT_EQ(deinstall_ctrl_brk_(vdx_ctrl_brk_), 0);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_BREAK), old_1b);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_C), old_23);
    EXPECT_EQ(install_ctrl_brk_(vdx_ctrl_brk_), 2);
    EXPECT_EQ(deinstall_ctrl_brk_(vdx_ctrl_brk_), 0);
}

void someone_else() {}

// Vectors are restored one by one, and only where the guard is still in place. Writing the old
// value over another routine would cut that routine off, so Ctrl-C is left alone here while
// Ctrl-Break goes back.
TEST_F(PortCore, GuardLeavesAVectorSomeoneElseTookOver) {
    ASSERT_EQ(install_ctrl_brk_(vdx_ctrl_brk_), 2);
    const pc_isr_t mine = pc_getvect(PC_VEC_CTRL_C);
    pc_setvect(PC_VEC_CTRL_C, someone_else);
    EXPECT_EQ(deinstall_ctrl_brk_(vdx_ctrl_brk_), 0);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_C), someone_else);
    EXPECT_NE(pc_getvect(PC_VEC_CTRL_BREAK), vdx_ctrl_brk_);
    EXPECT_EQ(mine, vdx_ctrl_brk_);
    // Handing it back lets the guard restore the original.
    pc_setvect(PC_VEC_CTRL_C, vdx_ctrl_brk_);
    // The earlier call could not restore this vector, so the saved original must have been kept;
    // this second call puts it back.
    EXPECT_EQ(deinstall_ctrl_brk_(vdx_ctrl_brk_), 0);
    EXPECT_NE(pc_getvect(PC_VEC_CTRL_C), vdx_ctrl_brk_);
}

TEST_F(PortCore, GuardIsOnFromFirstOpenToLastClose) {
    const pc_isr_t old_1b = pc_getvect(PC_VEC_CTRL_BREAK);
    hPORT p0 = open_absent(0);
    hPORT p1 = open_absent(1);
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_BREAK), vdx_ctrl_brk_);
    (void)deinit_port(p0, 0);
    // One port is still open, so closing the other must leave the hooks in. Only the last close
    // restores the vectors.
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_BREAK), vdx_ctrl_brk_);
    (void)deinit_port(p1, 0);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_BREAK), old_1b);
}

TEST_F(PortCore, CtrlCDoesNotEndTheProgramWhileAPortIsOpen) {
    constexpr std::uint16_t kCtrlC = 0x2E03;  // BIOS key code
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    // DOS's own Ctrl-C routine would end the process at the next platform
    // call; the guard's routine ignores the break.
    vpc::key_push(kCtrlC);
    // Each port read is a platform call at which the pending break can strike, and the pause adds
    // two ticks of 55 ms. Reaching the check after it is the real proof, since an unguarded break
    // would have ended the process.
    for (int i = 0; i < 3; ++i) (void)pc_inp(p->reg_lsr);
    ms_pause(110);
    EXPECT_EQ(pc_getvect(PC_VEC_CTRL_C), vdx_ctrl_brk_);
}

TEST_F(PortCore, LastCloseResetsWarpDrivePriority) {
    hPORT p = open_absent(0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(set_warpdrive(4), 0);
    // The trace starts after set_warpdrive, so it holds only what the close does. On the 8259,
    // command 0xC7 makes level 7 the lowest priority, which is the chip's default order.
    vpc::trace_start();
    (void)deinit_port(p, 0);
    const auto trace = vpc::trace_stop();
    const vpc::PortAccess reset{true, pic::MASTER, 0xC7};
    EXPECT_NE(std::find(trace.begin(), trace.end(), reset), trace.end());
    EXPECT_EQ(vdx_warpdrive, 0);
}

// ---- clock and pause ----------------------------------------------------------

TEST_F(PortCore, TickCountIsFiftyFiveMillisecondsATick) {
    // `tick_last` keeps the highest count seen across tests. Left over from an earlier test, a
    // larger value would make 1000 look like a step back.
    tick_last = 0;
    vpc::clock_set_ticks(1000);
    EXPECT_EQ(GETTICKCOUNT(), 55000u);
}

TEST_F(PortCore, ClockKeepsCountingOnAfterMidnight) {
    tick_last = 0;
    // This is the last tick of a BIOS day: 1573039 * 55 = 86517145. When the count then drops to
    // 3, the clock adds 3 * 55 = 165 to what it last gave, and tick 4 brings that to 220, so time
    // never runs backwards.
    vpc::clock_set_ticks(1573039);
    EXPECT_EQ(GETTICKCOUNT(), 86517145u);
    vpc::clock_set_ticks(3);
    EXPECT_EQ(GETTICKCOUNT(), 86517145u + 165u);
    vpc::clock_set_ticks(4);
    EXPECT_EQ(GETTICKCOUNT(), 86517145u + 220u);
}

// A count a little below the last one seen (another reader recorded the
// next tick first) holds the clock; only the midnight reset counts on.
TEST_F(PortCore, ClockHoldsOnASmallStepBack) {
    tick_last = 0;
    vpc::clock_set_ticks(1000);
    EXPECT_EQ(GETTICKCOUNT(), 55000u);
    vpc::clock_set_ticks(999);
    EXPECT_EQ(GETTICKCOUNT(), 55000u);
    // After the hold the clock goes on from the real count, 1001 * 55 = 55055; the step back has
    // added no day and no offset.
    vpc::clock_set_ticks(1001);
    EXPECT_EQ(GETTICKCOUNT(), 55055u);
}

TEST_F(PortCore, PauseEndsAtTheTickThatReachesTheDeadline) {
    struct Row {
        std::uint32_t ms;
        std::uint32_t ticks;
    };
    // The wait is rounded up to whole ticks of 55 ms: 300 ms needs 6 (5 would be 275), 56 needs 2,
    // 55 and 1 need 1, and 0 returns at once.
    const Row rows[] = {{300, 6}, {55, 1}, {1, 1}, {56, 2}, {0, 0}};
    for (const Row& row : rows) {
        vpc::clock_set_ticks(100);
        ms_pause(row.ms);
        EXPECT_EQ(pc_bios_ticks(), 100 + row.ticks) << "ms_pause(" << row.ms << ")";
    }
}

TEST_F(PortCore, PauseStopsEarlyOnUserAbort) {
    vpc::clock_set_ticks(100);
    // The abort is pending before the pause begins, so not one of the 182 ticks that 10000 ms
    // would take may pass.
    zb_errno = RX_USER_ABORT;
    ms_pause(10000);
    EXPECT_EQ(pc_bios_ticks(), 100u);
    // The error is a global that the fixture does not reset; left set, it would cut short pauses
    // in later tests.
    zb_errno = 0;
}

}  // namespace
