// Hostile peers for the XMODEM family, Kermit, B Plus and ASCII, over real
// exec: lines through the `xfer` tool: peers that cancel at every stage of
// a transfer with their protocol's own cancel, announce absurd lengths and
// dates, send packets longer than any buffer, or cut the line. Crafted
// bytes come from tests/peers/scripted_peer (or bplus_host's faults made
// on purpose). Whatever the peer does, nothing is created outside --dir,
// the run ends within its time-outs, a failed transfer exits 1 with
// "transfer failed", a success leaves the exact file, and a failed
// receive leaves its partial file as the engine's keep-partial setting
// says (XMODEM, B Plus and ASCII keep it; Kermit deletes it by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/kermit_wire.h"
#include "support/lrzsz.h"

namespace {

// A row takes a second or two: its peer either ends the transfer or cuts
// the line, and what is left to the engines' time-outs runs on a clock ten
// times fast. A run longer than kRowBound has waited for something it
// should not; one still going after kRunMs is killed.
constexpr int kRunMs = 60000;
constexpr auto kRowBound = std::chrono::seconds(30);

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Text without control characters: a scripted peer can wait for a
// protocol byte in what a sender of it puts on the line.
std::string letters(std::size_t n, unsigned seed) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + seed + i / 26) % 26);
    return s;
}

// How a row's transfer ends.
enum class Expect {
    Failure,
    Success,  // with the exact file
    Either,   // a success with the exact file, or a failure
};

// What a failed receive leaves in --dir.
enum class Partial {
    None,  // nothing
    Kept,  // the file, holding the beginning of what was sent
    Any,   // the file or nothing; if there, the beginning of what was sent
};

// What the peer is, as the row builds it in the test's folder.
struct Peer {
    std::string command;      // the exec: line's command
    std::string file;         // the name the received file is stored under
    std::string data;         // what the file holds when the transfer succeeds
    std::vector<std::string> extra;  // more xfer arguments (send: the file)
};

struct HostileRow {
    const char* label;
    const char* protocol;
    bool send;          // xfer sends to the hostile peer (else it receives)
    Expect expect;
    Partial partial;    // receive: what a failure leaves
    Peer (*peer)(const std::string& dir);
    const char* words = nullptr;  // the failure's words, when they are sure
};
void PrintTo(const HostileRow& r, std::ostream* os) { *os << r.label; }

// A script for tests/peers/scripted_peer: its steps, with the bytes it
// sends written to files in `dir`.
class Script {
public:
    explicit Script(std::string dir) : dir_(std::move(dir)) {}
    Script& wait(std::uint8_t byte, int times = 1) {
        char step[16];
        std::snprintf(step, sizeof step, "w:%02x*%d", byte, times);
        steps_ += " " + std::string(step);
        return *this;
    }
    Script& send(const std::string& bytes) {
        const std::string path = dir_ + "/step" + std::to_string(files_++) + ".bin";
        apptest::write_file(path, bytes);
        steps_ += " s:" + quoted(path);
        return *this;
    }
    // Sends `bytes` again every `ms` until an answer starts, then waits
    // for `byte`: a sender that speaks first.
    Script& send_until(const std::string& bytes, int ms, std::uint8_t byte) {
        const std::string path = dir_ + "/step" + std::to_string(files_++) + ".bin";
        apptest::write_file(path, bytes);
        char step[32];
        std::snprintf(step, sizeof step, "r:%d:%02x:", ms, byte);
        steps_ += " " + std::string(step) + quoted(path);
        return *this;
    }
    Script& pause(int ms) {
        steps_ += " p:" + std::to_string(ms);
        return *this;
    }
    Script& drain(int ms) {
        steps_ += " d:" + std::to_string(ms);
        return *this;
    }
    std::string command() const { return quoted(apptest::binary("scripted_peer")) + steps_; }

private:
    std::string dir_;
    std::string steps_;
    int files_ = 0;
};

class HostilePeer : public ::testing::TestWithParam<HostileRow> {
protected:
    void SetUp() override {
        dir = apptest::make_temp_dir();
        std::filesystem::create_directory(dir + "/in");
        std::filesystem::create_directory(dir + "/src");
    }
    void TearDown() override { apptest::remove_tree(dir); }


    void run_row();
    std::string dir;
};

void HostilePeer::run_row() {
    const HostileRow& r = GetParam();
    const Peer peer = r.peer(dir + "/src");
    apptest::SpawnOptions s;
    s.argv = {apptest::binary("xfer"), r.send ? "send" : "receive", "--line", "exec:" + peer.command, "--protocol",
              r.protocol, "--clock", "8"};
    if (!r.send) {
        s.argv.push_back("--dir");
        s.argv.push_back(dir + "/in");
    }
    s.argv.insert(s.argv.end(), peer.extra.begin(), peer.extra.end());
    s.env = {"CARAVEL_TIME_SCALE=10"};
    s.cwd = dir;
    s.out_file = dir + "/out.txt";
    const auto begin = std::chrono::steady_clock::now();
    const int status = apptest::wait_exit(apptest::spawn(s), kRunMs);
    const std::string output = apptest::read_file(s.out_file);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kRowBound) << output;

    ASSERT_TRUE(status == 0 || status == 1) << status << "\n" << output;
    if (r.expect != Expect::Either) {
        EXPECT_EQ(status, r.expect == Expect::Success ? 0 : 1) << output;
    }
    const char* outcome = status == 1 ? "xfer: transfer failed" : "xfer: transfer completed";
    EXPECT_NE(output.find(outcome), std::string::npos) << output;
    if (status == 1 && r.words != nullptr) {
        EXPECT_NE(output.find(r.words), std::string::npos) << output;
    }

    const std::vector<std::string> files = apptest::files_written(dir);
    for (const std::string& f : files) {
        EXPECT_EQ(f.rfind(dir + "/in/", 0), 0u) << f << " is outside --dir\n" << output;
    }
    if (r.send) return;
    const std::string stored = dir + "/in/" + peer.file;
    for (const std::string& f : files) EXPECT_EQ(f, stored) << "an unexpected file\n" << output;
    if (status == 0) {
        EXPECT_TRUE(apptest::file_exists(stored) && apptest::read_file(stored) == peer.data)
            << "a success leaves the exact file\n" << output;
        return;
    }
    const bool there = apptest::file_exists(stored);
    if (r.partial != Partial::Any) {
        EXPECT_EQ(there, r.partial == Partial::Kept) << "the partial file is kept only where it should be\n"
                                                     << output;
    }
    if (there) {
        const std::string got = apptest::read_file(stored);
        EXPECT_EQ(peer.data.compare(0, got.size(), got), 0) << "the partial file holds what was sent, "
                                                           << got.size() << " bytes\n" << output;
    }
}

// ---- XMODEM / YMODEM ---------------------------------------------------------------

constexpr char kSoh = 1, kStx = 2, kEot = 4, kAck = 6, kNak = 0x15, kCan = 0x18, kStartCrc = 'C';
constexpr std::uint8_t kPad = 0x1A;
const std::string kCancel(2, kCan);  // a receiver takes one CAN
// A sender takes a run of five (its cancel count); receivers send more.
const std::string kCancelRun(8, kCan);
constexpr const char* kCancelled = "cancelled by the remote";
constexpr const char* kLineCut = "carrier lost";
constexpr const char* kGivenUp = "the remote did not start";  // the tries are used up

std::uint16_t xcrc(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// One CRC block numbered `n`: 128 bytes (SOH) or 1024 (STX), `data`
// padded to that size.
std::string xblock(int n, std::string data, bool big) {
    data.resize(big ? 1024 : 128, static_cast<char>(kPad));
    const std::uint16_t crc = xcrc(data);
    std::string b{big ? kStx : kSoh, static_cast<char>(n), static_cast<char>(255 - n)};
    return b + data + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

// Block 0 announcing `name` with the fields after it (size, date...).
std::string yheader(const std::string& name, const std::string& fields) {
    return xblock(0, name + std::string(1, '\0') + fields, false);
}

const std::string kYData = apptest::random_bytes(2048, 71);
const std::string kY1 = kYData.substr(0, 1024);

// block 0 and its ACK and "C": the receiver wants the data.
Script& announced(Script& s, const std::string& fields) {
    return s.wait(kStartCrc).send(yheader("f.bin", fields)).wait(kAck).wait(kStartCrc);
}

// A whole one-block YMODEM batch whose block 0 says `fields`.
Peer ymodem_batch(const std::string& dir, const std::string& fields) {
    Script s(dir);
    announced(s, fields).send(xblock(1, kY1, true)).wait(kAck);
    s.send(std::string(1, kEot)).wait(kNak).send(std::string(1, kEot)).wait(kAck);
    s.wait(kStartCrc).send(yheader("", "")).wait(kAck).drain(300);
    return {s.command(), "f.bin", kY1, {}};
}

const HostileRow kXmodemRows[] = {
    {"ymodem_cancel_before_block0", "ymodem", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(kCancel).drain(1500);
         return Peer{s.command(), "f.bin", kY1, {}};
     }, kCancelled},
    {"ymodem_cancel_after_block0", "ymodem", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         announced(s, "2048 0").send(kCancel).drain(1500);
         return Peer{s.command(), "f.bin", kYData, {}};
     }, kCancelled},
    {"ymodem_cancel_mid_file", "ymodem", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         announced(s, "2048 0").send(xblock(1, kY1, true)).wait(kAck).send(kCancel).drain(1500);
         return Peer{s.command(), "f.bin", kYData, {}};
     }, kCancelled},
    {"ymodem_cancel_at_end_of_file", "ymodem", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         announced(s, "1024 0").send(xblock(1, kY1, true)).wait(kAck);
         s.send(std::string(1, kEot)).wait(kNak).send(kCancel).drain(1500);
         return Peer{s.command(), "f.bin", kY1, {}};
     }, kCancelled},
    {"xmodem_cancel_before_block1", "xmodem-crc", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(kCancel).drain(1500);
         return Peer{s.command(), "temp0000.$$$", kY1, {}};
     }, kCancelled},
    {"xmodem_cancel_mid_file", "xmodem-crc", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(xblock(1, kY1, true)).wait(kAck).send(kCancel).drain(1500);
         return Peer{s.command(), "temp0000.$$$", kYData, {}};
     }, kCancelled},
    {"ymodem_g_cancel_mid_stream", "ymodem-g", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         s.wait('G').send(yheader("f.bin", "2048 0")).wait('G').send(xblock(1, kY1, true)).pause(300);
         s.send(kCancel).drain(1500);
         return Peer{s.command(), "f.bin", kYData, {}};
     }, kCancelled},
    // A length that does not fit 32 bits, a negative one, one that is no
    // number: taken as absent, so the whole block is stored.
    {"ymodem_size_2_to_the_40", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return ymodem_batch(dir, "1099511627776 0"); }},
    {"ymodem_size_negative", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return ymodem_batch(dir, "-5 0"); }},
    {"ymodem_size_not_a_number", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return ymodem_batch(dir, "lots 0"); }},
    // More than any disk holds: refused before a byte is stored.
    {"ymodem_size_beyond_the_free_space", "ymodem", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(yheader("f.bin", "2147483647 0")).drain(1500);
         return Peer{s.command(), "f.bin", kY1, {}};
     }, "disk full"},
    {"ymodem_date_far_in_the_future", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return ymodem_batch(dir, "1024 77777777777777"); }},
    {"ymodem_date_at_the_end_of_31_bits", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return ymodem_batch(dir, "1024 17777777777"); }},
    // A file that ends (EOT) short of its announced length is never taken
    // as complete; one that brings more than its length is cut to it.
    {"ymodem_end_of_file_short_of_the_length", "ymodem", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         announced(s, "100000 0").send(xblock(1, kY1, true)).wait(kAck);
         for (int i = 0; i < 3; ++i) s.send(std::string(1, kEot)).wait(kNak);
         s.drain(300);
         return Peer{s.command(), "f.bin", kYData, {}};
     }},
    {"ymodem_more_data_than_the_length", "ymodem", false, Expect::Success, Partial::Any,
     [](const std::string& dir) {
         Peer p = ymodem_batch(dir, "100 0");
         p.data = kY1.substr(0, 100);
         return p;
     }},
    // Block 3 after block 1: asked for again, and the file never ends as
    // if it were whole.
    {"xmodem_block_out_of_order", "xmodem-crc", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(xblock(1, kY1, true)).wait(kAck).send(xblock(3, kY1, true)).wait(kNak);
         for (int i = 0; i < 2; ++i) s.send(std::string(1, kEot)).wait(kNak);
         s.drain(300);
         return Peer{s.command(), "temp0000.$$$", kYData, {}};
     }},
    // A name that fills block 0 without its NUL: not a file announcement.
    {"ymodem_block0_without_a_name_end", "ymodem", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(xblock(0, std::string(128, 'n'), false)).drain(1500);
         return Peer{s.command(), std::string(80, 'n'), kY1, {}};
     }},
    // A block followed by bytes that belong to no block, then EOT twice.
    {"xmodem_block_with_extra_bytes", "xmodem-crc", false, Expect::Either, Partial::Any,
     [](const std::string& dir) {
         Script s(dir);
         s.wait(kStartCrc).send(xblock(1, kY1, true) + std::string(300, 'x')).pause(1000);
         s.send(std::string(1, kEot)).pause(300).send(std::string(1, kEot)).drain(1500);
         return Peer{s.command(), "temp0000.$$$", kY1, {}};
     }},
    // Our sender against a receiver that cancels: before the start, after
    // block 0, mid-file.
    {"ymodem_send_cancel_at_start", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(3000, 1));
         Script s(dir);
         s.send(kCancelRun).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    {"ymodem_send_cancel_after_block0", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(3000, 1));
         Script s(dir);
         s.send_until(std::string(1, kStartCrc), 1000, kSoh).pause(200).send(kCancelRun).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    {"ymodem_send_cancel_mid_file", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(5000, 1));
         Script s(dir);
         s.send_until(std::string(1, kStartCrc), 1000, kSoh).pause(200).send(std::string{kAck, kStartCrc});
         s.wait(kStx).pause(200).send(std::string(1, kAck)).pause(200).send(kCancelRun).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    {"ymodem_send_cancel_at_end_of_file", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(1000, 1));  // one block
         Script s(dir);
         s.send_until(std::string(1, kStartCrc), 1000, kSoh).pause(200).send(std::string{kAck, kStartCrc});
         s.wait(kStx).pause(200).send(std::string(1, kAck)).wait(kEot).send(kCancelRun).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    // A receiver that asks for block 0 again and again: the sender gives
    // up after its tries.
    {"ymodem_send_block0_asked_for_without_end", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(3000, 1));
         Script s(dir);
         for (int i = 0; i < 20; ++i) s.send_until(std::string(1, kStartCrc), 1000, kSoh);
         s.drain(3000);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kGivenUp},
    {"ymodem_send_every_block_refused", "ymodem", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(3000, 1));
         Script s(dir);
         s.send_until(std::string(1, kStartCrc), 1000, kSoh).pause(200).send(std::string{kAck, kStartCrc});
         for (int i = 0; i < 20; ++i) s.wait(kStx).pause(100).send(std::string(1, kNak));
         s.drain(3000);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kGivenUp},
};

class XmodemHostilePeer : public HostilePeer {};
TEST_P(XmodemHostilePeer, EndsInBoundsInsideTheReceiveDirectory) { run_row(); }
INSTANTIATE_TEST_SUITE_P(Rows, XmodemHostilePeer, ::testing::ValuesIn(kXmodemRows),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- Kermit ------------------------------------------------------------------------

constexpr std::uint8_t kKermitEol = '\r';  // ends every packet the receiver sends
// Send-Init: MAXL 94, TIME 5, no padding, EOL CR, QCTL "#", no 8th-bit
// prefixing, type-1 checks, no repeat counts.
const std::string kSendInit = "~% @-#N1 ";
const std::string kKData = letters(2000, 3);

// An extended-length packet (LEN 0): this side never offered long packets.
std::string long_packet(int seq, std::size_t length) {
    std::string p{'\x01', ' ', static_cast<char>(' ' + seq), 'D'};
    const std::size_t total = length + 1;
    p += static_cast<char>(' ' + total / 95);
    p += static_cast<char>(' ' + total % 95);
    p += 'H';
    return p + std::string(length, 'x') + "Q\r";
}

// The sender speaks first: its Send-Init goes again, as a Kermit sender's
// does, until the receiver (its port open) answers.
constexpr int kSendInitAgainMs = 300;

// S and F acknowledged: the receiver waits for the data.
Script& kermit_header(Script& s) {
    s.send_until(kwire::packet(0, 'S', kSendInit), kSendInitAgainMs, kKermitEol);
    return s.send(kwire::packet(1, 'F', "f.txt")).wait(kKermitEol);
}

Peer kermit_peer(const Script& s) { return {s.command(), "f.txt", kKData.substr(0, 90), {}}; }

const HostileRow kKermitRows[] = {
    {"kermit_error_before_send_init", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         s.send_until(kwire::packet(0, 'E', "hostile"), kSendInitAgainMs, kKermitEol).drain(1500);
         return kermit_peer(s);
     }, kCancelled},
    {"kermit_error_after_header", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s).send(kwire::packet(2, 'E', "hostile")).drain(1500);
         return kermit_peer(s);
     }, kCancelled},
    {"kermit_error_mid_file", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s).send(kwire::packet(2, 'D', kKData.substr(0, 90))).wait(kKermitEol);
         s.send(kwire::packet(3, 'E', "hostile")).drain(1500);
         return kermit_peer(s);
     }, kCancelled},
    // The file is whole (its end-of-file packet came) when the session is
    // cancelled: it may stay.
    {"kermit_error_at_end_of_file", "kermit", false, Expect::Failure, Partial::Any,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s).send(kwire::packet(2, 'D', kKData.substr(0, 90))).wait(kKermitEol);
         s.send(kwire::packet(3, 'Z', "")).wait(kKermitEol).send(kwire::packet(4, 'E', "hostile")).drain(1500);
         return kermit_peer(s);
     }, kCancelled},
    // The sender's end-of-file packet says "D": it discards the file
    // (interrupted), which must not be stored as complete.
    {"kermit_end_of_file_discarding_the_file", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s).send(kwire::packet(2, 'D', kKData.substr(0, 90))).wait(kKermitEol);
         s.send(kwire::packet(3, 'Z', "D")).wait(kKermitEol).send(kwire::packet(4, 'B', "")).wait(kKermitEol);
         s.drain(300);
         return kermit_peer(s);
     }},
    // An attribute packet announcing a length of 2^40 bytes ("1" is the
    // length attribute), never asked for: the receiver gives the file up.
    {"kermit_attributes_with_an_absurd_length", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s).send(kwire::packet(2, 'A', "1-1099511627776")).drain(1500);
         return kermit_peer(s);
     }},
    // Packets claiming more than the negotiated maximum: an extended length
    // of 3000, and a LEN character far past 94. Each is refused (NAK), and
    // the line cut ends the session.
    {"kermit_extended_length_beyond_the_maximum", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s);
         for (int i = 0; i < 3; ++i) s.send(long_packet(2, 3000)).wait(kKermitEol);
         s.drain(300);
         return kermit_peer(s);
     }, kLineCut},
    {"kermit_len_beyond_the_maximum", "kermit", false, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         Script s(dir);
         kermit_header(s);
         for (int i = 0; i < 3; ++i) s.send("\x01\xF0\"D" + std::string(400, 'x') + "Q\r").wait(kKermitEol);
         s.drain(300);
         return kermit_peer(s);
     }, kLineCut},
    // Our sender against a receiver that sends an Error packet: in answer
    // to the Send-Init, and to the first data packet.
    {"kermit_send_error_for_send_init", "kermit", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", kKData);
         Script s(dir);
         s.wait(kKermitEol).send(kwire::packet(0, 'E', "refused")).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    {"kermit_send_error_mid_file", "kermit", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", kKData);
         Script s(dir);
         s.wait(kKermitEol).send(kwire::packet(0, 'Y', kSendInit));
         s.wait(kKermitEol).send(kwire::packet(1, 'Y', ""));
         s.wait(kKermitEol).send(kwire::packet(2, 'E', "hostile")).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    {"kermit_send_error_at_end_of_file", "kermit", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", kKData.substr(0, 50));  // one data packet
         Script s(dir);
         s.wait(kKermitEol).send(kwire::packet(0, 'Y', kSendInit));
         for (int seq = 1; seq <= 2; ++seq) s.wait(kKermitEol).send(kwire::packet(seq, 'Y', ""));
         s.wait(kKermitEol).send(kwire::packet(3, 'E', "hostile")).drain(1500);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kCancelled},
    // A receiver that refuses every packet: the sender gives up after its
    // tries.
    {"kermit_send_every_packet_refused", "kermit", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", kKData);
         Script s(dir);
         for (int i = 0; i < 20; ++i) s.wait(kKermitEol).send(kwire::packet(0, 'N', ""));
         s.drain(3000);
         return Peer{s.command(), "", "", {dir + "/up.txt"}};
     }, kGivenUp},
};

class KermitHostilePeer : public HostilePeer {};
TEST_P(KermitHostilePeer, EndsInBoundsInsideTheReceiveDirectory) { run_row(); }
INSTANTIATE_TEST_SUITE_P(Rows, KermitHostilePeer, ::testing::ValuesIn(kKermitRows),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- B Plus ------------------------------------------------------------------------

const std::string kBData = apptest::random_bytes(5000, 73);

// bplus_host with its arguments, as an exec: line runs it: a program of a
// sanitizer build does not mind the line's preload shim loaded before it.
std::string bplus_host(const std::string& args) {
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" exec " + quoted(apptest::binary("bplus_host")) +
           " --timeout 2000 --retries 4 " + args;
}

// bplus_host sending f.bin with `faults` (its misbehaviour on purpose).
Peer bplus_download(const std::string& dir, const std::string& faults) {
    apptest::write_file(dir + "/f.bin", kBData);
    return {bplus_host("send " + quoted(dir + "/f.bin") + " " + faults), "f.bin", kBData, {}};
}

const HostileRow kBplusRows[] = {
    {"bplus_failure_before_header", "bplus", false, Expect::Failure, Partial::None,
     [](const std::string& dir) { return bplus_download(dir, "--fail-stage before-header"); }, kCancelled},
    {"bplus_failure_after_header", "bplus", false, Expect::Failure, Partial::None,
     [](const std::string& dir) { return bplus_download(dir, "--fail-stage after-header"); }, kCancelled},
    {"bplus_failure_mid_file", "bplus", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) { return bplus_download(dir, "--fail-at 2"); }, kCancelled},
    {"bplus_failure_at_end_of_file", "bplus", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) { return bplus_download(dir, "--fail-stage at-end"); }, kCancelled},
    {"bplus_info_size_2_to_the_40", "bplus", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return bplus_download(dir, "--info-size 1099511627776"); }},
    {"bplus_info_size_negative", "bplus", false, Expect::Success, Partial::Any,
     [](const std::string& dir) { return bplus_download(dir, "--info-size -5"); }},
    // A data packet longer than any B Plus packet, sent again on every NAK.
    {"bplus_packet_over_its_size", "bplus", false, Expect::Failure, Partial::Any,
     [](const std::string& dir) { return bplus_download(dir, "--oversize 2"); }},
    // Our upload to a host that breaks off.
    {"bplus_upload_failure_mid_file", "bplus", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.bin", kBData);
         std::filesystem::create_directory(dir + "/host");
         return Peer{bplus_host("receive --dir " + quoted(dir + "/host") + " --fail-at 2"), "", "", {dir + "/up.bin"}};
     }, kCancelled},
};

class BplusHostilePeer : public HostilePeer {};
TEST_P(BplusHostilePeer, EndsInBoundsInsideTheReceiveDirectory) { run_row(); }
INSTANTIATE_TEST_SUITE_P(Rows, BplusHostilePeer, ::testing::ValuesIn(kBplusRows),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- ASCII -------------------------------------------------------------------------

// A capture ends when the line falls quiet (it does not watch the carrier):
// a line cut before any text is a failure with the empty capture kept, a
// cut after it ends the capture with what came.
const std::string kAText = letters(3000, 5) + "\r\n\x1b[2J\x07\x7f\xff" + letters(500, 6);
const std::string kABinary = [] {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    return all + all;
}();

// A capture's peer cannot wait for an invitation: it waits this long
// first, since what reaches the UART before xfer has its interrupt
// routines in place is read away by the driver's interrupt enable, as on a
// real port opened late (as in ascii_xfer_tool_test).
constexpr int kAsciiPeerDelayMs = lrzsz::sanitized() ? 1000 : 300;
// The capture's quiet time (on the clock ten times fast): well beyond the
// delay.
const std::string kAsciiQuietMs = lrzsz::sanitized() ? "20000" : "6000";

Peer ascii_capture(const std::string& dir, const std::string& text) {
    Script s(dir);
    if (!text.empty()) s.pause(kAsciiPeerDelayMs).send(text);
    return {s.command(), "temp0000.$$$", text, {"--quiet-time", kAsciiQuietMs}};
}

const HostileRow kAsciiRows[] = {
    {"ascii_line_cut_before_any_text", "ascii", false, Expect::Failure, Partial::Kept,
     [](const std::string& dir) { return ascii_capture(dir, ""); }},
    {"ascii_line_cut_mid_text", "ascii", false, Expect::Success, Partial::Kept,
     [](const std::string& dir) { return ascii_capture(dir, kAText); }},
    {"ascii_every_byte_value", "ascii", false, Expect::Success, Partial::Kept,
     [](const std::string& dir) { return ascii_capture(dir, kABinary); }},
    // Our text send to a peer that goes away after 2,000 characters.
    {"ascii_send_line_cut_mid_file", "ascii", true, Expect::Failure, Partial::None,
     [](const std::string& dir) {
         apptest::write_file(dir + "/up.txt", letters(lrzsz::sanitized() ? 60000 : 200000, 7));
         return Peer{"head -c 2000 > /dev/null", "", "", {dir + "/up.txt"}};
     }, kLineCut},
};

class AsciiHostilePeer : public HostilePeer {};
TEST_P(AsciiHostilePeer, EndsInBoundsInsideTheReceiveDirectory) { run_row(); }
INSTANTIATE_TEST_SUITE_P(Rows, AsciiHostilePeer, ::testing::ValuesIn(kAsciiRows),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
