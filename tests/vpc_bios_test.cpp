// BIOS tick count, clock control and the keyboard services.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

constexpr std::uint64_t NS_PER_DAY = 86'400'000'000'000ull;

// ns at which the tick count reaches `t` from midnight.
std::uint64_t tick_ns(std::uint64_t t) { return (t * NS_PER_DAY + PC_TICKS_PER_DAY - 1) / PC_TICKS_PER_DAY; }

// Each test gets a fresh machine whose clock is manual, so exact tick and nanosecond comparisons
// hold however slowly the host runs. The pc_ calls take no machine argument, so the machine must
// exist before the first of them.
class BiosTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(cfg);
    }
    std::unique_ptr<vpc::Machine> machine;
};

TEST_F(BiosTest, TickCountFollowsTheClock) {
    EXPECT_EQ(pc_bios_ticks(), 0u);
    vpc::clock_advance_ns(tick_ns(1000) - 1);
    EXPECT_EQ(pc_bios_ticks(), 999u);
    vpc::clock_advance_ns(1);
    EXPECT_EQ(pc_bios_ticks(), 1000u);
    std::uint32_t bda = 0;
    // The count is stored low byte first: 1000 is 0x3E8, so the bytes are E8, 03, 00, 00.
    for (int i = 0; i < 4; ++i) bda |= static_cast<std::uint32_t>(pc_bda_read8(0x6C + i)) << (8 * i);
    EXPECT_EQ(bda, 1000u) << "the data area shows the same count";
    EXPECT_EQ(pc_time_of_day_seconds(), 54u) << "1000 ticks are 54.9 s";
}

TEST_F(BiosTest, CountWrapsAtMidnight) {
    vpc::clock_set_ticks(PC_TICKS_PER_DAY - 1);
    EXPECT_EQ(pc_bios_ticks(), PC_TICKS_PER_DAY - 1);
    pc_date_t before{};
    pc_dos_getdate(&before);
    // The first tick wraps the count to 0 and three more bring it to 3. The extra nanosecond keeps
    // the rounding in tick_ns from deciding the result.
    vpc::clock_advance_ns(tick_ns(4) + 1);
    EXPECT_EQ(pc_bios_ticks(), 3u);
    pc_date_t after{};
    pc_dos_getdate(&after);
    EXPECT_NE(before.day, after.day) << "the date moves on at midnight";
}

TEST_F(BiosTest, IdleAdvancesToTickBoundaries) {
    // A 300 ms pause as the library writes it: 55 ms a tick, polling.
    vpc::clock_set_ticks(100);
    // Starts at 100 * 55 = 5500 and waits for 5800. Tick 105 gives 5775, which is too early, and
    // tick 106 gives 5830. The loop ends only because pc_idle moves the manual clock.
    std::uint32_t start = pc_bios_ticks() * 55;
    while (pc_bios_ticks() * 55 < start + 300) pc_idle();
    EXPECT_EQ(pc_bios_ticks(), 106u) << "returns at the sixth tick";
    // now_ns counts from the machine's start and is not moved by clock_set_ticks, hence the
    // difference of two boundaries, about 329.6 ms.
    EXPECT_EQ(vpc::now_ns(), tick_ns(106) - tick_ns(100)) << "exactly on the boundary";
}

TEST_F(BiosTest, SleepRunsOnTheVirtualClock) {
    std::uint32_t t0 = pc_unix_time();
    pc_sleep(300);
    EXPECT_EQ(pc_unix_time() - t0, 300u);
}

TEST_F(BiosTest, KeyCodesAndServices) {
    vpc::key_push_text("aZ1 \r\x1b\b");
    // Scan code in the high byte, ASCII in the low one. Rows must keep the order of the pushed
    // text, since each read takes the oldest key.
    struct Row {
        int code;
        const char* what;
    } rows[] = {{0x1E61, "a"}, {0x2C5A, "Z"}, {0x0231, "1"}, {0x3920, "space"},
                {0x1C0D, "Enter"}, {0x011B, "Esc"}, {0x0E08, "Backspace"}};
    for (const Row& r : rows) {
        // Service 1 only peeks, so asking twice must give the same key; service 0 then removes it.
        EXPECT_EQ(pc_bios_keybrd(1), r.code) << r.what << " waiting";
        EXPECT_EQ(pc_bios_keybrd(1), r.code) << r.what << " still waiting";
        EXPECT_EQ(pc_bios_keybrd(0), r.code) << r.what << " read";
    }
    EXPECT_EQ(pc_bios_keybrd(1), 0) << "empty buffer";
    EXPECT_EQ(pc_bios_keybrd(0x11), 0);

    vpc::key_push(0x48E0);  // grey Up arrow
    EXPECT_EQ(pc_bios_keybrd(0x11), 0x48E0);
    EXPECT_EQ(pc_bios_keybrd(1), 0x4800) << "the standard service hides the E0";
    EXPECT_EQ(pc_bios_keybrd(0x10), 0x48E0);

    pc_bda_write8(PC_BDA_SHIFT_FLAGS, 0x03);
    EXPECT_EQ(pc_bios_keybrd(2), 0x03);
    // Service 0x12 returns further shift state in its high byte, so only the low byte is compared.
    EXPECT_EQ(pc_bios_keybrd(0x12) & 0xFF, 0x03);
    EXPECT_EQ(pc_bda_read8(PC_BDA_SHIFT_FLAGS), 0x03);
}

TEST_F(BiosTest, KeyBufferHoldsFifteen) {
    // The last five pushes find the buffer full and are dropped.
    for (int i = 0; i < 20; ++i) vpc::key_push(static_cast<std::uint16_t>(0x1E61));
    int n = 0;
    while (pc_bios_keybrd(1) != 0) {
        (void)pc_bios_keybrd(0);
        ++n;
    }
    EXPECT_EQ(n, 15);
}

std::atomic<int> g_breaks{0};
// The handler receives no context, so its count lives outside the fixture and the test must reset
// it.
void count_break() { ++g_breaks; }

TEST_F(BiosTest, CtrlCReachesInt23AtTheNextCall) {
    g_breaks = 0;
    pc_setvect(PC_VEC_CTRL_C, count_break);
    vpc::key_push_text("\x03");
    (void)pc_bios_keybrd(1);
    EXPECT_EQ(g_breaks.load(), 1);
    EXPECT_EQ(pc_bios_keybrd(1), 0) << "Ctrl-C is not left in the buffer";
}

TEST(BiosDeathTest, DefaultCtrlCEndsTheProgramThroughTheExitList) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // fork, and the machine is built inside the statement so that it lives in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vpc::MachineConfig cfg;
            cfg.manual_clock = true;
            vpc::Machine m(cfg);
            pc_atexit([] { std::fputs("exit list ran\n", stderr); });
            vpc::key_push_text("\x03");
            (void)pc_bios_ticks();
            std::fputs("not reached\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "exit list ran");
}

TEST(BiosDeathTest, SigtermRunsTheExitList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ExitedWithCode accepts only a normal exit, so a process killed outright by SIGTERM fails
    // here; the expected status is 128 + 15 = 143.
    EXPECT_EXIT(
        {
            vpc::MachineConfig cfg;
            cfg.manual_clock = true;
            cfg.trap_signals = true;
            vpc::Machine m(cfg);
            pc_atexit([] { std::fputs("restored\n", stderr); });
            std::raise(SIGTERM);
            (void)pc_bios_ticks();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "restored");
}

TEST(BiosDeathTest, GuardedSigintIsIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 7 comes only from the final _Exit, which shows that the call after the signal
    // returned.
    EXPECT_EXIT(
        {
            vpc::MachineConfig cfg;
            cfg.manual_clock = true;
            cfg.trap_signals = true;
            vpc::Machine m(cfg);
            pc_setvect(PC_VEC_CTRL_BREAK, [] {});
            pc_setvect(PC_VEC_CTRL_C, [] {});
            std::raise(SIGINT);
            (void)pc_bios_ticks();
            std::fputs("still running\n", stderr);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "still running");
}

}  // namespace
