// B Plus, the parts without a session: checks, quoting of every byte value,
// the negotiation and the quote table row by row, the parameter ids, the
// answers to ENQ and the "+" packet on the wire, file information, the
// download name, and the reader's and the session's next-state tables.
#include "caravel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "bplus/bplus.h"
#include "support/zmodem_fake.h"
#include "tools/bplus_host/host.h"
#include "vpc/machine/machine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs a check over a whole string. The CRC starts at 0xFFFF and the checksum at 0; starting
// either at the other's value would give wrong results throughout.
std::uint16_t check_of(const std::string& s, bool crc) {
    std::uint16_t acc = crc ? 0xFFFF : 0;
    // unsigned char keeps bytes from 0x80 up from being sign-extended before they enter the check.
    for (unsigned char c : s) acc = crc ? crc_ccitt(acc, c) : bp_checksum(acc, c);
    return acc;
}

TEST(BPlusChecks, KnownValues) {
    // Each step doubles the sum, adds the byte and folds the carry back in: 97, then 194 + 98 =
    // 292, which folds to 37, then 74 + 99 = 173.
    EXPECT_EQ(check_of("abc", false), 173);
    EXPECT_EQ(check_of("a", true), 0x9D77);           // -25225 as a signed number
    EXPECT_EQ(check_of("123456789", true), 0x29B1);   // CRC-16 with start value 0xFFFF
    // The doubling carries out of 8 bits as +1.
    EXPECT_EQ(bp_checksum(0x80, 0), 1);
    // 0xFF doubles to 0x1FE and folds to 0xFF; adding 0xFF folds to 0xFF again. The next line
    // shows that a sum of exactly 0xFF has no carry and is not folded to 0.
    EXPECT_EQ(bp_checksum(0xFF, 0xFF), 0xFF);
    EXPECT_EQ(bp_checksum(0, 0xFF), 0xFF);
}

// The host's checks are written apart from the engine's; they must agree.
TEST(BPlusChecks, HostAndTerminalAgree) {
    std::mt19937 rng(7);
    std::uint16_t crc_t = 0xFFFF, crc_h = 0xFFFF, sum_t = 0;
    // The host keeps its sum in 8 bits and the terminal in 16, so equality also shows that the
    // terminal's sum never grows past 0xFF here.
    std::uint8_t sum_h = 0;
    for (int i = 0; i < 5000; ++i) {
        const auto b = static_cast<std::uint8_t>(rng());
        crc_t = crc_ccitt(crc_t, b);
        crc_h = bplus_host::crc16(crc_h, b);
        sum_t = bp_checksum(sum_t, b);
        sum_h = bplus_host::checksum(sum_h, b);
        // Stops at the first difference: both checks are running values, so the bytes after it
        // would be likely to differ as well and hide the one that matters.
        ASSERT_EQ(crc_t, crc_h) << "byte " << i;
        ASSERT_EQ(sum_t, sum_h) << "byte " << i;
    }
}

TEST(BPlusChecks, ResumeRequestText) {
    struct Row {
        std::uint32_t size;
        std::uint16_t check;
        const char* text;
    };
    // The request is the letter r, the size as an unsigned number and the check as a signed 16-bit
    // one, each followed by a space. So 0xFFFF is written -1, while 4000000000, above the signed
    // 32-bit range, stays positive.
    const Row rows[] = {
        {1, check_of("a", true), "r1 -25225 "},
        {3, check_of("abc", false), "r3 173 "},
        {0, 0xFFFF, "r0 -1 "},
        {4000000000u, 0x7FFF, "r4000000000 32767 "},
    };
    for (const Row& r : rows) {
        std::uint8_t out[64];
        // The text is rebuilt from the returned length, so the row does not depend on a
        // terminator.
        const std::size_t n = bp_resume_request(r.size, r.check, out, sizeof out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), r.text);
    }
}

// ---- quoting -----------------------------------------------------------------

struct QuoteCase {
    const char* label;
    std::int16_t protocol;
    std::uint8_t level;
    // One bit for each control character, highest bit first: the first four bytes cover 0x00 to
    // 0x1F, the last four 0x80 to 0x9F. In p103_second_byte, 0x40 in byte 1 is character 8 + 1 =
    // 0x09, and 0x20 in byte 6 is 0x80 + 16 + 2 = 0x92.
    std::uint8_t set[8];
    std::set<int> quoted;  // exactly these bytes; DLE and ETX are quoted whatever the table
};
void PrintTo(const QuoteCase& row, std::ostream* os) { *os << row.label; }

// Adds first to last, both included, to the set passed in. Nesting two calls gives both control
// ranges, 64 values.
std::set<int> range(int first, int last, std::set<int> plus = {}) {
    for (int c = first; c <= last; ++c) plus.insert(c);
    return plus;
}

// 0x03 and 0x10 stand in the expected set of every row, even at level 4 and with an empty set,
// because bp_quote adds ETX and DLE on its own.
const QuoteCase kQuoteCases[] = {
    {"p101_all_c0", XFER_PROTO_BPLUS_0, 0, {}, range(0x00, 0x1F)},
    {"p101_ignores_level", XFER_PROTO_BPLUS_0, 0, {0xFF}, range(0x00, 0x1F)},
    {"p102_level0", XFER_PROTO_BPLUS_1, 0, {}, {0x00, 0x03, 0x05, 0x10, 0x11, 0x13, 0x15}},
    {"p102_level1", XFER_PROTO_BPLUS_1, 1, {}, {0x03, 0x05, 0x10, 0x11, 0x13, 0x15}},
    {"p102_level2", XFER_PROTO_BPLUS_1, 2, {}, {0x03, 0x05, 0x10, 0x11, 0x13, 0x15, 0x91, 0x93}},
    {"p102_level3", XFER_PROTO_BPLUS_1, 3, {}, range(0x80, 0x9F, range(0x00, 0x1F))},
    {"p102_level4_nothing", XFER_PROTO_BPLUS_1, 4, {}, {0x03, 0x10}},
    {"p103_empty_set", XFER_PROTO_BPLUS_2, 0, {}, {0x03, 0x10}},
    {"p103_set_edges", XFER_PROTO_BPLUS_2, 0, {0x80, 0, 0, 0x01, 0x80, 0, 0, 0x01}, {0x00, 0x03, 0x10, 0x1F, 0x80, 0x9F}},
    {"p103_set_full", XFER_PROTO_BPLUS_2, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     range(0x80, 0x9F, range(0x00, 0x1F))},
    {"p103_second_byte", XFER_PROTO_BPLUS_2, 0, {0, 0x40, 0, 0, 0, 0, 0x20, 0}, {0x03, 0x09, 0x10, 0x92}},
};

class BPlusQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(BPlusQuoting, TableAndEveryByteValue) {
    const QuoteCase& c = GetParam();
    BpParms effect{};
    effect[BP_QL] = c.level;
    std::memcpy(&effect[BP_QS], c.set, 8);
    // Protocol 101 always negotiates to level 3, as the negotiation rows below expect. Its table
    // must still cover only 0x00 to 0x1F, although level 3 under 102 takes in 0x80 to 0x9F too.
    if (c.protocol == XFER_PROTO_BPLUS_0) effect[BP_QL] = 3;
    std::uint8_t table[256];
    bp_build_quote_table(c.protocol, effect, table);
    // The counter is an int because an 8-bit one would wrap before it reached 256 and the loop
    // would not end.
    for (int b = 0; b < 256; ++b) {
        std::uint8_t out[2] = {};
        const std::size_t n = bp_quote(table, static_cast<std::uint8_t>(b), out);
        const bool quoted = c.quoted.count(b) != 0;
        EXPECT_EQ(n == 2, quoted) << "byte " << b;
        if (n == 2) {
            EXPECT_EQ(out[0], BP_DLE);
            // The second character of a quoted pair must not look like framing itself, or a reader
            // could take it for the start of a new pair or the end of the packet.
            EXPECT_NE(out[1], BP_DLE);
            EXPECT_NE(out[1], BP_ETX);
            EXPECT_EQ(bp_unquote(out[1]), b) << "byte " << b << " travels as DLE " << int(out[1]);
        } else {
            EXPECT_EQ(out[0], b);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, BPlusQuoting, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(BPlusQuotingForms, QuotedCharacters) {
    std::uint8_t table[256] = {};
    // 0x10 is left unmarked on purpose of the last row: DLE must be quoted without help from the
    // table.
    table[0x85] = table[0x80] = table[0x03] = 1;
    struct Row {
        std::uint8_t byte, second;
    };
    // Low controls move up by 0x40 (0x03 to 0x43) and high ones down by 0x20 (0x85 to 0x65). The
    // second characters thus fall into 0x40 to 0x5F or 0x60 to 0x7F, which is how bp_unquote tells
    // the two groups apart.
    for (const Row r : {Row{0x85, 0x65}, Row{0x80, 0x60}, Row{0x03, 0x43}, Row{0x10, 0x50}}) {
        std::uint8_t out[2];
        ASSERT_EQ(bp_quote(table, r.byte, out), 2u);
        EXPECT_EQ(out[1], r.second) << int(r.byte);
        EXPECT_EQ(bp_unquote(r.second), r.byte);
    }
}

// ---- negotiation ---------------------------------------------------------------

struct NegotiationRow {
    const char* label;
    std::int16_t protocol;
    BpParms ours, host, expect;
};
void PrintTo(const NegotiationRow& row, std::ostream* os) { *os << row.label; }

// Builds a 17-byte parameter set in wire order. Only the first and fifth bytes of the quote set
// can be given, one for each control range; the other six are 0.
constexpr BpParms P(std::uint8_t ws, std::uint8_t wr, std::uint8_t bs, std::uint8_t cm, std::uint8_t ql,
                    std::uint8_t spare, std::uint8_t qs0, std::uint8_t qs4, std::uint8_t dr, std::uint8_t ur,
                    std::uint8_t fi) {
    return {ws, wr, bs, cm, ql, spare, qs0, 0, 0, 0, qs4, 0, 0, 0, dr, ur, fi};
}

// Windows are matched crosswise: our WS against the host's WR and our WR against its WS, the
// smaller winning. In p103_level0_sets_or that gives WS min(3, 2) = 2 and WR min(3, 3) = 3, and
// the quote sets combine as 0x80 | 0x01 = 0x81. In window_held_to_8 the send window is cut from 20
// to 8 while the receive window stays 20. Under 102 the host's level is taken and the sets are
// dropped.
const NegotiationRow kNegotiation[] = {
    {"p101_defaults", XFER_PROTO_BPLUS_0, BP_DEFAULT_PARMS, P(2, 2, 4, 1, 0, 0, 0, 0, 1, 1, 1),
     P(1, 1, 4, 1, 3, 0, 0, 0, 0, 1, 1)},
    {"host_wr2_ours_ws1_sends_one", XFER_PROTO_BPLUS_0, BP_DEFAULT_PARMS, P(1, 2, 8, 1, 0, 0, 0, 0, 0, 0, 0),
     P(1, 1, 8, 1, 3, 0, 0, 0, 0, 0, 0)},
    {"p102_host_level", XFER_PROTO_BPLUS_1, BP_DEFAULT_PARMS, P(1, 1, 8, 1, 2, 5, 0, 0, 0, 1, 1),
     P(1, 1, 8, 1, 2, 0, 0, 0, 0, 1, 1)},
    {"p103_level0_sets_or", XFER_PROTO_BPLUS_2, P(3, 3, 8, 1, 1, 4, 0x80, 0, 1, 1, 1),
     P(3, 2, 8, 1, 3, 2, 0x01, 0x40, 1, 1, 1), P(2, 3, 8, 1, 0, 2, 0x81, 0x40, 1, 1, 1)},
    {"p102_sets_ignored", XFER_PROTO_BPLUS_1, P(1, 1, 8, 1, 1, 0, 0x80, 0, 0, 1, 1),
     P(1, 1, 8, 1, 1, 0, 0x01, 0x40, 0, 1, 1), P(1, 1, 8, 1, 1, 0, 0, 0, 0, 1, 1)},
    {"checksum_small_blocks", XFER_PROTO_BPLUS_1, BP_DEFAULT_PARMS, P(0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0),
     P(0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0)},
    {"window_held_to_8", XFER_PROTO_BPLUS_2, P(20, 20, 8, 1, 0, 0, 0, 0, 1, 1, 1),
     P(30, 30, 9, 1, 0, 0, 0, 0, 1, 1, 1), P(8, 20, 8, 1, 0, 0, 0, 0, 1, 1, 1)},
    {"empty_host_set", XFER_PROTO_BPLUS_0, BP_DEFAULT_PARMS, BpParms{}, P(0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0)},
};

class BPlusNegotiation : public ::testing::TestWithParam<NegotiationRow> {};

TEST_P(BPlusNegotiation, Row) {
    const NegotiationRow& r = GetParam();
    BpParms effect;
    // Starts from a value that no row expects, so a byte bp_negotiate leaves unwritten shows up as
    // a mismatch.
    effect.fill(0xEE);
    bp_negotiate(r.protocol, r.ours, r.host, &effect);
    for (std::size_t n = 0; n < BP_PARM_COUNT; ++n) EXPECT_EQ(effect[n], r.expect[n]) << "byte " << n;
}

INSTANTIATE_TEST_SUITE_P(Table, BPlusNegotiation, ::testing::ValuesIn(kNegotiation),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- parameter ids -----------------------------------------------------------------

class BPlusParams : public ::testing::Test {
protected:
    void SetUp() override { port = port_alloc(); }
    // Releases the parameter block while the port that points to it still exists, then frees the
    // port.
    void TearDown() override {
        (void)b_set(port, XPARM_RELEASE, 0);
        port_free(port);
    }
    hPORT port = nullptr;
};

TEST_F(BPlusParams, SetAndGetRows) {
    // Reading makes no block and answers -1, whereas the first b_set creates one.
    EXPECT_EQ(b_get(port, XPARM_RETRIES), -1) << "no block yet";
    struct Row {
        std::int16_t id;
        std::intptr_t value;
        std::int16_t status;
        std::intptr_t got;  // b_get afterwards
    };
    // The rows run in order on one port, so later ones build on what earlier ones stored. Values
    // are fitted to the field: 70000 keeps its low 16 bits, 4464, and 0x105 becomes 5. Flags turn
    // any nonzero value into 1, and a block size that is not offered becomes 512. A quote
    // character is refused unless it is a control character, so 0x103 is not cut down to 0x03, and
    // quote marks cannot be read back through b_get.
    const Row rows[] = {
        {XPARM_INIT, 0, 0, -1},
        {XPARM_RETRIES, 0x1FF, 0, 255},
        {XPARM_TIMEOUT, 70000, 0, 70000 & 0xFFFF},
        {XPARM_CARRIER_WATCH, 2, 0, 1},
        {XPARM_CARRIER_WATCH, 0, 0, 0},
        {XPARM_PROTECT_FILES, -5, 0, 1},
        {XPARM_BP_CHECK, BP_CHECK_SUM, 0, BP_CHECK_SUM},
        {XPARM_BP_CHECK, 7, 0, BP_CHECK_SUM},
        {XPARM_BP_CHECK, BP_CHECK_CRC, 0, BP_CHECK_CRC},
        {XPARM_BP_BLOCKSIZE, 256, 0, 256},
        {XPARM_BP_BLOCKSIZE, 1024, 0, 1024},
        {XPARM_BP_BLOCKSIZE, 3, 0, 512},
        {XPARM_BP_BLOCKSIZE, 2048, 0, 512},
        {XPARM_BP_BLOCKSIZE, 128, 0, 128},
        {XPARM_BP_QUOTE, 0x03, 0, -1},
        {XPARM_BP_QUOTE, 0x9F, 0, -1},
        {XPARM_BP_QUOTE, 0x20, -1, -1},
        {XPARM_BP_QUOTE, 0xA0, -1, -1},
        {XPARM_BP_QUOTE, 0x103, -1, -1},
        {XPARM_BP_QUOTE, 256, -1, -1},
        {XPARM_BP_QUOTE, -1, -1, -1},
        {XPARM_WINDOW, 0x105, 0, 5},
        {XPARM_BP_SEND_WINDOW, 3, 0, 3},
        {XPARM_BP_RESUME, 9, 0, 1},
        {XPARM_BP_RESUME, 0, 0, 0},
        {300, 1, -1, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(b_set(port, r.id, r.value), r.status) << "set " << r.id << " " << r.value;
        EXPECT_EQ(b_get(port, r.id), r.got) << "get " << r.id << " after " << r.value;
    }
    // Only the accepted quote marks reached the table: nothing past it.
    EXPECT_EQ(port->bplus->quote[0x03], 1);
    EXPECT_EQ(port->bplus->quote[0x9F], 1);
    int marked = 0;
    // Marks are stored as 1, so the sum of the table is the number of marked characters.
    for (std::uint8_t q : port->bplus->quote) marked += q;
    EXPECT_EQ(marked, 2);
}

TEST_F(BPlusParams, NameIsBoundedAndDefaultsToTheTempName) {
    ASSERT_EQ(b_set(port, XPARM_INIT, 0), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b_get(port, XPARM_FILENAME)), "temp0000.$$$");
    const std::string long_name(100, 'n');
    ASSERT_EQ(b_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(long_name.c_str())), 0);
    // 79 characters are kept; a longer name is cut and not refused.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b_get(port, XPARM_FILENAME))), std::string(79, 'n'));
    EXPECT_EQ(b_set(port, XPARM_RELEASE, 0), 0);
    // Release clears the pointer too, so a later read finds no block and answers -1 as it did
    // before the first set.
    EXPECT_EQ(port->bplus, nullptr);
    EXPECT_EQ(b_get(port, XPARM_FILENAME), -1);
}

// A block made for a session that never ran goes with the port (the
// sanitizer build's leak check sees it otherwise).
TEST(BPlusBlock, FreedWithThePort) {
    hPORT p = port_alloc();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(b_set(p, XPARM_BP_RESUME, 1), 0);
    ASSERT_NE(p->bplus, nullptr);
    // The port was allocated but never opened, hence the status. The block goes all the same, and
    // p must not be used after this call.
    EXPECT_EQ(deinit_port(p, 0), ERR_NOT_OPEN);
}

TEST_F(BPlusParams, NoMemoryForTheBlock) {
    vpc::Machine machine{};
    // The port came from SetUp, so the one allocation that fails is the block's. The error must
    // leave the pointer null, not half set up.
    vpc::fail_next_allocations(1);
    EXPECT_EQ(b_set(port, XPARM_RETRIES, 3), ERR_NO_MEMORY);
    EXPECT_EQ(port->bplus, nullptr);
}

// ---- ENQ answers and the "+" packet on the wire ---------------------------------------

class BPlusWire : public ::testing::Test {
protected:
    // Calls the wire functions directly, with no session around them. XPARM_INIT has to come first
    // because it creates the block that the next line writes to, and rx needs a packet to point
    // at.
    void SetUp() override {
        port = zfake::open_port();
        ASSERT_EQ(b_set(port, XPARM_INIT, 0), 0);
        port->bplus->rx = &port->bplus->received;
        (void)set_rx_xlat(port, XL_TIMEOUT, 200);
    }
    void TearDown() override {
        (void)b_set(port, XPARM_RELEASE, 0);
        zfake::close_port(port);
    }
    // A member, so it exists before SetUp opens the port and until after TearDown closes it.
    vpc::Machine machine{vpc::MachineConfig{.manual_clock = true}};
    hPORT port = nullptr;
};

TEST_F(BPlusWire, EnqAnswers) {
    struct Row {
        std::int16_t protocol;
        Bytes answer;
        int quoted;  // quote table entries marked by the answer
    };
    // Each later protocol adds one "+" before the same DLE "0". The marks are the quoting used
    // until the parameters are exchanged: the 32 low controls under 102, and the 32 high ones as
    // well under 103.
    const Row rows[] = {
        {XFER_PROTO_BPLUS_0, {BP_DLE, '0'}, 0},
        {XFER_PROTO_BPLUS_1, {BP_DLE, '+', BP_DLE, '0'}, 32},
        {XFER_PROTO_BPLUS_2, {BP_DLE, '+', '+', BP_DLE, '0'}, 64},
    };
    for (const Row& r : rows) {
        // The block is shared by the three rows, so marks left by one would be counted in the
        // next.
        std::memset(port->bplus->quote, 0, 256);
        zfake::wire.clear();
        port->bplus->protocol = r.protocol;
        // Nonzero values are planted here and in the effect bytes, so the checks below prove that
        // answering an ENQ resets them for a new session.
        port->bplus->sequence = 7;
        port->bplus->effect[BP_CM] = port->bplus->effect[BP_BS] = port->bplus->effect[BP_WS] = 1;
        ASSERT_EQ(bp_login_enq(port), 0);
        EXPECT_EQ(zfake::wire, r.answer) << r.protocol;
        EXPECT_EQ(port->bplus->sequence, 0);
        EXPECT_EQ(port->bplus->effect[BP_CM], 0);
        EXPECT_EQ(port->bplus->effect[BP_BS], 0);
        EXPECT_EQ(port->bplus->effect[BP_WS], 0);
        int marked = 0;
        for (std::uint8_t q : port->bplus->quote) marked += q;
        EXPECT_EQ(marked, r.quoted) << r.protocol;
        if (r.quoted == 64) {
            EXPECT_EQ(port->bplus->quote[0x85], 1);
        }
    }
}

TEST_F(BPlusWire, EncodeAndDecodeOneCharacter) {
    port->bplus->quote[0x85] = 1;
    // bp_encodec writes only the DLE itself and returns the character its caller has to send. That
    // is why the wire holds two DLEs afterwards and none of the characters, and why the plain
    // letter left no trace.
    EXPECT_EQ(bp_encodec(port, 0x85), 0x65);
    EXPECT_EQ(bp_encodec(port, 'a'), 'a');
    EXPECT_EQ(bp_encodec(port, BP_ETX), 0x43) << "ETX is always quoted";
    EXPECT_EQ(zfake::wire, (Bytes{BP_DLE, BP_DLE}));
    // Only the second halves are queued, since the DLE is passed in as already read. A character
    // other than DLE is returned without reading, and a timeout code passes through unchanged.
    zfake::push({0x60, 0x43});
    EXPECT_EQ(bp_decodec(port, BP_DLE), 0x80);
    EXPECT_EQ(bp_decodec(port, BP_DLE), BP_ETX);
    EXPECT_EQ(bp_decodec(port, 'q'), 'q');
    EXPECT_EQ(bp_decodec(port, RX_TIMEOUT), RX_TIMEOUT);
    EXPECT_EQ(bp_decodec(port, BP_DLE), RX_TIMEOUT) << "nothing after the DLE";
}

// The host's "+" packet (sequence 1) is answered by ours, numbered 2:
// DLE "B" "2" "+", our 17 parameters quoted, ETX, the B checksum (CM is 0
// until the exchange is over). The host's acknowledgement ends it; then
// both sets and the negotiated one are reported.
TEST_F(BPlusWire, PlusPacketLayout) {
    std::vector<std::pair<std::int16_t, std::intptr_t>> events;
    // Static because the callback is a lambda without captures, turned into a plain function
    // pointer, and can reach the events only this way.
    static std::vector<std::pair<std::int16_t, std::intptr_t>>* sink;
    sink = &events;
    XferRecord xr{};
    xr.callback = [](hPORT, std::int16_t code, std::intptr_t v) -> std::int16_t {
        sink->emplace_back(code, v);
        return 0;
    };
    port->xfer = &xr;
    port->bplus->protocol = XFER_PROTO_BPLUS_1;
    ASSERT_EQ(bp_login_enq(port), 0);
    // Drops the ENQ answer, so the comparison below sees nothing but the packet.
    zfake::wire.clear();
    BpPacket host{};
    host.sequence = 1;
    host.type = '+';
    // The host offers WS 2 and WR 3, two different values, so that a mix-up between them would
    // show in the events.
    const BpParms host_parms = P(2, 3, 4, 1, 0, 0, 0, 0, 1, 1, 1);
    std::memcpy(host.data, host_parms.data(), BP_PARM_COUNT);
    host.length = BP_PARM_COUNT;
    port->bplus->sequence = 1;  // the reader accepted it
    // The acknowledgement is queued before the call, because nothing else runs that could supply
    // it while the terminal waits.
    zfake::push({BP_DLE, '2'});
    ASSERT_EQ(bp_transport_parms_(port, &host), 0);
    // xr lives on this stack frame, so the port must not keep pointing to it.
    port->xfer = nullptr;

    Bytes expect{BP_DLE, 'B', '2', '+'};
    // The check covers the sequence number and the type but not the DLE "B" in front. Below it
    // takes in the data bytes as they were before quoting, and then the ETX.
    std::uint8_t sum = bplus_host::checksum(bplus_host::checksum(0, '2'), '+');
    for (std::uint8_t b : BP_DEFAULT_PARMS) {
        expect.push_back(BP_DLE);  // every C0 control is quoted under 102 before the exchange
        // Adding 0x40 fits only values below 0x20, which holds for the default parameters.
        expect.push_back(static_cast<std::uint8_t>(b + 0x40));
        sum = bplus_host::checksum(sum, b);
    }
    expect.push_back(BP_ETX);
    sum = bplus_host::checksum(sum, BP_ETX);
    expect.push_back(sum);  // not a control character here
    // A sum below 0x20 would itself travel quoted as two bytes and break the layout built above,
    // so a change to the defaults that leads there has to stop here.
    ASSERT_GE(sum, 0x20);
    EXPECT_EQ(zfake::wire, expect);
    EXPECT_EQ(port->bplus->outstanding, 0);

    auto value_of = [&](std::int16_t code) -> std::intptr_t {
        for (const auto& e : events) {
            if (e.first == code) return e.second;
        }
        // Stands for an event that never came, a value that none of the checks expects.
        return -999;
    };
    // The event numbers follow the packet order except for the first two: offset 0 reports WR and
    // offset 1 WS, while the packet has WS first.
    EXPECT_EQ(value_of(XFER_BP_HOST_PARM + 1), 2) << "host WS";
    EXPECT_EQ(value_of(XFER_BP_HOST_PARM + 0), 3) << "host WR";
    EXPECT_EQ(value_of(XFER_BP_HOST_PARM + 2), 4) << "host BS";
    // The smaller of our WS 1 and the host's WR 3; the receive window is likewise held to 1 by our
    // WR. The block size goes the other way, with the host's 4 below our 8.
    EXPECT_EQ(value_of(XFER_BP_PARM + 1), 1) << "WS in effect";
    EXPECT_EQ(value_of(XFER_BP_PARM + 0), 1) << "WR in effect";
    EXPECT_EQ(value_of(XFER_BP_PARM + 2), 4) << "BS in effect";
    EXPECT_EQ(value_of(XFER_BP_PARM + 3), 1) << "CM in effect";
    EXPECT_EQ(value_of(XFER_BP_PARM + 14), 0) << "DR in effect: ours is 0";
    // Level 0 of 102 from the host: the quote table now holds its set only.
    int marked = 0;
    for (std::uint8_t q : port->bplus->quote) marked += q;
    // Down from the 32 marks that the ENQ answer had set, to the seven characters listed for
    // p102_level0.
    EXPECT_EQ(marked, 7);
}

// A "+" packet shorter than 17 bytes: what it leaves out counts as 0.
TEST_F(BPlusWire, ShortPlusPacketReadsNothingPastItsEnd) {
    port->bplus->protocol = XFER_PROTO_BPLUS_2;
    ASSERT_EQ(bp_login_enq(port), 0);
    BpPacket host{};
    // If the engine read past the three bytes given, these would surface as a CRC check method or
    // as bits in the quote set.
    std::memset(host.data, 0x7F, sizeof host.data);  // stale bytes behind the data
    host.sequence = 1;
    host.type = '+';
    host.data[0] = 2;
    host.data[1] = 2;
    host.data[2] = 4;
    host.length = 3;
    port->bplus->sequence = 1;
    zfake::push({BP_DLE, '2'});
    ASSERT_EQ(bp_transport_parms_(port, &host), 0);
    const BpParms& e = port->bplus->effect;
    // Our own WS of 1 limits this, although the host would accept a window of 2.
    EXPECT_EQ(e[BP_WS], 1);
    EXPECT_EQ(e[BP_BS], 4);
    EXPECT_EQ(e[BP_CM], 0) << "no check method given: the B checksum";
    EXPECT_EQ(e[BP_FI], 0);
    for (std::size_t n = BP_QS; n < BP_QS + BP_QUOTE_SET_BYTES; ++n) EXPECT_EQ(e[n], 0);
}

// ---- file information and the download name --------------------------------------------

BpPacket packet_of(const Bytes& data) {
    // Builds a packet as if it had been read, with everything behind the data zero. The data has
    // to fit the packet's buffer; the longest row here is 102 bytes.
    BpPacket p{};
    p.type = 'T';
    std::memcpy(p.data, data.data(), data.size());
    p.length = static_cast<std::uint16_t>(data.size());
    return p;
}

// Adds no terminator, so the rows write each zero byte out where they want one.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BPlusFileInfo, Fields) {
    struct Row {
        Bytes data;
        std::uint8_t type, second;
        const char *size, *f2, *f3;
    };
    // The data is I, two single bytes, then the text fields. 123456789 fills the size with seven
    // characters and leaves 89 for the next field. Zero bytes ahead of a field are skipped and do
    // not count as empty fields, so 0 0 0 99 gives a size of 99.
    const Row rows[] = {
        {cat({text("I"), {0x41, 0x42}, text("1234"), {0}, text("56"), {0}, text("xyz")}), 0x41, 0x42, "1234", "56",
         "xyz"},
        // Each field takes what it holds (7, 4 and 7 characters); the rest
        // of a longer one begins the next field.
        {cat({text("I"), {1, 2}, text("123456"), {0}, text("7")}), 1, 2, "123456", "7", ""},
        {cat({text("I"), {1, 2}, text("123456789")}), 1, 2, "1234567", "89", ""},
        {cat({text("I"), {1, 2}, text("1"), {0}, text("123456")}), 1, 2, "1", "1234", "56"},
        // A space ends its field and leaves the following ones empty.
        {cat({text("I"), {1, 2}, text("12 34")}), 1, 2, "12", "", ""},
        {cat({text("I"), {1, 2}, {0, 0, 0}, text("99")}), 1, 2, "99", "", ""},
        {text("I"), 0, 0, "", "", ""},
        {cat({text("I"), {7}}), 7, 0, "", "", ""},
    };
    for (const Row& r : rows) {
        const BpPacket p = packet_of(r.data);
        BpFileInfo info;
        // Filling with a nonzero byte reveals a field that the parser leaves unset or without its
        // terminator.
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(bp_parse_file_information(&p, &info), 0);
        EXPECT_EQ(info.type, r.type);
        EXPECT_EQ(info.second, r.second);
        EXPECT_STREQ(info.size, r.size);
        EXPECT_STREQ(info.field2, r.f2);
        EXPECT_STREQ(info.field3, r.f3);
        EXPECT_STREQ(info.field4, "");
        EXPECT_STREQ(info.field7, "");
    }
}

TEST(BPlusDownloadName, LastComponentOnly) {
    struct Row {
        Bytes data;
        std::string name;
    };
    // The name starts after the two leading characters and ends at a zero byte. Only what follows
    // the last slash, backslash or colon is kept. A result of "." or "..", or nothing at all,
    // becomes an empty name, and a long one is cut to 79 characters to leave room for the
    // terminator.
    const Row rows[] = {
        {text("DBUPDATES.ZIP"), "UPDATES.ZIP"},
        {text("DBC:\\DIR\\FILE.ZIP"), "FILE.ZIP"},
        {text("DB../../etc/passwd"), "passwd"},
        {text("DBA:NAME"), "NAME"},
        {text("DB.."), ""},
        {text("DBsub/."), ""},
        {text("DBdir/"), ""},
        {text("D"), ""},
        {text("DB"), ""},
        {cat({text("DBname"), {0}, text("junk")}), "name"},
        {cat({text("DB"), text(std::string(100, 'x'))}), std::string(79, 'x')},
    };
    for (const Row& r : rows) {
        const BpPacket p = packet_of(r.data);
        char out[BP_NAME_SIZE];
        bp_download_name(&p, out, sizeof out);
        EXPECT_EQ(std::string(out), r.name);
    }
}

// ---- next-state tables ----------------------------------------------------------------------

TEST(BPlusReaderStates, Table) {
    using S = BpRead;
    using A = BpReadAction;
    struct Row {
        S state;
        std::int16_t c;
        S next;
        A action;
    };
    // A timeout before a packet has begun means the line is lost, but one after DLE "B" means a
    // bad packet; the action is Timeout in both cases. ENQ leads to AckAgain from every state,
    // while its high-bit form does so only in Type and is noise in Idle.
    const Row rows[] = {
        {S::Idle, BP_ETX, S::BadPacket, A::None},
        {S::Idle, RX_TIMEOUT, S::Lost, A::Timeout},
        {S::Idle, BP_ENQ, S::AckAgain, A::Enq},
        {S::Idle, BP_DLE, S::AfterDle, A::None},
        {S::Idle, BP_NAK, S::Lost, A::Nak},
        {S::Idle, 'x', S::Idle, A::Noise},
        {S::Idle, BP_ENQ_HIGH, S::Idle, A::Noise},
        {S::AfterDle, '0', S::Done, A::Ack},
        {S::AfterDle, '9', S::Done, A::Ack},
        {S::AfterDle, BP_ENQ, S::AckAgain, A::None},
        {S::AfterDle, RX_TIMEOUT, S::Lost, A::Timeout},
        {S::AfterDle, ';', S::Idle, A::None},
        {S::AfterDle, 'B', S::Sequence, A::None},
        {S::AfterDle, '+', S::Idle, A::Noise},
        {S::Sequence, '5', S::Type, A::StartCheck},
        {S::Sequence, RX_TIMEOUT, S::BadPacket, A::Timeout},
        {S::Sequence, BP_ENQ, S::AckAgain, A::None},
        {S::Sequence, 'B', S::BadPacket, A::None},
        {S::Type, '+', S::Data, A::TakeType},
        {S::Type, 'T', S::Data, A::TakeType},
        {S::Type, 'F', S::Data, A::TakeType},
        {S::Type, 'N', S::Data, A::TakeType},
        {S::Type, BP_ENQ, S::AckAgain, A::None},
        {S::Type, BP_ENQ_HIGH, S::AckAgain, A::None},
        {S::Type, RX_TIMEOUT, S::BadPacket, A::Timeout},
        {S::Type, 'X', S::BadPacket, A::None},
    };
    for (const Row& r : rows) {
        // The step depends on nothing but the state and the character, so the table needs no port
        // or clock.
        const BpReadStep s = bp_read_next(r.state, r.c);
        EXPECT_EQ(s.next, r.next) << "state " << int(r.state) << " char " << r.c;
        EXPECT_EQ(s.action, r.action) << "state " << int(r.state) << " char " << r.c;
    }
}

TEST(BPlusSessionStates, Table) {
    using S = BpSession;
    struct Row {
        S state;
        std::int16_t c;
        S next;
    };
    // A timeout leaves both waiting states where they are, so the session itself sets no limit
    // here. WaitDle passes over an ENQ that WaitEnq would answer. After a DLE only "B" starts a
    // packet; a digit or a timeout goes back to waiting for ENQ. A lost carrier ends the session
    // from all three states.
    const Row rows[] = {
        {S::WaitEnq, BP_ENQ, S::Answer},
        {S::WaitEnq, BP_ENQ_HIGH, S::Answer},
        {S::WaitEnq, BP_DLE, S::AfterDle},
        {S::WaitEnq, BP_DLE | 0x80, S::AfterDle},
        {S::WaitEnq, RX_TIMEOUT, S::WaitEnq},
        {S::WaitEnq, 'x', S::WaitEnq},
        {S::WaitEnq, RX_NO_CARRIER, S::End},
        {S::WaitEnq, RX_USER_ABORT, S::Abort},
        {S::WaitDle, BP_DLE, S::AfterDle},
        {S::WaitDle, BP_ENQ, S::WaitDle},
        {S::WaitDle, RX_TIMEOUT, S::WaitDle},
        {S::WaitDle, RX_NO_CARRIER, S::End},
        {S::WaitDle, RX_USER_ABORT, S::Abort},
        {S::AfterDle, 'B', S::ReadPacket},
        {S::AfterDle, '0', S::WaitEnq},
        {S::AfterDle, RX_TIMEOUT, S::WaitEnq},
        {S::AfterDle, RX_NO_CARRIER, S::End},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(bp_session_next(r.state, r.c), r.next) << "state " << int(r.state) << " char " << r.c;
    }
}

}  // namespace
