// Kermit sender and receiver against scripted peers: the other side's
// packets are prepared in advance, what the engine answers is read back as
// packets. The machine's clock is manual, so time-outs cost no real time.
#include "caravel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/kermit_wire.h"
#include "support/xfer_files.h"
#include "support/zmodem_fake.h"
#include "vpc/machine/machine.h"

namespace {

using kwire::packet;

// A remote's Send-Init: MAXL 94, TIME 10, no padding, EOL CR, "#", "Y", "1", "~".
const std::string kRemoteInit = "~* @-#Y1~";

// Filled by record, the callback given to both freceive and fsend. It grows until cleared, so a
// test that runs two transfers sees the events of both unless it clears the list between them.
std::vector<std::pair<std::int16_t, std::intptr_t>> g_events;
std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    g_events.emplace_back(code, value);
    return 0;
}
int count_events(std::int16_t code) {
    int n = 0;
    for (const auto& e : g_events) n += e.first == code ? 1 : 0;
    return n;
}

// The engine runs in the test's own thread, so nothing can answer it while it works: a test queues
// the peer's whole side with feed, runs receive or send to its end, and only then examines the
// packets, files and events. A script that ends early is how a test produces silence.
class KEngine : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        vpc::MachineConfig mc;
        mc.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(mc);
        port = zfake::open_port();
        ASSERT_NE(port, nullptr);
        zfake::flush_discards = false;  // the script is queued before the engine runs
        ASSERT_EQ(kermit_set(port, XPARM_INIT, 0), 0);
    }
    void TearDown() override {
        (void)kermit_set(port, XPARM_RELEASE, 0);
        zfake::close_port(port);
    }
    // Appends to what is still unread. Before a second run in the same test the feed is cleared,
    // or packets left by the first would open the next session.
    void feed(const std::string& s) { zfake::feed.insert(zfake::feed.end(), s.begin(), s.end()); }
    // Gives the engine's packets since the wire was last cleared as type and sequence number, so
    // "Y0 N3" is an ACK of packet 0 and a NAK for packet 3.
    std::string replies() const { return kwire::summary(kwire::packets_in(zfake::wire)); }
    std::int16_t receive() { return freceive(port, XFER_PROTO_KERMIT, 4096, record); }
    std::int16_t send(const std::string& name) {
        // EXPECT is used because an ASSERT can only stand in a function returning void; a file
        // that could not be queued is reported and the send is still tried.
        EXPECT_EQ(fqueue(0, name.c_str()), 0);
        return fsend(port, 0, XFER_PROTO_KERMIT, 4096, record);
    }
    // The usual start of a received session: Send-Init and a header.
    void feed_start(const std::string& name) {
        // These two packets use the numbers 0 and 1, so a script that follows has to go on with 2.
        feed(packet(0, 'S', kRemoteInit));
        feed(packet(1, 'F', name));
    }

    // Declared first and so destroyed last, after the machine. The tests use relative file names,
    // which land in this directory.
    xfer_test::ScratchDir dir;
    std::unique_ptr<vpc::Machine> machine;
    hPORT port = nullptr;
};

std::string read_text(const std::string& name) {
    const auto v = xfer_test::read_file(name);
    return std::string(v.begin(), v.end());
}

TEST_F(KEngine, ReceiverStoresADuplicateOnceAndNaksADamagedPacket) {
    feed_start("C:\\DIR\\FILE.DAT");
    feed(packet(2, 'D', "hello"));
    feed(packet(2, 'D', "hello"));  // its ACK was lost: sent again
    std::string damaged = packet(3, 'D', " world");
    // One flipped bit near the end makes the packet's contents and its check disagree, while its
    // number is still readable.
    damaged[damaged.size() - 2] ^= 4;
    feed(damaged);
    feed(packet(3, 'D', " world"));
    feed(packet(4, 'Z', ""));
    feed(packet(5, 'B', ""));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(port->xfer_result, 0);
    EXPECT_EQ(read_text("FILE.DAT"), "hello world");
    // The repeated packet 2 is acknowledged again but stored once: without the second Y2 the
    // sender would be stuck, and storing it twice would give "hellohello world". The damaged
    // packet 3 draws N3, and its good copy Y3.
    EXPECT_EQ(replies(), "Y0 Y1 Y2 Y2 N3 Y3 Y4 Y5");
    const auto sent = kwire::packets_in(zfake::wire);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].data, "~# @-#Y1~") << "our Send-Init: QBIN Y on an 8-bit line";
}

TEST_F(KEngine, ReceiverAnswersASendInitAndAnEndOfFileSentAgain) {
    feed(packet(0, 'S', kRemoteInit));
    std::string damaged = packet(1, 'F', "x.bin");
    // Index 3 is the type, after the mark, the length and the sequence number. Changing it without
    // a new check makes the packet invalid.
    damaged[3] = 'Q';
    feed(damaged);                        // NAKed: the NAK is now our last packet
    feed(packet(0, 'S', kRemoteInit));    // the sender missed our Send-Init ACK
    feed(packet(1, 'F', "x.bin"));
    feed(packet(2, 'D', "abc"));
    feed(packet(3, 'Z', ""));
    feed(packet(3, 'Z', ""));             // its ACK was lost
    feed(packet(4, 'B', ""));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(read_text("x.bin"), "abc");
    const auto sent = kwire::packets_in(zfake::wire);
    EXPECT_EQ(kwire::summary(sent), "Y0 N1 Y0 Y1 Y2 Y3 Y3 Y4");
    ASSERT_GE(sent.size(), 3u);
    // The sender needs our parameters, not just an acknowledgement. Repeating whatever was sent
    // last would have given N1 here, and an empty Y0 would have lost the parameters.
    EXPECT_EQ(sent[2].data, sent[0].data) << "the Send-Init ACK itself is sent again";
}

TEST_F(KEngine, ReceivedNamesStayInTheReceiveDirectory) {
    struct Row {
        const char* offered;
        const char* stored;
    };
    // Directories are cut off at either kind of slash and at a drive's colon. A name with nothing
    // usable left, such as "dir/" or "..", gets the temporary name instead of being refused.
    const Row rows[] = {
        {"../up.bin", "up.bin"},        {"/etc/passwd.x", "passwd.x"},  {"C:\\DIR\\FILE.DAT", "FILE.DAT"},
        {"A:ORDER.TXT", "ORDER.TXT"},   {"..", "temp0000.$$$"},         {"", "temp0000.$$$"},
        {"dir/", "temp0000.$$$"},       {"Mixed Case.Txt", "Mixed Case.Txt"},
    };
    // Receiving one level down makes an escape visible: a file stored as "../up.bin" would still
    // be inside the scratch directory, where the recursive count at the end finds it.
    std::filesystem::create_directory("in");
    std::filesystem::current_path("in");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.offered);
        zfake::feed.clear();
        feed_start(r.offered);
        // The expected name also serves as the contents, which ties each stored file to its row.
        // None of these names holds a prefix character, so the data decodes to itself.
        feed(packet(2, 'D', r.stored));
        feed(packet(3, 'Z', ""));
        feed(packet(4, 'B', ""));
        EXPECT_EQ(receive(), 0);
        EXPECT_EQ(read_text(r.stored), r.stored);
        // Three rows expect the same temporary name, so each has to leave it free for the next;
        // the final count of 0 relies on this too.
        std::filesystem::remove(r.stored);
    }
    std::filesystem::current_path("..");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 0u) << "nothing stays behind, nothing lands outside";
}

TEST_F(KEngine, ProtectKeepsTheOldFileAndAReceiveNameApplies) {
    xfer_test::write_file("keep.bin", {'o', 'l', 'd'});
    ASSERT_EQ(kermit_set(port, XPARM_PROTECT_FILES, 1), 0);
    // The offered name already exists. With protection on, the new file takes the extension DL0,
    // the old one stays untouched, and the change of name is reported once.
    feed_start("keep.bin");
    feed(packet(2, 'D', "new"));
    feed(packet(3, 'Z', ""));
    feed(packet(4, 'B', ""));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(read_text("keep.bin"), "old");
    EXPECT_EQ(read_text("keep.DL0"), "new");
    EXPECT_EQ(count_events(XFER_RENAMED), 1);

    // A receive name: both files of a batch go into it, the second
    // replacing the first.
    ASSERT_EQ(kermit_set(port, XPARM_PROTECT_FILES, 0), 0);
    const char* as = "as.dat";
    ASSERT_EQ(kermit_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(as)), 0);
    zfake::feed.clear();
    zfake::wire.clear();
    feed_start("one.bin");
    // The first file is deliberately longer than the second: had the second only been written over
    // it, the tail of the first would remain and the comparison with "second" would fail.
    feed(packet(2, 'D', "first file, longer"));
    feed(packet(3, 'Z', ""));
    feed(packet(4, 'F', "two.bin"));
    feed(packet(5, 'D', "second"));
    feed(packet(6, 'Z', ""));
    feed(packet(7, 'B', ""));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(read_text("as.dat"), "second");
    EXPECT_FALSE(xfer_test::file_exists("one.bin"));
    EXPECT_FALSE(xfer_test::file_exists("two.bin"));
}

TEST_F(KEngine, ReceiverRefusesDataThatWouldDecodeBadly) {
    feed_start("r.bin");
    feed(packet(2, 'D', "abc#"));      // ends inside a control prefix
    // A count is sent as its value plus 32, so 0x7F means 95, one more than the largest printable
    // count of 94. The literal is split because the letter a would otherwise be read as part of
    // the hex escape.
    feed(packet(2, 'D', "~\x7F" "a"));  // a repeat count no encoder makes
    // Here the second tilde is the count, 126 - 32 = 94, applied to the a; the doubled # then
    // stands for one literal #. That gives the 95 characters expected below.
    feed(packet(2, 'D', "~~a##"));
    feed(packet(3, 'Z', ""));
    feed(packet(4, 'B', ""));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(replies(), "Y0 Y1 N2 N2 Y2 Y3 Y4");
    // Nothing of the refused packets may reach the file, not even the "abc" that decoded well
    // before the broken prefix.
    EXPECT_EQ(read_text("r.bin"), std::string(94, 'a') + "#");
}

TEST_F(KEngine, ReceiverGivesUpAfterItsReadsOfSilence) {
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    const double seconds = static_cast<double>(vpc::now_ns() - t0) / 1e9;
    // The 3 s are the receiver's own default, the same value its Send-Init announces as '#', 35 -
    // 32 = 3. No remote has been heard yet that could ask for another.
    EXPECT_NEAR(seconds, 15, 1) << "five reads of 3 s";
    EXPECT_EQ(count_events(XFER_NO_START), 5);
    EXPECT_TRUE(zfake::wire.empty()) << "nothing is sent before a Send-Init";
}

TEST_F(KEngine, ReceiverDeletesAFileItGaveUpOn) {
    feed_start("part.bin");
    feed(packet(2, 'D', "some"));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    EXPECT_FALSE(xfer_test::file_exists("part.bin"));
    // After the last data packet each silent read is answered with a NAK, and the fifth ends the
    // session. The unfinished file is then deleted unless partial files are to be kept, as the
    // second run shows.
    EXPECT_EQ(count_events(XFER_NAK_SENT), 5);

    ASSERT_EQ(kermit_set(port, XPARM_KEEP_PARTIAL, 1), 0);
    zfake::feed.clear();
    feed_start("part.bin");
    feed(packet(2, 'D', "some"));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(read_text("part.bin"), "some");
}

TEST_F(KEngine, ReceiverOnAParityLineAsksForEighthBitPrefixing) {
    port->kermit->parity = 2;
    feed(packet(0, 'S', kRemoteInit, true));
    feed(packet(1, 'F', "p.bin", true));
    // With & as the eighth-bit prefix, "&#M" is control-M, 0x0D, with bit 7 set, so 0x8D, and "&A"
    // is 0x41 with bit 7 set, so 0xC1.
    feed(packet(2, 'D', "&#M&A", true));
    feed(packet(3, 'Z', "", true));
    feed(packet(4, 'B', "", true));
    EXPECT_EQ(receive(), 0);
    const auto sent = kwire::packets_in(zfake::wire);  // checks of 7-bit characters match too
    ASSERT_FALSE(sent.empty());
    // The remote's Y only says that it is willing to prefix; on a parity line our answer has to
    // name the character, &, where an 8-bit line answers Y.
    EXPECT_EQ(sent[0].data, "~# @-#&1~");
    EXPECT_EQ(read_text("p.bin"), "\x8D\xC1");
}

TEST_F(KEngine, RemoteErrorEndsTheReception) {
    feed_start("e.bin");
    feed(packet(2, 'D', "abc"));
    feed(packet(3, 'E', "disk full"));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(port->xfer_result, XFER_REMOTE_CANCEL);
    // The error packet is itself acknowledged before the session ends, and the result names the
    // remote as the cause, not a time-out.
    EXPECT_EQ(replies(), "Y0 Y1 Y2 Y3");
    EXPECT_EQ(count_events(XFER_KERMIT_PKT + KPKT_ERROR), 1);
}

// ---- the sender --------------------------------------------------------------------------

TEST_F(KEngine, SenderResendsOnAStaleAckAndHonoursAShortSendInit) {
    // Remote Send-Init without the 8th-bit and repeat fields: bytes with
    // bit 7 go as they are, runs are not compressed.
    const std::string name = "A:\\OUT\\ORDER.TXT";
    xfer_test::write_file(name, {'a', 'a', 'a', 'a', 0xE1, 'b'});
    // This reply stops after the control prefix. The fields left out count as not agreed, so both
    // stay 0 in use[] and the data goes out without those encodings.
    feed(packet(0, 'Y', "~* @-#"));
    feed(packet(1, 'Y', ""));
    feed(packet(1, 'Y', ""));  // an ACK for the packet before: D2 goes again
    feed(packet(2, 'Y', ""));
    feed(packet(3, 'Y', ""));
    feed(packet(4, 'Y', ""));
    EXPECT_EQ(send(name), 0);
    EXPECT_EQ(port->xfer_result, 0);
    const auto sent = kwire::packets_in(zfake::wire);
    // The stale Y1 makes the sender repeat packet 2 and not move on to the end of file. The later
    // Y2 then completes it, and numbering continues without a gap.
    EXPECT_EQ(kwire::summary(sent), "S0 F1 D2 D2 Z3 B4");
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[1].data, "ORDER.TXT") << "the header carries the base name";
    EXPECT_EQ(sent[2].data, "aaaa\xE1" "b");
    EXPECT_EQ(port->kermit->use[KF_QBIN], 0);
    EXPECT_EQ(port->kermit->use[KF_REPT], 0);
}

TEST_F(KEngine, SenderTakesTheFifthTryButNotASixth) {
    for (int naks : {4, 5}) {
        SCOPED_TRACE(naks);
        zfake::feed.clear();
        zfake::wire.clear();
        g_events.clear();
        xfer_test::write_file("n.bin", {'x', 'y'});
        feed(packet(0, 'Y', kRemoteInit));
        feed(packet(1, 'Y', ""));
        // Each NAK costs one try of packet 2. After four the fifth copy is acknowledged and the
        // file completes; the fifth NAK uses up the last try, so the ACK queued behind it comes
        // too late.
        for (int i = 0; i < naks; ++i) feed(packet(2, 'N', ""));
        feed(packet(2, 'Y', ""));
        feed(packet(3, 'Y', ""));
        feed(packet(4, 'Y', ""));
        const std::int16_t r = send("n.bin");
        EXPECT_EQ(count_events(XFER_NAK_RCVD), naks);
        if (naks == 4) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(port->xfer_result, 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(port->xfer_result, XFER_NO_START);
        }
    }
}

TEST_F(KEngine, SenderWaitsTheRemotesTimePerCharacter) {
    xfer_test::write_file("t.bin", {'x'});
    feed(packet(0, 'Y', kRemoteInit));  // TIME 10
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(send("t.bin"), -1);
    EXPECT_EQ(port->xfer_result, XFER_NO_START);
    const double seconds = static_cast<double>(vpc::now_ns() - t0) / 1e9;
    // The wait comes from the remote's Send-Init, where '*' is 42 - 32 = 10 s, and not from the
    // sender's own default. Only packet 0 is answered, so all five tries fall on the header.
    EXPECT_NEAR(seconds, 50, 1.5) << "five tries of the header, 10 s each";
    EXPECT_EQ(count_events(XFER_NO_START), 5);
}

TEST_F(KEngine, SenderAnswersARemoteErrorAndAnUnexpectedReplyFails) {
    xfer_test::write_file("u.bin", {'x'});
    feed(packet(0, 'Y', kRemoteInit));
    feed(packet(1, 'E', "no room"));
    EXPECT_EQ(send("u.bin"), -1);
    EXPECT_EQ(port->xfer_result, XFER_REMOTE_CANCEL);
    // The sender closes with an error packet of its own under the number of the packet that
    // failed, and sends no data.
    EXPECT_EQ(replies(), "S0 F1 E1");

    zfake::feed.clear();
    zfake::wire.clear();
    // This packet is valid and carries the expected number, but it is neither an ACK nor a NAK.
    // The test fixes only that the send fails with some reason, not which one.
    feed(packet(0, 'S', kRemoteInit));  // a Send-Init answered by a Send-Init
    EXPECT_EQ(send("u.bin"), -1);
    EXPECT_NE(port->xfer_result, 0) << "not reported as success";
}

}  // namespace
