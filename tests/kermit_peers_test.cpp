// Kermit against C-Kermit and G-Kermit on a pseudo-terminal line: our
// sender to the peer's receiver and the peer's sender to our receiver,
// byte-exact, for the file set, a batch of three, and Esc in the middle of
// a file in both directions (both sides end with a failure).
#include "caravel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"

namespace {

// Stop-and-wait cannot overrun either side, so both directions run fast.
constexpr double kClock = 8;
constexpr int kPeerWaitMs = 30000;
constexpr std::size_t kBig = lrzsz::sanitized() ? 20000 : 100 * 1024;

struct Peer {
    const char* label;
    const char* receive;  // receives into its working directory
    const char* send;     // sends the files named after it, names as they are
};
const Peer kPeers[] = {
    {"ckermit", "kermit -Y -i -r", "kermit -Y -i -P -s"},
    {"gkermit", "gkermit -i -q -r", "gkermit -i -q -P -s"},
};
void PrintTo(const Peer& p, std::ostream* os) { *os << p.label; }

// Text with long runs: spaces, zero bytes, a repeated letter and line ends.
std::string text_with_runs() {
    std::string s = lrzsz::text_data(20000, 3);
    for (std::size_t at : {100u, 5000u, 12000u}) {
        s.insert(at, std::string(300, ' '));
        s.insert(at, std::string(95, '\0'));
        s.insert(at, std::string(94, 'x'));
        s.insert(at, std::string(93, '~'));
        s.insert(at, std::string(200, '\n'));
    }
    return s;
}

struct FileCase {
    const char* label;
    std::string (*make)();
};
const FileCase kFiles[] = {
    {"empty", [] { return std::string(); }},
    {"one_byte", [] { return std::string("\xA5"); }},
    {"r1000", [] { return lrzsz::random_data(1000, 1); }},
    {"r100k", [] { return lrzsz::random_data(kBig, 2); }},
    {"every_byte", [] { return lrzsz::tricky_data(); }},
    {"text_runs", text_with_runs},
};

class KPeers : public transfer_test::PeerDirsTest<> {
protected:
    std::int16_t send(const Peer& p, const std::vector<std::string>& names, int* peer_rc,
                      xfer_callback_t cb = nullptr) {
        vpc::Machine machine(config);
        lrzsz::PeerLine line(theirs, p.receive, kClock);
        EXPECT_TRUE(line.ok()) << line.error();
        if (!line.ok()) return -9999;
        for (const std::string& n : names) EXPECT_EQ(fqueue(0, (ours + "/" + n).c_str()), 0);
        const std::int16_t r = fsend(line.port(), 0, XFER_PROTO_KERMIT, 8192, cb);
        result = line.port()->xfer_result;
        *peer_rc = line.peer_status(kPeerWaitMs);
        return r;
    }
    std::int16_t receive(const Peer& p, const std::string& names, int* peer_rc, xfer_callback_t cb = nullptr) {
        vpc::Machine machine(config);
        lrzsz::PeerLine line(theirs, std::string(p.send) + " " + names, kClock);
        EXPECT_TRUE(line.ok()) << line.error();
        if (!line.ok()) return -9999;
        const std::int16_t r =
            lrzsz::in_dir(ours, [&] { return freceive(line.port(), XFER_PROTO_KERMIT, 8192, cb); });
        result = line.port()->xfer_result;
        *peer_rc = line.peer_status(kPeerWaitMs);
        return r;
    }
    std::int16_t result = -1;
    vpc::MachineConfig config{};
};

class KPeerFiles : public KPeers, public ::testing::WithParamInterface<std::tuple<Peer, FileCase>> {};

TEST_P(KPeerFiles, OurSenderToPeer) {
    const auto& [peer, file] = GetParam();
    const std::string data = file.make();
    apptest::write_file(ours + "/f.bin", data);
    int rc = -1;
    EXPECT_EQ(send(peer, {"f.bin"}, &rc), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rc, 0) << "the peer's exit status";
    EXPECT_TRUE(apptest::read_file(theirs + "/f.bin") == data) << "contents differ";
}

TEST_P(KPeerFiles, PeerToOurReceiver) {
    const auto& [peer, file] = GetParam();
    const std::string data = file.make();
    apptest::write_file(theirs + "/f.bin", data);
    int rc = -1;
    EXPECT_EQ(receive(peer, "f.bin", &rc), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rc, 0) << "the peer's exit status";
    ASSERT_TRUE(apptest::file_exists(ours + "/f.bin"));
    EXPECT_TRUE(apptest::read_file(ours + "/f.bin") == data) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Files, KPeerFiles, ::testing::Combine(::testing::ValuesIn(kPeers), ::testing::ValuesIn(kFiles)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).label) + "_" + std::get<1>(row.param).label;
                         });

class KPeerSessions : public KPeers, public ::testing::WithParamInterface<Peer> {};

TEST_P(KPeerSessions, BatchOfThreeBothWays) {
    const std::string a = lrzsz::random_data(3000, 4), b = text_with_runs(), c = lrzsz::tricky_data();
    apptest::write_file(ours + "/a.bin", a);
    apptest::write_file(ours + "/b.txt", b);
    apptest::write_file(ours + "/c.dat", c);
    int rc = -1;
    EXPECT_EQ(send(GetParam(), {"a.bin", "b.txt", "c.dat"}, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(apptest::read_file(theirs + "/a.bin") == a);
    EXPECT_TRUE(apptest::read_file(theirs + "/b.txt") == b);
    EXPECT_TRUE(apptest::read_file(theirs + "/c.dat") == c);

    apptest::remove_tree(ours);
    ours = apptest::make_temp_dir();
    EXPECT_EQ(receive(GetParam(), "a.bin b.txt c.dat", &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(apptest::read_file(ours + "/a.bin") == a);
    EXPECT_TRUE(apptest::read_file(ours + "/b.txt") == b);
    EXPECT_TRUE(apptest::read_file(ours + "/c.dat") == c);
}

std::int16_t press_esc_midway(hPORT, std::int16_t code, std::intptr_t value) {
    static std::intptr_t last = 0;
    // Once per transfer: the count starts again at 0 with each file.
    if (code == XFER_BYTES && value >= 20000 && last < 20000) vpc::key_push(vpc::KEY_ESC);
    if (code == XFER_BYTES) last = value;
    return 0;
}

// Esc in the middle of a file: our side sends an Error packet and fails
// with RX_USER_ABORT, the peer stops with a failure status, and no
// complete-looking file is left on the receiving side.
TEST_P(KPeerSessions, EscMidFileEndsBothSides) {
    const std::string data = lrzsz::random_data(200000, 6);
    apptest::write_file(ours + "/big.bin", data);
    // Our side's wait for an answer to its Error packet (which the peers
    // do not answer) runs on a faster clock.
    config.time_scale = 10;
    int rc = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(GetParam(), {"big.bin"}, &rc, press_esc_midway), -1);
    EXPECT_EQ(result, RX_USER_ABORT);
    EXPECT_NE(rc, 0) << "the peer must report the failure";
    EXPECT_LT(apptest::read_file(theirs + "/big.bin").size(), data.size());

    apptest::write_file(theirs + "/down.bin", data);
    EXPECT_EQ(receive(GetParam(), "down.bin", &rc, press_esc_midway), -1);
    EXPECT_EQ(result, RX_USER_ABORT);
    EXPECT_NE(rc, 0) << "the peer must report the failure";
    EXPECT_FALSE(apptest::file_exists(ours + "/down.bin")) << "the partial file is deleted";
    // The Error packet ends the peers at once, not by their time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

INSTANTIATE_TEST_SUITE_P(Peers, KPeerSessions, ::testing::ValuesIn(kPeers),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace

namespace {

// A 7-bit line with even parity: bytes with bit 7 travel 8th-bit prefixed,
// both ways, with G-Kermit told the same parity.
TEST_F(KPeers, SevenBitLineWithParityBothWays) {
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(5000, 8);
    apptest::write_file(ours + "/p.bin", data);
    apptest::write_file(theirs + "/q.bin", data);
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "send" : "receive");
        vpc::Machine machine{};
        lrzsz::PeerLine line(theirs, sending ? "gkermit -i -q -p e -r" : "gkermit -i -q -p e -P -s q.bin", kClock);
        ASSERT_TRUE(line.ok()) << line.error();
        ASSERT_EQ(set_databits(line.port(), 7), 0);
        ASSERT_EQ(set_parity(line.port(), 2), 0);
        std::int16_t r;
        if (sending) {
            ASSERT_EQ(fqueue(0, (ours + "/p.bin").c_str()), 0);
            r = fsend(line.port(), 0, XFER_PROTO_KERMIT, 8192, nullptr);
        } else {
            r = lrzsz::in_dir(ours, [&] { return freceive(line.port(), XFER_PROTO_KERMIT, 8192, nullptr); });
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(line.port()->xfer_result, 0);
        EXPECT_EQ(kermit_get(line.port(), XPARM_K_IN_EFFECT + KF_QBIN), '&') << "8th-bit prefixing in use";
        EXPECT_EQ(line.peer_status(kPeerWaitMs), 0);
        EXPECT_TRUE(apptest::read_file(sending ? theirs + "/p.bin" : ours + "/q.bin") == data);
    }
}

}  // namespace
