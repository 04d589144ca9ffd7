// ZMODEM against lrzsz through the line fault filter: sz streaming to our
// receiver over lines much faster than the receiver (TCP, exec: at a high
// clock multiple), where sz has pushed far ahead of what we have read when
// an error strikes; and both directions through exec: lines with seeded
// bit errors, drops and noise: every completed transfer is byte-exact,
// every other is reported failed.
#include "caravel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/host_programs.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"
#include "uart/uart8250.h"
#include "vpc/lines/line_backends.h"
#include "vpc/lines/line_faults.h"

namespace {

constexpr int kPeerWaitMs = 60000;

// A UART of the virtual PC on `line`, through the faults on what it
// receives (one filter per LineFaults, applied in order).
class FaultyPort {
public:
    FaultyPort(std::unique_ptr<vpc::Backend> line, const std::vector<vpc::LineFaults>& rx,
               const vpc::LineFaults& tx, double clock_multiple) {
        if (!line) return;
        for (const vpc::LineFaults& f : rx) line = vpc::with_line_faults(std::move(line), {f, {}});
        line = vpc::with_line_faults(std::move(line), {{}, tx});
        vpc::UartConfig cfg;
        cfg.base = lrzsz::kBase;
        cfg.irq = lrzsz::kIrq;
        cfg.clock_multiple = clock_multiple;
        if (!vpc::attach_uart(cfg, std::move(line), &error)) return;
        port = u8250_init(lrzsz::kBase, 115200, 8, 0, 1);
        if (port == nullptr) {
            error = "u8250_init failed";
            vpc::detach_uart(lrzsz::kBase);
            return;
        }
        (void)install_ipr(port, IPR_RX, nullptr, 8192);
        (void)install_ipr(port, IPR_TX, nullptr, 8192);
        (void)install_isr(port, lrzsz::kIrq, nullptr);
    }
    ~FaultyPort() {
        if (port != nullptr) {
            (void)deinit_port(port, 0);
            vpc::detach_uart(lrzsz::kBase);
        }
    }
    FaultyPort(const FaultyPort&) = delete;
    FaultyPort& operator=(const FaultyPort&) = delete;

    hPORT port = nullptr;
    std::string error;
};

std::string peer_command(const std::string& dir, const std::string& peer) {
    return "cd '" + dir + "' && { " + peer + "; echo $? > .peer_rc; }";
}

int peer_status(const std::string& dir, int timeout_ms) {
    const std::string text = apptest::wait_for_file(dir + "/.peer_rc", timeout_ms);
    return text.empty() ? -1 : std::stoi(text);
}

class ZNoisy : public transfer_test::PeerDirsTest<> {};

// ---- sz far ahead of our receiver ---------------------------------------------------

// Single bit errors in what sz sends, at offsets of its stream.
struct FlipCase {
    const char* label;
    std::vector<double> at;  // shares of the file's length
};

enum class Line { tcp, exec };

const FlipCase kFlips[] = {
    {"one_early", {0.02}},
    {"one_mid", {0.5}},
    {"one_late", {0.95}},
    {"several_early", {0.02, 0.021, 0.03}},
    {"several_spread", {0.02, 0.4, 0.41, 0.7, 0.97}},
};

constexpr std::size_t kBigFile = lrzsz::sanitized() ? 200 * 1024 : 1024 * 1024;

// Data headers our receiver took: one per start and one per recovery.
int g_data_headers = 0;
std::int16_t count_data_headers(hPORT, std::int16_t code, std::intptr_t) {
    if (code == XFER_ZFRAME + ZDATA) ++g_data_headers;
    return 0;
}

class ZNoisyFlips : public ZNoisy, public ::testing::WithParamInterface<std::tuple<Line, FlipCase>> {};

TEST_P(ZNoisyFlips, SzFarAheadEndsByteExact) {
    const auto& [kind, c] = GetParam();
    const std::string data = lrzsz::random_data(kBigFile, 77);
    apptest::write_file(theirs + "/big.bin", data);
    std::vector<vpc::LineFaults> flips;
    for (double share : c.at) {
        vpc::LineFaults f;
        f.flip_at = static_cast<std::int64_t>(share * static_cast<double>(kBigFile));
        flips.push_back(f);
    }
    vpc::Machine machine{};
    std::string error;
    pid_t socat = -1;
    std::unique_ptr<vpc::Backend> line;
    if (kind == Line::tcp) {
        // sz behind socat connects to our listening line; the TCP queue takes
        // whatever sz writes at once.
        line = vpc::make_backend("listen:127.0.0.1:0", &error);
        ASSERT_TRUE(line) << error;
        const std::uint16_t port = vpc::listen_port(*line);
        apptest::SpawnOptions s;
        s.argv = {apptest::program_path("socat"), "TCP:127.0.0.1:" + std::to_string(port),
                  "EXEC:sz -q big.bin,pty,raw,echo=0"};
        s.cwd = theirs;
        // As on an exec: line, sz's last bytes ("OO") must not be flushed
        // away at its exit before socat has read them.
        s.env = {"LD_PRELOAD=" CARAVEL_BINARY_DIR "/lib/libcaravel_pty_shim.so"};
        socat = apptest::spawn(s);
        ASSERT_GT(socat, 0);
    } else {
        line = vpc::make_backend("exec:" + peer_command(theirs, "sz -q big.bin"), &error);
        ASSERT_TRUE(line) << error;
    }
    FaultyPort p(std::move(line), flips, {}, 4096);
    ASSERT_NE(p.port, nullptr) << p.error;
    g_data_headers = 0;
    const std::int16_t r = lrzsz::in_dir(ours, [&] { return lrzsz::receive_files(p.port, count_data_headers); });
    EXPECT_GE(g_data_headers, 2) << "an error struck and was recovered from";
    RecordProperty("data_headers", g_data_headers);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(p.port->xfer_result, 0);
    EXPECT_TRUE(apptest::file_holds(ours + "/big.bin", data));
    if (kind == Line::tcp) {
        EXPECT_EQ(apptest::wait_exit(socat, kPeerWaitMs), 0) << "socat (sz) exit status";
    } else {
        EXPECT_EQ(peer_status(theirs, kPeerWaitMs), 0) << "sz's exit status";
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ZNoisyFlips,
                         ::testing::Combine(::testing::Values(Line::tcp, Line::exec), ::testing::ValuesIn(kFlips)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param) == Line::tcp ? "tcp_" : "exec_") +
                                    std::get<1>(row.param).label;
                         });

// ---- both directions through seeded faults ------------------------------------------------

enum class Expect { Complete, Either };

struct NoisyCase {
    const char* label;
    const char* faults;  // a fault setting's text, on the data direction ("dir:" left out)
    bool both_ways;      // the same faults (another seed) on the acknowledgements
    Expect expect;
};

const NoisyCase kNoisy[] = {
    {"bit_errors_1e5", "ber:1e-5,seed:3", false, Expect::Complete},
    {"bit_errors_1e4", "ber:1e-4,seed:4", false, Expect::Complete},
    {"drops_1e4", "drop:1e-4,seed:5", false, Expect::Complete},
    {"noise_burst", "noise:60000+300,seed:6", false, Expect::Complete},
    {"both_ways_1e4", "ber:1e-4,drop:2e-5,seed:7", true, Expect::Complete},
};

// A fast line, slower and with a smaller file under the sanitizers.
constexpr double kNoisyClock = lrzsz::sanitized() ? 8 : 64;
constexpr std::size_t kNoisyFile = lrzsz::sanitized() ? 48 * 1024 : 256 * 1024;

enum class Way { ours_to_rz, sz_to_ours };

class ZNoisyLines : public ZNoisy, public ::testing::WithParamInterface<std::tuple<Way, NoisyCase>> {};

TEST_P(ZNoisyLines, CompletedIsExactFailedIsReported) {
    const auto& [way, c] = GetParam();
    const std::string data = lrzsz::random_data(kNoisyFile / 2, 91) + lrzsz::text_data(kNoisyFile / 2, 92);
    const bool sending = way == Way::ours_to_rz;
    apptest::write_file((sending ? ours : theirs) + "/n.bin", data);
    vpc::LineFaultSetting f;
    std::string reason;
    ASSERT_TRUE(vpc::parse_line_faults(std::string(c.faults) + (c.both_ways ? ",dir:both" : ""), &f, &reason))
        << reason;
    // The data direction is what our UART sends when we send.
    if (sending) std::swap(f.rx, f.tx);

    vpc::Machine machine{};
    std::string error;
    auto line = vpc::make_backend("exec:" + peer_command(theirs, sending ? "rz -q -y" : "sz -q n.bin"), &error);
    ASSERT_TRUE(line) << error;
    FaultyPort p(std::move(line), {f.rx}, f.tx, kNoisyClock);
    ASSERT_NE(p.port, nullptr) << p.error;
    std::int16_t r = 0;
    if (sending) {
        r = lrzsz::send_files(p.port, {ours + "/n.bin"});
    } else {
        r = lrzsz::in_dir(ours, [&] { return lrzsz::receive_files(p.port); });
    }
    const int peer = peer_status(theirs, kPeerWaitMs);
    const bool ok = r == 0 && p.port->xfer_result == 0;
    SCOPED_TRACE("our result " + std::to_string(r) + "/" + std::to_string(p.port->xfer_result) + ", peer " +
                 std::to_string(peer));
    const std::string got_path = (sending ? theirs : ours) + "/n.bin";
    if (ok) {
        EXPECT_TRUE(apptest::file_holds(got_path, data)) << "a transfer reported complete is byte-exact";
        EXPECT_EQ(peer, 0) << "the peer agrees";
    } else {
        EXPECT_NE(p.port->xfer_result, 0) << "a failure is reported";
    }
    if (c.expect == Expect::Complete) {
        EXPECT_TRUE(ok) << "recovered from every error";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ZNoisyLines,
                         ::testing::Combine(::testing::Values(Way::ours_to_rz, Way::sz_to_ours),
                                            ::testing::ValuesIn(kNoisy)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param) == Way::ours_to_rz ? "ours_to_rz_"
                                                                                           : "sz_to_ours_") +
                                    std::get<1>(row.param).label;
                         });

}  // namespace
