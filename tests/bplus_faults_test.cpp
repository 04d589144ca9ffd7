// The B Plus terminal and the host engine on the two ends of the
// in-process null-modem cable, with seeded line faults, both ways: every
// transfer that completes is byte-exact, every other one is reported as
// failed, and the side that sends never claims success alone.
#include "caravel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "bplus/bplus.h"
#include "support/line_faults.h"
#include "support/app_process.h"
#include "support/bplus_pair.h"
#include "support/lrzsz.h"
#include "support/uart_fixture.h"

namespace {

// Sanitized builds take a smaller clock multiple and 12000 bytes instead of 40000. The fault
// positions in the table are fractions of kSize, so they move with it.
constexpr double kClock = lrzsz::sanitized() ? 2 : 8;
constexpr std::size_t kSize = lrzsz::sanitized() ? 12000 : 40000;
// Longer than two host time-outs (2 x 700 = 1400 ms), and also the base of the host's linger time
// below: 1500 + 500 = 2000 ms.
constexpr std::uint16_t kTerminalTimeoutMs = 1500;
constexpr int kHostTimeoutMs = 700;

// Either leaves open whether the transfer gets through; the checks for exact data and reported
// failure still apply to it.
enum class Expect { Complete, Either, Fail };

struct FaultCase {
    const char* label;
    bool download;
    vpc::LineFaults to_terminal;  // what the host sends
    vpc::LineFaults to_host;      // what the terminal sends
    Expect expect;
};
void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.label; }

using linefaults::bits;
using linefaults::carrier_loss;
using linefaults::drops;
using linefaults::noise;

// The terminal opens "f.bin" relative to the working directory, which belongs to the whole
// process, so the fixture moves into a fresh directory and back. The host's copy has the same name
// and needs its own subdirectory, or the two ends would share one file.
class BFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        dir = apptest::make_temp_dir();
        old_dir = lrzsz::cwd();
        ASSERT_TRUE(lrzsz::change_dir(dir));
        ASSERT_EQ(mkdir((dir + "/host").c_str(), 0755), 0);
    }
    // Leaves the directory before deleting it, so the process is not left in a removed one.
    void TearDown() override {
        (void)lrzsz::change_dir(old_dir);
        apptest::remove_tree(dir);
    }
    std::string dir, old_dir;
};

TEST_P(BFaults, CompletedIsExactFailedIsReported) {
    const FaultCase& c = GetParam();
    // One half random bytes, the other half text, so a single transfer meets both binary values
    // and plain characters.
    const std::string data = lrzsz::random_data(kSize / 2, 41) + lrzsz::text_data(kSize / 2, 42);
    uart_test::PairConfig pc;
    pc.clock_multiple = kClock;
    // The terminal is end a and the host end b, so a_to_b takes the faults on what the terminal
    // sends. Swapping these two would put the faults on the wrong direction without any error.
    pc.a_to_b = c.to_host;
    pc.b_to_a = c.to_terminal;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(pair.ok()) << pair.error;
    hPORT terminal = pair.a;
    hPORT host_port = pair.b;
    // Waits up to 500 x 10 ms = 5 s for carrier at both ends; the asserts after the loop show
    // which end lacks it.
    for (int i = 0; i < 500 && (get_dcd(terminal) == 0 || get_dcd(host_port) == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(get_dcd(terminal), 1);
    ASSERT_EQ(get_dcd(host_port), 1);
    (void)set_tx_xlat(terminal, XL_CARRIER, 1);
    (void)set_tx_xlat(host_port, XL_CARRIER, 1);
    kbd_clear_ = 1;

    ASSERT_EQ(b_set(terminal, XPARM_TIMEOUT, kTerminalTimeoutMs), 0);
    ASSERT_EQ(b_set(terminal, XPARM_BP_SEND_WINDOW, 2), 0);
    ASSERT_EQ(b_set(terminal, XPARM_WINDOW, 2), 0);
    bplus_host::Config hc;
    hc.timeout_ms = kHostTimeoutMs;
    hc.ws = hc.wr = 2;
    hc.bs = 4;
    // A terminal that missed the acknowledgement of TC asks again after its
    // time-out: the host stays to answer.
    hc.linger_ms = kTerminalTimeoutMs + 500;
    const std::string host_file = dir + "/host/f.bin";
    const std::string our_file = dir + "/f.bin";
    if (c.download) {
        apptest::write_file(host_file, data);
        hc.direction = bplus_host::Direction::Download;
        hc.file = host_file;
    } else {
        // The host gets only a directory here, yet the result is read back from host/f.bin, so the
        // name must travel with the upload.
        apptest::write_file(our_file, data);
        hc.direction = bplus_host::Direction::Upload;
        hc.dir = dir + "/host";
    }

    // The host runs on its own thread and is started first, because the terminal's call below
    // blocks this thread until its side ends.
    bplus_test::HostThread host(hc, host_port);
    const std::int16_t r = c.download ? bplus_test::receive_on(terminal, XFER_PROTO_BPLUS_2)
                                      : bplus_test::send_on(terminal, "f.bin", XFER_PROTO_BPLUS_2);
    // Copied before DTR is dropped, so the checks use the result as the transfer left it.
    const std::int16_t outcome = terminal->xfer_result;
    // A terminal that gave up hangs up, so the host does not wait out its
    // time-outs.
    if (r != 0) (void)set_dtr(terminal, 0);
    // The report and the host's file are looked at only after the join, when the host has finished
    // with both.
    const bplus_host::Report& rep = host.join();

    // Both values must be zero. A zero return with a non-zero result counts as a failure, and a
    // non-zero return with a zero result fails the "is reported" checks below.
    const bool terminal_ok = r == 0 && outcome == 0;
    RecordProperty("outcome", "terminal " + std::to_string(r) + "/" + std::to_string(outcome) + ", host " +
                                  bplus_host::describe(rep));
    SCOPED_TRACE("terminal " + std::to_string(r) + "/" + std::to_string(outcome) + ", host " +
                 bplus_host::describe(rep));
    const std::string received = apptest::read_file(c.download ? our_file : host_file);
    // The rule is one-sided: the sender may claim success only if the receiver has it too. The
    // receiver may complete while the sender reports failure, for instance when the last
    // acknowledgement is lost, so that case is accepted.
    if (c.download) {
        if (terminal_ok) {
            EXPECT_TRUE(received == data) << "a completed download is byte-exact";
        } else {
            EXPECT_NE(outcome, 0) << "a failed download is reported";
        }
        if (rep.ok) {
            EXPECT_TRUE(terminal_ok) << "the host never claims success alone";
        }
    } else {
        if (rep.ok) {
            EXPECT_TRUE(received == data) << "a completed upload is byte-exact";
        }
        if (terminal_ok) {
            EXPECT_TRUE(rep.ok) << "the terminal never claims success alone";
        } else {
            EXPECT_NE(outcome, 0) << "a failed upload is reported";
        }
    }
    // Complete asks for success at both ends, Fail only for failure at the terminal. In a download
    // the check above then rules out a host success as well.
    switch (c.expect) {
    case Expect::Complete: EXPECT_TRUE(terminal_ok && rep.ok); break;
    case Expect::Fail: EXPECT_FALSE(terminal_ok); break;
    case Expect::Either: break;
    }
}

// Two-way rows use a different seed for each direction, so the two lines do not get the same fault
// pattern. Noise and carrier loss are set only on the direction that carries the file: to_terminal
// for downloads, to_host for uploads. With kSize 40000 the burst is set at 13333 and the loss at
// 20000.
const FaultCase kCases[] = {
    {"down_clean", true, {}, {}, Expect::Complete},
    {"down_bit_errors_1e5", true, bits(1e-5, 19), bits(1e-5, 20), Expect::Complete},
    {"down_bit_errors_1e4", true, bits(1e-4, 11), bits(1e-4, 12), Expect::Complete},
    {"down_bit_errors_1e3", true, bits(1e-3, 13), bits(1e-3, 14), Expect::Either},
    {"down_drops_1e4", true, drops(1e-4, 15), drops(1e-4, 16), Expect::Either},
    {"down_drops_1e3", true, drops(1e-3, 17), drops(1e-3, 18), Expect::Either},
    {"down_noise_burst", true, noise(kSize / 3, 200), {}, Expect::Complete},
    {"down_carrier_loss", true, carrier_loss(kSize / 2), {}, Expect::Fail},
    {"up_clean", false, {}, {}, Expect::Complete},
    {"up_bit_errors_1e5", false, bits(1e-5, 29), bits(1e-5, 30), Expect::Complete},
    {"up_bit_errors_1e4", false, bits(1e-4, 21), bits(1e-4, 22), Expect::Complete},
    {"up_bit_errors_1e3", false, bits(1e-3, 23), bits(1e-3, 24), Expect::Either},
    {"up_drops_1e4", false, drops(1e-4, 25), drops(1e-4, 26), Expect::Either},
    {"up_drops_1e3", false, drops(1e-3, 27), drops(1e-3, 28), Expect::Either},
    {"up_noise_burst", false, {}, noise(kSize / 3, 200), Expect::Complete},
    {"up_carrier_loss", false, {}, carrier_loss(kSize / 2), Expect::Fail},
};

// The label becomes part of the test's name, so a new row needs a unique one made of letters,
// digits and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Line, BFaults, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
