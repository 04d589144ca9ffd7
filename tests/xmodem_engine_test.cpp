// XMODEM/YMODEM sender and receiver against scripted peers on a port whose
// line is a script: what the engine writes is recorded, what it reads comes
// from a feed. The sender's peer is a list of answers prepared in advance;
// the receiver's peer hands over its next prepared chunk when the receiver
// writes the answer that chunk waits for. The virtual PC runs a manual
// clock, so every time-out and pause passes at once.
#include "caravel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/xfer_files.h"
#include "vpc/machine/machine.h"

namespace {

// The bytes of a string literal, embedded NULs included (not its terminator).
template <std::size_t N>
std::string lit(const char (&s)[N]) {
    // N counts the terminator, so "y.bin\0" "300" has N = 10 and gives 9 characters. The callers
    // split such literals because "\0300" would be read as the octal escape \030 followed by a 0.
    return std::string(s, N - 1);
}

using Bytes = std::vector<std::uint8_t>;

// ---- the scripted line ------------------------------------------------------------------

// A chunk the scripted sender puts on the line when the receiver writes
// `trigger`.
struct Chunk {
    // Compared with single characters the engine writes, not with bytes inside a block.
    std::uint8_t trigger;
    // Goes into the feed as a whole and may hold several packets, which is how a streaming sender
    // is played.
    Bytes bytes;
};

std::deque<std::uint8_t> g_feed;  // read by the engine
Bytes g_wire;                     // written by the engine
std::deque<Chunk> g_chunks;       // the scripted sender's next moves
// Off for sender tests: their answers are all queued before the session starts, and a flush by the
// engine would throw them away. receive() turns it on, since there the answers arrive step by
// step.
bool g_flush_discards = false;
bool g_in_block = false;          // the engine is writing a whole block

// The count is capped because the result is a signed 16-bit value; 40000 waiting bytes would
// otherwise come out negative.
std::int16_t rxstat(hPORT) { return static_cast<std::int16_t>(g_feed.size() > 0x7FFF ? 0x7FFF : g_feed.size()); }
// Returns -1 for an empty feed and 0 to 255 for a byte. The byte is unsigned before it is widened,
// so 0xFF comes back as 255 and cannot be mistaken for "nothing there".
std::int16_t read_op(hPORT) {
    if (g_feed.empty()) return -1;
    const std::uint8_t c = g_feed.front();
    g_feed.pop_front();
    return c;
}
std::int16_t txstat(hPORT) { return 1; }
// Only a character written on its own moves the script on: a byte inside a
// block (block 0's CRC holds 0x04 at one file date in 128) is no EOT.
std::int16_t write_op(hPORT, std::int16_t ch) {
    const auto c = static_cast<std::uint8_t>(ch);
    g_wire.push_back(c);
    // Just the front chunk is compared, so the script runs strictly in order. An answer that does
    // not match it is recorded and otherwise ignored, for instance the ACK that precedes the 'C'
    // after block 0.
    if (!g_in_block && !g_chunks.empty() && g_chunks.front().trigger == c) {
        // The reply is in the feed before this write returns, so the engine finds it at its next
        // read without any waiting.
        g_feed.insert(g_feed.end(), g_chunks.front().bytes.begin(), g_chunks.front().bytes.end());
        g_chunks.pop_front();
    }
    return 0;
}
// Marks the bytes of a block while c_putn_ passes them on to write_op, which records them but then
// leaves the script alone. The flag must be cleared afterwards, or the next single answer would
// release nothing.
std::int32_t putn_op(hPORT port, std::uint32_t n, const std::uint8_t* buf) {
    g_in_block = true;
    const std::int32_t r = c_putn_(port, n, buf);
    g_in_block = false;
    return r;
}
// Reports how many bytes were waiting, whether or not they are dropped.
std::int16_t rxflush(hPORT, std::uint16_t) {
    const auto n = static_cast<std::int16_t>(g_feed.size());
    if (g_flush_discards) g_feed.clear();
    return n;
}
std::int16_t txflush(hPORT, std::uint16_t) { return 0; }
std::int16_t no_xlat_set(hPORT, std::int16_t, std::intptr_t) { return -1; }
std::intptr_t no_xlat_get(hPORT, std::int16_t) { return -1; }
std::int16_t drv_get(hPORT, std::int16_t id) { return id == UPARM_DCD || id == UPARM_CTS || id == UPARM_DSR ? 1 : 0; }
std::int16_t drv_set(hPORT, std::int16_t, std::int16_t) { return 0; }

// Builds a port whose operations all end in the functions above. The feed, the wire and the script
// are globals that outlive a port, so they are emptied first; SetUp resets the events and the
// flush flag.
hPORT open_scripted_port() {
    g_feed.clear();
    g_wire.clear();
    g_chunks.clear();
    hPORT port = port_alloc();
    port->op_rxstat = rxstat;
    port->op_read = read_op;
    port->op_txstat = txstat;
    port->op_write = write_op;
    port->op_putn = putn_op;
    port->op_puts = c_puts_;
    port->op_rxflush = rxflush;
    port->op_txflush = txflush;
    port->drv_rxflush = rxflush;
    port->drv_txflush = txflush;
    port->drv_set_rx_xlat = no_xlat_set;
    port->drv_set_tx_xlat = no_xlat_set;
    port->drv_get_rx_xlat = no_xlat_get;
    port->drv_get_tx_xlat = no_xlat_get;
    port->drv_get = drv_get;
    port->drv_set = drv_set;
    port->databits = 8;
    port->stopbits = 1;
    return port;
}

// ---- what the peers say ---------------------------------------------------------------------

std::uint16_t crc16(const Bytes& d) {
    // CRC-16 with polynomial 0x1021, start value 0, highest bit first; the text "123456789" gives
    // 0x31C3. It is computed here, apart from the engine's crc_ccitt, so that the two check each
    // other.
    std::uint16_t crc = 0;
    for (std::uint8_t b : d) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        // The top bit is tested before the shift drops it. The cast cuts the result back to 16
        // bits, since the shift is done in int.
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A packet as a sender puts it on the wire: the data is padded with SUB to
// the block size (128 for up to 128 bytes, else 1024).
Bytes packet(std::uint8_t number, Bytes data, bool crc = true) {
    // 100 bytes make a block of 128 and 129 bytes one of 1024. Data beyond 1024 would be cut off
    // by the resize, so callers must split longer files themselves.
    const std::size_t size = data.size() <= 128 ? 128 : 1024;
    data.resize(size, X_SUB);
    // Start byte, block number and its complement, for example 01 FE for block 1. Data therefore
    // starts at index 3.
    Bytes p{static_cast<std::uint8_t>(size == 128 ? X_SOH : X_STX), number, static_cast<std::uint8_t>(~number)};
    p.insert(p.end(), data.begin(), data.end());
    if (crc) {
        // The CRC covers the padded data but not the three header bytes, and goes out high byte
        // first. With it a packet is 133 or 1029 bytes long; with a checksum it is one byte
        // shorter.
        const std::uint16_t c = crc16(data);
        p.push_back(static_cast<std::uint8_t>(c >> 8));
        p.push_back(static_cast<std::uint8_t>(c & 0xFF));
    } else {
        std::uint8_t sum = 0;
        for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
        p.push_back(sum);
    }
    return p;
}

// Block 0 with the given fields (NULs included), zero-filled to 128 bytes.
Bytes block0(const std::string& fields, bool crc = true) {
    Bytes d(fields.begin(), fields.end());
    // Filling up to 128 with zeros here leaves packet() no room to pad with SUB. Empty fields give
    // a block of nothing but zeros, which closes a YMODEM batch.
    d.resize(128, 0);
    Bytes p = packet(0, d, crc);
    return p;
}

Bytes damaged(Bytes p) {
    // Index 10 is the eighth data byte, after three header bytes. One flipped bit spoils the check
    // value while start byte and block number stay valid.
    p[10] ^= 0x01;
    return p;
}

Bytes slice(const Bytes& file, std::size_t from, std::size_t n) {
    // The last piece may be short: 128 bytes from offset 256 of a 300-byte file are 44 bytes. The
    // offset itself must not lie beyond the end of the file.
    const std::size_t end = std::min(file.size(), from + n);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Five CAN characters followed by five backspaces.
const Bytes kCancel = str("\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08");

bool ends_with(const Bytes& wire, const Bytes& tail) {
    // The length is compared first, because stepping back past the start of a shorter wire would
    // be invalid.
    return wire.size() >= tail.size() && std::equal(tail.begin(), tail.end(), wire.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

std::size_t count_of(const Bytes& wire, const Bytes& what) {
    std::size_t n = 0;
    // Adding on the left keeps the unsigned arithmetic from wrapping when the pattern is longer
    // than the wire. Overlapping matches count separately, and a one-byte pattern is also found
    // inside blocks.
    for (std::size_t i = 0; i + what.size() <= wire.size(); ++i) {
        if (std::equal(what.begin(), what.end(), wire.begin() + static_cast<std::ptrdiff_t>(i))) ++n;
    }
    return n;
}

// ---- events ------------------------------------------------------------------------------

std::vector<std::pair<std::int16_t, std::intptr_t>> g_events;
// The callback given to fsend and freceive. It keeps the events in the order they are raised, so
// values_of can check a whole sequence such as the time-out numbers.
std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    g_events.emplace_back(code, value);
    return 0;
}
std::vector<std::intptr_t> values_of(std::int16_t code) {
    std::vector<std::intptr_t> v;
    for (const auto& e : g_events) {
        if (e.first == code) v.push_back(e.second);
    }
    return v;
}
bool saw(std::int16_t code) { return !values_of(code).empty(); }

class XScripted : public ::testing::Test {
protected:
    // The clock is manual, so waits cost no real time. The flush flag is reset here because
    // receive() leaves it on for the rest of its test.
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        dir_ = std::make_unique<xfer_test::ScratchDir>();
        port = open_scripted_port();
        g_events.clear();
        g_flush_discards = false;
    }
    void TearDown() override {
        // These limits are set through free functions rather than on the machine object, so they
        // are put back to -1 here lest a disk test affect the next one.
        vpc::set_disk_free(-1);
        vpc::set_disk_write_limit(-1);
        (void)deinit_port(port, 0);
        dir_.reset();
        machine_.reset();
    }
    // Queues all names before starting the session, which then works through them. The caller must
    // have filled g_feed beforehand, because nothing is added to it here except by chunks in
    // g_chunks.
    std::int16_t send(const std::vector<std::string>& names, std::int16_t protocol) {
        for (const auto& n : names) EXPECT_EQ(fqueue(0, n.c_str()), 0) << n;
        return fsend(port, 0, protocol, 4096, record);
    }
    // Plays the script against the receiver. Apart from a previous session's leftovers the feed
    // starts empty, so the first chunk waits for the receiver's opening character.
    std::int16_t receive(std::int16_t protocol, std::deque<Chunk> script) {
        g_chunks = std::move(script);
        g_flush_discards = true;
        return freceive(port, protocol, 4096, record);
    }
    hPORT port = nullptr;
    std::unique_ptr<vpc::Machine> machine_;
    std::unique_ptr<xfer_test::ScratchDir> dir_;
};

// ---- the sender -------------------------------------------------------------------------------

TEST_F(XScripted, SenderBlocksPaddingAndByteCounts) {
    const Bytes file = xfer_test::pattern(300);
    xfer_test::write_file("f.bin", file);
    // 'C' asks for CRC blocks, then one ACK answers each of the three blocks and the last one the
    // EOT.
    g_feed.assign({'C', X_ACK, X_ACK, X_ACK, X_ACK});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM_CRC), 0);
    EXPECT_EQ(port->xfer_result, 0);
    Bytes expect = packet(1, slice(file, 0, 128));
    const Bytes p2 = packet(2, slice(file, 128, 128));
    Bytes last = slice(file, 256, 128);
    // The engine pads differently from packet(): the last 44 bytes are followed by one SUB and
    // then by zeros. The block is therefore built here at its full 128 bytes, leaving packet()
    // nothing to pad.
    last.push_back(X_SUB);
    last.resize(128, 0);
    const Bytes p3 = packet(3, last);
    expect.insert(expect.end(), p2.begin(), p2.end());
    expect.insert(expect.end(), p3.begin(), p3.end());
    expect.push_back(X_EOT);
    EXPECT_TRUE(g_wire == expect);
    // Progress counts whole blocks, so a 300-byte file ends at 384.
    EXPECT_EQ(values_of(XFER_BYTES), (std::vector<std::intptr_t>{0, 128, 256, 384}));
    EXPECT_TRUE(saw(XFER_USING_CRC));
    EXPECT_TRUE(saw(XFER_FINAL_ACK));
}

TEST_F(XScripted, SenderChecksumOnNakAndTenNaksEndTheSession) {
    xfer_test::write_file("f.bin", xfer_test::pattern(100));
    g_feed.assign({X_NAK});
    // The first NAK selects checksum mode; these ten each reject the block. It is sent ten times
    // in all, and the tenth rejection ends the session.
    for (int i = 0; i < 10; ++i) g_feed.push_back(X_NAK);
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    EXPECT_TRUE(saw(XFER_USING_CHECKSUM));
    const Bytes p1 = packet(1, [] { Bytes d = xfer_test::pattern(100); d.push_back(X_SUB); d.resize(128, 0); return d; }(), false);
    EXPECT_EQ(count_of(g_wire, p1), 10u);
    EXPECT_EQ(values_of(XFER_NAK_RCVD).size(), 10u);
}

TEST_F(XScripted, SenderCancelNeedsTheCountWithinOneBlock) {
    xfer_test::write_file("f.bin", xfer_test::pattern(100));
    // Four CANs are one short of a cancel, so the ACK after them still confirms the block and the
    // last ACK the EOT.
    g_feed.assign({'C', X_CAN, X_CAN, X_CAN, X_CAN, X_ACK, X_ACK});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM_CRC), 0) << "four CANs then an ACK";
    EXPECT_FALSE(saw(XFER_REMOTE_CANCEL));

    xfer_test::write_file("f.bin", xfer_test::pattern(100));
    g_wire.clear();
    g_events.clear();
    // The fifth CAN in a row cancels, although an ACK is waiting right behind it.
    g_feed.assign({'C', X_CAN, X_CAN, X_CAN, X_CAN, X_CAN, X_ACK});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM_CRC), -1);
    EXPECT_EQ(port->xfer_result, -1);
    EXPECT_TRUE(saw(XFER_REMOTE_CANCEL));
    EXPECT_TRUE(ends_with(g_wire, kCancel));
}

TEST_F(XScripted, SenderYmodemBatchEndsWithAnEmptyBlockZero) {
    const Bytes a = xfer_test::pattern(1500), b = xfer_test::pattern(0);
    xfer_test::write_file("a.bin", a);
    xfer_test::write_file("b.bin", b);
    // a: block 0, two 1K blocks, EOT; b (empty): block 0, EOT; end.
    g_feed.assign({'C', X_ACK, 'C', X_ACK, X_ACK, X_ACK, 'C', X_ACK, 'C', X_ACK, 'C', X_ACK});
    // Block 0 is answered by an ACK and a 'C' that starts the data. After the EOT's ACK another
    // 'C' asks for the next block 0, so the empty b.bin uses ACK, 'C', ACK and no answer for data.
    EXPECT_EQ(send({"a.bin", "b.bin"}, XFER_PROTO_YMODEM), 0);
    EXPECT_EQ(port->xfer_result, 0);
    // Takes the expected block 0 from the engine's own builder, because it depends on the file's
    // date. This test thus checks where the header goes, not how its fields are laid out.
    auto header = [](const char* name) {
        vdx_stat_t st{};
        EXPECT_EQ(vdx_file_stat_(name, &st), 0);
        std::uint8_t h[X_MAX_PACKET];
        (void)x_build_hdr_block_(h, 0, name, &st, crc_ccitt);
        return Bytes(h, h + 133);
    };
    // The second block holds the remaining 476 bytes, one SUB and zeros up to 1024.
    Bytes a2 = slice(a, 1024, 1024);
    a2.push_back(X_SUB);
    a2.resize(1024, 0);
    Bytes expect;
    for (const Bytes& piece : {header("a.bin"), packet(1, slice(a, 0, 1024)), packet(2, a2), Bytes{X_EOT},
                               header("b.bin"), Bytes{X_EOT}, block0("")}) {
        expect.insert(expect.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(g_wire == expect) << "block 0, blocks (none for the empty file) and EOT per file; an empty block 0 at the end";
}

TEST_F(XScripted, SenderStreamsAndStopsOnACancelRun) {
    xfer_test::write_file("f.bin", xfer_test::pattern(5000));
    // The first 'G' asks for block 0 and the second for the data. No ACK is prepared, since a
    // streaming sender does not wait for any; the five CANs are found after the first data block.
    g_feed.assign({'G', 'G', X_CAN, X_CAN, X_CAN, X_CAN, X_CAN});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_YMODEM_G), -1);
    EXPECT_TRUE(saw(XFER_USING_YMODEM_G));
    EXPECT_TRUE(saw(XFER_REMOTE_CANCEL));
    EXPECT_EQ(port->xfer_result, -1);
    // Block 0 and block 1, sent without waiting; the cancel run ends it.
    EXPECT_EQ(g_wire.size(), 133u + 1029u);

    // A run broken by another character does not cancel; one spread over
    // several polls does.
    g_feed.assign({X_CAN, X_CAN, X_CAN, X_CAN});
    // The caller keeps the count of consecutive CANs between calls, which is what lets a run be
    // spread over several polls.
    std::uint16_t run = 0;
    ASSERT_EQ(xmodem_set(port, XPARM_INIT, 0), 0);
    EXPECT_EQ(x_remote_cancelled_(port, &run), 0);
    EXPECT_EQ(run, 4);
    // The 'x' sets the count back to zero before the CAN, so four earlier ones no longer matter.
    g_feed.assign({'x', X_CAN});
    EXPECT_EQ(x_remote_cancelled_(port, &run), 0);
    EXPECT_EQ(run, 1);
    // One CAN left from the poll before and three here make four, still short of five; the single
    // one in the next poll completes the run.
    g_feed.assign({X_CAN, X_CAN, X_CAN});
    EXPECT_EQ(x_remote_cancelled_(port, &run), 0);
    g_feed.assign({X_CAN});
    EXPECT_EQ(x_remote_cancelled_(port, &run), 1);
}

TEST_F(XScripted, SenderGToAnXmodemSendStreams128ByteBlocks) {
    const Bytes file(200, 'A');  // no byte of the data looks like EOT
    xfer_test::write_file("f.bin", file);
    // A file date whose block 0 carries an EOT byte (in its CRC): the run
    // does not depend on the second the test runs in.
    std::filesystem::last_write_time(
        "f.bin", std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1798094750)));
    {
        vdx_stat_t st{};
        ASSERT_EQ(vdx_file_stat_("f.bin", &st), 0);
        std::uint8_t h[X_MAX_PACKET];
        (void)x_build_hdr_block_(h, 0, "f.bin", &st, crc_ccitt);
        // Without an EOT byte inside block 0 the run would not show that bytes within a block
        // leave the script alone, so the date is checked before it is relied on.
        ASSERT_NE(std::find(h, h + 133, X_EOT), h + 133) << "the date no longer puts an EOT byte in block 0";
    }
    // The streaming sender takes what waits between blocks: the answers to
    // its EOT come when it is sent.
    g_feed.assign({'G', 'G'});
    // A single chunk is enough: the ACK confirms the EOT and the 'G' asks for the next block 0,
    // which is the closing one.
    g_chunks = {{X_EOT, {X_ACK, 'G'}}};
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM), 0);
    EXPECT_TRUE(saw(XFER_USING_YMODEM_G));
    // Block 0, two blocks of 128 for the 200 bytes, the EOT and the closing block 0 make 533
    // bytes. The 'G' has turned a plain XMODEM send into one with headers.
    ASSERT_GE(g_wire.size(), 133u + 2 * 133u + 1u + 133u);
    EXPECT_EQ(g_wire[0], X_SOH);
    EXPECT_EQ(g_wire[1], 0);
    const Bytes p1 = packet(1, slice(file, 0, 128));
    EXPECT_EQ(count_of(g_wire, p1), 1u);
    EXPECT_TRUE(ends_with(g_wire, block0("")));
}

TEST_F(XScripted, SenderCFromAReceiverMakesYmodemGAcknowledged) {
    xfer_test::write_file("f.bin", xfer_test::pattern(3000));
    // Block 0, then each of three blocks waits for its ACK; the NAK of the
    // second is answered by sending it again.
    g_feed.assign({'C', X_ACK, 'C', X_ACK, X_NAK, X_ACK, X_ACK, X_ACK, 'C', X_ACK});
    // The 3000 bytes make blocks of 1024, 1024 and 952. After the NAK, the three ACKs confirm the
    // repeated second block, the third block and the EOT.
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_YMODEM_G), 0);
    EXPECT_FALSE(saw(XFER_USING_YMODEM_G));
    const Bytes p2 = packet(2, slice(xfer_test::pattern(3000), 1024, 1024));
    EXPECT_EQ(count_of(g_wire, p2), 2u);
}

TEST_F(XScripted, SenderBlockZeroAnsweredByCAloneGoesAgain) {
    xfer_test::write_file("f.bin", xfer_test::pattern(10));
    // The second 'C' comes where an ACK was due and makes the sender repeat block 0. The ACK and
    // 'C' after it let the data start.
    g_feed.assign({'C', 'C', X_ACK, 'C', X_ACK, X_ACK, 'C', X_ACK});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_YMODEM), 0);
    vdx_stat_t st{};
    ASSERT_EQ(vdx_file_stat_("f.bin", &st), 0);
    std::uint8_t h[X_MAX_PACKET];
    (void)x_build_hdr_block_(h, 0, "f.bin", &st, crc_ccitt);
    EXPECT_EQ(count_of(g_wire, Bytes(h, h + 133)), 2u);
}

TEST_F(XScripted, SenderFileFailsWhenBlockZeroIsAckedWithoutC) {
    xfer_test::write_file("f.bin", xfer_test::pattern(10));
    // The feed runs dry after the ACK. The missing 'C' means no data block may go out, so the wire
    // holds 3 + 128 + 2 bytes and nothing more.
    g_feed.assign({'C', X_ACK});
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_YMODEM), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    EXPECT_EQ(g_wire.size(), 133u) << "block 0 only; the queue is then empty";
}

TEST_F(XScripted, SenderHandshakeGivesUpAfterElevenWaits) {
    xfer_test::write_file("f.bin", xfer_test::pattern(10));
    // The feed is empty, so each wait for the receiver's first character times out, and the manual
    // clock makes that immediate.
    EXPECT_EQ(send({"f.bin"}, XFER_PROTO_XMODEM_1K), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    EXPECT_EQ(values_of(XFER_TIMEOUT), (std::vector<std::intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(g_wire.empty());
}

// ---- the receiver ---------------------------------------------------------------------------

TEST_F(XScripted, ReceiverXmodemKeepsThePaddingYmodemTheLength) {
    const Bytes file = xfer_test::pattern(300);
    // Each chunk waits for the answer to the one before. The ACK of block 3 releases the first
    // EOT, and the NAK of that EOT releases the second, which ends the file.
    std::deque<Chunk> x = {{X_NAK, packet(1, slice(file, 0, 128), false)},
                           {X_ACK, packet(2, slice(file, 128, 128), false)},
                           {X_ACK, packet(3, slice(file, 256, 128), false)},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}}};
    EXPECT_EQ(receive(XFER_PROTO_XMODEM, x), 0);
    EXPECT_EQ(port->xfer_result, 0);
    Bytes padded = file;
    // XMODEM carries no length, so the file keeps the 84 padding bytes that fill its third block.
    padded.resize(384, X_SUB);
    EXPECT_TRUE(xfer_test::read_file("temp0000.$$$") == padded);
    EXPECT_TRUE(g_wire == (Bytes{X_NAK, X_ACK, X_ACK, X_ACK, X_NAK, X_ACK})) << "the first EOT is NAKed";
    EXPECT_TRUE(saw(XFER_USING_XMODEM));

    g_wire.clear();
    // The receiver answers block 0 with ACK and 'C'. The data chunk waits for the 'C', so the ACK
    // passes without moving the script.
    std::deque<Chunk> y = {{'C', block0(lit("y.bin\0" "300"))},
                           {'C', packet(1, slice(file, 0, 1024))},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}},
                           {'C', block0("")}};
    EXPECT_EQ(receive(XFER_PROTO_YMODEM, y), 0);
    EXPECT_TRUE(xfer_test::read_file("y.bin") == file) << "exactly the announced 300 bytes";
}

TEST_F(XScripted, ReceiverRepeatedBlockIsAcknowledgedNotStoredAgain) {
    const Bytes file = xfer_test::pattern(256);
    // The sender repeats block 1 as if its ACK had been lost. Another ACK is needed to make it go
    // on, but storing the block again would make the file 384 bytes long.
    std::deque<Chunk> s = {{'C', packet(1, slice(file, 0, 128))},
                           {X_ACK, packet(1, slice(file, 0, 128))},
                           {X_ACK, packet(2, slice(file, 128, 128))},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}}};
    EXPECT_EQ(receive(XFER_PROTO_XMODEM_CRC, s), 0);
    EXPECT_TRUE(xfer_test::read_file("temp0000.$$$") == file);
    EXPECT_TRUE(saw(XFER_USING_XMODEM_CRC));
}

TEST_F(XScripted, ReceiverBatchNamesFromBlockZeroOrTheGivenName) {
    const Bytes one = xfer_test::pattern(100), two = xfer_test::pattern(700);
    auto script = [&] {
        // A session with two files, the second named by a DOS path. It is built anew for each call
        // because receive() uses up its script.
        return std::deque<Chunk>{{'C', block0(lit("one.bin\0" "100"))},
                                 {'C', packet(1, one)},
                                 {X_ACK, {X_EOT}},
                                 {X_NAK, {X_EOT}},
                                 {'C', block0(lit("C:\\DIR\\TWO.EXT\0" "700"))},
                                 {'C', packet(1, two)},
                                 {X_ACK, {X_EOT}},
                                 {X_NAK, {X_EOT}},
                                 {'C', block0("")}};
    };
    // A CRC receiver that gets a block 0 goes over to YMODEM.
    EXPECT_EQ(receive(XFER_PROTO_XMODEM_CRC, script()), 0);
    EXPECT_TRUE(saw(XFER_USING_YMODEM));
    EXPECT_TRUE(xfer_test::read_file("one.bin") == one);
    EXPECT_TRUE(xfer_test::read_file("TWO.EXT") == two);
    EXPECT_STREQ(reinterpret_cast<const char*>(xmodem_get(port, XPARM_FILENAME)), "temp0000.$$$")
        << "names from block 0 apply to their file only";

    // A name set by the caller takes precedence over those in block 0. Both files are written
    // under it, so the second replaces the first.
    ASSERT_EQ(xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("given.dat")), 0);
    EXPECT_EQ(receive(XFER_PROTO_YMODEM, script()), 0);
    EXPECT_TRUE(xfer_test::read_file("given.dat") == two) << "both files went to the given name";
}

TEST_F(XScripted, ReceiverMakesHeaderNamesSafe) {
    // Directories are cut off at either kind of slash. ".." leaves nothing usable, so the default
    // name is taken instead.
    const std::pair<const char*, const char*> rows[] = {
        {"../evil.bin", "evil.bin"}, {"/etc/passwd", "passwd"}, {"C:\\DOS\\X.EXE", "X.EXE"}, {"..", "temp0000.$$$"}};
    for (const auto& [offered, stored] : rows) {
        // Appending '\0' as a character keeps it in the string. The length "5" after it cuts the
        // 128-byte block back to its five real bytes.
        std::string fields = std::string(offered) + '\0' + "5";
        std::deque<Chunk> s = {{'C', block0(fields)},
                               {'C', packet(1, str("12345"))},
                               {X_ACK, {X_EOT}},
                               {X_NAK, {X_EOT}},
                               {'C', block0("")}};
        EXPECT_EQ(receive(XFER_PROTO_YMODEM, s), 0) << offered;
        EXPECT_TRUE(xfer_test::read_file(stored) == str("12345")) << offered;
    }
    EXPECT_FALSE(xfer_test::file_exists("../evil.bin"));
}

TEST_F(XScripted, ReceiverStreamingAnswersOnlyEotAndTheClosingBlock) {
    const Bytes file = xfer_test::pattern(2000);
    // The stream comes as one chunk, two blocks and the EOT together, because the receiver sends
    // nothing between blocks that could release them one by one.
    std::deque<Chunk> s = {{'G', block0(lit("g.bin\0" "2000"))},
                           {'G', [&] {
                                Bytes b = packet(1, slice(file, 0, 1024));
                                Bytes c = packet(2, slice(file, 1024, 1024));
                                b.insert(b.end(), c.begin(), c.end());
                                b.push_back(X_EOT);
                                return b;
                            }()},
                           {X_NAK, {X_EOT}},
                           {'G', block0("")}};
    EXPECT_EQ(receive(XFER_PROTO_YMODEM_G, s), 0);
    EXPECT_TRUE(xfer_test::read_file("g.bin") == file);
    // The two 'G's ask for block 0 and for the data; neither blocks nor header get an ACK. The
    // first EOT is answered by NAK, the second by ACK, then 'G' asks for the next header and the
    // last ACK confirms the closing block.
    EXPECT_TRUE(g_wire == (Bytes{'G', 'G', X_NAK, X_ACK, 'G', X_ACK}));
    EXPECT_EQ(port->flow_mode.load(), 0) << "the pacing flow control is put back";

    // A damaged block cannot be sent again in a stream: the session ends.
    g_wire.clear();
    std::deque<Chunk> bad = {{'G', block0(lit("h.bin\0" "2000"))},
                             {'G', damaged(packet(1, slice(file, 0, 1024)))}};
    EXPECT_EQ(receive(XFER_PROTO_YMODEM_G, bad), -1);
    EXPECT_EQ(port->xfer_result, XFER_CRC_ERROR);
    EXPECT_EQ(count_of(g_wire, kCancel), 2u);
}

// Outcomes of sessions that must not succeed, with the event that says why.
struct RxFailure {
    const char* label;
    std::int16_t protocol;
    std::deque<Chunk> script;
    // May differ from event: a session that runs out of tries ends with XFER_NO_START, while the
    // event tells what kept going wrong.
    std::int16_t result;     // xfer_result
    std::int16_t event;      // raised on the way
    std::int64_t disk_free;  // -1: the host's
    std::int64_t write_limit;
};

// One damaged block answers the 'C' and nine more answer the NAKs, ten in all. The good block
// arrives at the eleventh try.
std::deque<Chunk> ten_damaged_then_good() {
    std::deque<Chunk> s = {{'C', damaged(packet(1, str("x")))}};
    for (int i = 0; i < 9; ++i) s.push_back({X_NAK, damaged(packet(1, str("x")))});
    s.push_back({X_NAK, packet(1, str("x"))});
    return s;
}

void PrintTo(const RxFailure& row, std::ostream* os) { *os << row.label; }

class ReceiverFailures : public XScripted, public ::testing::WithParamInterface<RxFailure> {};

TEST_P(ReceiverFailures, EndsAsReported) {
    const RxFailure& c = GetParam();
    // Negative values leave the setting as SetUp found it, since TearDown restores both limits
    // after each row.
    if (c.disk_free >= 0) vpc::set_disk_free(c.disk_free);
    if (c.write_limit >= 0) vpc::set_disk_write_limit(c.write_limit);
    EXPECT_EQ(receive(c.protocol, c.script), -1);
    EXPECT_EQ(port->xfer_result, c.result);
    EXPECT_TRUE(saw(c.event)) << "event " << c.event;
    EXPECT_TRUE(ends_with(g_wire, kCancel)) << "every failure sends the cancel sequence";
}

// One CAN is enough to stop the receiver while it waits for a block, unlike the sender's five. The
// disk row announces 100000 bytes with 5000 free; the write row delivers 4096 bytes against a
// limit of 1000.
const RxFailure kRxFailures[] = {
    {"sender_cancels", XFER_PROTO_XMODEM_CRC, {{'C', {X_CAN}}}, XFER_REMOTE_CANCEL, XFER_CAN_RCVD, -1, -1},
    {"no_sender", XFER_PROTO_YMODEM, {}, XFER_NO_START, XFER_TIMEOUT, -1, -1},
    // The eleventh header wait ends the session although a good block came in it.
    {"retry_limit", XFER_PROTO_XMODEM_CRC, ten_damaged_then_good(), XFER_NO_START, XFER_CRC_ERROR, -1, -1},
    {"block0_name_not_terminated", XFER_PROTO_YMODEM, {{'C', block0(std::string(128, 'a'))}}, XFER_NO_FREE_NAME,
     XFER_NO_FREE_NAME, -1, -1},
    {"disk_full", XFER_PROTO_YMODEM, {{'C', block0(lit("big\0" "100000"))}}, XFER_DISK_FULL,
     XFER_DISK_FULL, 5000, -1},
    {"write_fails", XFER_PROTO_XMODEM_1K,
     {{'C', packet(1, xfer_test::pattern(1024))},
      {X_ACK, packet(2, xfer_test::pattern(1024))},
      {X_ACK, packet(3, xfer_test::pattern(1024))},
      {X_ACK, packet(4, xfer_test::pattern(1024))},
      {X_ACK, {X_EOT}},
      {X_NAK, {X_EOT}}},
     XFER_WRITE_ERROR, XFER_WRITE_ERROR, -1, 1000},
    // An EOT that follows a rejected block cannot end the file: the sender
    // took some stale answer for that block's ACK.
    {"eot_after_a_rejected_block", XFER_PROTO_XMODEM_CRC,
     {{'C', packet(1, str("one"))}, {X_ACK, damaged(packet(2, str("two")))}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}},
      {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}},
      {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}},
     XFER_NO_START, XFER_CRC_ERROR, -1, -1},
    {"ymodem_short_of_its_length", XFER_PROTO_YMODEM,
     {{'C', block0(lit("s.bin\0" "1000"))}, {'C', packet(1, str("only this"))}, {X_ACK, {X_EOT}},
      {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}},
      {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}, {X_NAK, {X_EOT}}},
     XFER_NO_START, XFER_NAK_SENT, -1, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, ReceiverFailures, ::testing::ValuesIn(kRxFailures),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(XScripted, ReceiverFirstTimeOutRaisesNoEvent) {
    EXPECT_EQ(receive(XFER_PROTO_YMODEM, {}), -1);
    // There are eleven waits, as the eleven 'C's below show, but ten events: the first time-out is
    // silent and numbering starts with the second.
    EXPECT_EQ(values_of(XFER_TIMEOUT), (std::vector<std::intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(count_of(g_wire, Bytes{'C'}), 11u);
}

// A sender that knows only the checksum ignores "C": after three of them
// the CRC receiver asks with NAK and takes checksum blocks.
TEST_F(XScripted, ReceiverCrcFallsBackToAChecksumOnlySender) {
    const Bytes file = xfer_test::pattern(200);
    // The first chunk waits for a NAK, so the three 'C's get no answer at all. From then on the
    // blocks carry a checksum, although the session was started with CRC.
    std::deque<Chunk> s = {{X_NAK, packet(1, slice(file, 0, 128), false)},
                           {X_ACK, packet(2, slice(file, 128, 128), false)},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}}};
    EXPECT_EQ(receive(XFER_PROTO_XMODEM_CRC, s), 0);
    EXPECT_TRUE(saw(XFER_USING_CHECKSUM));
    EXPECT_EQ(count_of(g_wire, Bytes{'C'}), 3u);
    Bytes padded = file;
    padded.resize(256, X_SUB);
    EXPECT_TRUE(xfer_test::read_file("temp0000.$$$") == padded);
}

// A checksum packet that lost a byte on the line: its own checksum is read
// as the last data byte, and the sum of what came is 0xFF, the value a
// time-out would have if it were taken for the missing check byte. It is
// asked for again, never stored.
TEST_F(XScripted, ReceiverPacketShortOfAByteIsAskedForAgain) {
    Bytes block(128, 0);
    // One byte of 0xFF among zeros makes the checksum 0xFF as well.
    block[5] = 0xFF;
    const Bytes whole = packet(1, block, false);
    Bytes short_of_one = whole;
    // Index 8 is that same 0xFF: three header bytes and five data bytes come before it. The
    // receiver then counts 127 zeros and the checksum as 128 data bytes, sums them to 0xFF and
    // finds no check byte.
    short_of_one.erase(short_of_one.begin() + 3 + 5);
    // The second chunk is released by a NAK, so the script moves on only if the short packet was
    // rejected.
    std::deque<Chunk> s = {{X_NAK, short_of_one},
                           {X_NAK, whole},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}}};
    EXPECT_EQ(receive(XFER_PROTO_XMODEM, s), 0);
    EXPECT_TRUE(saw(XFER_CRC_ERROR));
    EXPECT_TRUE(xfer_test::read_file("temp0000.$$$") == block);
}

TEST_F(XScripted, ReceiverSingleEotAmongBlocksDoesNotEndTheFile) {
    const Bytes file = xfer_test::pattern(256);
    // The receiver answers the stray EOT with NAK and waits for a second one. Block 2 arrives
    // instead, so reception carries on; the two EOTs at the end do close the file.
    std::deque<Chunk> s = {{'C', packet(1, slice(file, 0, 128))},
                           {X_ACK, {X_EOT}},  // a line fault
                           {X_NAK, packet(2, slice(file, 128, 128))},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}}};
    EXPECT_EQ(receive(XFER_PROTO_XMODEM_CRC, s), 0);
    EXPECT_TRUE(xfer_test::read_file("temp0000.$$$") == file);
}

TEST_F(XScripted, ReceiverProtectKeepsTheOldFile) {
    xfer_test::write_file("keep.bin", str("old contents"));
    ASSERT_EQ(xmodem_set(port, XPARM_PROTECT_FILES, 1), 0);
    // Block 0 offers the name of a file that exists. With protection on, the three new bytes go to
    // keep.DL0, and XFER_RENAMED reports the change of name.
    std::deque<Chunk> s = {{'C', block0(lit("keep.bin\0" "3"))},
                           {'C', packet(1, str("new"))},
                           {X_ACK, {X_EOT}},
                           {X_NAK, {X_EOT}},
                           {'C', block0("")}};
    EXPECT_EQ(receive(XFER_PROTO_YMODEM, s), 0);
    EXPECT_TRUE(xfer_test::read_file("keep.bin") == str("old contents"));
    EXPECT_TRUE(xfer_test::read_file("keep.DL0") == str("new"));
    EXPECT_TRUE(saw(XFER_RENAMED));
}

}  // namespace
