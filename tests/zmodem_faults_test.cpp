// Our ZMODEM sender and receiver on the two ends of the in-process
// null-modem cable, with seeded line faults: every transfer that completes
// is byte-exact, every other one is reported as failed on both sides and
// leaves the partial file as XPARM_KEEP_PARTIAL says.
#include "caravel.h"

#include <gtest/gtest.h>

#include <string>
#include <chrono>

#include "support/line_faults.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/pair_transfer.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "uart/uart8250.h"
#include "vpc/machine/machine.h"

namespace {

// Two engines on one virtual PC share its CPU lock; under the sanitizers
// the line runs slower and the file is smaller so that the receiver keeps up.
constexpr double kClock = lrzsz::sanitized() ? 1 : 8;
constexpr std::size_t kSize = lrzsz::sanitized() ? 20000 : 100000;

using transfer_test::Expect;

struct FaultCase {
    const char* label;
    vpc::LineFaults to_receiver;
    vpc::LineFaults to_sender;
    bool keep_partial;
    Expect expect;
};

using linefaults::bits;
using linefaults::carrier_loss;
using linefaults::drops;
using linefaults::noise;

class ZFaults : public transfer_test::SrcDstTest<::testing::TestWithParam<FaultCase>> {};

TEST_P(ZFaults, CompletedIsExactFailedIsReported) {
    const FaultCase& c = GetParam();
    const std::string data = lrzsz::random_data(kSize / 2, 31) + lrzsz::text_data(kSize / 2, 32);
    apptest::write_file(src + "/f.bin", data);
    ASSERT_TRUE(lrzsz::change_dir(dst));

    uart_test::PairConfig pc;
    pc.clock_multiple = kClock;
    pc.a_to_b = c.to_receiver;
    pc.b_to_a = c.to_sender;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(transfer_test::carriers_up(pair));
    hPORT sender = pair.a;
    hPORT receiver = pair.b;

    ASSERT_EQ(zmodem_set(receiver, XPARM_ZM_CHAR_TIMEOUT, 1500), 0);
    ASSERT_EQ(zmodem_set(receiver, XPARM_KEEP_PARTIAL, c.keep_partial ? 1 : 0), 0);
    ASSERT_EQ(zmodem_set(sender, XPARM_ZM_CHAR_TIMEOUT, 1500), 0);
    ASSERT_EQ(fqueue(0, (src + "/f.bin").c_str()), 0);

    const transfer_test::PairOutcome o = transfer_test::run_transfer(
        pair, XFER_PROTO_ZMODEM, [](hPORT p) { return xfer_support::zmodem_receive_direct(p); });
    SCOPED_TRACE(o.describe());
    const bool exists = apptest::file_exists(dst + "/f.bin");
    const std::string got = exists ? apptest::read_file(dst + "/f.bin") : std::string();
    if (o.receiver_ok()) {
        EXPECT_TRUE(got == data) << "a completed transfer is byte-exact";
    } else {
        // What a failed reception keeps is the file's beginning: a part of
        // it only with XPARM_KEEP_PARTIAL, and none at all when the session
        // failed before the file was offered; all of it when the file's end
        // arrived and the closing exchange failed. A line cut in the middle
        // of the file (the rows that must fail) always leaves a part.
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "what is kept is the file's beginning";
        if (exists && got.size() < data.size()) {
            EXPECT_TRUE(c.keep_partial) << "partial file kept only with XPARM_KEEP_PARTIAL";
        }
        if (c.expect == Expect::Fail) {
            EXPECT_EQ(exists, c.keep_partial) << "partial file kept only with XPARM_KEEP_PARTIAL";
            EXPECT_LT(got.size(), data.size());
        }
    }
    transfer_test::expect_outcome(o, c.expect);
}

const FaultCase kCases[] = {
    {"clean", {}, {}, true, Expect::Complete},
    {"bit_errors_1e5", bits(1e-5, 19), bits(1e-5, 20), true, Expect::Complete},
    {"bit_errors_1e4", bits(1e-4, 11), bits(1e-4, 12), true, Expect::Complete},
    {"bit_errors_1e3", bits(1e-3, 13), bits(1e-3, 14), true, Expect::Either},
    {"drops_1e4", drops(1e-4, 15), drops(1e-4, 16), true, Expect::Either},
    {"noise_burst", noise(kSize / 3, 200), {}, true, Expect::Complete},
    {"carrier_loss_kept", carrier_loss(kSize / 2), {}, true, Expect::Fail},
    {"carrier_loss_deleted", carrier_loss(kSize / 2), {}, false, Expect::Fail},
};

INSTANTIATE_TEST_SUITE_P(Line, ZFaults, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
