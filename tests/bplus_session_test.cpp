// B Plus sessions between the terminal engine (port A) and the host engine
// of tools/bplus_host (port B) on the in-process null-modem pair: the three
// protocol numbers both ways, file information, resume, names, and the
// refusals and failures each side reports.
#include "caravel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "bplus/bplus.h"
#include "support/app_process.h"
#include "support/bplus_pair.h"
#include "support/lrzsz.h"
#include "support/uart_fixture.h"

namespace {

// SetUp hands this to the pair as its clock multiple, so a sanitized build runs the line at a
// quarter of the usual rate.
constexpr double kClock = lrzsz::sanitized() ? 4 : 16;

// One callback event. The text is copied while the callback runs, so a test can compare names
// after the engine has returned without following the pointer in value.
struct Seen {
    std::int16_t code;
    std::intptr_t value;
    std::string text;  // for the events whose value is a name
};
// Global because the callback is a plain function with no context argument. SetUp empties it, and
// a test that runs two transfers must clear it in between, since find() stops at the first match.
std::vector<Seen> g_seen;

std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    Seen s{code, value, {}};
    // For these five codes the value is a pointer to characters. A zero value is not followed and
    // leaves the text empty, so a test sees a null name and an empty name alike.
    if ((code == XFER_FILE_NAME || code == XFER_RENAMED || code == XFER_BP_FILE_INFO + 3 ||
         code == XFER_BP_FILE_INFO + 5 || code == XFER_BP_FILE_INFO + 7) &&
        value != 0) {
        s.text = reinterpret_cast<const char*>(value);
    }
    g_seen.push_back(s);
    return 0;
}

// Returns the first event with this code, or nullptr when there was none. The pointer leads into
// g_seen and goes stale once another transfer appends or the vector is cleared.
const Seen* find(std::int16_t code) {
    for (const Seen& s : g_seen) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

// Both ends of one transfer: the value the engine call returned, the result left in the port, and
// the host thread's own report.
struct Outcome {
    std::int16_t result = 0;
    std::int16_t xfer_result = 0;
    bplus_host::Report host;
};

// Gives each test a fresh temporary directory as current directory and a connected port pair. The
// terminal's files lie in that directory and the host's in its host subdirectory, so a file of the
// same name can exist at both ends.
class BSession : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        dir = apptest::make_temp_dir();
        old_dir = lrzsz::cwd();
        ASSERT_TRUE(lrzsz::change_dir(dir));
        ASSERT_EQ(mkdir((dir + "/host").c_str(), 0755), 0);
        uart_test::PairConfig pc;
        pc.clock_multiple = kClock;
        pair = std::make_unique<uart_test::UartPair>(pc);
        ASSERT_TRUE(pair->ok()) << pair->error;
        kbd_clear_ = 1;  // both engines hold it at 1: no thread writes it
        // Carrier watch on the terminal: a host that fails hangs up.
        for (int i = 0; i < 500 && get_dcd(pair->a) == 0; ++i) {
            // 500 polls of 10 ms bound the wait at about five seconds. The assertion after the
            // loop turns a carrier that never rises into a failure, and only then is the carrier
            // watch switched on.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(get_dcd(pair->a), 1);
        (void)set_tx_xlat(pair->a, XL_CARRIER, 1);
    }
    // The ports close first, and the old current directory comes back before the tree that was
    // current is removed.
    void TearDown() override {
        pair.reset();
        (void)lrzsz::change_dir(old_dir);
        apptest::remove_tree(dir);
    }
    // The host sends host/<name> holding data; the terminal receives.
    bplus_host::Config host_sends(const std::string& name, const std::string& data) {
        // The source goes under host/, so the received copy in the parent directory cannot be
        // mistaken for it. A test may set c.name afterwards to offer the same contents under
        // another name.
        apptest::write_file(dir + "/host/" + name, data);
        bplus_host::Config c;
        c.direction = bplus_host::Direction::Download;
        c.file = dir + "/host/" + name;
        c.timeout_ms = 3000;
        return c;
    }
    bplus_host::Config host_takes() {
        bplus_host::Config c;
        c.direction = bplus_host::Direction::Upload;
        c.dir = dir + "/host";
        c.timeout_ms = 3000;
        return c;
    }
    // Runs the host on its own thread and the terminal engine on the caller's. The host must be
    // started first because the engine call lasts for the whole session, and the report is taken
    // by join() only after the engine has returned. c outlives the thread's work, since the join
    // happens in here.
    Outcome download(const bplus_host::Config& c, std::int16_t protocol = XFER_PROTO_BPLUS_2) {
        bplus_test::HostThread host(c, pair->b);
        Outcome o;
        o.result = bplus_test::receive_on(pair->a, protocol, record);
        o.xfer_result = pair->a->xfer_result;
        o.host = host.join();
        return o;
    }
    // The mirror of download(). local is relative to the temporary directory, which is why the
    // host sees a bare name such as up.bin typed to it.
    Outcome upload(const bplus_host::Config& c, const std::string& local, std::int16_t protocol = XFER_PROTO_BPLUS_2) {
        bplus_test::HostThread host(c, pair->b);
        Outcome o;
        o.result = bplus_test::send_on(pair->a, local, protocol, record);
        o.xfer_result = pair->a->xfer_result;
        o.host = host.join();
        return o;
    }

    std::unique_ptr<uart_test::UartPair> pair;
    std::string dir, old_dir;
};

// ---- the three protocol numbers, both ways ---------------------------------------------

struct ProtocolCase {
    const char* label;
    std::int16_t protocol;
    int plus;  // '+' characters in the answer to ENQ
};
// Makes gtest name the row in a failure instead of dumping the bytes of the struct.
void PrintTo(const ProtocolCase& row, std::ostream* os) { *os << row.label; }
const ProtocolCase kProtocols[] = {
    {"p101", XFER_PROTO_BPLUS_0, 0},
    {"p102", XFER_PROTO_BPLUS_1, 1},
    {"p103", XFER_PROTO_BPLUS_2, 2},
};

class BSessionProtocols : public BSession, public ::testing::WithParamInterface<ProtocolCase> {};

// Sends the same data down and then up over one port pair, so the second session also shows that
// the first left the port usable.
TEST_P(BSessionProtocols, EveryByteValueBothWays) {
    const ProtocolCase& p = GetParam();
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(3000, 3);
    Outcome d = download(host_sends("down.bin", data), p.protocol);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.xfer_result, 0);
    EXPECT_TRUE(d.host.ok) << bplus_host::describe(d.host);
    EXPECT_EQ(d.host.answer_plus, p.plus);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of binary bytes.
    EXPECT_TRUE(apptest::read_file(dir + "/down.bin") == data);
    ASSERT_NE(find(XFER_ENQ_RCVD), nullptr);
    EXPECT_EQ(find(XFER_BP_PARM + 3)->value, 1) << "CRC in effect";

    // Without this, find() would still answer with the download's events during the upload.
    g_seen.clear();
    apptest::write_file(dir + "/up.bin", data);
    Outcome u = upload(host_takes(), "up.bin", p.protocol);
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(u.xfer_result, 0);
    EXPECT_TRUE(u.host.ok) << bplus_host::describe(u.host);
    EXPECT_EQ(u.host.typed_name, "up.bin");
    EXPECT_TRUE(apptest::read_file(dir + "/host/up.bin") == data);
}

INSTANTIATE_TEST_SUITE_P(Numbers, BSessionProtocols, ::testing::ValuesIn(kProtocols),
                         [](const auto& row) { return std::string(row.param.label); });

// A classic host exchanges no "+" packet, even though the terminal offers one under protocol 102.
// The expected packet count is the length over 512 rounded up: 513 bytes would give 1024 / 512 =
// 2. It holds only while the test data is no whole multiple of 512, as the next test shows.
TEST_F(BSession, ClassicHostBothWays) {
    const std::string data = lrzsz::tricky_data();
    bplus_host::Config c = host_sends("c.bin", data);
    c.classic = true;
    Outcome d = download(c, XFER_PROTO_BPLUS_1);
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.host.ok) << bplus_host::describe(d.host);
    EXPECT_FALSE(d.host.plus_exchanged);
    EXPECT_TRUE(apptest::read_file(dir + "/c.bin") == data);
    EXPECT_EQ(find(XFER_BP_PARM + 1), nullptr) << "no parameters were negotiated";

    bplus_host::Config t = host_takes();
    t.classic = true;
    apptest::write_file(dir + "/u.bin", data);
    Outcome u = upload(t, "u.bin", XFER_PROTO_BPLUS_0);
    EXPECT_EQ(u.result, 0);
    EXPECT_TRUE(u.host.ok) << bplus_host::describe(u.host);
    // 512-byte blocks and the B checksum; DLE and ETX quoted all the same.
    EXPECT_EQ(u.host.data_packets, (data.size() + 511) / 512);
    EXPECT_TRUE(apptest::read_file(dir + "/host/u.bin") == data);
}

// An upload of a multiple of the block ends with an empty data packet.
TEST_F(BSession, UploadOfWholeBlocksEndsWithAnEmptyPacket) {
    apptest::write_file(dir + "/k.bin", lrzsz::random_data(1024, 9));
    bplus_host::Config t = host_takes();
    // Block sizes count in units of 128 bytes, so 4 means 512 and the 1024 bytes fill exactly two
    // packets before the empty one.
    t.bs = 4;
    Outcome u = upload(t, "k.bin");
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(u.host.data_packets, 3u) << "512, 512 and 0 bytes";
    EXPECT_EQ(apptest::read_file(dir + "/host/k.bin").size(), 1024u);
}

// ---- file information -------------------------------------------------------------------

TEST_F(BSession, FileInformationEvents) {
    bplus_host::Config c = host_sends("information.bin", lrzsz::random_data(123456, 4));
    c.send_info = true;
    Outcome d = download(c);
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.host.info_sent);
    ASSERT_NE(find(XFER_FILE_SIZE), nullptr);
    EXPECT_EQ(find(XFER_FILE_SIZE)->value, 123456);
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 0)->value, 'B');
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 1)->value, 'N');
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 2)->value, 0);
    // The field holds seven characters, so only the start of information.bin arrives.
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 3)->text, "informa");
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 4)->value, 0);
    // Passes for a null pointer as well as for an empty string, because record() leaves the text
    // empty in both cases.
    EXPECT_EQ(find(XFER_BP_FILE_INFO + 7)->text, "");
    EXPECT_EQ(apptest::read_file(dir + "/information.bin").size(), 123456u);
}

// ---- resume -----------------------------------------------------------------------------------

enum class Local { None, GoodPart, WrongPart, Complete, Longer };

// One resume attempt. When both expectations are false, no resume was tried at all, either because
// it was not asked for or because there was no local file.
struct ResumeCase {
    const char* label;
    Local local;
    bool ask;   // XPARM_BP_RESUME set
    bool crc;
    bool expect_resumed, expect_refused;
};
void PrintTo(const ResumeCase& row, std::ostream* os) { *os << row.label; }
// A complete file counts as resumed with nothing left to send. A longer one is refused and
// rewritten, like a part whose check does not match.
const ResumeCase kResume[] = {
    {"good_part_crc", Local::GoodPart, true, true, true, false},
    {"good_part_checksum", Local::GoodPart, true, false, true, false},
    {"wrong_part_rewritten", Local::WrongPart, true, true, false, true},
    {"wrong_part_checksum", Local::WrongPart, true, false, false, true},
    {"complete_file", Local::Complete, true, true, true, false},
    {"longer_file_rewritten", Local::Longer, true, true, false, true},
    {"not_asked_overwrites", Local::GoodPart, false, true, false, false},
    {"nothing_to_resume", Local::None, true, true, false, false},
};

class BSessionResume : public BSession, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(BSessionResume, Row) {
    const ResumeCase& r = GetParam();
    const std::string data = lrzsz::random_data(20000, 8);
    std::string local;
    switch (r.local) {
    case Local::None: break;
    case Local::GoodPart: local = data.substr(0, 7777); break;
    // Same length as the good part, 7000 + 1 + 776 = 7777, so only the check can tell them apart.
    // The row depends on the random byte at offset 7000 not being an X already.
    case Local::WrongPart: local = data.substr(0, 7000) + "X" + data.substr(7001, 776); break;
    case Local::Complete: local = data; break;
    case Local::Longer: local = data + "tail"; break;
    }
    if (r.local != Local::None) apptest::write_file(dir + "/r.bin", local);
    bplus_host::Config c = host_sends("r.bin", data);
    // Chooses the check that guards the resume: 1 for the CRC, 0 for the B checksum.
    c.cm = r.crc ? 1 : 0;
    if (r.ask) {
        ASSERT_EQ(b_set(pair->a, XPARM_BP_RESUME, 1), 0);
    }
    Outcome d = download(c);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.xfer_result, 0);
    EXPECT_TRUE(d.host.ok) << bplus_host::describe(d.host);
    EXPECT_TRUE(apptest::read_file(dir + "/r.bin") == data);
    EXPECT_EQ(d.host.resumed, r.expect_resumed);
    EXPECT_EQ(d.host.resume_refused, r.expect_refused);
    const Seen* at = find(XFER_RESUME_AT);
    // The event reports the attempt and not its success: it also comes in the rows where the host
    // refuses, with the local size as its value.
    EXPECT_EQ(at != nullptr, r.ask && r.local != Local::None);
    if (at != nullptr) {
        EXPECT_EQ(at->value, static_cast<std::intptr_t>(local.size()));
    }
    if (r.expect_resumed) {
        EXPECT_EQ(d.host.resume_at, local.size());
        // For the good part that is 20000 - 7777 = 12223 bytes, and for the complete file 0.
        EXPECT_EQ(d.host.bytes, data.size() - local.size()) << "only the rest was sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BSessionResume, ::testing::ValuesIn(kResume),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- names --------------------------------------------------------------------------------

TEST_F(BSession, NamesStayInTheReceiveDirectory) {
    bplus_host::Config c = host_sends("x.bin", "evil");
    c.name = "../../etc/evil.bin";
    Outcome d = download(c);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(apptest::read_file(dir + "/evil.bin"), "evil");
    EXPECT_EQ(find(XFER_FILE_NAME)->text, "evil.bin");

    g_seen.clear();
    // The last component here is "..", which is reduced to an empty name, so the engine falls back
    // to its default.
    c.name = "C:\\..";
    d = download(c);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(apptest::read_file(dir + "/temp0000.$$$"), "evil") << "an unusable name gives the default";
}

TEST_F(BSession, GivenNameAndProtectedFiles) {
    apptest::write_file(dir + "/keep.bin", "old");
    // The name set here wins over the one the host offers. With protection on, the existing file
    // stays and the incoming one takes the extension DL0.
    ASSERT_EQ(b_set(pair->a, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("keep.bin")), 0);
    ASSERT_EQ(b_set(pair->a, XPARM_PROTECT_FILES, 1), 0);
    Outcome d = download(host_sends("offered.bin", "new"));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(apptest::read_file(dir + "/keep.bin"), "old");
    EXPECT_EQ(apptest::read_file(dir + "/keep.DL0"), "new");
    ASSERT_NE(find(XFER_RENAMED), nullptr);
    EXPECT_EQ(find(XFER_RENAMED)->text, "keep.DL0");
    EXPECT_FALSE(apptest::file_exists(dir + "/offered.bin")) << "the name given is kept";
}

// ---- refusals and failures --------------------------------------------------------------------

TEST_F(BSession, DownloadInASendSessionIsRefused) {
    apptest::write_file(dir + "/mine.bin", "mine");
    Outcome o = upload(host_sends("theirs.bin", "theirs"), "mine.bin");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.xfer_result, XFER_WRITE_ERROR);
    EXPECT_FALSE(o.host.ok);
    EXPECT_EQ(o.host.terminal_failure, 'A');
    // Looks in the terminal's directory; the host's own copy lies in host/ and is still there.
    EXPECT_FALSE(apptest::file_exists(dir + "/theirs.bin"));
}

TEST_F(BSession, UploadInAReceiveSessionFindsNoFile) {
    bplus_host::Config t = host_takes();
    // The terminal has no file name to type in a receive session, so the host must not wait for
    // one.
    t.read_name = false;
    Outcome o = download(t);
    EXPECT_EQ(o.result, ERR_NO_FILE);
    EXPECT_EQ(o.xfer_result, ERR_NO_FILE);
    EXPECT_EQ(o.host.terminal_failure, 'A');
}

TEST_F(BSession, HostBreaksOffADownload) {
    bplus_host::Config c = host_sends("f.bin", lrzsz::random_data(10000, 1));
    // The host gives up after three blocks of 1024 bytes, which is where the 3072 below comes
    // from.
    c.fail_at = 3;
    Outcome d = download(c);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.xfer_result, XFER_REMOTE_CANCEL);
    EXPECT_EQ(apptest::read_file(dir + "/f.bin").size(), 3072u) << "what came is kept";
}

TEST_F(BSession, HostBreaksOffAnUpload) {
    apptest::write_file(dir + "/g.bin", lrzsz::random_data(10000, 2));
    bplus_host::Config t = host_takes();
    t.fail_at = 2;
    t.ws = 3;
    // With a window of 3 on both sides, the terminal may have further packets under way when the
    // host's failure reaches it.
    ASSERT_EQ(b_set(pair->a, XPARM_BP_SEND_WINDOW, 3), 0);
    Outcome u = upload(t, "g.bin");
    EXPECT_EQ(u.result, -1);
    EXPECT_EQ(u.xfer_result, XFER_REMOTE_CANCEL);
    EXPECT_EQ(u.host.terminal_failure, 0) << "no failure packet goes back to a host that gave up";
}

TEST_F(BSession, HighBitEnqStartsAnUpload) {
    apptest::write_file(dir + "/h.bin", "high");
    bplus_host::Config t = host_takes();
    // The host sends its ENQ with the high bit set, and the session must treat it like the plain
    // one.
    t.enq_high = true;
    Outcome u = upload(t, "h.bin");
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(apptest::read_file(dir + "/host/h.bin"), "high");
}

}  // namespace
