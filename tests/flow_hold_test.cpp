// A receiver whose line holds our output off: each engine's sender obeys
// CTS (the modem-status routine installed, as xfer --flow rts does) on the
// in-process null-modem cable, and mid-file the receiving end drops RTS,
// which is the sender's CTS. While it is held nothing more leaves the
// sender's UART. Released within the engines' time-outs, the file arrives
// byte-exact; held for good, the sender ends with a reported failure
// instead of waiting for ever (the receiver keeps its line up and never
// hangs up, so only the sender's own bounds can end it).
#include "caravel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/bplus_pair.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "tools/bplus_host/host.h"
#include "vpc/machine/machine.h"

namespace {

// The line's real speed is the same in both tests; held for good, the
// senders' bounds (a minute or more of virtual time) pass four times faster.
struct Pace {
    double clock;
    double time_scale;
};
constexpr Pace kReleasePace{8, 10};
// The ASCII capture has no check and no repeat: a receiver the host leaves
// unserved while the cable delivers loses characters for good. Its release
// run goes at a pace whose receive ring outlasts a loaded host's stalls.
constexpr Pace kCapturePace{1, 4};
constexpr Pace kHeldPace{2, 40};
constexpr std::size_t kSize = lrzsz::sanitized() ? 12000 : 40000;
// Both ends wait this long for the other (ms) and try this often: a hold
// of kReleaseAfterMs is within them, a hold for good is past them.
constexpr std::uint16_t kTimeoutMs = 4000;
constexpr std::uint16_t kRetries = 4;
constexpr std::uint64_t kReleaseAfterMs = 1500;
constexpr std::intptr_t kObeyCts = 0x20;  // XL_FLOW, receive side
constexpr std::uint64_t kNsPerMs = 1000000;
// A sender that has not ended this long (host time) after the hold began
// is taken for hung.
constexpr auto kHostLimit = std::chrono::seconds(lrzsz::thread_sanitized() ? 60 : 30);

struct Engine {
    const char* label;
    std::int16_t protocol;
    bool text;  // ASCII: plain text, and the capture cannot tell a cut file
    // Sets the engine's time-outs on one end.
    void (*setup)(hPORT port, bool receiving);
    // The receiving end's whole session, in the calling thread; 0 on success.
    std::int16_t (*receive)(hPORT port, const std::string& dir);
};
void PrintTo(const Engine& e, std::ostream* os) { *os << e.label; }

void zmodem_setup(hPORT port, bool) {
    ASSERT_EQ(zmodem_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(zmodem_set(port, XPARM_TIMEOUT, kTimeoutMs), 0);
    ASSERT_EQ(zmodem_set(port, XPARM_ZM_CHAR_TIMEOUT, kTimeoutMs), 0);
    ASSERT_EQ(zmodem_set(port, XPARM_RETRIES, kRetries), 0);
}
std::int16_t zmodem_receive(hPORT port, const std::string&) { return xfer_support::zmodem_receive_direct(port); }

void xmodem_setup(hPORT port, bool) {
    ASSERT_EQ(xmodem_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(xmodem_set(port, XPARM_TIMEOUT, kTimeoutMs), 0);
    ASSERT_EQ(xmodem_set(port, XPARM_RETRIES, kRetries), 0);
}
std::int16_t ymodem_receive(hPORT port, const std::string&) {
    return xfer_support::receive_direct(port, [](hPORT p) { return xmodem_rx_(p, XFER_PROTO_YMODEM); });
}

void kermit_setup(hPORT port, bool) {
    ASSERT_EQ(kermit_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(kermit_set(port, XPARM_K_ANNOUNCED + KF_TIME, kTimeoutMs / 1000), 0);
    ASSERT_EQ(kermit_set(port, XPARM_RETRIES, kRetries), 0);
}
std::int16_t kermit_receive(hPORT port, const std::string&) {
    return xfer_support::receive_direct(port, k_rcv_);
}

// The capture ends at its quiet time and cannot tell that from the text's
// end: its quiet time is kept well beyond the hold, or a restart the host
// served late after the release would cut the capture short as a success.
constexpr std::uint16_t kCaptureQuietMs = 12000;

void ascii_setup(hPORT port, bool receiving) {
    ASSERT_EQ(ascii_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(ascii_set(port, XPARM_TIMEOUT, receiving ? kCaptureQuietMs : kTimeoutMs), 0);
    if (receiving) {
        ASSERT_EQ(ascii_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin")), 0);
    }
}
std::int16_t ascii_receive(hPORT port, const std::string&) {
    return xfer_support::receive_direct(port, ascii_rx_);
}

// B Plus: our terminal uploads; the host's half takes the file on the other
// end (in this thread, so that a host that gives up does not hang up).
void bplus_setup(hPORT port, bool receiving) {
    if (!receiving) {
        ASSERT_EQ(b_set(port, XPARM_INIT, 0), 0);
    }
}
std::int16_t bplus_receive(hPORT port, const std::string& dir) {
    bplus_host::Config config;
    config.direction = bplus_host::Direction::Upload;
    config.dir = dir;
    config.store_as = "f.bin";
    config.timeout_ms = kTimeoutMs;
    config.retries = kRetries;
    return bplus_host::run(config, bplus_test::port_link(port)).ok ? 0 : -1;
}

const Engine kEngines[] = {
    {"zmodem", XFER_PROTO_ZMODEM, false, zmodem_setup, zmodem_receive},
    {"ymodem", XFER_PROTO_YMODEM, false, xmodem_setup, ymodem_receive},
    {"kermit", XFER_PROTO_KERMIT, false, kermit_setup, kermit_receive},
    {"bplus_upload", XFER_PROTO_BPLUS_2, false, bplus_setup, bplus_receive},
    {"ascii", XFER_PROTO_ASCII, true, ascii_setup, ascii_receive},
};

std::atomic<std::int64_t> g_sent{0};  // the sender's last byte count

std::int16_t count_bytes(hPORT, std::int16_t code, std::intptr_t value) {
    if (code == XFER_BYTES || code == XFER_TX_BYTES) g_sent.store(value);
    return 0;
}

// Virtual milliseconds since the machine started.
std::uint64_t now_ms() { return vpc::now_ns() / kNsPerMs; }

// What the hold saw.
struct Hold {
    bool dropped = false;
    bool held = false;            // the sender's output was held (flow_state)
    std::uint16_t tail_at_drop = 0;
    std::uint16_t tail_at_end = 0;  // the transmit ring's tail when the hold ended
};

class FlowHold : public transfer_test::SrcDstTest<::testing::TestWithParam<Engine>> {
protected:
    void SetUp() override {
        data = GetParam().text ? lrzsz::text_data(kSize, 52)
                               : lrzsz::random_data(kSize / 2, 51) + lrzsz::text_data(kSize / 2, 52);
        apptest::write_file(src + "/f.bin", data);
        ASSERT_TRUE(lrzsz::change_dir(dst));
    }

    // One transfer; the receiving end drops RTS once a third of the file is
    // sent and raises it again after `release_ms` (0: never).
    void run(std::uint64_t release_ms, Pace pace) {
        const Engine& e = GetParam();
        uart_test::PairConfig pc;
        pc.machine.time_scale = pace.time_scale;
        pc.clock_multiple = pace.clock;
        uart_test::UartPair pair(pc);
        ASSERT_TRUE(pair.ok()) << pair.error;
        hPORT sender = pair.a;
        hPORT receiver = pair.b;
        ASSERT_TRUE(pair.wait_for_carriers()) << "both ends' carrier is up";
        ASSERT_EQ(set_tx_xlat(sender, XL_CARRIER, 1), 0);
        ASSERT_EQ(install_ipr(sender, IPR_MODEM, nullptr, 0), 0);
        ASSERT_EQ(set_rx_xlat(sender, XL_FLOW, kObeyCts), 0);
        kbd_clear_ = 1;  // both engines hold it at 1; neither thread writes it then
        e.setup(sender, false);
        e.setup(receiver, true);
        ASSERT_EQ(fqueue(0, (src + "/f.bin").c_str()), 0);

        g_sent = 0;
        std::atomic<bool> sender_done{false};
        std::thread tx([&] {
            sent = fsend(sender, 0, e.protocol, 8192, count_bytes);
            sent_result = sender->xfer_result;
            sender_done = true;
        });
        std::thread control([&] { hold_line(sender, receiver, release_ms, sender_done); });
        received = e.receive(receiver, dst);
        tx.join();
        control.join();
    }

    // The receiving end's RTS: low once a third of the file went out; high
    // again `release_ms` later, or never (0). Watches the sender's transmit
    // ring meanwhile.
    void hold_line(hPORT sender, hPORT receiver, std::uint64_t release_ms, const std::atomic<bool>& done) {
        while (!done && g_sent.load() < static_cast<std::int64_t>(data.size() / 3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done) return;
        (void)set_rts(receiver, 0);
        hold.dropped = true;
        // The byte being shifted out and the one in the holding register
        // may still go; then nothing. The modem-status interrupt takes its
        // time in host terms (slow under the sanitizers): the tail is taken
        // once the hold is seen, or after a host second without it.
        const std::uint64_t dropped_at = now_ms();
        const auto dropped_host = std::chrono::steady_clock::now();
        const auto held = [sender] { return (sender->flow_state.load() & FS_HELD_CTS) != 0; };
        while (now_ms() - dropped_at < 100 ||
               (!held() && std::chrono::steady_clock::now() - dropped_host < std::chrono::seconds(1))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        hold.held = held();
        hold.tail_at_drop = sender->tx_ring.tail.load();
        const auto host_start = std::chrono::steady_clock::now();
        const std::uint64_t until = release_ms != 0 ? dropped_at + release_ms : UINT64_MAX;
        while (!done && now_ms() < until && std::chrono::steady_clock::now() - host_start < kHostLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        hold.tail_at_end = sender->tx_ring.tail.load();
        took = std::chrono::steady_clock::now() - host_start;
        if (release_ms != 0) (void)set_rts(receiver, 1);
    }

    std::string data;
    std::int16_t sent = 0, sent_result = 0, received = 0;
    Hold hold;
    std::chrono::steady_clock::duration took{};
};

TEST_P(FlowHold, ReleasedWithinTheTimeOutsTheFileArrivesExact) {
    ASSERT_NO_FATAL_FAILURE(run(kReleaseAfterMs, GetParam().text ? kCapturePace : kReleasePace));
    SCOPED_TRACE("sender " + std::to_string(sent) + "/" + std::to_string(sent_result) + ", receiver " +
                 std::to_string(received));
    ASSERT_TRUE(hold.dropped) << "the file went before the hold";
    EXPECT_TRUE(hold.held) << "CTS low held the sender's output";
    EXPECT_EQ(hold.tail_at_end, hold.tail_at_drop) << "nothing left the transmit ring while held";
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, 0);
    const std::string got = apptest::read_file(dst + "/f.bin");
    std::size_t at = 0;
    while (at < got.size() && at < data.size() && got[at] == data[at]) ++at;
    EXPECT_TRUE(got == data) << "byte-exact after the release: " << got.size() << " bytes of " << data.size()
                             << ", first difference at " << at << ", hold at tail " << hold.tail_at_drop;
}

TEST_P(FlowHold, HeldForGoodTheSenderFailsWithoutHanging) {
    ASSERT_NO_FATAL_FAILURE(run(0, kHeldPace));
    SCOPED_TRACE("sender " + std::to_string(sent) + "/" + std::to_string(sent_result) + ", receiver " +
                 std::to_string(received));
    ASSERT_TRUE(hold.dropped) << "the file went before the hold";
    EXPECT_TRUE(hold.held) << "CTS low held the sender's output";
    EXPECT_EQ(hold.tail_at_end, hold.tail_at_drop) << "nothing left the transmit ring while held";
    EXPECT_LT(took, kHostLimit) << "the sender never ended";
    EXPECT_NE(sent, 0) << "a send that never finished is not a success";
    EXPECT_NE(sent_result, 0) << "the failure is in xfer_result";
    const std::string got = apptest::file_exists(dst + "/f.bin") ? apptest::read_file(dst + "/f.bin") : "";
    EXPECT_TRUE(got.size() < data.size() && data.compare(0, got.size(), got) == 0)
        << "what arrived is the file's beginning (" << got.size() << " bytes)";
    // The capture has no way to tell a cut text from a whole one: it ends at
    // its quiet time. Every other receiver reports the failure.
    if (!GetParam().text) {
        EXPECT_NE(received, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FlowHold, ::testing::ValuesIn(kEngines),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
