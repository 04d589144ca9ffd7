// Our XMODEM/YMODEM sender and receiver on the two ends of the in-process
// null-modem cable, for each of the five variants, with seeded line faults:
// every transfer that completes holds exactly the file (YMODEM) or the file
// with its padding (XMODEM), every other is reported as failed on both
// sides, and YMODEM-g, which cannot repeat a block, fails rather than keep
// a damaged stream. (lrzsz has no YMODEM-g receiver, so our own receiver
// is the streaming sender's peer here.)
#include "caravel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/line_faults.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/pair_transfer.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "vpc/machine/machine.h"

namespace {

constexpr double kClock = lrzsz::sanitized() ? 2 : 8;
constexpr std::size_t kSize = lrzsz::sanitized() ? 12000 : 30000;  // not a multiple of 128
// The receiver asks again (NAK) before the sender gives up waiting for an
// answer and sends the block again on its own.
constexpr std::uint16_t kReceiverTimeoutMs = 1000;
constexpr std::uint16_t kSenderTimeoutMs = 3000;

using transfer_test::Expect;

struct Variant {
    const char* label;
    std::int16_t protocol;
    std::uint16_t block;  // XMODEM padding; 0: YMODEM, the length is carried
    bool checksum;        // the 8-bit arithmetic checksum guards the blocks
};

const Variant kVariants[] = {
    {"xmodem", XFER_PROTO_XMODEM, 128, true},       {"xmodem_crc", XFER_PROTO_XMODEM_CRC, 128, false},
    {"xmodem_1k", XFER_PROTO_XMODEM_1K, 1024, false}, {"ymodem", XFER_PROTO_YMODEM, 0, false},
    {"ymodem_g", XFER_PROTO_YMODEM_G, 0, false},
};

struct Fault {
    const char* label;
    vpc::LineFaults to_receiver;
    vpc::LineFaults to_sender;
    Expect expect;           // acknowledged variants
    Expect expect_streaming; // YMODEM-g
    // Damage to more than one byte of a block: the 8-bit checksum misses
    // it whenever the changes cancel (two flipped bits, +64 and -64, say;
    // one noise-filled block in 256), which no receiver can mend. Such a
    // run is only held to the file's length. (One flipped bit it always
    // catches, and a block short of a byte too: here the receiver asks
    // again before the sender repeats a block on its own.)
    bool checksum_blind = false;
};

using linefaults::bits;
using linefaults::carrier_loss;
using linefaults::drops;
using linefaults::noise;

const Fault kFaults[] = {
    {"clean", {}, {}, Expect::Complete, Expect::Complete},
    {"bit_errors_1e5", bits(1e-5, 19), bits(1e-5, 20), Expect::Either, Expect::Either},
    {"bit_errors_1e4", bits(1e-4, 11), bits(1e-4, 12), Expect::Either, Expect::Either},
    {"bit_errors_1e3", bits(1e-3, 13), bits(1e-3, 14), Expect::Either, Expect::Fail, true},
    {"drops_1e4", drops(1e-4, 15), drops(1e-4, 16), Expect::Either, Expect::Either},
    {"noise_burst", noise(kSize / 3, 200), {}, Expect::Either, Expect::Fail, true},
    {"carrier_loss", carrier_loss(kSize / 2), {}, Expect::Fail, Expect::Fail},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }
void PrintTo(const Fault& f, std::ostream* os) { *os << f.label; }

// The receive front end's work without its keyboard-setting global, which
// the sender's thread reads meanwhile.
std::int16_t receive_on(hPORT port, std::int16_t protocol, xfer_callback_t callback = nullptr) {
    return xfer_support::receive_direct(port, [protocol](hPORT p) { return xmodem_rx_(p, protocol); }, callback);
}

// What a completed XMODEM transfer leaves: the file, SUB, NULs to the end
// of the block, a whole block of them after a file that fills its last one.
std::string padded(std::string data, std::uint16_t block) {
    if (block == 0) return data;
    data.push_back('\x1A');
    data.resize((data.size() + block - 1) / block * block, '\0');
    return data;
}

class XFaults : public transfer_test::SrcDstTest<::testing::TestWithParam<std::tuple<Variant, Fault>>> {};

TEST_P(XFaults, CompletedIsExactFailedIsReported) {
    const auto& [v, f] = GetParam();
    const std::string data = lrzsz::random_data(kSize, 41);
    apptest::write_file(src + "/f.bin", data);
    ASSERT_TRUE(lrzsz::change_dir(dst));

    uart_test::PairConfig pc;
    pc.clock_multiple = kClock;
    pc.a_to_b = f.to_receiver;
    pc.b_to_a = f.to_sender;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(transfer_test::carriers_up(pair));
    hPORT sender = pair.a;
    hPORT receiver = pair.b;

    ASSERT_EQ(xmodem_set(receiver, XPARM_TIMEOUT, kReceiverTimeoutMs), 0);
    ASSERT_EQ(xmodem_set(sender, XPARM_TIMEOUT, kSenderTimeoutMs), 0);
    if (v.block != 0) {
        ASSERT_EQ(xmodem_set(receiver, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin")), 0);
    }
    ASSERT_EQ(fqueue(0, (src + "/f.bin").c_str()), 0);

    const transfer_test::PairOutcome o =
        transfer_test::run_transfer(pair, v.protocol, [&](hPORT p) { return receive_on(p, v.protocol); });
    SCOPED_TRACE(o.describe());
    RecordProperty("outcome", o.describe());
    const bool exists = apptest::file_exists(dst + "/f.bin");
    const std::string got = exists ? apptest::read_file(dst + "/f.bin") : std::string();
    const std::string complete = padded(data, v.block);
    if (o.receiver_ok() && v.checksum && f.checksum_blind) {
        EXPECT_EQ(got.size(), complete.size());
    } else if (o.receiver_ok()) {
        EXPECT_TRUE(got == complete) << "a completed transfer holds the file exactly, got " << got.size();
    } else {
        EXPECT_TRUE(got.size() < complete.size() && complete.compare(0, got.size(), got) == 0)
            << "what is kept is the file's beginning, " << got.size() << " bytes";
    }
    transfer_test::expect_outcome(o, v.protocol == XFER_PROTO_YMODEM_G ? f.expect_streaming : f.expect);
}

INSTANTIATE_TEST_SUITE_P(Line, XFaults, ::testing::Combine(::testing::ValuesIn(kVariants), ::testing::ValuesIn(kFaults)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).label) + "_" + std::get<1>(row.param).label;
                         });

// A stream the receiver cannot keep up with is held off with XOFF and let
// go with XON once the receiver has caught up: the file arrives whole.
std::atomic<bool> g_xoff_seen{false};
std::int16_t slow_store(hPORT port, std::int16_t code, std::intptr_t) {
    if (code != XFER_BYTES) return 0;
    // Several blocks' time of the line at every clock multiple used here.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (port->flow_state.load() & FS_SENT_XOFF) g_xoff_seen = true;
    return 0;
}

TEST(XPacing, StreamHeldWithXoffWhileTheReceiverFallsBehind) {
    const transfer_test::SrcDstDirs dirs;
    const std::string data = lrzsz::random_data(12000, 43);
    apptest::write_file(dirs.src + "/f.bin", data);
    ASSERT_TRUE(lrzsz::change_dir(dirs.dst));
    uart_test::PairConfig pc;
    pc.clock_multiple = kClock;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(pair.ok()) << pair.error;
    // Throttle once a tenth of the ring is taken, release below a twentieth.
    ASSERT_EQ(set_rx_xlat(pair.b, XL_LOW_WATER, 5), 0);
    ASSERT_EQ(set_rx_xlat(pair.b, XL_HIGH_WATER, 10), 0);
    kbd_clear_ = 1;
    ASSERT_EQ(fqueue(0, (dirs.src + "/f.bin").c_str()), 0);
    std::int16_t sent = 0;
    std::thread tx([&] { sent = fsend(pair.a, 0, XFER_PROTO_YMODEM_G, 8192, nullptr); });
    g_xoff_seen = false;
    const std::int16_t received = receive_on(pair.b, XFER_PROTO_YMODEM_G, slow_store);
    tx.join();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(g_xoff_seen.load()) << "the receiver fell behind and held the stream";
    EXPECT_TRUE(apptest::read_file(dirs.dst + "/f.bin") == data);
}

}  // namespace
