// The console display of transfer events (XFER_PROGRESS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/xfer_progress.h"
#include "vpc/machine/machine.h"
#include "xfer/xfer.h"

namespace {

// Checks, character for character, what the console shows for transfer events. Tests pass an event
// code and a value to `shown`, which captures standard output around one XFER_PROGRESS call and
// returns the text. The value is a number or a pointer to a string, depending on the code, and
// `text` makes the pointer form. The only state carried from one event to the next that the tests
// look at is the global `file_started`, which the fixture sets to 1 and the start-of-header test
// resets.
const char kEmpty[] = "";
const char kAttn[] = "\x18+++";
const char kName[] = "UPDATES.ZIP";
const char kCommand[] = "ls -l";

// Event values travel as one integer type, so a string goes as its address and must outlive the
// call.
std::intptr_t text(const char* s) { return reinterpret_cast<std::intptr_t>(s); }

class Progress : public ::testing::Test {
protected:
    // File dates are shown in local time, so the zone is fixed to UTC before anything is
    // formatted; otherwise the expected dates would depend on the host. With `file_started` at 1 a
    // start-of-header event gives only a newline, as the table below expects.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        port_ = port_alloc();
        ASSERT_NE(port_, nullptr);
        file_started = 1;
    }
    // The port is released while the machine it was made on still exists.
    void TearDown() override {
        port_free(port_);
        machine_.reset();
    }
    // What the console shows for one event.
    std::string shown(std::int16_t code, std::intptr_t value) {
        ::testing::internal::CaptureStdout();
        // Every event must return 0, even one that shows nothing or an unknown code, so the
        // display never stops a transfer.
        const std::int16_t rc = XFER_PROGRESS(port_, code, value);
        std::fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << "code " << code;
        return out;
    }

    std::unique_ptr<vpc::Machine> machine_;
    hPORT port_ = nullptr;
};

struct Row {
    std::int16_t code;
    std::intptr_t value;
    const char* console;
};

// One row for each text, compared exactly. Where a code has no text, the fallback shows the code
// itself in hex: the Kermit base plus 7 gives 0x1007, and the ZMODEM base plus 20 gives 0x2014. A
// negative code is shown as 16 bits, so ERR_NO_MEMORY appears as 0xff9a and not with the sign
// spread over 32 bits. XFER_TX_START is known but silent, which differs from unknown.
TEST_F(Progress, EveryEventText) {
    const Row rows[] = {
        {RX_NO_CARRIER, 4096, "Connection lost at 4096 bytes\n"},
        {RX_USER_ABORT, 0, "Keyboard cancel received\n"},
        {RX_TIMEOUT, 0, "No character received\n"},
        {XFER_OK, 0, "File transfer successfully completed\n"},
        {XFER_KERMIT_PKT + 0, 1, "ABORT at packet 1\n"},
        {XFER_KERMIT_PKT + 1, 2, "BREAK at packet 2\n"},
        {XFER_KERMIT_PKT + 2, 5, "DATA at packet 5\n"},
        {XFER_KERMIT_PKT + 3, 3, "ERROR at packet 3\n"},
        {XFER_KERMIT_PKT + 4, 4, "FILE HEADER at packet 4\n"},
        {XFER_KERMIT_PKT + 5, 0, "SEND-INIT at packet 0\n"},
        {XFER_KERMIT_PKT + 6, 9, "END OF FILE at packet 9\n"},
        {XFER_KERMIT_PKT + 7, 9, "Unrecognized error report 0x1007\n"},
        {XFER_ZFRAME + 2, text(kAttn), "Receiver's ATTN sequence is \"\\x18+++\"\n"},  // escaped
        {XFER_ZFRAME + 2, text(kEmpty), "Receiver's ATTN sequence is EMPTY\n"},
        {XFER_ZFRAME + 2, 0, "Receiver's ATTN sequence is EMPTY\n"},
        {XFER_ZFRAME + 14, 123456, "Remote sent ZCHALLENGE 123456\n"},
        {XFER_ZFRAME + 17, static_cast<std::intptr_t>(0xFFFFFFF0u), "Free space is 4294967280 bytes\n"},
        {XFER_ZFRAME + 18, text(kCommand), "Remote sent command ls -l\n"},
        {XFER_ZFRAME + 20, 0, "Unrecognized error report 0x2014\n"},
        {XFER_SENT_SEQ, 7, "Sent sequence number 7\n"},
        {XFER_BAD_PKTNUM, 0, "Bad packet number\n"},
        {XFER_CRC_ERROR, 0, "CRC/checksum error\n"},
        {XFER_RESUME_AT, 1024, "Attempting download resume at 1024 bytes\n"},
        {XFER_RECOVERY_AT, 2048, "File recovery at 2048 bytes\n"},
        {XFER_FINAL_ACK, 0, "Final ACK received!\n"},
        {XFER_FILE_DATE, 741390548, "File Date: Tue Jun 29 21:49:08 1993\n\n"},
        {XFER_FILE_DATE, 1000000000, "File Date: Sun Sep  9 01:46:40 2001\n\n"},
        {XFER_FILE_DATE, 0, "File Date: Not reported\n"},
        {XFER_FILE_NAME, text(kName), "File Name: UPDATES.ZIP\n"},
        {XFER_FILE_NAME, 0, "\n"},
        {XFER_NO_FREE_NAME, 0, "Unrecognized error report 0x4007\n"},
        {XFER_FILE_SIZE, 51234, "File Size: 51234\n"},
        {XFER_FILE_SIZE, 0, "\n"},
        {XFER_TX_START, 1, ""},
        {XFER_FILE_END, 0, "End of transfer of this file\n"},
        {XFER_BAD_CHAR, 0, "Unrecognized character received\n"},
        {XFER_RENAMED, text(kName), "Renamed incoming file to UPDATES.ZIP\n"},
        {XFER_ACK_RCVD, 0, "ACK packet received\n"},
        {XFER_CAN_RCVD, 0, "CAN received!\n"},
        {XFER_ENQ_RCVD, 0, "ENQ received\n"},
        {XFER_NAK_RCVD, 0, "NAK packet received\n"},
        {XFER_RCVD_SEQ, 12, "Received sequence number 12\n"},
        {XFER_SOH_RCVD, 0, "\n"},  // file_started is 1
        {XFER_STX_RCVD, 0, "\n"},
        {XFER_CALIBRATING, 300, "At 300 bytes. Calibrating...\n"},
        {XFER_TIMEOUT, 3, "Timed out waiting for remote. Attempt 3\n"},
        {XFER_ACK_SENT, 0, "ACK packet sent\n"},
        {XFER_TX_DRAIN, 0, "Waiting for transmit buffer to empty\n"},
        {XFER_CAN_SENT, 0, "CAN sent!\n"},
        {XFER_NAK_SENT, 0, "NAK packet sent\n"},
        {XFER_USING_CHECKSUM, 0, "Using checksum error correction\n"},
        {XFER_USING_CRC, 0, "Using CRC error correction\n"},
        {XFER_USING_XMODEM, 0, "Using XMODEM\n"},
        {XFER_USING_XMODEM_1K, 0, "Using XMODEM-1K\n"},
        {XFER_USING_XMODEM_CRC, 0, "Using XMODEM-CRC\n"},
        {XFER_USING_YMODEM, 0, "Using YMODEM protocol\n"},
        {XFER_USING_YMODEM_G, 0, "Using YMODEM-g protocol\n"},
        {XFER_BYTES, 1024, "\rBytes 1024"},
        {XFER_RX_BYTES, 2048, "Receive bytes 2048\n"},
        {XFER_TX_BYTES, 4096, "Sent bytes 4096\n"},
        {XFER_WAIT_HOST, 0, "Waiting for host\n"},
        {XFER_WINDOW, 2, "Window size 2\n"},
        {XFER_QUOTE_BYTES, 16, "Quote bytes 16\n"},
        {XFER_WRITE_ERROR, 0, "I/O Error Writing to Disk\n"},
        {XFER_DISK_FULL, 0, "Disk full\n"},
        {XFER_NO_START, 2, "Remote did not start. Attempt 2\n"},
        {XFER_REMOTE_CANCEL, 0, "Remote Cancelled\n"},
        {XFER_UNSPECIFIED, 0, "Unspecified error\n"},
        {ERR_NO_MEMORY, 0, "Unrecognized error report 0xff9a\n"},
        {XFER_BP_HOST_PARM + 3, 0, "Unrecognized error report 0x3003\n"},
        {XFER_BP_FILE_INFO + 2, 0, "Unrecognized error report 0x3042\n"},
        {XFER_BP_RCVD_TYPE, 'N', "Unrecognized error report 0x3053\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(shown(r.code, r.value), r.console) << "code " << r.code;
}

// The frame numbers left out, 2, 14, 17 and 18, have texts in the table above, and 20 is the first
// past the known range. These print nothing at all, not even a newline.
TEST_F(Progress, SilentZmodemFrames) {
    for (std::int16_t frame : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 19}) {
        EXPECT_EQ(shown(static_cast<std::int16_t>(XFER_ZFRAME + frame), 0), "") << "frame " << frame;
    }
}

// Values arrive in a pointer-sized integer, but only the low 32 bits count. Sent bytes are shown
// signed, so -5 stays -5; a resume position is unsigned, so -1 becomes 4294967295; and 0x100000005
// loses its upper half and shows as 5.
TEST_F(Progress, SignedAndUnsignedValuesKeepTheir32BitMeaning) {
    EXPECT_EQ(shown(XFER_TX_BYTES, -5), "Sent bytes -5\n");
    EXPECT_EQ(shown(XFER_RESUME_AT, -1), "Attempting download resume at 4294967295 bytes\n");
    EXPECT_EQ(shown(XFER_WINDOW, static_cast<std::intptr_t>(0x100000005LL)), "Window size 5\n");
}

// `file_started` is a latch. The first header event sets it and shows the text only when its value
// is 0; after that, events of either kind give just a newline until something sets the latch back
// to 0.
TEST_F(Progress, StartOfHeaderIsShownOnceAndOnlyForValueZero) {
    file_started = 0;
    EXPECT_EQ(shown(XFER_SOH_RCVD, 0), "Received Start of Header\n");
    EXPECT_EQ(file_started, 1);
    EXPECT_EQ(shown(XFER_SOH_RCVD, 0), "\n");
    EXPECT_EQ(shown(XFER_STX_RCVD, 0), "\n");

    // The first event uses up the latch although it shows no text, so the SOH with value 0 that
    // follows comes too late for the message.
    file_started = 0;
    EXPECT_EQ(shown(XFER_STX_RCVD, 1), "\n");  // the first one carries a value: nothing to show
    EXPECT_EQ(file_started, 1);
    EXPECT_EQ(shown(XFER_SOH_RCVD, 0), "\n");
}

TEST_F(Progress, LongTextsAreCutToTheBuffer) {
    const std::string long_name(200, 'x');
    // The cut applies to the whole text, prefix included, and leaves one place for the terminating
    // null. The newline comes after the cut, so a long name never leaves the cursor in the middle
    // of a line.
    const std::string expect = ("File Name: " + long_name).substr(0, XFER_PROGRESS_TEXT - 1) + "\n";
    EXPECT_EQ(shown(XFER_FILE_NAME, text(long_name.c_str())), expect);
    const std::string long_attn(100, 'a');
    // The attention string has a limit of its own, 79 characters. The prefix with its opening
    // quote takes 29, so 50 of the 100 letters remain and the closing quote is lost.
    const std::string attn = ("Receiver's ATTN sequence is \"" + long_attn).substr(0, 79) + "\n";
    EXPECT_EQ(shown(XFER_ZFRAME + 2, text(long_attn.c_str())), attn);
}

// Texts from the remote reach the console escaped: none of their control
// characters (an escape sequence, a newline) gets to the terminal.
TEST_F(Progress, RemoteTextsAreShownEscaped) {
    struct Row {
        std::int16_t code;
        const char* text;
        const char* console;
    };
    // A backslash is doubled, so that an escape shown on the console can't be confused with one
    // that was in the name. Valid UTF-8 such as the bytes c3 a9 passes unchanged, but c2 9b is
    // escaped though it is well formed: it encodes U+009B, a control character that terminals may
    // take as the start of an escape sequence. The lone 8d in the attention string is not valid
    // UTF-8 and is escaped too.
    const Row rows[] = {
        {XFER_FILE_NAME, "evil\x1b[2J\n.txt", "File Name: evil\\x1b[2J\\n.txt\n"},
        {XFER_ZFRAME + 18, "rm -rf /\r\x07", "Remote sent command rm -rf /\\r\\x07\n"},
        {XFER_ZFRAME + 2, "\x03\x8d", "Receiver's ATTN sequence is \"\\x03\\x8d\"\n"},
        {XFER_RENAMED, "a\\b\tc", "Renamed incoming file to a\\\\b\\tc\n"},
        {XFER_FILE_NAME, "caf\xc3\xa9", "File Name: caf\xc3\xa9\n"},
        {XFER_FILE_NAME, "c1\xc2\x9b", "File Name: c1\\xc2\\x9b\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(shown(r.code, text(r.text)), r.console) << r.console;
}

// The count begins with a carriage return and has no newline, so each one overwrites the last on a
// terminal. The closing message therefore follows straight after the last count on the same line,
// which the joined string pins down.
TEST_F(Progress, ByteCountRewritesOneLine) {
    std::string all;
    for (std::intptr_t n : {0, 512, 1024}) all += shown(XFER_BYTES, n);
    all += shown(XFER_OK, 0);
    EXPECT_EQ(all, "\rBytes 0\rBytes 512\rBytes 1024File transfer successfully completed\n");
}

}  // namespace
