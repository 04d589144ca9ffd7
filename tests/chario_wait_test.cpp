// Waits, look-ahead and flushes: c_waitc, c_rxpeek over a wrapped ring,
// c_rxpeeks, c_waits with its success and failure flushes, c_rxflush.
#include "chario_fake_port.h"

using namespace chario_test;

namespace {

// Text that "arrives" during a wait: injected into the ring on the n-th
// turn of the waiting loop (each turn reads DCD while carrier watch is on).
struct Arrival {
    int at_turn = -1;
    std::string text;
    int turns = 0;
};
Arrival g_arrival;
hPORT g_port = nullptr;

std::int16_t drv_get_with_arrival(hPORT port, std::int16_t id) {
    if (id == UPARM_DCD && ++g_arrival.turns == g_arrival.at_turn) ring_put(port, g_arrival.text);
    return fake_drv_get(port, id);
}

class WaitTest : public FakePortTest {
protected:
    void SetUp() override {
        FakePortTest::SetUp();
        g_arrival = {};
        g_port = port_;
    }
    // Something arrives on turn `turn` of the next wait.
    void arrive(int turn, const std::string& text) {
        port_->status |= ST_CARRIER_WATCH;
        port_->drv_get = drv_get_with_arrival;
        g_arrival = {turn, text, 0};
    }
    // Places the ring's tail at `tail` with `text` waiting from there.
    void fill_at(std::uint16_t tail, const std::string& text) {
        port_->rx_ring.tail.store(tail);
        port_->rx_ring.head.store(tail);
        ring_put(port_, text);
    }
};

TEST_F(WaitTest, WaitcCases) {
    std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_waitc(port_, -1, 30), RX_TIMEOUT);
    EXPECT_EQ(pc_bios_ticks() - t0, 1u) << "raised to one tick";
    t0 = pc_bios_ticks();
    EXPECT_EQ(c_waitc(port_, -1, 0), RX_TIMEOUT);
    EXPECT_EQ(pc_bios_ticks(), t0) << "0 checks once";

    ring_put(port_, "XYOZ");
    EXPECT_EQ(c_waitc(port_, 'O', 1000), 'O');
    EXPECT_EQ(ring_contents(port_), "Z") << "the characters before the match are gone";
    EXPECT_EQ(c_waitc(port_, -1, 0), 'Z');

    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_waitc(port_, -1, 1000), RX_USER_ABORT);
    EXPECT_TRUE(port_->status & ST_ABORT_SEEN);
}

// A carrier lost behind received characters: they are read (and searched)
// first, and only then is the loss reported.
TEST_F(WaitTest, CarrierLossComesAfterWhatArrivedBeforeIt) {
    port_->status |= ST_CARRIER_WATCH;
    line_.dcd = false;
    ring_put(port_, "AB");
    EXPECT_EQ(c_waitc(port_, -1, 1000), 'A');
    EXPECT_EQ(c_waitc(port_, -1, 1000), 'B');
    EXPECT_EQ(c_waitc(port_, -1, 1000), RX_NO_CARRIER);
    ring_put(port_, "xOKy");
    EXPECT_EQ(c_waits(port_, "OK", 1000), 0);
    EXPECT_EQ(ring_contents(port_), "y");
}

// The interrupt side moves what the UART holds into the ring at any moment:
// text that reaches the ring while a wait looks at a dropped carrier (after
// it found nothing waiting) is read before the loss is reported.
TEST_F(WaitTest, CarrierLossWaitsForTextMovedInDuringTheLook) {
    arrive(1, "Z");
    line_.dcd = false;
    EXPECT_EQ(c_waitc(port_, -1, 1000), 'Z');
    EXPECT_EQ(c_waitc(port_, -1, 1000), RX_NO_CARRIER);
    arrive(1, "OK");
    EXPECT_EQ(c_waits(port_, "OK", 1000), 0);
    EXPECT_EQ(c_waits(port_, "OK", 1000), RX_NO_CARRIER);
}

TEST_F(WaitTest, AbortKeyBehindAnotherKey) {
    constexpr int KEY_A = 0x1E61;
    kbd_clear_ = 1;  // as during a transfer: foreign keys are thrown away
    vpc::key_push(KEY_A);
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_waitc(port_, -1, 1000), RX_USER_ABORT);
    EXPECT_EQ(key_ready(), 0);

    kbd_clear_ = 0;  // the a at the head of the buffer hides the Esc
    vpc::key_push(KEY_A);
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_waitc(port_, -1, 200), RX_TIMEOUT);
    EXPECT_EQ(key_read(), KEY_A);
    EXPECT_EQ(c_waitc(port_, -1, 200), RX_USER_ABORT);
}

TEST_F(WaitTest, WaitcSeesCharacterArrivingLate) {
    arrive(5, "K");
    EXPECT_EQ(c_waitc(port_, 'K', 5000), 'K');
    EXPECT_EQ(g_arrival.turns, 5) << "found on the turn it arrived";
}

TEST_F(WaitTest, PeekOverAWrappedRing) {
    fill_at(61, "ABCDE");  // three at the end of the 64-byte buffer, two at the start
    ASSERT_LT(port_->rx_ring.head.load(), port_->rx_ring.tail.load());
    for (std::uint16_t pos = 0; pos < 5; ++pos) EXPECT_EQ(c_rxpeek(port_, pos), "ABCDE"[pos]) << pos;
    EXPECT_EQ(c_rxpeek(port_, 5), -1);
    EXPECT_EQ(c_rxpeek(port_, 65535), -1);
    fill_at(10, "ab");
    EXPECT_EQ(c_rxpeek(port_, 1), 'b');
    EXPECT_EQ(c_rxpeek(port_, 2), -1);
    fill_at(7, "");
    EXPECT_EQ(c_rxpeek(port_, 0), -1);
    EXPECT_EQ(c_rxcount(port_), 0);
}

TEST_F(WaitTest, PeeksFindsTheFirstOccurrence) {
    ring_put(port_, "aaabaab");
    EXPECT_EQ(c_rxpeeks(port_, "aab", 100), 1);
    EXPECT_EQ(c_rxpeeks(port_, "", 100), -1);
    EXPECT_EQ(ring_contents(port_), "aaabaab") << "nothing is removed";
}

TEST_F(WaitTest, WaitsFound) {
    struct Row { std::uint16_t tail; std::string waiting, pattern, left; };
    const std::vector<Row> rows = {
        {0, "xxOKyy", "OK", "yy"},
        {0, "OOK", "OK", ""},
        {60, "abcdOKz", "OK", "z"},        // the match crosses the wrap
        {62, "OK", "OK", ""},
        {0, "Name:", "Name:", ""},
    };
    for (const Row& r : rows) {
        fill_at(r.tail, r.waiting);
        const std::uint32_t t0 = pc_bios_ticks();
        EXPECT_EQ(c_waits(port_, r.pattern.c_str(), 5000), 0) << r.waiting;
        EXPECT_LE(pc_bios_ticks() - t0, 1u) << "found without waiting";
        EXPECT_EQ(ring_contents(port_), r.left) << r.waiting;
    }
}

TEST_F(WaitTest, WaitsFindsTextArrivingDuringTheWait) {
    ring_put(port_, "AT");
    arrive(3, "\r\nOK\r\n");
    EXPECT_EQ(c_waits(port_, "OK", 5000), 0);
    EXPECT_EQ(ring_contents(port_), "\r\n");
}

TEST_F(WaitTest, WaitsFailureFlush) {
    struct Row {
        std::string waiting;   // at the start
        std::string arriving;  // during the wait
        std::string left;
    };
    const std::vector<Row> rows = {
        {"", "unrelated", ""},                         // nothing waited: all goes
        {"0123456789", "abc", "6789abc"},              // ten waiting: the oldest six go
        {"01234", "abc", "1234abc"},                   // len + 1 waiting: one goes
        {"0123", "abc", ""},                           // exactly len: all goes
        {"012", "abc", ""},                            // fewer than len: the count wraps, all goes
    };
    for (const Row& r : rows) {
        fill_at(0, r.waiting);
        arrive(2, r.arriving);
        const std::uint32_t t0 = pc_bios_ticks();
        EXPECT_EQ(c_waits(port_, "BUSY", 5000), RX_TIMEOUT) << r.waiting;
        EXPECT_EQ(pc_bios_ticks() - t0, 91u) << "5000 ms";
        EXPECT_EQ(ring_contents(port_), r.left) << r.waiting;
    }
}

TEST_F(WaitTest, WaitsFailureFlushOnAWrappedRing) {
    fill_at(58, "0123456789");
    EXPECT_EQ(c_waits(port_, "BUSY", 100), RX_TIMEOUT);
    EXPECT_EQ(ring_contents(port_), "6789");
}

TEST_F(WaitTest, WaitsAbortAndCarrierFlushToo) {
    fill_at(0, "0123456789");
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_waits(port_, "BUSY", 5000), RX_USER_ABORT);
    EXPECT_EQ(ring_contents(port_), "6789");
    EXPECT_FALSE(port_->status & ST_ABORT_SEEN) << "the look-ahead does not mark the abort";

    fill_at(0, "0123456789");
    port_->status |= ST_CARRIER_WATCH;
    line_.dcd = false;
    EXPECT_EQ(c_waits(port_, "BUSY", 5000), RX_NO_CARRIER);
    EXPECT_EQ(ring_contents(port_), "6789");
}

TEST_F(WaitTest, WaitsEmptyPatternAndZeroTimeOut) {
    ring_put(port_, "abc");
    EXPECT_EQ(c_waits(port_, "", 5000), RX_TIMEOUT);
    EXPECT_EQ(ring_contents(port_), "") << "what was waiting is discarded";
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_waits(port_, "OK", 0), RX_TIMEOUT);
    EXPECT_EQ(pc_bios_ticks() - t0, 1u) << "0 means 50 ms: one tick";
}

TEST_F(WaitTest, RxflushDisplaysNothing) {
    static int shown = 0;
    shown = 0;
    ASSERT_EQ(set_rx_xlat(port_, XL_DISPLAY, reinterpret_cast<std::intptr_t>(+[](hPORT, std::int16_t) { ++shown; })), 0);
    port_->rx_pending = {'H', 1};  // a held character is flushed first
    ring_put(port_, "abc");
    EXPECT_EQ(c_rxflush(port_, 0), 4);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(port_->xl.xlat_flags & XF_RX_DISPLAY, XF_RX_DISPLAY) << "display is back on afterwards";
    ring_put(port_, "abc");
    EXPECT_EQ(c_rxflush(port_, 2), 2);
    EXPECT_EQ(ring_contents(port_), "c");
    EXPECT_EQ(c_txflush(port_, 5), 0);
}

}  // namespace
