// Our ASCII sender and capture on the two ends of the in-process null-modem
// cable, with seeded line faults. Plain text has no check: a bit error or a
// noise burst reaches the file as it came, and only a lost carrier can be
// reported. What holds: every capture ends at its quiet time or at the
// carrier loss, never hangs; a clean line is byte-exact; a damaged one
// changes only the damaged bytes (drops shorten the text, they never add or
// reorder); a carrier lost mid-file is a reported failure that keeps the
// text's beginning.
#include "caravel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/app_process.h"
#include "support/line_faults.h"
#include "support/lrzsz.h"
#include "support/pair_transfer.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "vpc/machine/machine.h"

namespace {

using linefaults::bits;
using linefaults::carrier_loss;
using linefaults::drops;
using linefaults::noise;

constexpr double kClock = 8;
constexpr std::size_t kSize = lrzsz::sanitized() ? 20000 : 60000;
constexpr double kTimeScale = 4;
constexpr std::uint16_t kQuietMs = 1000;  // the capture's end: a quiet line
constexpr std::intptr_t kFlowRts = 0x20;  // XL_FLOW: obey CTS, throttle with RTS

enum class Damage { None, Bits, Drops, Noise, Cut };

struct FaultCase {
    const char* label;
    vpc::LineFaults to_receiver;
    Damage damage;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

// Letters and spaces: nothing the line or the translation treats specially.
std::string plain_text(std::size_t n, unsigned seed) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = static_cast<unsigned>((i * 2654435761u + seed) >> 7);
        s[i] = v % 7 == 0 ? ' ' : static_cast<char>('a' + v % 26);
    }
    return s;
}

// Whether `got` is `data` with some bytes left out (in order, none added).
bool is_subsequence(const std::string& got, const std::string& data) {
    std::size_t at = 0;
    for (char c : got) {
        at = data.find(c, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

std::size_t differing(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

class AFaults : public transfer_test::SrcDstTest<::testing::TestWithParam<FaultCase>> {};

TEST_P(AFaults, CaptureEndsAndKeepsOnlyWhatArrived) {
    const FaultCase& c = GetParam();
    const std::string data = plain_text(kSize, 41);
    apptest::write_file(src + "/t.txt", data);
    ASSERT_TRUE(lrzsz::change_dir(dst));

    uart_test::PairConfig pc;
    pc.machine.time_scale = kTimeScale;
    pc.clock_multiple = kClock;
    pc.a_to_b = c.to_receiver;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(transfer_test::carriers_up(pair, false));
    // Plain text has no repeats: a capture slower than the line (a loaded
    // host, a sanitizer build) would lose what overflows its ring. RTS/CTS,
    // as `xfer --flow rts` sets it, holds the sender back instead.
    for (hPORT p : {pair.a, pair.b}) {
        ASSERT_EQ(install_ipr(p, IPR_MODEM, nullptr, 0), 0);
        ASSERT_EQ(set_rx_xlat(p, XL_FLOW, kFlowRts), 0);
        ASSERT_EQ(set_tx_xlat(p, XL_FLOW, kFlowRts), 0);
    }
    hPORT receiver = pair.b;
    ASSERT_EQ(ascii_set(receiver, XPARM_TIMEOUT, kQuietMs), 0);
    ASSERT_EQ(ascii_set(receiver, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("t.txt")), 0);
    ASSERT_EQ(fqueue(0, (src + "/t.txt").c_str()), 0);

    const transfer_test::PairOutcome o = transfer_test::run_transfer(
        pair, XFER_PROTO_ASCII, [](hPORT p) { return xfer_support::receive_direct(p, ascii_rx_); }, false);
    SCOPED_TRACE(o.describe());
    const std::int16_t received = o.received;
    const std::string got = apptest::read_file(dst + "/t.txt");
    EXPECT_EQ(o.sent, 0) << "the sender puts the whole text on the line";
    switch (c.damage) {
    case Damage::None:
        EXPECT_EQ(received, 0);
        EXPECT_TRUE(got == data) << "a clean line is byte-exact";
        break;
    case Damage::Bits:
    case Damage::Noise:
        EXPECT_EQ(received, 0);
        EXPECT_EQ(got.size(), data.size()) << "damage replaces bytes, it adds none";
        if (c.damage == Damage::Noise) {
            EXPECT_GT(differing(got, data), 0u) << "the burst damaged nothing";
        }
        EXPECT_LT(differing(got, data), c.damage == Damage::Noise ? 201u : kSize / 100);
        break;
    case Damage::Drops:
        EXPECT_EQ(received, 0);
        EXPECT_LT(got.size(), data.size());
        EXPECT_TRUE(is_subsequence(got, data)) << "drops only leave bytes out";
        break;
    case Damage::Cut:
        EXPECT_EQ(received, -1) << "a carrier lost mid-file is a failure";
        EXPECT_EQ(receiver->xfer_result, RX_NO_CARRIER);
        EXPECT_LT(got.size(), data.size());
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "what is kept is the text's beginning";
        break;
    }
}

const FaultCase kCases[] = {
    {"clean", {}, Damage::None},
    {"bit_errors_1e5", bits(1e-5, 11), Damage::Bits},
    {"bit_errors_1e4", bits(1e-4, 12), Damage::Bits},
    {"bit_errors_1e3", bits(1e-3, 13), Damage::Bits},
    {"drops_1e3", drops(1e-3, 15), Damage::Drops},
    {"noise_burst", noise(kSize / 3, 200), Damage::Noise},
    {"carrier_loss", carrier_loss(kSize / 2), Damage::Cut},
};

INSTANTIATE_TEST_SUITE_P(Line, AFaults, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
