// XMODEM, XMODEM-1K, YMODEM and YMODEM-g against lrzsz (sx, rx, sb, rb) on
// a pseudo-terminal line, both directions, for the sizes around the block
// boundaries and a larger random file. YMODEM carries the length and must
// arrive byte-exact; XMODEM does not, and the receiver keeps the padding:
// ours sends SUB and then NULs to the end of the block (a whole block of
// them after a file that fills its last block), sx pads with SUB to a
// multiple of 128.
#include "caravel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"

namespace {

// UART clock multiples. Every XMODEM block waits for its answer, so the
// receiving side never falls behind by more than a block; a YMODEM-g stream
// does not wait and our receiver must keep up with the line.
constexpr double kClockSend = 32;
constexpr double kClockReceive = 8;
constexpr double kClockStream = lrzsz::thread_sanitized() ? 1 : lrzsz::sanitized() ? 2 : 8;
constexpr int kPeerWaitMs = 30000;
// rb now and then leaves a block it has read whole unanswered until its own
// time-out (10 s); a sender that sends it again after 3 s keeps those runs
// short.
constexpr std::uint16_t kSenderTimeoutMs = 3000;
// rb waits out its time-out (10 s by default) after the EOT of an empty
// file; a shorter one keeps the empty-file cases short.
constexpr const char* kRbEmpty = "rb -q -y -t 20";

enum class Expect {
    Exact,      // the file as it is
    OurPad128,  // our sender's padding: SUB, NULs, to 128
    OurPad1k,   // the same to 1024
    SxPad,      // sx's padding: SUB to a multiple of 128
};

struct Way {
    const char* label;
    bool ours_send;       // we send; otherwise the peer does
    std::int16_t protocol;
    const char* peer;     // the peer's command; %s is the file's name
    Expect expect;
    double clock;
};

const Way kWays[] = {
    {"crc_to_rx", true, XFER_PROTO_XMODEM_CRC, "rx -q -c %s", Expect::OurPad128, kClockSend},
    {"checksum_to_rx", true, XFER_PROTO_XMODEM, "rx -q %s", Expect::OurPad128, kClockSend},
    {"1k_to_rx", true, XFER_PROTO_XMODEM_1K, "rx -q -c %s", Expect::OurPad1k, kClockSend},
    {"sx_to_crc", false, XFER_PROTO_XMODEM_CRC, "sx -q %s", Expect::SxPad, kClockReceive},
    {"sx_to_checksum", false, XFER_PROTO_XMODEM, "sx -q %s", Expect::SxPad, kClockReceive},
    {"sx_1k_to_1k", false, XFER_PROTO_XMODEM_1K, "sx -q -k %s", Expect::SxPad, kClockReceive},
    {"ymodem_to_rb", true, XFER_PROTO_YMODEM, "rb -q -y", Expect::Exact, kClockSend},
    {"sb_to_ymodem", false, XFER_PROTO_YMODEM, "sb -q %s", Expect::Exact, kClockReceive},
    {"sb_1k_to_ymodem", false, XFER_PROTO_YMODEM, "sb -q -k %s", Expect::Exact, kClockReceive},
    {"sb_1k_to_ymodem_g", false, XFER_PROTO_YMODEM_G, "sb -q -k %s", Expect::Exact, kClockStream},
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.label; }

const std::size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 50 * 1024};

std::string command(const char* format, const std::string& name) {
    std::string c = format;
    if (const auto at = c.find("%s"); at != std::string::npos) c.replace(at, 2, name);
    return c;
}

// What the receiver must hold after a transfer of `data`.
bool holds(const std::string& got, const std::string& data, Expect e, std::string* why) {
    std::string expect = data;
    switch (e) {
    case Expect::Exact: break;
    case Expect::OurPad128:
    case Expect::OurPad1k: {
        const std::size_t block = e == Expect::OurPad1k ? 1024 : 128;
        expect.push_back('\x1A');
        expect.resize((expect.size() + block - 1) / block * block, '\0');
        break;
    }
    case Expect::SxPad:
        if (got.size() < data.size() || got.compare(0, data.size(), data) != 0) {
            *why = "the data is not at the start";
            return false;
        }
        if (got.size() % 128 != 0 || got.size() - data.size() >= 1024 ||
            got.find_first_not_of('\x1A', data.size()) != std::string::npos) {
            *why = "padding is not SUB to a multiple of 128";
            return false;
        }
        return true;
    }
    if (got != expect) {
        *why = "got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expect.size());
        return false;
    }
    return true;
}

class XLrzsz : public transfer_test::PeerDirsTest<> {
protected:

    // Our sender with `protocol` to `peer` running in `theirs`.
    void send_to(const std::vector<std::string>& names, std::int16_t protocol, const std::string& peer,
                 double clock) {
        vpc::Machine machine{};
        lrzsz::PeerLine line(theirs, peer, clock);
        ASSERT_TRUE(line.ok()) << line.error();
        for (const auto& n : names) ASSERT_EQ(fqueue(0, (ours + "/" + n).c_str()), 0) << n;
        ASSERT_EQ(xmodem_set(line.port(), XPARM_TIMEOUT, kSenderTimeoutMs), 0);
        EXPECT_EQ(fsend(line.port(), 0, protocol, 8192, nullptr), 0);
        EXPECT_EQ(line.port()->xfer_result, 0);
        EXPECT_EQ(line.peer_status(kPeerWaitMs), 0) << "the peer's exit status";
    }

    // Our receiver with `protocol` from `peer` running in `theirs`; an
    // XMODEM file is stored as `as`.
    void receive_from(const std::string& peer, std::int16_t protocol, double clock, const std::string& as = "") {
        vpc::Machine machine{};
        lrzsz::PeerLine line(theirs, peer, clock);
        ASSERT_TRUE(line.ok()) << line.error();
        if (!as.empty()) {
            ASSERT_EQ(xmodem_set(line.port(), XPARM_FILENAME, reinterpret_cast<std::intptr_t>(as.c_str())), 0);
        }
        const std::int16_t r =
            lrzsz::in_dir(ours, [&] { return freceive(line.port(), protocol, 8192, nullptr); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(line.port()->xfer_result, 0);
        EXPECT_EQ(line.peer_status(kPeerWaitMs), 0) << "the peer's exit status";
    }

};

using Case = std::tuple<Way, std::size_t>;

class XLrzszFiles : public XLrzsz, public ::testing::WithParamInterface<Case> {};

TEST_P(XLrzszFiles, Transfer) {
    const auto& [way, size] = GetParam();
    const std::string data = lrzsz::random_data(size, static_cast<unsigned>(size) + 3);
    const std::string name = "f" + std::to_string(size) + ".bin";
    std::string got;
    if (way.ours_send) {
        apptest::write_file(ours + "/" + name, data);
        const bool rb_empty = size == 0 && way.protocol == XFER_PROTO_YMODEM;
        send_to({name}, way.protocol, rb_empty ? kRbEmpty : command(way.peer, name), way.clock);
        got = apptest::read_file(theirs + "/" + name);
    } else {
        apptest::write_file(theirs + "/" + name, data);
        const bool xmodem = way.expect != Expect::Exact;
        receive_from(command(way.peer, name), way.protocol, way.clock, xmodem ? name : "");
        got = apptest::read_file(ours + "/" + name);
    }
    std::string why;
    EXPECT_TRUE(holds(got, data, way.expect, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Sizes, XLrzszFiles, ::testing::Combine(::testing::ValuesIn(kWays), ::testing::ValuesIn(kSizes)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).label) + "_" +
                                    std::to_string(std::get<1>(row.param));
                         });

class XLrzszBatch : public XLrzsz {
protected:
    const std::string a = lrzsz::random_data(3000, 1), c = lrzsz::random_data(1024, 2);
    void expect_batch_in(const std::string& dir) {
        EXPECT_TRUE(apptest::read_file(dir + "/a.bin") == a);
        EXPECT_TRUE(apptest::file_exists(dir + "/empty.bin"));
        EXPECT_EQ(apptest::read_file(dir + "/empty.bin"), "");
        EXPECT_TRUE(apptest::read_file(dir + "/c.bin") == c);
    }
    void write_batch_in(const std::string& dir) {
        apptest::write_file(dir + "/a.bin", a);
        apptest::write_file(dir + "/empty.bin", "");
        apptest::write_file(dir + "/c.bin", c);
    }
};

TEST_F(XLrzszBatch, OfThreeWithAnEmptyFileToRb) {
    write_batch_in(ours);
    send_to({"a.bin", "empty.bin", "c.bin"}, XFER_PROTO_YMODEM, kRbEmpty, kClockSend);
    expect_batch_in(theirs);
}

TEST_F(XLrzszBatch, OfThreeWithAnEmptyFileFromSb) {
    write_batch_in(theirs);
    receive_from("sb -q -k a.bin empty.bin c.bin", XFER_PROTO_YMODEM, kClockReceive);
    expect_batch_in(ours);
}

}  // namespace
