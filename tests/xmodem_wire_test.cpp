// XMODEM family, the parts without a line: data packets and their padding,
// block 0 (layout, builder, parser), the names incoming files get, the
// checks, the parameter block, and the pure decisions of the handshake and
// of the receiver, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caravel.h"
#include "support/xfer_files.h"
#include "vpc/machine/machine.h"

namespace {

// The bytes of a string literal, embedded NULs included (not its terminator).
template <std::size_t N>
std::string lit(const char (&s)[N]) {
    // N counts the terminator the compiler adds, so one is taken off: lit("only\0") has N = 6 and
    // gives 5 bytes, the last of them the embedded NUL. Building from a plain pointer would stop
    // at the first NUL instead.
    return std::string(s, N - 1);
}

using Bytes = std::vector<std::uint8_t>;

// CRC-16 of XMODEM (polynomial 0x1021, initial 0), bit by bit from its
// definition: the engines' crc_ccitt must agree with it.
std::uint16_t reference_crc(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register, since this CRC takes the most significant
        // bit first.
        crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) {
            // The top bit is tested before the shift pushes it out. The arithmetic runs in int, so
            // the cast drops bit 16: 0x8000 becomes 0x10000 ^ 0x1021, kept as 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

TEST(XmodemChecks, CrcAndChecksumAsThePacketCarriesThem) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(x_check_over(crc_ccitt, digits, 9), 0x31C3);  // the CRC-16/XMODEM check value
    EXPECT_EQ(x_check_over(crc_ccitt, digits, 9), reference_crc(digits, 9));
    // The digits are 49 to 57 and add up to 477, so the accumulator is wider than the single byte
    // that goes on the line; x_put_check does the cut, to 0xDD.
    EXPECT_EQ(x_check_over(checksum, digits, 9), 477);
    std::uint8_t out[2] = {};
    EXPECT_EQ(x_put_check(checksum, 477, out), 1);
    EXPECT_EQ(out[0], 477 & 0xFF);
    // The result is the number of bytes written, and a CRC goes out high byte first.
    EXPECT_EQ(x_put_check(crc_ccitt, 0x31C3, out), 2);
    EXPECT_EQ(out[0], 0x31);
    EXPECT_EQ(out[1], 0xC3);
    EXPECT_EQ(x_check_length(checksum), 1);
    EXPECT_EQ(x_check_length(crc_ccitt), 2);
    // x_crc16 is a second function for the same check, so a length decided by comparing with
    // crc_ccitt alone would be wrong for it.
    EXPECT_EQ(x_check_length(x_crc16), 2);
    // The engines' table-driven CRC step gives crc_ccitt's values.
    for (std::uint16_t acc : {0x0000, 0x1D0F, 0x8000, 0xFFFF, 0x31C3}) {
        // The counter is 16 bits wide because an 8-bit one could not reach 256 and the loop would
        // not end.
        for (std::uint16_t b = 0; b < 256; ++b) ASSERT_EQ(x_crc16(acc, b), crc_ccitt(acc, b)) << acc << " " << b;
    }
}

// ---- data packets ------------------------------------------------------------------

struct PadCase {
    std::uint32_t size;
    std::uint16_t block;
    bool crc;
    std::uint32_t blocks;  // packets the file makes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PadCase.
void PrintTo(const PadCase& row, std::ostream* os) {
    *os << row.size << " bytes in " << row.block << "-byte blocks";
}

// Gives each row its own machine, scratch directory and port with a parameter block. The test body
// queues the file itself, and TearDown takes back whatever the body got as far as making.
class XmodemPackets : public ::testing::TestWithParam<PadCase> {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        dir_ = std::make_unique<xfer_test::ScratchDir>();
        port_ = port_alloc();
        // Any set creates the parameter block, and the test body writes to port_->xmodem directly,
        // so this has to succeed first.
        ASSERT_EQ(xmodem_set(port_, XPARM_INIT, 0), 0);
    }
    // Runs after a failed ASSERT too, so the queue may be empty and the record only half set up.
    // The order matters: file handle, buffer and list go before the record that holds them, and
    // the directory goes while the machine still exists.
    void TearDown() override {
        if (XferRecord* xr = a_queue[0]; xr != nullptr) {
            if (xr->handle != 0) (void)vdx_file_close_(xr->handle);
            (void)ffreebuf_(xr);
            if (xr->head != nullptr) (void)ll_delete_list(&xr->head->link);
            pc_free(xr);
            // The queue is global: a pointer left here would hand the freed record to the next
            // test.
            a_queue[0] = nullptr;
        }
        // The record is already freed, so the port must not carry it into deinit_port.
        port_->xfer = nullptr;
        (void)deinit_port(port_, 0);
        dir_.reset();
        machine_.reset();
    }
    hPORT port_ = nullptr;
    std::unique_ptr<vpc::Machine> machine_;
    std::unique_ptr<xfer_test::ScratchDir> dir_;
};

// Every packet of a file: header byte, number and complement, data and
// check; together the data is the file, SUB, and NULs to the end of its
// block, with a whole block of SUB and NULs after a file that fills its
// last block exactly.
TEST_P(XmodemPackets, FileThenSubThenNuls) {
    const PadCase& c = GetParam();
    const Bytes file = xfer_test::pattern(c.size);
    xfer_test::write_file("f.bin", file);
    ASSERT_EQ(fqueue(0, "f.bin"), 0);
    XferRecord* xr = a_queue[0];
    ASSERT_EQ(fmakebuf_(xr, 4096), 0);
    port_->xfer = xr;
    // x_build_block_ is given neither block size nor check; it takes both from the port's
    // parameter block, so they are set by hand here in place of a protocol start.
    port_->xmodem->block_size = c.block;
    port_->xmodem->check = c.crc ? crc_ccitt : checksum;

    Bytes all;
    std::uint32_t built = 0;
    std::int16_t r = 0;
    // The margin of two lets a builder that misses the end of the file show up as a wrong count,
    // while still stopping one that never reports it.
    while (r == 0 && built < c.blocks + 2) {
        std::uint8_t packet[X_MAX_PACKET] = {};
        // Data packets count from 1; number 0 belongs to the YMODEM header block.
        const std::uint32_t number = built + 1;
        r = x_build_block_(port_, number, packet);
        ++built;
        SCOPED_TRACE("packet " + std::to_string(number));
        EXPECT_EQ(packet[0], c.block == X_BLOCK_1K ? X_STX : X_SOH);
        EXPECT_EQ(port_->xmodem->header_byte, packet[0]);
        EXPECT_EQ(packet[1], number & 0xFF);
        // The complement is formed in 32 bits and masked to a byte: packet 1 carries 0xFE.
        EXPECT_EQ(packet[2], ~number & 0xFF);
        const std::uint8_t* data = packet + 3;
        if (c.crc) {
            const std::uint16_t crc = reference_crc(data, c.block);
            // The check follows three header bytes and the data, so for a 128-byte block it sits
            // at offsets 131 and 132.
            EXPECT_EQ(packet[3 + c.block], crc >> 8);
            EXPECT_EQ(packet[4 + c.block], crc & 0xFF);
        } else {
            std::uint8_t sum = 0;
            for (std::uint16_t i = 0; i < c.block; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
            EXPECT_EQ(packet[3 + c.block], sum);
        }
        all.insert(all.end(), data, data + c.block);
    }
    // The end is reported together with the last packet, not by an extra call, so that packet has
    // already been checked and appended.
    EXPECT_EQ(r, -1) << "the last packet reports the end of the file";
    EXPECT_EQ(built, c.blocks);
    Bytes expect = file;
    expect.push_back(X_SUB);
    // The resize supplies the NULs: 300 bytes in 128-byte blocks make 301 with SUB, then grow to 3
    // * 128 = 384, which adds 83 zeros.
    expect.resize(static_cast<std::size_t>(c.blocks) * c.block, 0);
    EXPECT_TRUE(all == expect);
}

// SUB needs a byte of its own, so the packet count is size / block + 1 with integer division: 127
// bytes fit one 128-byte block, 128 bytes need two. The sizes sit on and beside those edges.
const PadCase kPadCases[] = {
    {0, 128, true, 1},    {1, 128, true, 1},     {127, 128, false, 1},  {128, 128, true, 2},
    {129, 128, false, 2}, {256, 128, true, 3},   {300, 128, false, 3},  {300, 1024, true, 1},
    {1023, 1024, true, 1}, {1024, 1024, false, 2}, {1025, 1024, true, 2}, {5000, 1024, true, 5},
};
// Test names must be unique, and 300 bytes occurs with both block sizes, so the size alone would
// not do.
INSTANTIATE_TEST_SUITE_P(Sizes, XmodemPackets, ::testing::ValuesIn(kPadCases), [](const auto& row) {
    return "size" + std::to_string(row.param.size) + "_block" + std::to_string(row.param.block) +
           (row.param.crc ? "_crc" : "_sum");
});

// ---- block 0 -------------------------------------------------------------------------

TEST(YmodemBlock0, PacketLayoutWithEitherCheck) {
    // The date is an octal literal because the block carries it in octal; the digits 1234 can then
    // be compared as text. The size is decimal.
    vdx_stat_t st{1000, 01234};
    for (x_check_fn check : {crc_ccitt, checksum}) {
        std::uint8_t packet[X_MAX_PACKET];
        // The non-zero fill exposes any byte the builder leaves unwritten, which the zero checks
        // below would otherwise miss.
        std::memset(packet, 0xEE, sizeof packet);
        ASSERT_EQ(x_build_hdr_block_(packet, 0, "A:\\DIR\\X.BIN", &st, check), 0);
        EXPECT_EQ(packet[0], X_SOH);
        EXPECT_EQ(packet[1], 0x00);
        EXPECT_EQ(packet[2], 0xFF);
        // After the name's NUL the numbers are one text separated by
        // spaces, the form rz and rb read (they stop at the first NUL).
        const char fields[] = "X.BIN\0" "1000 1234 100644 2322";
        // sizeof takes in the literal's own terminator, so the NUL that ends the number text is
        // compared as well.
        EXPECT_EQ(0, std::memcmp(packet + 3, fields, sizeof fields));
        for (std::size_t i = 3 + sizeof fields; i < 131; ++i) ASSERT_EQ(packet[i], 0) << i;
        const std::uint16_t acc = x_check_over(check, packet + 3, 128);
        if (check == checksum) {
            EXPECT_EQ(packet[131], acc & 0xFF);
            EXPECT_EQ(packet[132], 0) << "133 bytes are cleared, one check byte";
        } else {
            EXPECT_EQ(packet[131], acc >> 8);
            EXPECT_EQ(packet[132], acc & 0xFF);
        }
    }
    // The closing block of a batch: no name, 128 zero bytes and their check.
    std::uint8_t packet[X_MAX_PACKET];
    ASSERT_EQ(x_build_hdr_block_(packet, 0, nullptr, nullptr, crc_ccitt), 0);
    for (std::size_t i = 3; i < 131; ++i) ASSERT_EQ(packet[i], 0);
    // A CRC that starts at 0 stays 0 over zero bytes, so the closing block has an all-zero check.
    EXPECT_EQ(packet[131], 0);
    EXPECT_EQ(packet[132], 0);
}

struct ParseCase {
    const char* label;
    std::string bytes;  // the block's data; the parser is given exactly these
    std::int16_t status;
    const char* name;
    bool has_size;
    std::int32_t size;
    std::int32_t date;
};

// Pads with NULs up to the length; a start longer than that would be cut without notice.
std::string block(const std::string& start, std::size_t length = YMODEM_HDR_SIZE) {
    std::string b = start;
    b.resize(length, '\0');
    return b;
}

// Must stay defined above kParseCases: one row keeps its c_str(), and objects in one file are
// initialised in order of definition.
const std::string kEighty(80, 'n');  // a 100-character name as kept

// The literals are split after \0 because digits that follow would join the octal escape: "\0300"
// is the byte \030 and a '0'. A bad field spoils only itself: "12ab 17" loses the size but still
// gives date 017, and "1 18" keeps size 1 while the date, with no octal 8, reads as 0. 2147483648
// is one more than a signed 32-bit size holds, so it counts as no size.
const ParseCase kParseCases[] = {
    {"builder_fields", block(lit("x.bin\0" "300\0" "13\0" "100644\0" "2322")), 0, "x.bin", true, 300, 013},
    {"spaced_fields", block(lit("f.txt\0" "77 13 100644 0 1 77")), 0, "f.txt", true, 77, 013},
    {"batch_end", block(""), 0, "", false, 0, 0},
    {"name_only", block(lit("only\0")), 0, "only", false, 0, 0},
    {"name_not_terminated", std::string(128, 'a'), -1, "", false, 0, 0},
    {"long_name_cut", block(std::string(100, 'n') + lit("\0" "5")), 0, kEighty.c_str(), true, 5, 0},
    {"garbage_size", block(lit("g\0" "12ab 17")), 0, "g", false, 0, 017},
    {"size_beyond_31_bits", block(lit("h\0" "2147483648")), 0, "h", false, 0, 0},
    {"largest_size", block(lit("h\0" "2147483647")), 0, "h", true, 2147483647, 0},
    {"octal_date_with_8", block(lit("d\0" "1 18")), 0, "d", true, 1, 0},
    {"field_runs_to_the_end", lit("e\0" "123"), 0, "e", true, 123, 0},
    {"block_1k", block(lit("k.bin\0" "4096 0"), 1024), 0, "k.bin", true, 4096, 0},
};

void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.label; }

class YmodemParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(YmodemParse, Fields) {
    const ParseCase& c = GetParam();
    // The block sits at the end of a larger buffer filled with non-NUL
    // bytes: a read past it would show in the name or the fields.
    std::vector<std::uint8_t> buf(c.bytes.size() + 64, 'Z');
    std::memcpy(buf.data(), c.bytes.data(), c.bytes.size());
    YmodemHeader h;
    EXPECT_EQ(ymodem_hdr_parse_(buf.data(), static_cast<std::uint16_t>(c.bytes.size()), &h), c.status);
    // For a refused block only the status is promised; the other columns of such a row are not
    // compared.
    if (c.status != 0) return;
    EXPECT_STREQ(h.name, c.name);
    EXPECT_EQ(h.has_size, c.has_size);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.date, c.date);
}
INSTANTIATE_TEST_SUITE_P(Blocks, YmodemParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& row) { return std::string(row.param.label); });

// A round trip alone would pass if both sides used the same wrong base or separator; the layout
// test above pins the written form.
TEST(YmodemBlock0, ParserReadsWhatTheBuilderWrites) {
    vdx_stat_t st{123456, 01234567};
    std::uint8_t data[YMODEM_HDR_SIZE];
    ymodem_hdr_build_(data, "dir/name.dat", &st);
    YmodemHeader h;
    ASSERT_EQ(ymodem_hdr_parse_(data, YMODEM_HDR_SIZE, &h), 0);
    EXPECT_STREQ(h.name, "name.dat");
    EXPECT_TRUE(h.has_size);
    EXPECT_EQ(h.size, 123456);
    EXPECT_EQ(h.date, 01234567);
}

struct NameCase {
    const char* offered;
    const char* stored;
};

TEST(XmodemNames, IncomingNamesStayInTheReceiveDirectory) {
    // Slash, backslash and colon all end a directory part, and only what follows the last one is
    // kept. If that is empty, "." or "..", the fallback name is used; a leading dot alone, as in
    // ".hidden", is no reason to refuse a name.
    const NameCase rows[] = {
        {"up.bin", "up.bin"},       {"../up.bin", "up.bin"},    {"/etc/passwd", "passwd"},
        {"C:\\DOS\\X.EXE", "X.EXE"}, {"a:b", "b"},              {"..\\..//evil", "evil"},
        {"..", "temp0000.$$$"},     {".", "temp0000.$$$"},      {"", "temp0000.$$$"},
        {"dir/", "temp0000.$$$"},   {"x/..", "temp0000.$$$"},   {".hidden", ".hidden"},
    };
    for (const NameCase& r : rows) {
        char out[X_NAME_SIZE];
        x_safe_name_(r.offered, "temp0000.$$$", out, sizeof out);
        EXPECT_STREQ(out, r.stored) << r.offered;
    }
    const std::string longer(100, 'L');
    char out[X_NAME_SIZE];
    x_safe_name_(longer.c_str(), "temp0000.$$$", out, sizeof out);
    // A long name is cut to leave room for the terminator, not replaced by the fallback.
    EXPECT_EQ(std::string(out), longer.substr(0, X_NAME_SIZE - 1));
}

// ---- parameter block ------------------------------------------------------------------

TEST(XmodemParams, DefaultsSetGetAndRelease) {
    vpc::MachineConfig cfg;
    cfg.manual_clock = true;
    vpc::Machine machine(cfg);
    hPORT port = port_alloc();
    EXPECT_EQ(xmodem_get(port, XPARM_RETRIES), -1) << "no block yet";
    // Has to precede the first set: the new block copies the carrier flag at the moment it is
    // created.
    port->status |= ST_CARRIER_WATCH;
    EXPECT_EQ(xmodem_set(port, 12345, 0), -1);
    ASSERT_NE(port->xmodem, nullptr) << "an unknown id still creates the block";
    EXPECT_EQ(xmodem_get(port, XPARM_CARRIER_WATCH), 1) << "copied from the port's status";
    EXPECT_EQ(xmodem_get(port, XPARM_PROTECT_FILES), 0);
    EXPECT_EQ(xmodem_get(port, XPARM_RETRIES), 10);
    EXPECT_EQ(xmodem_get(port, XPARM_TIMEOUT), 10000);
    EXPECT_EQ(xmodem_get(port, XPARM_CAN_COUNT), 5);
    // The name travels through the integer result as a pointer to text, hence the cast; the set
    // further down passes one the same way.
    EXPECT_STREQ(reinterpret_cast<const char*>(xmodem_get(port, XPARM_FILENAME)), "temp0000.$$$");
    EXPECT_EQ(xmodem_get(port, 12345), -1);

    struct Row {
        std::int16_t id;
        std::intptr_t value;
        std::intptr_t read_back;
    };
    // Flags are tested at full width and stored as 0 or 1: 0x10000 reads back as 1, where a cut to
    // 16 bits would give 0. The retry count is cut to 16 bits, so 0x10003 becomes 3.
    const Row rows[] = {
        {XPARM_CARRIER_WATCH, 0, 0}, {XPARM_CARRIER_WATCH, 0x10000, 1}, {XPARM_PROTECT_FILES, 7, 1},
        {XPARM_RETRIES, 0x10003, 3},   {XPARM_TIMEOUT, 1500, 1500},     {XPARM_CAN_COUNT, 2, 2},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(xmodem_set(port, r.id, r.value), 0) << r.id;
        EXPECT_EQ(xmodem_get(port, r.id), r.read_back) << r.id;
    }
    const std::string longer(100, 'q');
    EXPECT_EQ(xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(longer.c_str())), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(xmodem_get(port, XPARM_FILENAME))), longer.substr(0, 79));
    // The tail is cleared as well, so nothing of an earlier name stays behind the new one.
    for (std::size_t i = 79; i < X_NAME_SIZE; ++i) EXPECT_EQ(port->xmodem->rx_name[i], 0);

    EXPECT_EQ(xmodem_set(port, XPARM_RELEASE, 0), 0);
    EXPECT_EQ(port->xmodem, nullptr);
    EXPECT_EQ(xmodem_get(port, XPARM_RETRIES), -1);
    EXPECT_EQ(xmodem_set(port, XPARM_RETRIES, 4), 0) << "a set makes a new block";
    (void)deinit_port(port, 0);  // frees the block with the port
}

TEST(XmodemParams, ProtocolTable) {
    struct Row {
        std::int16_t number;
        std::uint8_t start;
        std::uint16_t block;
        bool crc;
        bool batch;
    };
    const Row rows[] = {
        {XFER_PROTO_XMODEM, X_NAK, 128, false, false},    {XFER_PROTO_XMODEM_CRC, 'C', 128, true, false},
        {XFER_PROTO_XMODEM_1K, 'C', 1024, true, false},   {XFER_PROTO_YMODEM, 'C', 1024, true, true},
        {XFER_PROTO_YMODEM_G, 'G', 1024, true, true},
    };
    for (const Row& r : rows) {
        const XProtocol* p = x_protocol_(r.number);
        ASSERT_NE(p, nullptr) << r.number;
        EXPECT_EQ(p->start_char, r.start) << r.number;
        EXPECT_EQ(p->block_size, r.block) << r.number;
        EXPECT_EQ(p->crc, r.crc) << r.number;
        EXPECT_EQ(p->batch, r.batch) << r.number;
    }
    // Protocols outside this family have no row, so a caller must be ready for a null pointer.
    EXPECT_EQ(x_protocol_(XFER_PROTO_KERMIT), nullptr);
    EXPECT_EQ(x_protocol_(XFER_PROTO_ZMODEM), nullptr);
    EXPECT_TRUE(xfer_engine_built(XFER_PROTO_XMODEM));
    EXPECT_TRUE(xfer_engine_built(XFER_PROTO_YMODEM_G));
}

// ---- decisions ----------------------------------------------------------------------------

TEST(XmodemDecisions, StartCharacters) {
    // The match is exact: lower-case letters do not count, nor does 0x95, which is NAK with its
    // high bit set. Anything unknown means try again, as a time-out does; only a CAN, a lost
    // carrier or the user's abort ends the wait.
    const std::pair<std::int16_t, XStartAnswer> rows[] = {
        {X_NAK, XStartAnswer::Checksum}, {'C', XStartAnswer::Crc},          {'G', XStartAnswer::Streaming},
        {X_CAN, XStartAnswer::Cancel},   {RX_NO_CARRIER, XStartAnswer::Stop}, {RX_USER_ABORT, XStartAnswer::Stop},
        {RX_TIMEOUT, XStartAnswer::Retry}, {X_ACK, XStartAnswer::Retry},    {'c', XStartAnswer::Retry},
        {'g', XStartAnswer::Retry},      {0x95, XStartAnswer::Retry},
    };
    for (const auto& [c, answer] : rows) EXPECT_EQ(x_start_answer_(c), answer) << c;
}

TEST(XmodemDecisions, BlockNumbers) {
    struct Row {
        std::uint16_t expected;
        std::uint8_t number;
        std::uint8_t complement;
        XBlockKind kind;
    };
    // The expected number is 16 bits wide but the wire carries its low byte: 300 arrives as 44,
    // with complement 255 - 44 = 0xD3. A repeat is the block just before, also across the wrap, so
    // 255 is a repeat when 256 is expected. When 0 is expected nothing came before, so 255 is a
    // bad number there.
    const Row rows[] = {
        {0, 0, 0xFF, XBlockKind::Header},     {0, 1, 0xFE, XBlockKind::FirstData},
        {0, 2, 0xFD, XBlockKind::BadNumber},  {0, 255, 0x00, XBlockKind::BadNumber},
        {1, 1, 0xFE, XBlockKind::Next},       {1, 0, 0xFF, XBlockKind::Repeat},
        {2, 2, 0xFD, XBlockKind::Next},       {2, 1, 0xFE, XBlockKind::Repeat},
        {2, 3, 0xFC, XBlockKind::BadNumber},  {3, 2, 0xFD, XBlockKind::Repeat},
        // One flipped bit turns 3 into 2: the complement tells it from a repeat.
        {3, 2, 0xFC, XBlockKind::BadNumber},  {3, 3, 0xFD, XBlockKind::BadNumber},
        {256, 0, 0xFF, XBlockKind::Next},     {256, 255, 0x00, XBlockKind::Repeat},
        {257, 0, 0xFF, XBlockKind::Repeat},   {300, 44, 0xD3, XBlockKind::Next},
    };
    for (const Row& r : rows) {
        // The casts print the numbers as digits; a uint8_t would be streamed as a character.
        EXPECT_EQ(x_classify_block_(r.expected, r.number, r.complement), r.kind)
            << "expected " << r.expected << ", number " << int(r.number) << ", complement " << int(r.complement);
    }
}

TEST(XmodemDecisions, BytesStoredPerBlock) {
    YmodemHeader with{};
    with.has_size = true;
    with.size = 300;
    YmodemHeader without{};
    struct Row {
        const YmodemHeader* announced;
        std::uint32_t stored;
        std::uint16_t block;
        std::uint16_t count;
    };
    // Without an announced size the whole block is stored, padding included. With 300 announced,
    // 256 stored leaves 44 of the next block, and a single 1024-byte block gives 300. At 400
    // stored, already past the size, the count is 0, where a plain unsigned subtraction would
    // wrap.
    const Row rows[] = {
        {nullptr, 0, 128, 128},  {nullptr, 256, 128, 128}, {&without, 256, 1024, 1024},
        {&with, 0, 128, 128},    {&with, 256, 128, 44},    {&with, 300, 128, 0},
        {&with, 0, 1024, 300},   {&with, 400, 1024, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(x_store_count_(r.announced, r.stored, r.block), r.count) << r.stored << "/" << r.block;
    }
}

TEST(XmodemDecisions, CrcToChecksumFallBack) {
    struct Row {
        std::int16_t protocol;
        std::uint16_t start;
        std::uint16_t unanswered;
        bool due;
    };
    // The fallback falls due at the third unanswered 'C', and only for the two XMODEM variants
    // that start with it. With NAK as the start character the receiver is already asking for
    // checksums, and the YMODEM rows stay with their CRC even after nine tries.
    const Row rows[] = {
        {XFER_PROTO_XMODEM_CRC, 'C', 2, false}, {XFER_PROTO_XMODEM_CRC, 'C', 3, true},
        {XFER_PROTO_XMODEM_1K, 'C', 3, true},   {XFER_PROTO_XMODEM_CRC, X_NAK, 5, false},
        {XFER_PROTO_XMODEM, X_NAK, 5, false},   {XFER_PROTO_YMODEM, 'C', 9, false},
        {XFER_PROTO_YMODEM_G, 'G', 9, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(x_crc_fallback_due_(r.protocol, r.start, r.unanswered), r.due) << r.protocol << " " << r.unanswered;
    }
}

}  // namespace
