// ZMODEM wire layer, parameter block and file-information block, spoken
// byte by byte through a port whose operations are a scripted line: what
// the engine writes is recorded, what it reads comes from a feed.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "caravel.h"
#include "support/zmodem_fake.h"
#include "vpc/machine/machine.h"

namespace {

using zfake::Bytes;
using zfake::bytes;

// Each test gets its own port, but the line behind it is a pair of globals in zfake: output
// gathers in wire and input is taken from feed. A typical test writes with the z_s_ calls, edits
// wire if it wants damage, calls loop_back() to queue those bytes behind whatever feed already
// holds, then reads with the z_r_ calls. Because both queues outlast a single exchange, tests
// clear them between rounds.
class ZWire : public ::testing::Test {
protected:
    void SetUp() override {
        port = zfake::open_port();
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->zmodem, nullptr);
        zp = port->zmodem;
    }
    void TearDown() override { zfake::close_port(port); }
    void loop_back() { zfake::loop_back(); }
    void feed(const Bytes& b) { zfake::push(b); }

    // Must outlive the port: gtest runs TearDown, which closes the port, before the fixture's
    // members are destroyed.
    vpc::Machine machine{};
    hPORT port = nullptr;
    // Borrowed from port->zmodem, so it dangles once XPARM_RELEASE drops the block; a test that
    // does this has to fetch it again.
    ZmodemParams* zp = nullptr;
};

// The three step functions differ in calling convention: crc_ccitt takes the CRC first, the other
// two take the byte first. The CRC-32 register starts at all ones and is complemented at the end,
// while both 16-bit ones start at zero.
TEST_F(ZWire, CrcFunctionsMatchTheStandardCheckValues) {
    const std::string check = "123456789";
    std::uint16_t x = 0;
    std::uint16_t t = 0;
    std::uint32_t c32 = 0xFFFFFFFFu;
    for (unsigned char c : check) {
        x = crc_ccitt(x, c);
        t = crc16_step(c, t);
        c32 = crc32_step(c, c32);
    }
    EXPECT_EQ(x, 0x31C3);  // XMODEM CRC
    // crc16_step only shifts message bits in, so two zero bytes are needed to push the last 16
    // bits through before its value equals that of crc_ccitt.
    EXPECT_EQ(crc16_step(0, crc16_step(0, t)), 0x31C3);
    EXPECT_EQ(~c32, 0xCBF43926u);
    // Feeding the complemented CRC, low byte first, leaves the residue.
    const std::uint32_t sent = ~c32;
    // sent was copied beforehand because c32 changes on every pass. 0xCBF43926 goes in as 26 39 F4
    // CB.
    for (int i = 0; i < 4; ++i) c32 = crc32_step(static_cast<std::uint8_t>(sent >> (8 * i)), c32);
    EXPECT_EQ(c32, CRC32_RESIDUE);
}

TEST_F(ZWire, EscapingFollowsTheRulesIncludingCrAfterAt) {
    struct Row {
        Bytes in;
        Bytes out;
    };
    // An escaped byte becomes ZDLE followed by the byte with bit 6 flipped, as in 0x0D to 0x4D and
    // 0x91 to 0xD1. CR is escaped only straight after '@', and bit 7 is ignored for both, so C0 8D
    // gives C0 18 CD while 41 0D passes unchanged.
    const Row rows[] = {
        {{0x40, 0x0D}, {0x40, 0x18, 0x4D}},
        {{0x41, 0x0D}, {0x41, 0x0D}},
        {{0xC0, 0x8D}, {0xC0, 0x18, 0xCD}},
        {{0x18}, {0x18, 0x58}},
        {{0x98}, {0x98}},  // ZDLE with bit 7 is no escape on an 8-bit line
        {{0x91}, {0x18, 0xD1}},
        {{0x10, 0x11, 0x13, 0x90, 0x93}, {0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0xD0, 0x18, 0xD3}},
        {{0x12, 0x7F, 0xFF, 0x00, 0x0D}, {0x12, 0x7F, 0xFF, 0x00, 0x0D}},
    };
    for (const Row& row : rows) {
        zfake::wire.clear();
        // The encoder remembers the previous byte for the CR rule; resetting it keeps each row
        // independent of the one before.
        zp->last_sent = 0;
        for (std::uint8_t c : row.in) z_encodec_(port, c);
        EXPECT_EQ(zfake::wire, row.out) << "row starting 0x" << std::hex << int(row.in[0]);
    }
}

TEST_F(ZWire, HexHeaderTextAndEnding) {
    std::uint8_t hdr[4] = {0, 0, 0, 0x27};
    z_s_hh_(port, ZRINIT, hdr);
    std::uint16_t crc = 0;
    for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0},
                           std::uint8_t{0x27}}) {
        // The CRC covers the frame type and the four header bytes as binary values, not their hex
        // text.
        crc = crc_ccitt(crc, b);
    }
    char crc_text[5];
    std::snprintf(crc_text, sizeof crc_text, "%04x", crc);
    // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
    // and the 'B' would be swallowed.
    Bytes want = bytes(std::string("**\x18" "B0100000027") + crc_text);
    want.push_back(0x0D);
    want.push_back(0x8A);
    want.push_back(0x11);
    EXPECT_EQ(zfake::wire, want);

    zfake::wire.clear();
    z_s_hh_(port, ZFIN, hdr);
    ASSERT_GE(zfake::wire.size(), 2u);
    EXPECT_EQ(zfake::wire.back(), 0x8A) << "no XON after ZFIN";
    zfake::wire.clear();
    z_s_hh_(port, ZACK, hdr);
    EXPECT_EQ(zfake::wire.back(), 0x8A) << "no XON after ZACK";
}

TEST_F(ZWire, HeadersOfEveryKindReadBack) {
    struct Row {
        const char* what;
        bool hex;
        std::int16_t crc32;
        std::int16_t kind;
    };
    const Row rows[] = {{"hex", true, 0, ZHEX}, {"bin16", false, 0, ZBIN}, {"bin32", false, 1, ZBIN32}};
    for (const Row& row : rows) {
        zp->crc32 = row.crc32;
        std::uint8_t hdr[4];
        // In order of significance the bytes are 18, 11, 91 and 13: ZDLE, XON, XON with bit 7 set,
        // and XOFF.
        stohdr_(hdr, 0x18119113u);  // bytes that need escaping in binary headers
        zfake::wire.clear();
        if (row.hex) z_s_hh_(port, ZRPOS, hdr);
        else z_s_hb_(port, ZRPOS, hdr);
        Bytes noise = bytes("garbage\r\n");
        // The noise stands before the header, so the reader has to search for its start. Assigning
        // also discards anything the previous row left unread.
        zfake::feed.assign(noise.begin(), noise.end());
        loop_back();
        std::uint8_t got[4] = {};
        EXPECT_EQ(z_r_h_(port, got), ZRPOS) << row.what;
        EXPECT_EQ(zp->rx_pos, 0x18119113u) << row.what;
        EXPECT_EQ(zp->frame_kind, row.kind) << row.what;
    }
}

TEST_F(ZWire, UpperCaseHexIsRefused) {
    std::uint8_t hdr[4];
    stohdr_(hdr, 0x00ABCDEFu);
    z_s_hh_(port, ZRPOS, hdr);
    // Starts at 4 to leave the prefix, two '*', ZDLE and 'B', intact. The digits keep their
    // numeric values and the CRC still matches, so letter case is the only ground for refusal.
    for (std::size_t i = 4; i < zfake::wire.size(); ++i) {
        if (zfake::wire[i] >= 'a' && zfake::wire[i] <= 'f') zfake::wire[i] = static_cast<std::uint8_t>(zfake::wire[i] - 32);
    }
    loop_back();
    std::uint8_t got[4];
    EXPECT_EQ(z_r_h_(port, got), -1);
}

TEST_F(ZWire, BadHeaderCrcGivesMinusOne) {
    std::uint8_t hdr[4] = {1, 2, 3, 4};
    zp->crc32 = 1;
    z_s_hb_(port, ZDATA, hdr);
    // Index 4 follows '*', ZDLE, the kind byte and the frame type. The first data byte turns from
    // 1 into 0, which needs no escape either, so the header keeps its length and only the CRC can
    // tell.
    zfake::wire[4] ^= 0x01;  // a header byte (no escapes in this header)
    loop_back();
    std::uint8_t got[4];
    EXPECT_EQ(z_r_h_(port, got), -1);
}

TEST_F(ZWire, FiveScatteredCansCancelAndPadCanStartsAHeader) {
    // The CANs come as 1, 2, 1 and 1, so ordinary bytes between them do not restart the count. The
    // letters after them are lower case on purpose: an escaped control byte falls in 0x40-0x5F or
    // 0xC0-0xDF, and a CAN before such a byte could pass for an escape.
    feed(bytes("a\x18" "b\x18\x18" "c\x18" "d\x18"));
    std::uint8_t got[4];
    EXPECT_EQ(z_r_h_(port, got), ZCAN);

    zfake::feed.clear();
    // The ZDLE in the header brings the CANs to three, below the five that cancel. The five from
    // the search above must not carry over.
    feed(bytes("\x18\x18x"));  // two CANs only, then a header
    std::uint8_t hdr[4] = {0, 0, 0, 0};
    z_s_hh_(port, ZFIN, hdr);
    loop_back();
    EXPECT_EQ(z_r_h_(port, got), ZFIN);
}

// After a ZRPOS the receiver searches for the next header through data
// still in flight; the ZDLEs of escaped bytes are not a cancel.
TEST_F(ZWire, HeaderSearchReadsThroughEscapedDataInFlight) {
    Bytes data;
    for (int i = 0; data.size() < 2048; ++i) {
        // Stepping by 7 visits all 256 values in each run of 256, and i / 256 shifts the next run,
        // so the data is full of bytes that get escaped. Skipped values add nothing, which is why
        // the loop tests the size and not i.
        const auto b = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
        if ((b & 0x7F) != ZPAD) data.push_back(b);  // a '*' before a ZDLE would look like a header
    }
    zp->crc32 = 1;
    for (std::size_t at = 0; at < data.size(); at += 1024) z_s_data_(port, data.data() + at, 1024, ZCRCG);
    std::uint8_t hdr[4];
    stohdr_(hdr, 4096);
    z_s_hb_(port, ZDATA, hdr);
    loop_back();
    std::uint8_t got[4];
    EXPECT_EQ(z_r_h_(port, got), ZDATA);
    EXPECT_EQ(zp->rx_pos, 4096u);
}

TEST_F(ZWire, DecoderEscapes) {
    // Grouped by result: 18 X, 18 l, 18 m, then 18 z X, 11 q, 18 11 X, and last a run of five
    // CANs. The l and m forms stand for 0x7F and 0xFF and do not follow the bit 6 rule.
    feed({0x18, 'X', 0x18, 'l', 0x18, 'm', 0x18, 'z', 'X', 0x11, 'q', 0x18, 0x11, 'X', 0x18, 0x18,
          0x18, 0x18, 0x18});
    EXPECT_EQ(z_decodec_(port), 0x18);
    EXPECT_EQ(z_decodec_(port), 0x7F);
    EXPECT_EQ(z_decodec_(port), 0xFF);
    EXPECT_EQ(z_decodec_(port), 0x18) << "ZDLE z is skipped, the next character is the escaped one";
    EXPECT_EQ(z_decodec_(port), 'q') << "a raw XON is ignored";
    EXPECT_EQ(z_decodec_(port), 0x18) << "XON after ZDLE is ignored";
    EXPECT_EQ(z_decodec_(port), CANCEL_RUN);
    feed({0x18, 'k'});
    EXPECT_EQ(z_decodec_(port), END_ZCRCW);
}

TEST_F(ZWire, SubpacketsRoundTripAndLengthLimit) {
    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
    const Bytes tricky = {0x18, 0x18, 0x11, 0x11, 0x13, 0x91, 0x93, 0x10, 0x90, 0x7F, 0xFF, '@', '\r', 0xC0, 0x8D};
    data.insert(data.end(), tricky.begin(), tricky.end());
    for (std::int16_t use32 : {0, 1}) {
        for (std::uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
            zp->crc32 = use32;
            // The writer goes by crc32 and the reader by frame_kind. Reading a header normally
            // sets frame_kind; no header is read here, so the two are matched by hand.
            zp->frame_kind = use32 ? ZBIN32 : ZBIN;
            zfake::wire.clear();
            z_s_data_(port, data.data(), static_cast<std::uint16_t>(data.size()), end);
            // That XON is sent raw, so it has to stay out of the scan for unescaped flow control
            // bytes.
            const std::size_t framed = zfake::wire.size() - (end == ZCRCW ? 1 : 0);  // XON after ZCRCW
            if (end == ZCRCW) {
                EXPECT_EQ(zfake::wire.back(), 0x11);
            }
            for (std::size_t i = 0; i < framed; ++i) {
                // Dropping bit 7 lets one comparison catch 0x91, 0x93 and 0x90 as well.
                const std::uint8_t c = zfake::wire[i] & 0x7F;
                EXPECT_TRUE(c != 0x11 && c != 0x13 && c != 0x10) << "unescaped flow/DLE byte at " << i;
            }
            loop_back();
            std::uint8_t buf[Z_MAX_BLOCK];
            // A good subpacket returns its frame end with bit 8 set: ZCRCW, 'k' or 0x6B, comes
            // back as 0x16B. That keeps it apart from the -1 of a failure.
            EXPECT_EQ(z_r_data(port, buf, static_cast<std::uint16_t>(data.size())), 0x100 | end);
            ASSERT_EQ(zp->rx_count, data.size());
            EXPECT_EQ(0, std::memcmp(buf, data.data(), data.size()));
            zfake::feed.clear();

            // One byte more than the reader allows.
            zfake::wire.clear();
            z_s_data_(port, data.data(), static_cast<std::uint16_t>(data.size()), end);
            loop_back();
            // The limit is the argument, not the size of buf: 271 bytes against a limit of 270
            // fail although buf has room.
            EXPECT_EQ(z_r_data(port, buf, static_cast<std::uint16_t>(data.size() - 1)), -1);
            zfake::feed.clear();
        }
    }
}

// The block CRC against the byte step, at every length around its
// eight-byte stride and from any starting value.
TEST(ZCrc, BlockCrc32MatchesTheByteStep) {
    std::mt19937 rng(7);
    Bytes data(300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
        // Every length from 0 to 40 is tried, then steps of 37 up to 299. Length 0 must return the
        // start value unchanged.
        for (std::size_t n = 0; n <= data.size(); n += (n < 40 ? 1 : 37)) {
            // Offset 3 starts the block off an eight-byte boundary relative to offset 0.
            for (std::size_t at : {std::size_t{0}, std::size_t{3}}) {
                if (at + n > data.size()) continue;
                std::uint32_t step = start;
                for (std::size_t i = 0; i < n; ++i) step = crc32_step(data[at + i], step);
                EXPECT_EQ(crc32_block(data.data() + at, n, start), step) << "n " << n << " at " << at;
            }
        }
    }
}

// A subpacket's wire bytes are those of its bytes put one at a time
// (z_encodec_, the plain escaping rule), then ZDLE, the frame end and the
// CRC bytes through z_encodec_: for every byte value, runs of '@' and CR,
// with and without the escape-all request, CRC-16 and CRC-32, and any
// last byte left by what went before.
TEST_F(ZWire, SubpacketWireIsTheBytewiseEscapingOfItsBytes) {
    std::mt19937 rng(11);
    std::vector<Bytes> packets;
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    packets.push_back(all);
    packets.push_back(bytes("@\r@\r\r@@\r"));
    packets.push_back({0x0D, 0x8D, 0x40, 0x8D, 0xC0, 0x0D, 0x00, 0x0D, 0x80, 0x8D});
    Bytes random(Z_MAX_BLOCK);
    // About a quarter of the bytes lose bits 5 and 6, which leaves control values (0x00-0x1F,
    // 0x80-0x9F) and makes escapes frequent.
    for (auto& b : random) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? (rng() & 0x9F) : rng());
    packets.push_back(random);
    packets.push_back(Bytes(Z_MAX_BLOCK, 0x18));  // the most escapes a subpacket can hold
    for (const Bytes& data : packets) {
        for (std::int16_t use32 : {0, 1}) {
            for (std::int16_t escape_all : {std::int16_t{0}, std::int16_t{ESCCTL}}) {
                // A preceding '@' matters to a packet that opens with CR, such as the third: its
                // first byte is then escaped.
                for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{'@'}}) {
                    zp->crc32 = use32;
                    zp->escape_request = escape_all;
                    zp->last_sent = last;
                    zfake::wire.clear();
                    z_s_data_(port, data.data(), static_cast<std::uint16_t>(data.size()), ZCRCW);
                    const Bytes got = zfake::wire;
                    const std::uint8_t last_after = zp->last_sent;

                    // The reference pass must start from the same remembered byte as the call it
                    // is compared with.
                    zp->last_sent = last;
                    zfake::wire.clear();
                    for (std::uint8_t c : data) z_encodec_(port, c);
                    Bytes tail = {ZDLE, ZCRCW};
                    // These two go in raw, past z_encodec_, so last_sent still holds the last data
                    // byte when the first CRC byte is escaped.
                    zfake::wire.insert(zfake::wire.end(), tail.begin(), tail.end());
                    if (use32) {
                        std::uint32_t crc = 0xFFFFFFFFu;
                        for (std::uint8_t c : data) crc = crc32_step(c, crc);
                        // The CRC takes in the frame end but not the ZDLE before it. CRC-32 is
                        // complemented and sent low byte first; CRC-16 is flushed with two zero
                        // bytes and sent high byte first.
                        crc = ~crc32_step(ZCRCW, crc);
                        for (int i = 0; i < 4; ++i) z_encodec_(port, static_cast<std::uint8_t>(crc >> (8 * i)));
                    } else {
                        std::uint16_t crc = 0;
                        for (std::uint8_t c : data) crc = crc16_step(c, crc);
                        crc = crc16_step(0, crc16_step(0, crc16_step(ZCRCW, crc)));
                        z_encodec_(port, static_cast<std::uint8_t>(crc >> 8));
                        z_encodec_(port, static_cast<std::uint8_t>(crc));
                    }
                    zfake::wire.push_back(0x11);  // the XON after ZCRCW
                    EXPECT_EQ(got, zfake::wire) << "size " << data.size() << " crc32 " << use32
                                                << " escape-all " << escape_all << " last " << int(last);
                    EXPECT_EQ(last_after, zp->last_sent);
                }
            }
        }
    }
    zp->escape_request = 0;
}

TEST_F(ZWire, CorruptedSubpacketFailsItsCrc) {
    const Bytes data = bytes("hello, world");
    for (std::int16_t use32 : {0, 1}) {
        zp->crc32 = use32;
        zp->frame_kind = use32 ? ZBIN32 : ZBIN;
        zfake::wire.clear();
        z_s_data_(port, data.data(), static_cast<std::uint16_t>(data.size()), ZCRCG);
        // Turns the first 'l' (0x6C) into 'h' (0x68). Nothing in this text is escaped, so wire
        // index equals data index and the length stays right.
        zfake::wire[3] ^= 0x04;
        loop_back();
        std::uint8_t buf[64];
        EXPECT_EQ(z_r_data(port, buf, sizeof buf), -1);
        zfake::feed.clear();
    }
}

TEST_F(ZWire, HeaderSearchTimesOutWithNothingOnTheLine) {
    std::uint8_t got[4];
    // Relies on the shared feed being empty here. Silence has its own result, distinct from the -1
    // of a damaged header.
    EXPECT_EQ(z_r_h_(port, got), RX_TIMEOUT);
}

TEST_F(ZWire, ParameterDefaultsAndSetters) {
    (void)zmodem_set(port, XPARM_RELEASE, 0);
    // Reading a parameter does not create a missing block, whereas zmodem_set does, as the end of
    // this test shows.
    EXPECT_EQ(zmodem_get(port, XPARM_ZM_BLOCKSIZE), -1);
    ASSERT_EQ(zmodem_set(port, XPARM_INIT, 0), 0);
    const std::pair<std::int16_t, std::intptr_t> defaults[] = {
        {XPARM_ZM_BLOCKSIZE, 128}, {XPARM_ZM_CAPS, 39},     {XPARM_ZM_CONVERSION, 1},
        {XPARM_ZM_MANAGEMENT, 4},  {XPARM_RETRIES, 10},     {XPARM_ZM_RETRIES, 10},
        {XPARM_TIMEOUT, 10000},    {XPARM_ZM_CHAR_TIMEOUT, 10000}, {XPARM_WINDOW, 1400},
        {XPARM_CAN_COUNT, 5},      {XPARM_KEEP_PARTIAL, 1}, {XPARM_CARRIER_WATCH, 0},
    };
    for (const auto& [id, value] : defaults) EXPECT_EQ(zmodem_get(port, id), value) << "id " << id;
    EXPECT_EQ(zmodem_set(port, XPARM_PROTECT_FILES, 1), 0);
    EXPECT_EQ(zmodem_get(port, XPARM_ZM_MANAGEMENT), 7);
    EXPECT_EQ(zmodem_set(port, XPARM_PROTECT_FILES, 0), 0);
    // Switching protection off gives 0, not the default 4 from the table above.
    EXPECT_EQ(zmodem_get(port, XPARM_ZM_MANAGEMENT), 0);
    const std::string long_name(100, 'n');
    EXPECT_EQ(zmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(long_name.c_str())), 0);
    // The block holds its own copy, cut to 79 characters; the caller's string has 100.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(zmodem_get(port, XPARM_FILENAME))), 79u);
    EXPECT_EQ(zmodem_set(port, 12345, 0), -1);

    (void)zmodem_set(port, XPARM_RELEASE, 0);
    // Set while no block exists, because the new block takes its carrier watch default from this
    // status bit.
    port->status |= ST_CARRIER_WATCH;
    EXPECT_EQ(zmodem_set(port, 12345, 0), -1);
    ASSERT_NE(port->zmodem, nullptr) << "an unknown id still creates the block";
    EXPECT_EQ(zmodem_get(port, XPARM_CARRIER_WATCH), 1);
    zp = port->zmodem;
}

TEST(YmodemHeader, FieldsAndBaseNames) {
    vdx_stat_t st{1000, 0123};
    std::uint8_t data[YMODEM_HDR_SIZE];
    ymodem_hdr_build_(data, "X.BIN", &st);
    // The numbers after the name's NUL are one text separated by spaces,
    // the form rz and rb read.
    const char expect[] = "X.BIN\0" "1000 123 100644 2322";
    // sizeof counts the NUL inside the literal and the one at its end, so both terminators are
    // compared. The size is written in decimal and the date in octal: 0123 appears as 123.
    EXPECT_EQ(0, std::memcmp(data, expect, sizeof expect));
    for (std::size_t i = sizeof expect; i < YMODEM_HDR_SIZE; ++i) ASSERT_EQ(data[i], 0);

    // Both slash styles separate directories, even mixed in one path, and a path ending in a
    // separator leaves an empty name.
    const std::pair<const char*, const char*> names[] = {
        {"A:\\DIR\\FILE.TXT", "FILE.TXT"}, {"plain.txt", "plain.txt"}, {"/tmp/dir/x.bin", "x.bin"},
        {"..\\..//evil", "evil"}, {"DIR\\", ""}};
    for (const auto& [path, base] : names) {
        ymodem_hdr_build_(data, path, &st);
        EXPECT_STREQ(reinterpret_cast<const char*>(data), base) << path;
    }
    // A null path produces a block of zeros even though a stat is passed.
    ymodem_hdr_build_(data, nullptr, &st);
    for (std::uint8_t b : data) ASSERT_EQ(b, 0);
}

TEST(YmodemHeader, ParserReadsWhatTheBuilderWritesAndSpaceSeparatedFields) {
    vdx_stat_t st{123456, 01234567};
    std::uint8_t data[YMODEM_HDR_SIZE];
    ymodem_hdr_build_(data, "dir/name.dat", &st);
    char name[Z_NAME_SIZE + 1];
    // Starting at -1 exposes a field the parser fails to fill.
    std::int32_t size = -1, date = -1;
    parse_ymodem_hdr_(data, YMODEM_HDR_SIZE, name, &size, &date);
    EXPECT_STREQ(name, "name.dat");
    EXPECT_EQ(size, 123456);
    EXPECT_EQ(date, 01234567);

    // The literal is split because \077 would be read as one octal escape. The date field is
    // octal, so 13 becomes 11.
    const char spaced[] = "f.txt\0" "77 13 100644 0 1 77";
    parse_ymodem_hdr_(reinterpret_cast<const std::uint8_t*>(spaced), sizeof spaced, name, &size, &date);
    EXPECT_STREQ(name, "f.txt");
    EXPECT_EQ(size, 77);
    EXPECT_EQ(date, 013);
}

TEST(YmodemHeader, AotolAndChecksums) {
    EXPECT_EQ(aotol(""), 0);
    EXPECT_EQ(aotol("17"), 15);
    EXPECT_EQ(aotol("x17"), 15);
    // The digit is not checked against base 8: 9 simply adds its value.
    EXPECT_EQ(aotol("9"), 9);
    // The sum wraps at 16 bits: 0xFFFF + 2 is 0x10001, which leaves 1.
    EXPECT_EQ(checksum(0xFFFF, 2), 1);
    const std::uint8_t buf[] = {0x01, 0xFF, 0x80};
    // Bytes are added as signed values, so 0xFF counts as -1 and 0x80 as -128. The total of -128
    // is 0xFF80 in 16 bits; unsigned bytes would give 0x0180.
    EXPECT_EQ(checksumn(buf, 3), static_cast<std::uint16_t>(1 - 1 - 128));
}

}  // namespace
