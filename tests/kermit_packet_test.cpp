// Kermit's pure layer: the type-1 block check, prefixes, packet building
// and reading, Send-Init parsing, the encoder and decoder (edge cases and
// round trips of every byte value), the parameter ids and the sender's
// decision table.
#include "caravel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/kermit_wire.h"
#include "support/xfer_files.h"
#include "support/zmodem_fake.h"
#include "vpc/machine/machine.h"

namespace {

using kwire::packet;

// Fixture for the tests that need a live Kermit block: a machine on a manual clock, a port from
// zfake and the block that XPARM_INIT hangs on it. kp is only a shortcut to port->kermit, so a
// test that releases the block must load kp again before it uses it.
class KermitLayer : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig mc;
        mc.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(mc);
        port = zfake::open_port();
        ASSERT_NE(port, nullptr);
        zfake::flush_discards = false;
        ASSERT_EQ(kermit_set(port, XPARM_INIT, 0), 0);
        kp = port->kermit;
    }
    void TearDown() override {
        (void)kermit_set(port, XPARM_RELEASE, 0);
        zfake::close_port(port);
    }
    // The Send-Init data of a remote, as the packet just read.
    void remote_sinit(const std::string& data) {
        // The whole buffer is cleared first, so a short Send-Init is not completed by fields that
        // an earlier, longer one left behind it.
        std::memset(kp->rx_pkt, 0, kp->buffer_size);
        std::memcpy(kp->rx_pkt + KP_DATA, data.data(), data.size());
        // rx_length counts data characters only and is what tells the parser which fields are
        // absent: "~* @" gives 4, so everything from EOL on has to come from defaults.
        // k_parse_sinit_ overwrites it, so it must be set before every parse.
        kp->rx_length = static_cast<std::int16_t>(data.size());
    }
    std::unique_ptr<vpc::Machine> machine;
    hPORT port = nullptr;
    KermitParams* kp = nullptr;
};

TEST(KermitCheck, SumAndCheckCharacter) {
    struct Row {
        const char* chars;
        std::uint16_t parity;
        std::uint16_t sum;
        char check;
    };
    // The check folds bits 6 and 7 of the sum into its low six bits and adds 32. "% DAB" sums to
    // 37+32+68+65+66 = 268; bits 6 and 7 are 0, 268 & 63 is 12, and 12+32 is ','. For 381 those
    // bits give 1, so (381+1) & 63 is 62 and the character is '^'.
    const Row rows[] = {
        {"% DAB", 0, 268, ','},          // the "AB" data packet of sequence 0
        {"", 0, 0, ' '},
        {"\xC1", 0, 0xC1, static_cast<char>(((0xC1 + 3) & 63) + 32)},
        {"\xC1", 1, 0x41, static_cast<char>(((0x41 + 1) & 63) + 32)},  // parity: 7 bits
        {"\xFF\xFF\xFF", 1, 3 * 0x7F, static_cast<char>(((381 + 1) & 63) + 32)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chars);
        const auto n = static_cast<std::uint16_t>(std::strlen(r.chars));
        EXPECT_EQ(k_sum12_(r.chars, n, r.parity), r.sum);
        EXPECT_EQ(k_check1_(r.sum), r.check);
    }
    // The sum keeps 12 bits.
    const std::string many(40, '\xFF');
    // 40 * 255 is 10200, which leaves 2008 after the cut to 12 bits.
    EXPECT_EQ(k_sum12_(many.data(), 40, 0), (40 * 255) & 0xFFF);
}

TEST(KermitCheck, PrefixesARemoteMayName) {
    // The rows sit on both sides of each edge: 33 to 63 and 96 to 126 are accepted. 'Y' falls in
    // the gap between them, so a Send-Init that answers with a letter instead of a prefix cannot
    // be taken to name one.
    const std::pair<std::int16_t, bool> rows[] = {
        {32, false}, {33, true}, {'#', true}, {63, true}, {64, false}, {95, false},
        {96, true},  {'~', true}, {126, true}, {127, false}, {'Y', false}, {0, false},
    };
    for (const auto& [c, ok] : rows) EXPECT_EQ(k_prefix_ok_(c), ok) << c;
}

TEST_F(KermitLayer, BuildsThePacketOfTheClassicExample) {
    kp->sequence = 64;  // carried modulo 64
    k_build_pkt_(kp, "AB", K_DATA);
    // LEN '%' is 37-32 = 5: sequence, type, two data characters and the check. Sequence 64 goes
    // out as 0, written as a space. Comparing through a C string also requires the builder to end
    // tx_pkt with a zero.
    EXPECT_EQ(std::string(kp->tx_pkt), "\x01% DAB,\r");
    EXPECT_EQ(std::string(kp->tx_pkt), packet(0, 'D', "AB"));
    // A string longer than the remote takes is cut to MAXL - 3.
    kp->use[KF_MAXL] = 10;
    // Seven of the sixteen characters fit, since sequence, type and the one check character also
    // count towards the 10. Building does not advance kp->sequence, so this packet and the next
    // still carry number 0.
    k_build_pkt_(kp, "ABCDEFGHIJKLMNOP", K_FILE);
    EXPECT_EQ(std::string(kp->tx_pkt), packet(0, 'F', "ABCDEFG"));
    // On a parity line the check is over 7-bit characters.
    kp->use[KF_MAXL] = 94;
    kp->parity = 2;
    k_build_pkt_(kp, "\xC1\xC2", K_DATA);
    EXPECT_EQ(std::string(kp->tx_pkt), packet(0, 'D', "\xC1\xC2", true));
}

TEST_F(KermitLayer, ReadsGoodPacketsAndRefusesBadOnes) {
    struct Row {
        const char* label;
        std::string feed;
        std::int16_t result;
    };
    std::string bad_check = packet(5, 'D', "hello");
    // The last character is the line end, so the check is the one before it. Flipping its low bit
    // leaves LEN and the data intact and makes the check the sole reason for refusal.
    bad_check[bad_check.size() - 2] ^= 1;
    std::string long_len = packet(5, 'D', "hello");
    // LEN is sent as its value plus 32. 95 is one more than the limit of 94, and the 2 below is
    // one less than sequence, type and check need.
    long_len[1] = static_cast<char>(95 + 32);
    std::string short_len = packet(5, 'D', "hello");
    short_len[1] = static_cast<char>(2 + 32);
    // LEN says three data characters, the check matches them, but more
    // characters of the packet follow before its end.
    std::string shrunk = packet(5, 'D', "hel");
    // The extra characters go in between the check and the line end. A reader that stopped where
    // LEN says would accept "hel" as a whole packet and lose "lo" silently.
    shrunk.insert(shrunk.size() - 1, "lo");
    // The "hello" packet is 11 characters: MARK, LEN, sequence, type, five of data, check and line
    // end. Cutting it to 10 loses only the line end and is still good; cutting it to 6 ends after
    // "he" and is not.
    const Row rows[] = {
        {"good", packet(5, 'D', "hello"), 'D'},
        {"noise before MARK", "xyz\r" + packet(5, 'Y', ""), 'Y'},
        {"no line end follows", packet(5, 'D', "hello").substr(0, 10), 'D'},
        {"bad check", bad_check, K_BAD_PACKET},
        {"LEN above 94", long_len, K_BAD_PACKET},
        {"LEN below 3", short_len, K_BAD_PACKET},
        {"LEN fewer than the characters", shrunk, K_BAD_PACKET},
        {"cut short", packet(5, 'D', "hello").substr(0, 6), K_BAD_PACKET},
        {"nothing", "", RX_TIMEOUT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The feed is replaced, not extended, so what a refused packet left unread cannot reach
        // the next row.
        zfake::feed.assign(r.feed.begin(), r.feed.end());
        EXPECT_EQ(k_read_pkt_(port), r.result);
        if (r.result == 'D') {
            EXPECT_EQ(kp->rx_seq, 5);
            EXPECT_EQ(kp->rx_length, 5);
            EXPECT_EQ(std::string(kp->rx_pkt + KP_DATA, 5), "hello");
        }
    }
}

TEST_F(KermitLayer, ParityLineMasksEveryCharacter) {
    kp->parity = 1;
    // The remote's characters with their parity bits set.
    std::string p = packet(3, 'D', "ok", true);
    // The loop starts at 1 to leave MARK as it is. Everything after it gets bit 7, so the type
    // arrives as 0xC4 and must be masked before it can equal 'D', and the sum must be taken over
    // the masked characters.
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = static_cast<char>(p[i] | 0x80);
    zfake::feed.assign(p.begin(), p.end());
    EXPECT_EQ(k_read_pkt_(port), 'D');
    EXPECT_EQ(kp->rx_seq, 3);
}

TEST_F(KermitLayer, SendInitCarriesTheAnnouncedFields) {
    // Any number but 0 would do: it shows that k_build_sinit_ itself restarts the sequence.
    kp->sequence = 7;
    k_build_sinit_(kp);
    // With a null string the packet carries the fields that k_build_sinit_ has just prepared, so
    // the two calls must come in this order.
    k_build_pkt_(kp, nullptr, K_SINIT);
    EXPECT_EQ(kp->sequence, 0);
    // The numeric fields are offset by 32: '~' is MAXL 94, '#' is TIME 3, the space is no padding
    // and '-' is EOL 13. '@' is the pad character 0 with bit 6 flipped. The prefixes and the check
    // type '3' stand for themselves.
    EXPECT_EQ(std::string(kp->tx_pkt), packet(0, 'S', "~# @-#&3~"));
    // The Send-Init keeps the type-1 check even with type 3 in effect.
    kp->use[KF_CHKT] = K_CHKT_CRC;
    k_build_sinit_(kp);
    k_build_pkt_(kp, nullptr, K_SINIT);
    EXPECT_EQ(std::string(kp->tx_pkt), packet(0, 'S', "~# @-#&3~"));
}

// Type 3 is used only when both Send-Init and ACK name it.
TEST_F(KermitLayer, AgreesOnTheBlockCheck) {
    struct Row {
        const char* remote;
        std::uint16_t announced, use;
    };
    // A remote that names type 2, or leaves the field out, gets type 1. These rows follow one that
    // agreed on '3' and use[] is not reset between them, so the parser must write the fallback
    // rather than leave the old value.
    const Row rows[] = {
        {"~* @-#&3~", '3', '3'}, {"~* @-#&1~", '3', '1'}, {"~* @-#&2~", '3', '1'},
        {"~* @-#&", '3', '1'},   {"~* @-#&3~", '1', '1'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.remote);
        kp->announced[KF_CHKT] = r.announced;
        remote_sinit(r.remote);
        k_parse_sinit_(kp);
        EXPECT_EQ(kp->use[KF_CHKT], r.use);
    }
}

TEST(KermitCheck, Type3CrcAndCheckCharacters) {
    struct Row {
        const char* chars;
        std::uint16_t parity;
        std::uint16_t crc;  // 0 when only the characters are checked
        const char* check;
    };
    // The CRC is split into its top 4, middle 6 and low 6 bits, each plus 32. 0x2189 gives 2, 6
    // and 9, hence '"', '&' and ')'. In the last row 0xE6 masked to 7 bits is 'f', so its check
    // equals that of the row before.
    const Row rows[] = {
        {"123456789", 0, 0x2189, "\"\x26\x29"},  // the CRC's standard check string
        {"", 0, 0, "   "},
        {"%!Y", 0, 0, ",\\I"},        // an empty ACK of sequence 1, as C-Kermit takes it
        {"*!Ff.bin", 0, 0, "$6D"},      // C-Kermit's file header of sequence 1
        {"*!F\xE6.bin", 1, 0, "$6D"},  // parity: 7 bits of each character
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chars);
        const auto n = static_cast<std::uint16_t>(std::strlen(r.chars));
        if (r.crc != 0) {
            EXPECT_EQ(k_crc16_(r.chars, n, r.parity), r.crc);
        }
        // Three check characters and a zero that ends the string for the comparison.
        char out[4] = {};
        k_check_chars_(r.chars, n, r.parity, K_CHKT_CRC, out);
        EXPECT_EQ(std::string(out), r.check);
    }
    EXPECT_EQ(k_check_length_(K_CHKT_CRC), 3);
    EXPECT_EQ(k_check_length_(K_CHKT_SUM), 1);
}

TEST_F(KermitLayer, ParsesARemoteSendInit) {
    struct Row {
        const char* label;
        std::string data;
        std::uint16_t announced_qbin;
        std::uint16_t maxl, time, eol, qctl, qbin, rept;
        std::uint16_t announced_qbin_after;
    };
    // A MAXL outside 10 to 94 falls back to 80: 0x7F stands for 95 and ')' for 9. 8th-bit
    // prefixing needs one side to name a prefix and the other not to refuse or stay silent; two
    // 'Y's give none. If both name different ones, ours is used for QBIN, but for REPT the
    // remote's '*' replaces our '~'.
    const Row rows[] = {
        {"all nine", "~* @-#&1~", '&', 94, 10, 13, '#', '&', '~', '&'},
        {"four characters", "~* @", '&', 94, 10, 13, '#', 0, 0, '&'},
        {"nothing", "", '&', 80, 5, 13, '#', 0, 0, '&'},
        {"MAXL above 94", "\x7F* @-#&1~", '&', 80, 10, 13, '#', '&', '~', '&'},
        {"MAXL below 10", ")* @-#&1~", '&', 80, 10, 13, '#', '&', '~', '&'},
        {"EOL out of range", "~* @!#&1~", '&', 94, 10, 13, '#', '&', '~', '&'},
        {"EOL LF", "~* @*#&1~", '&', 94, 10, 10, '#', '&', '~', '&'},
        {"invalid QCTL keeps ours", "~* @- &1~", '&', 94, 10, 13, '#', '&', '~', '&'},
        {"other QCTL", "~* @-$&1~", '&', 94, 10, 13, '$', '&', '~', '&'},
        {"we will not", "~* @-#&1~", 'N', 94, 10, 13, '#', 0, '~', 'N'},
        {"remote will, we ask", "~* @-#Y1~", '&', 94, 10, 13, '#', '&', '~', '&'},
        {"both only willing", "~* @-#Y1~", 'Y', 94, 10, 13, '#', 0, '~', 'Y'},
        {"remote asks, we will", "~* @-#&1~", 'Y', 94, 10, 13, '#', '&', '~', '&'},
        {"remote refuses", "~* @-#N1~", '&', 94, 10, 13, '#', 0, '~', '&'},
        {"other prefix asked", "~* @-#'1~", '&', 94, 10, 13, '#', '&', '~', '&'},
        {"no repeat", "~* @-#&1 ", '&', 94, 10, 13, '#', '&', 0, '&'},
        {"other repeat", "~* @-#&1*", '&', 94, 10, 13, '#', '&', '*', '&'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The parser writes use[], so each row starts from the announced values again. QBIN and
        // CHKT are then set to '&' and '3' so that a result of 0 or '1' can only be the parser's
        // doing.
        for (int f = 0; f < KF_COUNT; ++f) kp->use[f] = kp->announced[f];
        kp->use[KF_QBIN] = '&';
        kp->announced[KF_QBIN] = r.announced_qbin;
        kp->announced[KF_REPT] = '~';
        kp->use[KF_CHKT] = '3';
        remote_sinit(r.data);
        k_parse_sinit_(kp);
        EXPECT_EQ(kp->use[KF_MAXL], r.maxl);
        EXPECT_EQ(kp->use[KF_TIME], r.time);
        EXPECT_EQ(kp->use[KF_EOL], r.eol);
        EXPECT_EQ(kp->use[KF_QCTL], r.qctl);
        EXPECT_EQ(kp->use[KF_QBIN], r.qbin);
        EXPECT_EQ(kp->use[KF_REPT], r.rept);
        EXPECT_EQ(kp->use[KF_CHKT], '1');
        // Agreement is recorded in use[] alone. Were the announced value changed, the next
        // transfer would open with what this remote had settled for.
        EXPECT_EQ(kp->announced[KF_QBIN], r.announced_qbin_after);
        // After parsing, rx_length no longer describes the packet read but the room for data in a
        // packet: 91 for MAXL 94, 77 for 80.
        EXPECT_EQ(kp->rx_length, r.maxl - 3);
    }
}

// ---- encoding -----------------------------------------------------------------------

// Encodes `data` packet by packet through the transfer buffer; returns the
// data fields.
std::vector<std::string> encode_file(KermitParams* kp, const std::string& data) {
    xfer_test::ScratchDir dir;
    xfer_test::write_file("f.bin", std::vector<std::uint8_t>(data.begin(), data.end()));
    std::vector<std::string> fields;
    // A failure to queue returns no fields, which the callers see as a wrong count or as a
    // mismatch with the data.
    if (fqueue(31, "f.bin") != 0) return fields;
    XferRecord* xr = a_queue[31];
    // The round-trip data is 5097 bytes, more than this buffer holds at once, so encoding also has
    // to carry on across a refill.
    if (fmakebuf_(xr, 4096) != 0) return fields;
    std::vector<char> area(K_PACKET_SIZE);
    for (int guard = 0; guard < 100000; ++guard) {
        // The field is read back as a C string, so the area must be zero beyond what k_encode_
        // writes. That loses nothing, because a zero byte in the file is encoded as "#@".
        std::fill(area.begin(), area.end(), '\0');
        const std::int16_t n = k_encode_(kp, xr, area.data());
        if (n == 0) break;
        fields.emplace_back(area.data());
    }
    (void)funload(31, "f.bin");
    pc_free(a_queue[31]);
    // The slot is emptied for the next call, which queues its file at 31 again.
    a_queue[31] = nullptr;
    return fields;
}

std::string decode_fields(const KermitParams* kp, const std::vector<std::string>& fields) {
    std::string out;
    std::vector<std::uint8_t> work(K_WORK_SIZE);
    for (const std::string& f : fields) {
        const std::int16_t n = k_decode_(f.data(), work.data(), K_WORK_SIZE, static_cast<std::int16_t>(f.size()),
                                         static_cast<std::int16_t>(kp->use[KF_QCTL]),
                                         static_cast<std::int16_t>(kp->use[KF_QBIN]),
                                         static_cast<std::int16_t>(kp->use[KF_REPT]));
        // The marker can never equal the data under test, so a refused field fails the comparison
        // instead of passing as a short result.
        if (n < 0) return "<refused>";
        out.append(reinterpret_cast<const char*>(work.data()), static_cast<std::size_t>(n));
    }
    return out;
}

TEST_F(KermitLayer, EncodesTheClassicCases) {
    struct Row {
        const char* label;
        std::string data;
        std::uint16_t qbin;
        std::string encoded;
    };
    // A repeat count is sent plus 32, so three is '#' and five is '%'. A run of two stays as it
    // is, since prefix, count and character would be longer. Control characters have bit 6
    // flipped: 0x0D becomes 'M', 0x7F becomes '?'. With QBIN, 0x8D loses bit 7 to the '&' first;
    // without it, bit 7 stays and 0x8D becomes 0xCD.
    const Row rows[] = {
        {"run of three", "xxx", 0, "~#x"},
        {"pair", "xx", 0, "xx"},
        {"CR", "\r", 0, "#M"},
        {"QCTL", "#", 0, "##"},
        {"REPT", "~", 0, "#~"},
        {"high CR with 8th-bit prefix", "\x8D", '&', "&#M"},
        {"QBIN itself", "&", '&', "#&"},
        {"high CR without", "\x8D", 0, "#\xCD"},
        {"high QCTL without", "\xA3", 0, "#\xA3"},
        {"DEL", "\x7F", 0, "#?"},
        {"run of controls", std::string(5, '\0'), 0, "~%#@"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        kp->use[KF_QBIN] = r.qbin;
        const auto fields = encode_file(kp, r.data);
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0], r.encoded);
    }
}

TEST_F(KermitLayer, DecodesTheClassicCasesAndRefusesOverruns) {
    struct Row {
        const char* label;
        std::string data;
        std::uint16_t out_size;
        std::int16_t result;
        std::string decoded;
    };
    // The output needs room for a closing zero: 94 characters fit in 95 bytes, while two runs of
    // 94 make 188 and are refused at 100. Counts run up to 94, so 0x1F (-1) and 0x7F (95) are
    // refused. Those literals are split because "A" would otherwise be read as another hex digit
    // of the escape.
    const Row rows[] = {
        {"control", "#@", 16, 1, std::string(1, '\0')},
        {"quoted QCTL", "##", 16, 1, "#"},
        {"repeat", "~%A", 16, 5, "AAAAA"},
        {"8th bit", "&#M", 16, 1, "\x8D"},
        {"quoted QBIN", "#&", 16, 1, "&"},
        {"raw high control", "\x81", 16, 1, "\x81"},
        {"ends in REPT", "ab~", 16, -1, ""},
        {"ends after the count", "ab~%", 16, -1, ""},
        {"ends in QBIN", "ab&", 16, -1, ""},
        {"ends in QCTL", "ab#", 16, -1, ""},
        {"count below zero", "~\x1F" "A", 16, -1, ""},
        {"count above 94", "~\x7F" "A", 200, -1, ""},
        {"past the output", "~~A~~A", 100, -1, ""},
        {"fits exactly", "~~A", 95, 94, std::string(94, 'A')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Eight marked bytes follow the size the decoder is told. They are checked for refused
        // rows too, since a decoder may write before it finds the fault.
        std::vector<std::uint8_t> out(r.out_size + 8, 0xEE);
        const std::int16_t n =
            k_decode_(r.data.data(), out.data(), r.out_size, static_cast<std::int16_t>(r.data.size()), '#', '&', '~');
        EXPECT_EQ(n, r.result);
        if (n >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n)), r.decoded);
            EXPECT_EQ(out[static_cast<std::size_t>(n)], 0);
        }
        for (std::size_t i = r.out_size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the output";
    }
}

// One agreed set of encoding parameters; 0 for qbin or rept means that prefix is not in use.
struct TripCase {
    const char* label;
    std::uint16_t qbin;
    std::uint16_t rept;
    std::uint16_t maxl;
};

class KermitRoundTrip : public KermitLayer, public ::testing::WithParamInterface<TripCase> {};

TEST_P(KermitRoundTrip, EveryByteAndRunsAtTheRepeatLimit) {
    const TripCase& c = GetParam();
    kp->use[KF_QBIN] = c.qbin;
    kp->use[KF_REPT] = c.rept;
    kp->use[KF_MAXL] = c.maxl;
    std::string data;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    }
    // The bytes are the prefixes, control characters and their bit-7 twins: 0xFE is '~' and 0xA6
    // is '&' with the high bit. The runs surround the limits: 95 must split into 94 and 1, 188
    // into two full counts, and 2 and 3 lie on either side of where compression starts. The '.'
    // keeps neighbouring runs from merging.
    for (unsigned char b : {'x', '~', '#', '&', '\r', '\x80', '\xFE', '\xA6', '\0'}) {
        for (std::size_t run : {93u, 94u, 95u, 188u, 2u, 3u}) {
            data.append(run, static_cast<char>(b));
            data.push_back('.');
        }
    }
    const auto fields = encode_file(kp, data);
    for (const std::string& f : fields) {
        // The 3 is for sequence, type and a one-character check. At MAXL 10 that leaves 7
        // characters, little more than the 5 of the longest single item: repeat prefix, count,
        // '&', '#' and the character.
        ASSERT_LE(f.size() + 3, c.maxl) << "a packet longer than the remote's MAXL";
        for (unsigned char ch : f) {
            if (c.qbin != 0) {
                ASSERT_LT(ch, 0x80) << "bit 7 on a prefixed line";
            }
            // Bit 7 is ignored here, so a raw 0x8D counts as a control character even without
            // 8th-bit prefixing.
            ASSERT_FALSE((ch & 0x7F) < 32 || (ch & 0x7F) == 127) << "control character in the data";
        }
    }
    EXPECT_TRUE(decode_fields(kp, fields) == data);
}

const TripCase kTrips[] = {
    {"plain", 0, 0, 94},       {"repeat", 0, '~', 94},   {"eighth_bit", '&', 0, 94},
    {"both", '&', '~', 94},    {"both_maxl_20", '&', '~', 20}, {"both_maxl_10", '&', '~', 10},
};
INSTANTIATE_TEST_SUITE_P(Encodings, KermitRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- parameters ---------------------------------------------------------------------------

TEST_F(KermitLayer, ParameterIdsStoreAndReport) {
    struct Row {
        std::int16_t id;
        std::intptr_t value;
        std::intptr_t reads;
    };
    // The flags read back as 0 or 1 whatever was stored, and 0x10000 must count as set although
    // its low 16 bits are zero. The announced fields do keep only 16 bits, so 0x10050 reads as
    // 0x50.
    const Row rows[] = {
        {XPARM_RETRIES, 9, 9},          {XPARM_TIMEOUT, 1234, 1234},
        {XPARM_CARRIER_WATCH, 7, 1},    {XPARM_CARRIER_WATCH, 0, 0},
        {XPARM_PROTECT_FILES, 0x10000, 1},  // the whole value is tested
        {XPARM_KEEP_PARTIAL, 1, 1},
        {XPARM_K_IN_EFFECT + KF_TIME, 10, 10}, {XPARM_K_ANNOUNCED + KF_MAXL, 0x10050, 0x50},
        {XPARM_K_ANNOUNCED + KF_SPARE, 3, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(kermit_set(port, r.id, r.value), 0);
        EXPECT_EQ(kermit_get(port, r.id), r.reads);
    }
    EXPECT_EQ(kermit_set(port, 499, 1), -1);
    EXPECT_EQ(kermit_get(port, 522), -1);

    const std::string long_name(100, 'n');
    EXPECT_EQ(kermit_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(long_name.c_str())), 0);
    // The name is copied up to 79 characters, and the get returns a pointer to it as an integer.
    // KFL_RX_NAME records that a name is set; a null pointer clears it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kermit_get(port, XPARM_FILENAME))), long_name.substr(0, 79));
    EXPECT_NE(kp->flags & KFL_RX_NAME, 0);
    EXPECT_EQ(kermit_set(port, XPARM_FILENAME, 0), 0);
    EXPECT_EQ(kp->flags & KFL_RX_NAME, 0);

    // From here until kp is loaded again at the end, it points at a released block, so the checks
    // go through port.
    EXPECT_EQ(kermit_set(port, XPARM_RELEASE, 0), 0);
    EXPECT_EQ(port->kermit, nullptr);
    EXPECT_EQ(kermit_get(port, XPARM_RETRIES), -1);
    // A second release fails and, unlike the other sets, does not make a block.
    EXPECT_EQ(kermit_set(port, XPARM_RELEASE, 0), -1);
    // Any set makes the block again, with the defaults.
    EXPECT_EQ(kermit_set(port, XPARM_TIMEOUT, 5), 0);
    ASSERT_NE(port->kermit, nullptr);
    // Retries were set to 9 above; reading 5 shows that the block is new and not the old one
    // revived.
    EXPECT_EQ(kermit_get(port, XPARM_RETRIES), 5);
    EXPECT_EQ(kermit_get(port, XPARM_K_ANNOUNCED + KF_QBIN), '&');
    EXPECT_EQ(kermit_get(port, XPARM_K_IN_EFFECT + KF_EOL), 13);
    kp = port->kermit;
}

TEST_F(KermitLayer, NoHalfMadeBlockWhenMemoryRunsOut) {
    (void)kermit_set(port, XPARM_RELEASE, 0);
    // The block and the packet buffers fit, the work buffer does not.
    vpc::set_heap_limit(1024);
    EXPECT_EQ(k_init_(port), ERR_NO_MEMORY);
    EXPECT_EQ(port->kermit, nullptr);
    // A set on a port without a block tries to make one, so it passes on the same memory error
    // rather than -1.
    EXPECT_EQ(kermit_set(port, XPARM_RETRIES, 3), ERR_NO_MEMORY);
    EXPECT_EQ(port->kermit, nullptr);
    // The limit must be lifted before the next k_init_, which then succeeds and shows that the
    // failed attempts left the port usable.
    vpc::set_heap_limit(0);
    EXPECT_EQ(k_init_(port), 0);
    kp = port->kermit;
}

// ---- the sender's decisions ------------------------------------------------------------------

TEST(KermitSenderSteps, EveryStateOnEveryKindOfReply) {
    using V = KVerdict;
    struct Row {
        std::int16_t state, reply;
        bool seq_ok;
        V verdict;
        std::int16_t next, event;
        bool try_value;
    };
    // A wrong sequence number turns an ACK into a retry only in states F and D; S, Z and B advance
    // on any ACK. Such a retry reports no event. A NAK sets try_value only in D, whereas a reply
    // of -1 sets it in every state. An unexpected packet is retried quietly in F and D, but in B
    // it counts like -1.
    const Row rows[] = {
        {'S', 'Y', false, V::Advance, 0, 0, false},  // the Send-Init ACK's number is not checked
        {'S', 'N', true, V::Retry, 0, XFER_NAK_RCVD, false},
        {'S', -1, false, V::Retry, 0, XFER_NO_START, true},
        {'S', 'E', true, V::Leave, 'E', 0, false},
        {'S', 'S', true, V::Leave, 'S', 0, false},
        {'S', RX_USER_ABORT, false, V::Leave, RX_USER_ABORT, 0, false},
        {'F', 'Y', true, V::Advance, 0, 0, false},
        {'F', 'Y', false, V::Retry, 0, 0, false},
        {'F', 'N', true, V::Retry, 0, XFER_NAK_RCVD, false},
        {'F', -1, false, V::Retry, 0, XFER_NO_START, true},
        {'F', 'A', true, V::Leave, 'A', 0, false},
        {'F', RX_NO_CARRIER, false, V::Leave, RX_NO_CARRIER, 0, false},
        {'F', 'Q', true, V::Retry, 0, 0, false},
        {'D', 'Y', true, V::Advance, 0, 0, false},
        {'D', 'Y', false, V::Retry, 0, 0, false},  // an ACK for the packet before
        {'D', 'N', false, V::Retry, 0, XFER_NAK_RCVD, true},
        {'D', 'N', true, V::Retry, 0, XFER_NAK_RCVD, true},
        {'D', -1, false, V::Retry, 0, XFER_NO_START, true},
        {'D', 'E', true, V::Leave, 'E', 0, false},
        {'D', 'Z', true, V::Retry, 0, 0, false},
        {'Z', 'Y', false, V::Advance, 0, 0, false},
        {'Z', 'N', true, V::Retry, 0, XFER_NAK_RCVD, false},
        {'Z', -1, false, V::Retry, 0, XFER_NO_START, true},
        {'Z', 'E', true, V::Leave, 'E', 0, false},
        {'B', 'Y', false, V::Advance, 0, 0, false},
        {'B', 'N', true, V::Retry, 0, XFER_NAK_RCVD, false},
        {'B', -1, false, V::Retry, 0, XFER_NO_START, true},
        {'B', 'D', true, V::Retry, 0, XFER_NO_START, true},
        {'B', RX_USER_ABORT, false, V::Leave, RX_USER_ABORT, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<char>(r.state) << " on " << r.reply << " seq_ok " << r.seq_ok);
        const KSendStep s = k_send_step_(r.state, r.reply, r.seq_ok);
        EXPECT_EQ(s.verdict, r.verdict);
        // next has a meaning only with Leave, where it is the reply itself, so the caller can go
        // on from the packet type or error code that ended the step.
        if (r.verdict == V::Leave) {
            EXPECT_EQ(s.next, r.next);
        }
        EXPECT_EQ(s.event, r.event);
        EXPECT_EQ(s.try_value, r.try_value);
    }
}

}  // namespace
