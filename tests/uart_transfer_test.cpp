// Interrupt-driven transfers between two ports on the in-process null modem,
// on the real clock with a faster UART crystal: no byte may be lost, doubled
// or reordered, with and without consumers that stall behind XON/XOFF, RTS
// and DTR throttling.

#include <gtest/gtest.h>

#include "caravel.h"
#include "support/uart_fixture.h"

namespace {

using uart_test::PairConfig;
using uart_test::Stream;
using uart_test::UartPair;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The line runs in real time on a faster UART crystal. The interrupt side
// must keep pace with it: the null-modem cable holds only so much, and the
// receive ring's headroom above its high-water mark must cover the sender's
// reaction to a throttle. The virtual PC serves every interrupt of both
// UARTs on one thread, which the two directions at x16 already keep nearly
// busy (see bench/interrupt_path_bench.cpp), so the multiples leave that
// thread half idle. Sanitizer builds run the path several times slower and
// move less data at the true speed.
// 8 MB each way in the normal build.
constexpr std::uint64_t kBulkBytes = kSanitized ? (128u << 10) : (8u << 20);
constexpr double kBulkMultiple = kSanitized ? 1 : 8;
constexpr std::uint64_t kFlowBytes = kSanitized ? (128u << 10) : (256u << 10);
constexpr double kFlowMultiple = kSanitized ? 2 : 8;

PairConfig fast(double multiple) {
    PairConfig c;
    c.clock_multiple = multiple;
    c.machine.time_scale = 1;
    return c;
}

TEST(Transfer, EightMegabytesEachWayWithoutLoss) {
    UartPair pair(fast(kBulkMultiple));
    ASSERT_TRUE(pair.ok()) << pair.error;
    Stream s[2];
    s[0].tx = pair.a;
    s[0].rx = pair.b;
    s[0].total = kBulkBytes;
    s[0].seed = 1;
    s[1].tx = pair.b;
    s[1].rx = pair.a;
    s[1].total = kBulkBytes;
    s[1].seed = 2;
    ASSERT_TRUE(uart_test::run_streams(s, 2)) << "A->B " << s[0].received << ", B->A " << s[1].received << " of "
                                              << kBulkBytes;
    EXPECT_EQ(s[0].mismatches, 0u) << "first at " << s[0].first_mismatch;
    EXPECT_EQ(s[1].mismatches, 0u) << "first at " << s[1].first_mismatch;
}

// A consumer that stops reading eight times per transfer until the remote has been
// throttled and its output held, then stays stopped for 50 ms of line time
// more (hundreds of characters at this speed) before it reads again.
struct Staller {
    hPORT receiver;
    hPORT sender;
    std::uint16_t throttled_bit;  // receiver's flow_state
    std::uint16_t held_bit;       // sender's flow_state
    std::uint64_t interval;
    std::uint64_t next_stall = interval;
    bool stalling = false;
    std::uint64_t held_since_ns = 0;
    int stalls = 0;
};

bool stall(const Stream& s, void* ctx) {
    auto& st = *static_cast<Staller*>(ctx);
    if (!st.stalling) {
        if (s.received < st.next_stall) return false;
        st.stalling = true;
        st.held_since_ns = 0;
    }
    const bool throttled = (st.receiver->flow_state & st.throttled_bit) != 0;
    const bool held = (st.sender->flow_state & st.held_bit) != 0;
    if (!(throttled && held)) return true;
    if (st.held_since_ns == 0) st.held_since_ns = vpc::now_ns();
    if (vpc::now_ns() - st.held_since_ns < 50'000'000) return true;
    st.stalling = false;
    ++st.stalls;
    st.next_stall += st.interval;
    return false;
}

struct FlowRow {
    const char* name;
    std::uint16_t receiver_mode;
    std::uint16_t sender_mode;
    std::uint16_t throttled_bit;
    std::uint16_t held_bit;
    bool modem_routine;  // the sender obeys a modem-status input
};

class StalledConsumer : public ::testing::TestWithParam<FlowRow> {};

// The consumer reads with c_getc, or with c_waitc as the transfer engines
// do: either must let the remote go again once the ring has drained.
void run_stalled_consumer(const FlowRow& row, bool engines_wait) {
    UartPair pair(fast(kFlowMultiple));
    ASSERT_TRUE(pair.ok()) << pair.error;
    hPORT sender = pair.a;
    hPORT receiver = pair.b;
    if (row.modem_routine) {
        ASSERT_EQ(install_ipr(sender, IPR_MODEM, nullptr, 0), 0);
    }
    sender->flow_mode = row.sender_mode;
    receiver->flow_mode = row.receiver_mode;

    Staller st{receiver, sender, row.throttled_bit, row.held_bit, kFlowBytes / 8};
    Stream s;
    s.tx = sender;
    s.rx = receiver;
    s.total = kFlowBytes;
    s.seed = 77;
    s.read_with_c_getc = !engines_wait;
    s.read_with_c_waitc = engines_wait;
    s.stalled = stall;
    s.ctx = &st;
    ASSERT_TRUE(uart_test::run_streams(&s, 1)) << row.name << ": " << s.received << " of " << s.total
                                               << " after " << st.stalls << " stalls; receiver flow_state " << receiver->flow_state
        << " waiting " << i_rxstat(receiver) << "; sender flow_state " << sender->flow_state << " tx_active "
        << sender->tx_active << " queued " << 8191 - i_txstat(sender) << " sent " << s.sent;
    EXPECT_EQ(s.mismatches, 0u) << row.name << ": first at " << s.first_mismatch;
    EXPECT_GE(st.stalls, 3) << row.name;
    EXPECT_EQ(receiver->flow_state & FS_THROTTLED_MASK, 0) << row.name << ": never released";
}

TEST_P(StalledConsumer, ThrottlingLosesNothing) { run_stalled_consumer(GetParam(), false); }

TEST_P(StalledConsumer, ThrottlingThroughTheEnginesWaitLosesNothing) { run_stalled_consumer(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(
    Flow, StalledConsumer,
    ::testing::Values(FlowRow{"XonXoff", FLOW_THROTTLE_XOFF, FLOW_OBEY_XON, FS_SENT_XOFF, FS_HELD_XOFF, false},
                      FlowRow{"Rts", FLOW_THROTTLE_RTS, FLOW_OBEY_CTS, FS_DROPPED_RTS, FS_HELD_CTS, true},
                      FlowRow{"Dtr", FLOW_THROTTLE_DTR, FLOW_OBEY_DSR, FS_DROPPED_DTR, FS_HELD_DSR, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
