// Our Kermit sender and receiver on the two ends of the in-process
// null-modem cable, with seeded line faults: every transfer that completes
// is byte-exact, every other one is reported as failed on both sides and
// leaves the partial file as XPARM_KEEP_PARTIAL says.
//
// Both ends agree on the type-3 check (16-bit CRC), so damage that would
// cancel out in the six-bit type-1 sum is caught and the packet sent again.
#include "caravel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/line_faults.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/pair_transfer.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "vpc/machine/machine.h"

namespace {

constexpr double kClock = 8;
constexpr std::size_t kSize = lrzsz::sanitized() ? 20000 : 60000;
// A lost packet costs the remote's TIME: one second, on a clock four times
// faster than real time.
constexpr double kTimeScale = 4;
constexpr std::uint16_t kTime = 1;

using transfer_test::Expect;

struct FaultCase {
    const char* label;
    vpc::LineFaults to_receiver;
    vpc::LineFaults to_sender;
    std::size_t size;
    bool keep_partial;
    Expect expect;
};

using linefaults::bits;
using linefaults::carrier_loss;
using linefaults::drops;
using linefaults::noise;

class KFaults : public transfer_test::SrcDstTest<::testing::TestWithParam<FaultCase>> {};

TEST_P(KFaults, CompletedIsExactFailedIsReported) {
    const FaultCase& c = GetParam();
    const std::string data = lrzsz::random_data(c.size / 2, 31) + lrzsz::text_data(c.size / 2, 32);
    apptest::write_file(src + "/f.bin", data);
    ASSERT_TRUE(lrzsz::change_dir(dst));

    uart_test::PairConfig pc;
    pc.machine.time_scale = kTimeScale;
    pc.clock_multiple = kClock;
    pc.a_to_b = c.to_receiver;
    pc.b_to_a = c.to_sender;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(transfer_test::carriers_up(pair));
    hPORT sender = pair.a;
    hPORT receiver = pair.b;

    for (hPORT p : {sender, receiver}) {
        ASSERT_EQ(kermit_set(p, XPARM_K_ANNOUNCED + KF_TIME, kTime), 0);
        ASSERT_EQ(kermit_set(p, XPARM_RETRIES, 10), 0);
    }
    ASSERT_EQ(kermit_set(receiver, XPARM_KEEP_PARTIAL, c.keep_partial ? 1 : 0), 0);
    ASSERT_EQ(fqueue(0, (src + "/f.bin").c_str()), 0);

    const transfer_test::PairOutcome o = transfer_test::run_transfer(
        pair, XFER_PROTO_KERMIT, [](hPORT p) { return xfer_support::receive_direct(p, k_rcv_); });
    SCOPED_TRACE(o.describe());
    const bool exists = apptest::file_exists(dst + "/f.bin");
    const std::string got = exists ? apptest::read_file(dst + "/f.bin") : std::string();
    if (o.receiver_ok()) {
        EXPECT_TRUE(got == data) << "a completed transfer is byte-exact";
    } else {
        EXPECT_EQ(exists, c.keep_partial) << "partial file kept only with XPARM_KEEP_PARTIAL";
        EXPECT_TRUE(got.size() < data.size() || got != data);
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "what is kept is the file's beginning";
    }
    transfer_test::expect_outcome(o, c.expect);
}

const FaultCase kCases[] = {
    {"clean", {}, {}, kSize, true, Expect::Complete},
    {"bit_errors_1e5", bits(1e-5, 19), bits(1e-5, 20), kSize, true, Expect::Complete},
    {"bit_errors_1e4", bits(1e-4, 11), bits(1e-4, 12), kSize, true, Expect::Complete},
    {"bit_errors_1e3", bits(1e-3, 13), bits(1e-3, 14), kSize, true, Expect::Complete},
    {"drops_1e4", drops(1e-4, 15), drops(1e-4, 16), kSize, true, Expect::Complete},
    {"drops_1e3", drops(1e-3, 17), drops(1e-3, 18), kSize, true, Expect::Either},
    {"noise_burst", noise(kSize / 3, 200), {}, kSize, true, Expect::Complete},
    {"carrier_loss_kept", carrier_loss(kSize / 2), {}, kSize, true, Expect::Fail},
    {"carrier_loss_deleted", carrier_loss(kSize / 2), {}, kSize, false, Expect::Fail},
};

INSTANTIATE_TEST_SUITE_P(Line, KFaults, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
