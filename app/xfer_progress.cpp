// The console display of transfer events.
//
// Every event becomes one line: the text composed from the code and its
// value, then a line feed, even when the text is empty. XFER_BYTES instead
// starts with a carriage return and ends without a line feed, so the running
// byte count overwrites itself on one line. A few events (ZMODEM frames the
// user need not see, XFER_TX_START) are silent. Texts that come from the
// remote (names, commands, the attention string) are shown escaped, so that
// no control character of theirs reaches the terminal.
#include "app/xfer_progress.h"

#include <cstdio>
#include <ctime>

#include "chario/chario.h"
#include "xfer/xfer.h"

std::int16_t file_started = 0;

namespace {

// ZMODEM frame types as they follow XFER_ZFRAME.
enum ZFrame : std::int16_t {
    ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF,
    ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR,
};

constexpr const char* k_msg[] = {
    "ABORT", "BREAK", "DATA", "ERROR", "FILE HEADER", "SEND-INIT", "END OF FILE",
};
constexpr std::int16_t kKermitKinds = static_cast<std::int16_t>(std::size(k_msg));

// How a plain row uses the event value.
enum class Arg { None, Signed, Unsigned, String };

struct Row {
    std::int16_t code;
    Arg arg;
    const char* format;
};

constexpr Row kRows[] = {
    {RX_NO_CARRIER, Arg::Signed, "Connection lost at %ld bytes"},
    {RX_USER_ABORT, Arg::None, "Keyboard cancel received"},
    {RX_TIMEOUT, Arg::None, "No character received"},
    {XFER_OK, Arg::None, "File transfer successfully completed"},
    {XFER_ZFRAME + ZCHALLENGE, Arg::Signed, "Remote sent ZCHALLENGE %ld"},
    {XFER_ZFRAME + ZFREECNT, Arg::Unsigned, "Free space is %lu bytes"},
    {XFER_ZFRAME + ZCOMMAND, Arg::String, "Remote sent command %s"},
    {XFER_SENT_SEQ, Arg::Signed, "Sent sequence number %ld"},
    {XFER_BAD_PKTNUM, Arg::None, "Bad packet number"},
    {XFER_CRC_ERROR, Arg::None, "CRC/checksum error"},
    {XFER_RESUME_AT, Arg::Unsigned, "Attempting download resume at %lu bytes"},
    {XFER_RECOVERY_AT, Arg::Unsigned, "File recovery at %lu bytes"},
    {XFER_FINAL_ACK, Arg::None, "Final ACK received!"},
    {XFER_FILE_END, Arg::None, "End of transfer of this file"},
    {XFER_BAD_CHAR, Arg::None, "Unrecognized character received"},
    {XFER_RENAMED, Arg::String, "Renamed incoming file to %s"},
    {XFER_ACK_RCVD, Arg::None, "ACK packet received"},
    {XFER_CAN_RCVD, Arg::None, "CAN received!"},
    {XFER_ENQ_RCVD, Arg::None, "ENQ received"},
    {XFER_NAK_RCVD, Arg::None, "NAK packet received"},
    {XFER_RCVD_SEQ, Arg::Signed, "Received sequence number %ld"},
    {XFER_CALIBRATING, Arg::Unsigned, "At %lu bytes. Calibrating..."},
    {XFER_TIMEOUT, Arg::Signed, "Timed out waiting for remote. Attempt %ld"},
    {XFER_ACK_SENT, Arg::None, "ACK packet sent"},
    {XFER_TX_DRAIN, Arg::None, "Waiting for transmit buffer to empty"},
    {XFER_CAN_SENT, Arg::None, "CAN sent!"},
    {XFER_NAK_SENT, Arg::None, "NAK packet sent"},
    {XFER_USING_CHECKSUM, Arg::None, "Using checksum error correction"},
    {XFER_USING_CRC, Arg::None, "Using CRC error correction"},
    {XFER_USING_XMODEM, Arg::None, "Using XMODEM"},
    {XFER_USING_XMODEM_1K, Arg::None, "Using XMODEM-1K"},
    {XFER_USING_XMODEM_CRC, Arg::None, "Using XMODEM-CRC"},
    {XFER_USING_YMODEM, Arg::None, "Using YMODEM protocol"},
    {XFER_USING_YMODEM_G, Arg::None, "Using YMODEM-g protocol"},
    {XFER_BYTES, Arg::Signed, "Bytes %ld"},
    {XFER_RX_BYTES, Arg::Signed, "Receive bytes %ld"},
    {XFER_TX_BYTES, Arg::Signed, "Sent bytes %ld"},
    {XFER_WAIT_HOST, Arg::None, "Waiting for host"},
    {XFER_WINDOW, Arg::Signed, "Window size %ld"},
    {XFER_QUOTE_BYTES, Arg::Signed, "Quote bytes %ld"},
    {XFER_WRITE_ERROR, Arg::None, "I/O Error Writing to Disk"},
    {XFER_DISK_FULL, Arg::None, "Disk full"},
    {XFER_NO_START, Arg::Signed, "Remote did not start. Attempt %ld"},
    {XFER_REMOTE_CANCEL, Arg::None, "Remote Cancelled"},
    {XFER_UNSPECIFIED, Arg::None, "Unspecified error"},
};

// The value as the 32-bit number it carries.
long as_signed(std::intptr_t v) { return static_cast<std::int32_t>(v); }
unsigned long as_unsigned(std::intptr_t v) { return static_cast<std::uint32_t>(v); }
// The value as a text; a null pointer reads as an empty text.
const char* as_text(std::intptr_t v) {
    const char* s = reinterpret_cast<const char*>(v);
    return s != nullptr ? s : "";
}

// The value as a text fit for the console (see xfer_escape_text); as long
// as a progress text can show.
struct Shown {
    char text[XFER_PROGRESS_TEXT];
    explicit Shown(std::intptr_t v) { (void)xfer_escape_text(as_text(v), text, sizeof text); }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A format with one %s for the shown value. A long value is cut at the end
// of the progress text, as the console line would cut it anyway.
void compose_shown(char* out, std::size_t size, const char* format, std::intptr_t value) {
    if (std::snprintf(out, size, format, Shown(value).text) < 0 && size > 0) out[0] = '\0';
}

// The formats are the rows' own; snprintf cuts what does not fit.
void compose_row(const Row& row, std::intptr_t value, char* out, std::size_t size) {
    switch (row.arg) {
    case Arg::None: std::snprintf(out, size, "%s", row.format); break;
    case Arg::Signed: std::snprintf(out, size, row.format, as_signed(value)); break;
    case Arg::Unsigned: std::snprintf(out, size, row.format, as_unsigned(value)); break;
    case Arg::String: std::snprintf(out, size, row.format, Shown(value).text); break;
    }
}
#pragma GCC diagnostic pop

// "File Date: " and the date in the 24-character layout of ctime
// ("Wed Jun 30 21:49:08 1993") with its line feed.
void compose_date(std::intptr_t value, char* out, std::size_t size) {
    const std::time_t t = static_cast<std::time_t>(as_unsigned(value));
    const std::tm* local = value != 0 ? std::localtime(&t) : nullptr;
    char date[32] = {};
    if (local == nullptr || std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y\n", local) == 0) {
        std::snprintf(out, size, "File Date: Not reported");
        return;
    }
    std::snprintf(out, size, "File Date: %s", date);
}

bool zframe_silent(std::int16_t frame) {
    switch (frame) {
    case ZSINIT: case ZCHALLENGE: case ZFREECNT: case ZCOMMAND: return false;
    default: return true;
    }
}

}  // namespace

bool xfer_progress_text(std::int16_t code, std::intptr_t value, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    for (const Row& row : kRows) {
        if (row.code == code) {
            compose_row(row, value, out, size);
            return true;
        }
    }
    if (code >= XFER_KERMIT_PKT && code < XFER_KERMIT_PKT + kKermitKinds) {
        std::snprintf(out, size, "%s at packet %ld", k_msg[code - XFER_KERMIT_PKT], as_signed(value));
        return true;
    }
    if (code >= XFER_ZFRAME && code <= XFER_ZFRAME + ZSTDERR && zframe_silent(code - XFER_ZFRAME)) {
        return false;
    }
    switch (code) {
    case XFER_ZFRAME + ZSINIT:
        if (as_text(value)[0] != '\0') {
            compose_shown(out, size, "Receiver's ATTN sequence is \"%s\"", value);
        } else {
            std::snprintf(out, size, "Receiver's ATTN sequence is EMPTY");
        }
        return true;
    case XFER_FILE_DATE:
        compose_date(value, out, size);
        return true;
    case XFER_FILE_NAME:
        if (value != 0) compose_shown(out, size, "File Name: %s", value);
        return true;
    case XFER_FILE_SIZE:
        if (value != 0) std::snprintf(out, size, "File Size: %ld", as_signed(value));
        return true;
    case XFER_TX_START:
        return false;
    case XFER_SOH_RCVD:
    case XFER_STX_RCVD:
        if (file_started == 0) {
            if (value == 0) std::snprintf(out, size, "Received Start of Header");
            file_started = 1;
        }
        return true;
    default:
        std::snprintf(out, size, "Unrecognized error report %#x",
                      static_cast<unsigned>(static_cast<std::uint16_t>(code)));
        return true;
    }
}

std::int16_t XFER_PROGRESS(hPORT port, std::int16_t code, std::intptr_t value) {
    char text[XFER_PROGRESS_TEXT] = {};
    if (!xfer_progress_text(code, value, text, sizeof text)) return 0;
    if (code == XFER_BYTES) conoutc(port, '\r');
    conouts(text);
    if (code != XFER_BYTES) conoutc(port, '\n');
    return 0;
}
