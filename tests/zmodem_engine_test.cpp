// ZMODEM sender and receiver against scripted peers: the other side's
// frames are prepared in advance with the wire layer, what the engine
// answers is recorded and read back as headers.
#include "caravel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/xfer_progress.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/zmodem_fake.h"
#include "support/zmodem_receive.h"
#include "vpc/machine/machine.h"

namespace {

using zfake::Bytes;

std::vector<std::pair<std::int16_t, std::intptr_t>> g_events;
std::string g_last_name;
std::string g_command;
std::string g_attention_shown;

std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    g_events.emplace_back(code, value);
    if (code == XFER_FILE_NAME) g_last_name = reinterpret_cast<const char*>(value);
    if (code == XFER_ZFRAME + ZCOMMAND && value != 0) g_command = reinterpret_cast<const char*>(value);
    if (code == XFER_ZFRAME + ZSINIT) {
        char text[XFER_PROGRESS_TEXT];
        if (xfer_progress_text(code, value, text, sizeof text)) g_attention_shown = text;
    }
    return 0;
}

bool saw(std::int16_t code, std::intptr_t value) {
    for (const auto& e : g_events) {
        if (e.first == code && e.second == value) return true;
    }
    return false;
}

std::vector<std::int16_t> types(const std::vector<zfake::Header>& hs) {
    std::vector<std::int16_t> t;
    for (const auto& h : hs) t.push_back(h.type);
    return t;
}

Bytes info_block(const std::string& name, const std::string& rest) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), rest.begin(), rest.end());
    b.push_back(0);
    return b;
}

class ZEngine : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_attention_shown.clear();
        g_last_name.clear();
        g_command.clear();
        dir = apptest::make_temp_dir();
        old_dir = lrzsz::cwd();
        ASSERT_TRUE(lrzsz::change_dir(dir));
        port = zfake::open_port();
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->zmodem, nullptr);
        zfake::flush_discards = false;
    }
    void TearDown() override {
        zfake::close_port(port);
        (void)lrzsz::change_dir(old_dir);
        apptest::remove_tree(dir);
    }
    // Runs the receiver on the prepared feed, as freceive would.
    std::int16_t receive() {
        port->zmodem->crc32 = 0;
        return xfer_support::zmodem_receive_direct(port, record);
    }
    // The sender's side of one file: ZFILE with its info block, data from
    // `pos`, ZEOF, then the session end.
    void script_file(const std::string& name, const std::string& rest, std::uint8_t conversion,
                     std::uint32_t pos, const std::string& body) {
        zfake::flags(port, ZFILE, conversion, 0, 1);
        zfake::data(port, info_block(name, rest), ZCRCW, 1);
        zfake::bin(port, ZDATA, pos, 1);
        zfake::data(port, Bytes(body.begin(), body.end()), ZCRCE, 1);
        zfake::bin(port, ZEOF, pos + static_cast<std::uint32_t>(body.size()), 1);
    }
    void script_end() {
        zfake::hex(port, ZFIN, 0);
        zfake::take();
        zfake::push({'O', 'O'});
    }

    vpc::Machine machine{};
    hPORT port = nullptr;
    std::string dir, old_dir;
};

TEST_F(ZEngine, ReceivedNameWithDotDotLandsInTheReceiveDirectory) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_TRUE(lrzsz::change_dir(dir + "/sub"));
    script_file("../../evil.txt", "5", 0, 0, "hello");
    script_file("..", "3", 0, 0, "abc");
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(apptest::read_file(dir + "/sub/evil.txt"), "hello");
    EXPECT_FALSE(apptest::file_exists(dir + "/evil.txt"));
    EXPECT_EQ(apptest::read_file(dir + "/sub/temp0000.$$$"), "abc") << "'..' becomes the default name";
}

// A shorter local file of the offered name is continued from its end only
// when the sender asks for crash recovery; a binary or text offer is a new
// file and is written from the start, never spliced onto the old bytes.
TEST_F(ZEngine, OnlyCrashRecoveryContinuesAShorterExistingFile) {
    struct Row {
        std::uint8_t conversion;
        std::uint32_t start;
    };
    const Row rows[] = {{ZCRESUM, 400}, {ZCBIN, 0}, {ZCNL, 0}, {0, 0}};
    const std::string offered = lrzsz::random_data(1000, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.conversion));
        g_events.clear();
        zfake::wire.clear();
        zfake::feed.clear();
        // Under recovery the local bytes are the start of the offered file;
        // otherwise they are an older file's.
        const std::string local = r.start != 0 ? offered.substr(0, r.start) : lrzsz::random_data(400, 1);
        apptest::write_file("UPDATES.ZIP", local);
        script_file("UPDATES.ZIP", "1000", r.conversion, r.start, offered.substr(r.start));
        script_end();
        EXPECT_EQ(receive(), 0);
        EXPECT_EQ(saw(XFER_RECOVERY_AT, r.start), r.start != 0);
        const auto hs = zfake::headers_in(zfake::wire);
        ASSERT_GE(hs.size(), 2u);
        EXPECT_EQ(hs[1].type, ZRPOS);
        EXPECT_EQ(hs[1].pos, r.start);
        EXPECT_TRUE(apptest::read_file("UPDATES.ZIP") == offered);
    }
}

TEST_F(ZEngine, BinaryOfferIntoAnEmptyFileStartsAtZero) {
    apptest::write_file("UPDATES.ZIP", "");
    const std::string body = lrzsz::random_data(1000, 3);
    script_file("UPDATES.ZIP", "1000", ZCBIN, 0, body);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_FALSE(saw(XFER_RECOVERY_AT, 0));
    EXPECT_EQ(apptest::read_file("UPDATES.ZIP"), body);
}

TEST_F(ZEngine, FreeNameRuleWritesToDl0) {
    ASSERT_EQ(zmodem_set(port, XPARM_ZM_MANAGEMENT, 7), 0);
    apptest::write_file("UPDATES.ZIP", "old");
    script_file("UPDATES.ZIP", "3", ZCBIN, 0, "new");
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(g_last_name, "UPDATES.DL0");
    EXPECT_EQ(apptest::read_file("UPDATES.ZIP"), "old");
    EXPECT_EQ(apptest::read_file("UPDATES.DL0"), "new");
}

TEST_F(ZEngine, NewerLocalFileIsSkippedUnderRuleFive) {
    ASSERT_EQ(zmodem_set(port, XPARM_ZM_MANAGEMENT, 5), 0);
    apptest::write_file("keep.txt", "local");
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("keep.txt", "6 1000"), ZCRCW, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(types(zfake::headers_in(zfake::wire)), (std::vector<std::int16_t>{ZRINIT, ZSKIP, ZFIN}));
    EXPECT_EQ(apptest::read_file("keep.txt"), "local");
}

TEST_F(ZEngine, CrcFailureSendsAttentionThenTheSamePosition) {
    // ZSINIT with an attention string of the full 32 bytes (no NUL).
    const std::string attn(32, '!');
    zfake::bin(port, ZSINIT, 0, 1);
    zfake::data(port, Bytes(attn.begin(), attn.end()), ZCRCW, 1);
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("c.bin", "20"), ZCRCW, 1);
    zfake::bin(port, ZDATA, 0, 1);
    const std::size_t bad_at = zfake::wire.size() + 2;
    zfake::data(port, zfake::bytes("0123456789"), ZCRCG, 1);
    zfake::wire[bad_at] ^= 0x01;
    zfake::bin(port, ZDATA, 0, 1);
    zfake::data(port, zfake::bytes("0123456789abcdefghij"), ZCRCE, 1);
    zfake::bin(port, ZEOF, 20, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(apptest::read_file("c.bin"), "0123456789abcdefghij");
    const std::string out(zfake::wire.begin(), zfake::wire.end());
    const auto at = out.find(attn);
    ASSERT_NE(at, std::string::npos) << "attention string sent";
    EXPECT_EQ(out.find(attn + "!"), std::string::npos) << "never past the field";
    EXPECT_EQ(g_attention_shown, "Receiver's ATTN sequence is \"" + attn + "\"") << "shown whole, nothing after it";
    const auto after = zfake::headers_in(Bytes(zfake::wire.begin() + static_cast<long>(at), zfake::wire.end()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].type, ZRPOS);
    EXPECT_EQ(after[0].pos, 0u);
}

TEST_F(ZEngine, ShortZeofIsIgnoredWithoutAnAnswer) {
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("s.bin", "10"), ZCRCW, 1);
    zfake::bin(port, ZDATA, 0, 1);
    zfake::data(port, zfake::bytes("0123456789"), ZCRCE, 1);
    zfake::bin(port, ZEOF, 5, 1);
    zfake::bin(port, ZEOF, 10, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(types(zfake::headers_in(zfake::wire)), (std::vector<std::int16_t>{ZRINIT, ZRPOS, ZRINIT, ZFIN}));
    EXPECT_EQ(apptest::read_file("s.bin"), "0123456789");
}

TEST_F(ZEngine, ImmediateZfinEndsWithNoFile) {
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_FALSE(apptest::file_exists("temp0000.$$$"));
}

TEST_F(ZEngine, RemoteCommandIsReportedAndNeverRun) {
    const std::string marker = dir + "/pwned";
    const std::string cmd = "touch " + marker;
    zfake::flags(port, ZCOMMAND, 0, 0, 1);
    zfake::data(port, Bytes(cmd.begin(), cmd.end()), ZCRCW, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(g_command, cmd);
    EXPECT_FALSE(apptest::file_exists(marker));
    const auto sent = types(zfake::headers_in(zfake::wire));
    EXPECT_NE(std::find(sent.begin(), sent.end(), ZCOMPL), sent.end());
}

TEST_F(ZEngine, FailedFileIsDeletedUnlessKeptPartial) {
    for (int keep : {1, 0}) {
        zfake::wire.clear();
        zfake::feed.clear();
        ASSERT_EQ(zmodem_set(port, XPARM_KEEP_PARTIAL, keep), 0);
        ASSERT_EQ(zmodem_set(port, XPARM_RETRIES, 2), 0);
        zfake::flags(port, ZFILE, 0, 0, 1);
        zfake::data(port, info_block("p.bin", "100"), ZCRCW, 1);
        zfake::bin(port, ZDATA, 0, 1);
        zfake::data(port, zfake::bytes("0123456789"), ZCRCG, 1);
        zfake::take();  // then silence: time-outs use up the attempts
        EXPECT_EQ(receive(), -1) << keep;
        EXPECT_EQ(port->xfer_result, XFER_TIMEOUT) << "the sender fell silent";
        EXPECT_EQ(apptest::file_exists("p.bin"), keep == 1) << keep;
        if (keep) {
            EXPECT_EQ(apptest::read_file("p.bin"), "0123456789");
        }
        (void)vdx_file_delete_("p.bin");
    }
}

// A sender flooding the inside of a frame: the frame ends in error once it
// has taken more characters than it can legitimately hold, the receiver
// asks again (ZRPOS) and takes the file from the good copy that follows.
TEST_F(ZEngine, FloodInsideAFrameIsAnErrorNotAnEndlessRead) {
    struct Row {
        const char* label;
        Bytes start;       // what opens the flooded frame
        Bytes filler;      // repeated after it
    };
    const Row rows[] = {
        {"ZDLE then spaces in a subpacket", {ZDLE}, {' '}},
        {"ZDLE then XON/XOFF in a subpacket", {ZDLE}, {Z_XON, Z_XOFF}},
        {"repeated frame ends", {}, {ZDLE, ZCRCG}},
        {"XON/XOFF inside a hex header", {ZPAD, ZPAD, ZDLE, ZHEX}, {Z_XON}},
    };
    constexpr std::size_t kFlood = 3000;  // beyond any frame's bound, within one header search
    const std::string body = lrzsz::random_data(700, 5);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        zfake::wire.clear();
        zfake::feed.clear();
        zfake::flags(port, ZFILE, 0, 0, 1);
        zfake::data(port, info_block("f.bin", "700"), ZCRCW, 1);
        const bool in_data = r.start.empty() || r.start[0] == ZDLE;
        if (in_data) zfake::bin(port, ZDATA, 0, 1);
        zfake::wire.insert(zfake::wire.end(), r.start.begin(), r.start.end());
        while (zfake::wire.size() < kFlood) zfake::wire.insert(zfake::wire.end(), r.filler.begin(), r.filler.end());
        zfake::bin(port, ZDATA, 0, 1);
        zfake::data(port, Bytes(body.begin(), body.end()), ZCRCE, 1);
        zfake::bin(port, ZEOF, 700, 1);
        script_end();
        EXPECT_EQ(receive(), 0);
        EXPECT_TRUE(apptest::read_file("f.bin") == body);
        const auto sent = types(zfake::headers_in(zfake::wire));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), ZRPOS), 2) << "one ZRPOS after the flooded frame";
        (void)vdx_file_delete_("f.bin");
    }
}

// After a damaged subpacket the receiver looks for the sender's next header
// through the data still in flight. A '*' followed by a ZDLE there is
// escaped data, not a header: it costs no attempt and asks for nothing.
TEST_F(ZEngine, ResynchronisationReadsThroughEscapedDataInFlight) {
    const std::string body = lrzsz::random_data(3000, 9);
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("b.bin", "3000"), ZCRCW, 1);
    zfake::bin(port, ZDATA, 0, 1);
    const std::size_t bad_at = zfake::wire.size() + 5;
    zfake::data(port, Bytes(body.begin(), body.begin() + 1024), ZCRCG, 1);
    zfake::wire[bad_at] ^= 0x01;
    for (int i = 0; i < 3 * Z_DEF_RETRIES; ++i) {  // in flight: '*' then escaped bytes
        const Bytes in_flight = {ZPAD, ZDLE, ZDLE ^ 0x40, 'a', ZPAD_HI, ZDLE, Z_XON ^ 0x40, 'b'};
        zfake::wire.insert(zfake::wire.end(), in_flight.begin(), in_flight.end());
    }
    zfake::bin(port, ZDATA, 0, 1);
    for (std::size_t at = 0; at < body.size(); at += Z_MAX_BLOCK) {
        const std::size_t n = std::min<std::size_t>(Z_MAX_BLOCK, body.size() - at);
        zfake::data(port, Bytes(body.begin() + at, body.begin() + at + n), at + n < body.size() ? ZCRCG : ZCRCE, 1);
    }
    zfake::bin(port, ZEOF, 3000, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_TRUE(apptest::read_file("b.bin") == body);
    const auto sent = types(zfake::headers_in(zfake::wire));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), ZRPOS), 2) << "one ZRPOS for the damaged subpacket only";
}

// A sender far ahead: after the damaged subpacket, more well-formed
// subpackets than ten header searches can take, and an old answer (ZDATA at
// another position), arrive before the answer to our ZRPOS. None of that
// is an attempt or asks again: one ZRPOS for the error, and the file ends
// whole.
TEST_F(ZEngine, DataInFlightAfterZrposCostsNoAttempts) {
    const std::string body = lrzsz::random_data(4096, 12);
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("f.bin", "4096"), ZCRCW, 1);
    zfake::bin(port, ZDATA, 0, 1);
    zfake::data(port, Bytes(body.begin(), body.begin() + 1024), ZCRCG, 1);
    const std::size_t bad_at = zfake::wire.size() + 7;
    zfake::data(port, Bytes(body.begin() + 1024, body.begin() + 2048), ZCRCG, 1);
    zfake::wire[bad_at] ^= 0x01;
    const std::string stale = lrzsz::random_data(Z_MAX_BLOCK, 13);
    const std::size_t searches = Z_DEF_RETRIES + 2;  // each search takes window + speed characters
    const std::size_t stale_packets = searches * (Z_DEF_WINDOW + 2400) / Z_MAX_BLOCK;
    for (std::size_t i = 0; i < stale_packets; ++i) {
        zfake::data(port, Bytes(stale.begin(), stale.end()), ZCRCG, 1);
        if (i == stale_packets / 2) zfake::bin(port, ZDATA, 9999, 1);  // the answer to an older ZRPOS
    }
    zfake::bin(port, ZDATA, 1024, 1);
    for (std::size_t at = 1024; at < body.size(); at += Z_MAX_BLOCK) {
        zfake::data(port, Bytes(body.begin() + at, body.begin() + at + Z_MAX_BLOCK),
                    at + Z_MAX_BLOCK < body.size() ? ZCRCG : ZCRCE, 1);
    }
    zfake::bin(port, ZEOF, 4096, 1);
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_TRUE(apptest::read_file("f.bin") == body);
    const auto sent = zfake::headers_in(zfake::wire);
    std::vector<std::uint32_t> zrpos;
    for (const auto& h : sent) {
        if (h.type == ZRPOS) zrpos.push_back(h.pos);
    }
    EXPECT_EQ(zrpos, (std::vector<std::uint32_t>{0, 1024})) << "one ZRPOS for the damaged subpacket only";
}

// A sender that repeats headers without progress is given up on once the
// attempts are used up, with the cause in xfer_result.
TEST_F(ZEngine, RepeatedHeadersWithoutProgressUseUpTheAttempts) {
    struct Row {
        const char* label;
        bool offer;              // a file is offered first
        std::int16_t type;       // the header repeated
        std::uint32_t pos;
        std::int16_t want_result;
    };
    const Row rows[] = {
        {"ZCOMPL instead of a file", false, ZCOMPL, 0, XFER_NO_START},
        {"ZFREECNT instead of a file", false, ZFREECNT, 0, XFER_NO_START},
        {"ZEOF short of the data", true, ZEOF, 999, XFER_CRC_ERROR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        zfake::wire.clear();
        zfake::feed.clear();
        if (r.offer) {
            zfake::flags(port, ZFILE, 0, 0, 1);
            zfake::data(port, info_block("r.bin", "1000"), ZCRCW, 1);
        }
        for (int i = 0; i < 200; ++i) zfake::hex(port, r.type, r.pos);
        script_end();  // reached only if the repeats were all taken
        EXPECT_EQ(receive(), -1);
        EXPECT_EQ(port->xfer_result, r.want_result);
        EXPECT_GT(zfake::feed.size(), 0u) << "the receiver read every repeat";
        (void)vdx_file_delete_("r.bin");
    }
}

// Each way a session fails leaves its own cause in xfer_result; "did not
// start" only when no file was ever offered.
TEST_F(ZEngine, EachFailureLeavesItsOwnCause) {
    struct Row {
        const char* label;
        std::int16_t want;
    };
    const auto cancel = [] { zfake::push(Bytes(8, Z_CAN)); };
    const Row rows[] = {
        {"silence", XFER_NO_START},
        {"a cancel before any file", XFER_REMOTE_CANCEL},
        {"a cancel in the middle of a file", XFER_REMOTE_CANCEL},
        {"a file that cannot be created", XFER_DISK_FULL},
        {"a full disk", XFER_DISK_FULL},
    };
    ASSERT_EQ(zmodem_set(port, XPARM_RETRIES, 2), 0);
    ASSERT_EQ(mkdir("taken", 0755), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        zfake::wire.clear();
        zfake::feed.clear();
        const std::string label = r.label;
        if (label == "a cancel before any file") {
            cancel();
        } else if (label != "silence") {
            zfake::flags(port, ZFILE, 0, 0, 1);
            zfake::data(port, info_block(label == "a file that cannot be created" ? "taken" : "f.bin", "9000"),
                        ZCRCW, 1);
            zfake::bin(port, ZDATA, 0, 1);
            for (int k = 0; k < 8; ++k) zfake::data(port, Bytes(Z_MAX_BLOCK, 'x'), ZCRCG, 1);  // past a write-out
            zfake::take();
            if (label == "a cancel in the middle of a file") cancel();
        }
        vpc::set_disk_write_limit(label == "a full disk" ? 1000 : -1);
        EXPECT_EQ(receive(), -1);
        EXPECT_EQ(port->xfer_result, r.want);
        (void)vdx_file_delete_("f.bin");
    }
    vpc::set_disk_write_limit(-1);
}

// What an offer's name becomes on disk: no control or non-printable byte
// survives, printable UTF-8 does, an empty name gives the receive default.
TEST_F(ZEngine, OfferedNamesAreStoredPrintable) {
    struct Row {
        std::string offered;
        std::string stored;
    };
    const Row rows[] = {
        {"\x1b[31mred\n.txt", "_[31mred_.txt"},
        {"a\tb\x7f" "c", "a_b_c"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"csi\xc2\x9b" "2J", "csi__2J"},           // U+009B, a C1 control
        {"lone\x9b" "x\xff", "lone_x_"},
        {"", "temp0000.$$$"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.offered));
        zfake::wire.clear();
        zfake::feed.clear();
        script_file(r.offered, "2", 0, 0, "ok");
        script_end();
        EXPECT_EQ(receive(), 0);
        EXPECT_EQ(g_last_name, r.stored);
        EXPECT_EQ(apptest::read_file(r.stored), "ok");
        (void)vdx_file_delete_(r.stored.c_str());
    }
}

// The sender's date marks a file received whole; a file the session broke
// off keeps the time it was written.
TEST_F(ZEngine, SendersDateOnlyOnACompletedFile) {
    constexpr std::uint32_t kDate = 0'1234567012;  // octal, as the info block carries it
    const auto mtime = [](const char* name) {
        struct stat st {};
        return ::stat(name, &st) == 0 ? static_cast<std::uint32_t>(st.st_mtime) : 0u;
    };
    script_file("whole.bin", "5 1234567012", 0, 0, "12345");
    script_end();
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(mtime("whole.bin"), kDate);

    zfake::wire.clear();
    zfake::feed.clear();
    ASSERT_EQ(zmodem_set(port, XPARM_RETRIES, 2), 0);
    zfake::flags(port, ZFILE, 0, 0, 1);
    zfake::data(port, info_block("cut.bin", "100 1234567012"), ZCRCW, 1);
    zfake::bin(port, ZDATA, 0, 1);
    zfake::data(port, zfake::bytes("0123456789"), ZCRCG, 1);
    zfake::take();  // then silence
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(apptest::read_file("cut.bin"), "0123456789") << "kept partial";
    EXPECT_NE(mtime("cut.bin"), kDate);
}

// ---- sender ---------------------------------------------------------------------

class ZSender : public ZEngine {
protected:
    // Queues one file of `size` bytes and sends it with the scripted
    // receiver's frames already in the feed.
    std::int16_t send(const std::string& data) {
        apptest::write_file("f.bin", data);
        EXPECT_EQ(fqueue(0, "f.bin"), 0);
        // The sender makes its own block; settings made here apply to it.
        (void)zmodem_set(port, XPARM_RELEASE, 0);
        EXPECT_EQ(zmodem_set(port, XPARM_ZM_CAPS, CANFC32), 0);  // no reverse-channel peeking
        EXPECT_EQ(zmodem_set(port, XPARM_ZM_CHAR_TIMEOUT, 200), 0);
        return fsend(port, 0, XFER_PROTO_ZMODEM, 8192, record);
    }
    // Frame ends of the data subpackets on the wire, in order.
    static std::string frame_ends() {
        std::string ends;
        for (std::size_t i = 0; i + 1 < zfake::wire.size(); ++i) {
            if (zfake::wire[i] == ZDLE && zfake::wire[i + 1] >= ZCRCE && zfake::wire[i + 1] <= ZCRCW) {
                ends.push_back(static_cast<char>(zfake::wire[i + 1]));
            }
        }
        return ends;
    }
    // A scripted receiver's frames (sent with `port`'s own wire layer).
    void rx_hex(std::int16_t type, std::uint32_t value) { zfake::hex(port, type, value); }
    void rx_zrinit(std::uint8_t flags, std::uint16_t buflen) {
        std::uint8_t h[4] = {static_cast<std::uint8_t>(buflen), static_cast<std::uint8_t>(buflen >> 8), 0, flags};
        z_s_hh_(port, ZRINIT, h);
    }
};

TEST_F(ZSender, StreamsCrc32SubpacketsEndingZcrcgThenZcrce) {
    rx_zrinit(0x23, 0);
    rx_hex(ZRPOS, 0);
    rx_hex(ZRINIT, 0);  // after ZEOF
    rx_hex(ZFIN, 0);
    zfake::take();
    const std::string data = lrzsz::random_data(3000, 4);
    EXPECT_EQ(send(data), 0);
    EXPECT_EQ(port->xfer_result, 0);
    EXPECT_EQ(frame_ends(), "kiih") << "ZFILE info ZCRCW, then 1024 ZCRCG, 1024 ZCRCG, 952 ZCRCE";
    const auto hs = zfake::headers_in(zfake::wire);
    EXPECT_EQ(types(hs), (std::vector<std::int16_t>{ZRQINIT, ZFILE, ZDATA, ZEOF, ZFIN}));
    EXPECT_EQ(hs[3].pos, 3000u);
    const std::string out(zfake::wire.begin(), zfake::wire.end());
    EXPECT_EQ(out.substr(0, 3), "rz\r");
    EXPECT_NE(out.find("*\x18" "C"), std::string::npos) << "CRC-32 binary headers";
    EXPECT_EQ(out.substr(out.size() - 2), "OO");
}

TEST_F(ZSender, ReceiverWithoutCrc32GetsCrc16Headers) {
    rx_zrinit(0x03, 0);
    rx_hex(ZRPOS, 0);
    rx_hex(ZRINIT, 0);
    rx_hex(ZFIN, 0);
    zfake::take();
    EXPECT_EQ(send(lrzsz::random_data(100, 5)), 0);
    const std::string out(zfake::wire.begin(), zfake::wire.end());
    EXPECT_EQ(out.find("*\x18" "C"), std::string::npos);
    EXPECT_NE(out.find("*\x18" "A"), std::string::npos);
}

TEST_F(ZSender, ReceiverBufferLengthMakesZcrcwWindows) {
    rx_zrinit(0x23, 2048);
    rx_hex(ZRPOS, 0);
    rx_hex(ZACK, 2048);
    rx_hex(ZACK, 4096);
    rx_hex(ZRINIT, 0);
    rx_hex(ZFIN, 0);
    zfake::take();
    EXPECT_EQ(send(lrzsz::random_data(5000, 6)), 0);
    EXPECT_EQ(frame_ends(), "kikikh");
    const auto hs = zfake::headers_in(zfake::wire);
    std::vector<std::uint32_t> data_at;
    for (const auto& h : hs) if (h.type == ZDATA) data_at.push_back(h.pos);
    EXPECT_EQ(data_at, (std::vector<std::uint32_t>{0, 2048, 4096}));
}

// A receiver that goes silent after a ZCRCW may be inside the subpacket,
// its end lost: it reads headers as data, and each one puts off the
// time-out after which it asks for the data again. Against rz each ZNAK
// came just before its time-out, and the two waited on each other until the
// send failed. The sender answers only the first time-out in a row.
TEST_F(ZSender, SilentReceiverHearsOneZnakNotOnePerTimeOut) {
    rx_zrinit(0x23, 2048);
    rx_hex(ZRPOS, 0);
    zfake::take();
    EXPECT_LT(send(lrzsz::random_data(5000, 8)), 0);
    int znaks = 0;
    for (const auto& h : zfake::headers_in(zfake::wire)) znaks += h.type == ZNAK ? 1 : 0;
    EXPECT_EQ(znaks, 1);
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(saw(XFER_NO_START, i)) << "each time-out is still reported: " << i;
}

TEST_F(ZSender, ZrposAfterZfileStartsThereWithZcrcg) {
    rx_zrinit(0x23, 0);
    rx_hex(ZRPOS, 3000);
    rx_hex(ZRINIT, 0);
    rx_hex(ZFIN, 0);
    zfake::take();
    EXPECT_EQ(send(lrzsz::random_data(5000, 7)), 0);
    EXPECT_TRUE(saw(XFER_CALIBRATING, 3000));
    EXPECT_TRUE(saw(XFER_RECOVERY_AT, 3000));
    const auto hs = zfake::headers_in(zfake::wire);
    ASSERT_GE(hs.size(), 3u);
    EXPECT_EQ(hs[2].type, ZDATA);
    EXPECT_EQ(hs[2].pos, 3000u);
    EXPECT_EQ(frame_ends(), "kih");
}

// An offer whose exchange the line damaged: a ZNAK (our receiver's answer
// to damaged file information) has it sent again; an answer that came
// damaged is read over until the receiver's next one; a receiver that
// goes on inviting (the first ZRINIT may have crossed the offer) gets it
// again, however soon its invitations follow each other.
TEST_F(ZSender, OfferSurvivesADamagedExchange) {
    struct Row {
        const char* label;
        std::vector<std::int16_t> answers;  // before the ZRPOS
        bool damaged;                       // the first answer's position is damaged
        std::vector<std::int16_t> headers;
    };
    const Row rows[] = {
        {"ZNAK", {ZNAK}, false, {ZRQINIT, ZFILE, ZFILE, ZDATA, ZEOF, ZFIN}},
        {"damaged ZRPOS", {ZRPOS}, true, {ZRQINIT, ZFILE, ZDATA, ZEOF, ZFIN}},
        {"invitations go on", {ZRINIT, ZRINIT}, false, {ZRQINIT, ZFILE, ZFILE, ZDATA, ZEOF, ZFIN}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        zfake::wire.clear();
        zfake::feed.clear();
        rx_zrinit(0x23, 0);
        zfake::take();
        for (std::int16_t a : r.answers) rx_hex(a, 0);
        if (r.damaged) zfake::wire[8] ^= 0x01;  // a hex digit of the position
        rx_hex(ZRPOS, 0);
        rx_hex(ZRINIT, 0);
        rx_hex(ZFIN, 0);
        zfake::take();
        EXPECT_EQ(send("offered"), 0);
        EXPECT_EQ(types(zfake::headers_in(zfake::wire)), r.headers);
    }
}

TEST_F(ZSender, SkippedFileLeavesTheQueueAndTheSessionEnds) {
    rx_zrinit(0x23, 0);
    rx_hex(ZSKIP, 0);
    rx_hex(ZFIN, 0);
    zfake::take();
    EXPECT_EQ(send("skipped"), 0);
    EXPECT_EQ(types(zfake::headers_in(zfake::wire)), (std::vector<std::int16_t>{ZRQINIT, ZFILE, ZFIN}));
}

// A receiver that answers the offer, or the session's end, with the same
// request again and again holds the sender only for its attempts.
TEST_F(ZSender, EndlessRepliesToTheOfferOrTheEndAreGivenUp) {
    struct Row {
        const char* label;
        bool take_file;       // ZRPOS, then the file's end acknowledged
        std::int16_t repeat;  // what comes again and again afterwards
    };
    const Row rows[] = {
        {"ZCRC requests to the offer", false, ZCRC},
        {"ZNAK answers to the offer", false, ZNAK},
        {"ZRINIT answers to ZFIN", true, ZRINIT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        zfake::wire.clear();
        zfake::feed.clear();
        rx_zrinit(0x23, 0);
        if (r.take_file) {
            rx_hex(ZRPOS, 0);
            rx_hex(ZRINIT, 0);
        }
        for (int i = 0; i < 200; ++i) rx_hex(r.repeat, 0);
        zfake::take();
        EXPECT_LT(send("data"), 0);
        EXPECT_GT(zfake::feed.size(), 0u) << "the sender read every repeat";
    }
}

// Output held past the put's bound (a peer that stopped reading with flow
// control held): the first subpacket that cannot go ends the send, instead
// of each later one paying the bound again.
std::int32_t g_failed_puts = 0;
std::int32_t put_fails_once_started(hPORT port, std::uint32_t n, const std::uint8_t* buf) {
    if (zfake::wire.size() < 1500) return c_putn_(port, n, buf);  // the offer, the first subpacket
    ++g_failed_puts;
    return XFER_TIMEOUT;
}

TEST_F(ZSender, OutputHeldPastItsBoundEndsTheSend) {
    rx_zrinit(0x23, 0);
    rx_hex(ZRPOS, 0);
    zfake::take();
    port->op_putn = put_fails_once_started;
    g_failed_puts = 0;
    EXPECT_LT(send(lrzsz::random_data(64 * 1024, 9)), 0);
    EXPECT_NE(port->xfer_result, 0);
    EXPECT_LT(g_failed_puts, 8) << "the send went on putting after the line stopped taking";
}

TEST_F(ZSender, NoAnswerGivesTenNoStartEvents) {
    EXPECT_EQ(send("x"), XFER_NO_START);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(saw(XFER_NO_START, i)) << i;
}

TEST_F(ZSender, EmptyQueueSendsNothing) {
    auto* xr = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
    port->xfer = xr;
    EXPECT_EQ(z_tx_(port, 8192, record), -1);
    EXPECT_EQ(port->xfer_result, ERR_NO_FILE);
    EXPECT_TRUE(zfake::wire.empty());
    port->xfer = nullptr;
    pc_free(xr);
}

std::int16_t press_esc(hPORT port, std::int16_t code, std::intptr_t value) {
    record(port, code, value);
    if (code == XFER_BYTES && value >= 2048) vpc::key_push(vpc::KEY_ESC);
    return 0;
}

TEST_F(ZSender, KeyPressDuringStreamingSendsTheCancelSequence) {
    rx_zrinit(0x23, 0);
    rx_hex(ZRPOS, 0);
    zfake::take();
    apptest::write_file("f.bin", lrzsz::random_data(100000, 8));
    ASSERT_EQ(fqueue(0, "f.bin"), 0);
    (void)zmodem_set(port, XPARM_RELEASE, 0);
    ASSERT_EQ(zmodem_set(port, XPARM_ZM_CAPS, CANFC32), 0);
    port->xl.abort_key = 0x011B;
    EXPECT_EQ(fsend(port, 0, XFER_PROTO_ZMODEM, 8192, press_esc), -1);
    EXPECT_EQ(port->xfer_result, RX_USER_ABORT);
    EXPECT_TRUE(saw(RX_USER_ABORT, 3072) || saw(RX_USER_ABORT, 2048));
    std::intptr_t last_bytes = 0;
    for (const auto& e : g_events) if (e.first == XFER_BYTES) last_bytes = e.second;
    EXPECT_LE(last_bytes, 4096);
    const std::string out(zfake::wire.begin(), zfake::wire.end());
    EXPECT_EQ(out.substr(out.size() - 10), "\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08");
}

TEST_F(ZSender, RepeatedZrposAtOnePositionHalvesTheBlock) {
    apptest::write_file("f.bin", lrzsz::random_data(5000, 9));
    ASSERT_EQ(fqueue(0, "f.bin"), 0);
    XferRecord* xr = a_queue[0];
    port->xfer = xr;
    ASSERT_EQ(fmakebuf_(xr, 8192), 0);
    ZmodemParams* zp = port->zmodem;
    zp->block_length = 1024;
    zp->last_sync = 0;
    zp->resync_count = 0;
    const std::uint16_t want[] = {1024, 1024, 1024, 512, 256};
    for (std::uint16_t w : want) {
        rx_hex(ZRPOS, 0);
        zfake::take();
        EXPECT_EQ(z_sync_(port, 0), ZRPOS);
        EXPECT_EQ(zp->block_length, w);
    }
    zp->block_length = 32;
    rx_hex(ZRPOS, 0);
    zfake::take();
    EXPECT_EQ(z_sync_(port, 0), ZRPOS);
    EXPECT_EQ(zp->block_length, 32) << "32 is not halved";
    (void)funload(0, xr->name);
    port->xfer = nullptr;
    pc_free(xr);
    a_queue[0] = nullptr;
}

TEST_F(ZSender, FinSendsOoOnlyAfterZfin) {
    rx_hex(ZACK, 0);
    rx_hex(ZFIN, 0);
    zfake::take();
    EXPECT_EQ(z_s_fin_(port), ZCOMPL);
    const std::string out(zfake::wire.begin(), zfake::wire.end());
    EXPECT_EQ(out.find("OO"), out.size() - 2);
    EXPECT_EQ(types(zfake::headers_in(zfake::wire)), (std::vector<std::int16_t>{ZFIN, ZFIN}));
}

}  // namespace
