// ASCII sender: ascii_tx_ puts the queue's first file on the line through
// the port's own transmit translation (pacing, end-of-line conversion, case,
// echo waits stay as the port has them). No protocol: the text is the data.
//
// States and who moves on:
//
//   PREPARE   --fmakebuf_ fails-->                         DONE (the file stays queued)
//   PREPARE   --announce(), first_load()-->                HAND_OVER
//                        the file cannot be read -->       FINISH (nothing on the line)
//   HAND_OVER --ascii_send_path() Whole: send_whole()-->   DRAIN
//             --ByteByByte: send_bytes()-->                DRAIN
//             --key, carrier, refusal, ring stuck-->       FINISH (queued text flushed)
//   DRAIN     --drain(): transmitter idle-->               FINISH
//             --key, carrier, drain limit-->               FINISH (queued text flushed)
//   FINISH    --finish_file(): XFER_FILE_END, close,
//               free the buffer, unqueue the file-->       DONE
//
// Only the first queued file is sent; fsend drops the rest of the queue.
// Every wait of the send is bounded: the abort key and carrier loss (with
// carrier watch) end it at once, and a remote that holds the line off with
// flow control for longer than the line time of what is queued (twice over)
// plus the ASCII time-out ends it with XFER_TIMEOUT.
//
// Where this departs from the original design, and why:
// - The checks of the byte-by-byte path run before the 1st, 257th, 513th ...
//   character, so XFER_BYTES and the abort's value count characters already
//   sent, and a key pressed before the start sends nothing.
// - The whole-file hand-over is taken only when the transmit ring can hold
//   it: c_putn would otherwise wait in the raw put, unchecked, for as long as
//   the remote holds the line. The byte-by-byte path waits for room itself.
// - A file that cannot be read ends the send with ERR_NO_FILE; the empty
//   buffer is never sent in its place.
// - A failed send drops what it still had queued instead of draining it.
// - The total is reported (XFER_BYTES) once the text is handed over.
#include "ascii/ascii.h"
#include "chario/chario.h"
#include "xfer/xfer.h"

namespace {

constexpr std::uint16_t kIerTxEnabled = 0x02;  // int_enabled: transmit interrupt on
constexpr std::int32_t kRoomPerChar = 2;       // a translated character goes out as at most two

bool tx_interrupts(hPORT port) { return (port->int_enabled & kIerTxEnabled) != 0; }

// Free slots of the transmit ring (the ring operations' transmit status).
std::int32_t tx_room(hPORT port) { return static_cast<std::uint16_t>(port->op_txstat(port)); }

std::uint16_t send_timeout(hPORT port) {
    return port->ascii != nullptr ? port->ascii->timeout : ASCII_DEF_TIMEOUT;
}

// One check of the send: carrier loss (with carrier watch), then the key.
std::int16_t line_check(hPORT port) {
    if ((port->status & ST_CARRIER_WATCH) && get_dcd(port) == 0) return RX_NO_CARRIER;
    if (is_key(port->xl.abort_key)) return RX_USER_ABORT;
    return 0;
}

// Idles while busy() holds. 0 once it does not; RX_NO_CARRIER,
// RX_USER_ABORT, or XFER_TIMEOUT when limit_ms have passed. A wait that
// is not needed (the common case, once per character) reads no clock.
template <typename Busy>
std::int16_t wait_while(hPORT port, std::uint32_t limit_ms, Busy busy) {
    if (!busy()) return 0;
    const std::uint32_t start = GETTICKCOUNT();
    do {
        if (const std::int16_t r = line_check(port); r != 0) return r;
        if (GETTICKCOUNT() - start >= limit_ms) return XFER_TIMEOUT;
        events_do();
    } while (busy());
    return 0;
}

// PREPARE: the file's events.
void announce(hPORT port, const XferRecord* xr) {
    xfer_event(port, xr, XFER_TX_START, xr->flags);
    xfer_event(port, xr, XFER_BYTES, 0);
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xr->name));
    xfer_event(port, xr, XFER_FILE_SIZE, xr->status.st_size);
    xfer_event(port, xr, XFER_FILE_DATE, static_cast<std::intptr_t>(xr->status.st_modtime));
}

// Loads the buffer once. 0, or ERR_NO_FILE when the file cannot be opened,
// or holds bytes by its status and none can be read.
std::int16_t first_load(XferRecord* xr) {
    const std::int16_t c = c_fpeekc_(xr);
    if (c >= 0) return 0;
    if (c == -1 && xr->status.st_size == 0) return 0;  // an empty file: nothing to send
    return ERR_NO_FILE;
}

// The buffered file in one c_putn. *count: characters handed over.
std::int16_t send_whole(hPORT port, XferRecord* xr, std::uint32_t* count) {
    const std::int32_t r = c_putn(port, xr->valid, xr->buffer);
    if (r == static_cast<std::int32_t>(xr->valid)) {
        *count = xr->valid;
        return 0;
    }
    return r != 0 ? static_cast<std::int16_t>(r) : -1;
}

// Character by character. *count: characters sent. Before every 256th
// character the carrier and the key are checked and the count reported;
// with an interrupt-driven transmitter each character first waits for room
// in the ring (bounded).
std::int16_t send_bytes(hPORT port, XferRecord* xr, std::uint32_t* count) {
    const bool ring = tx_interrupts(port);
    const std::uint32_t room_limit = ascii_drain_limit_ms(kRoomPerChar, get_speed(port), send_timeout(port));
    for (std::uint32_t n = 0;; ++n) {
        *count = n;
        if (n % ASCII_CHECK_EVERY == 0) {
            if (const std::int16_t r = line_check(port); r != 0) return r;
            xfer_event(port, xr, XFER_BYTES, n);
        }
        const std::int16_t c = c_fgetc_(xr);
        if (c == -1) return 0;  // end of the file
        if (c < 0) return c;
        if (ring) {
            const std::int16_t r = wait_while(port, room_limit, [port] { return tx_room(port) < kRoomPerChar; });
            if (r != 0) return r;
        }
        if (const std::int16_t r = c_putc(port, c); r != 0) return r;
    }
}

// Characters still in the transmit ring.
std::int32_t tx_queued(hPORT port) {
    const std::int32_t n = port->tx_ring.size - 1 - tx_room(port);
    return n > 0 ? n : 0;
}

// True while the interrupt-driven transmitter runs or text waits in its
// ring: a remote that held the line before the first character never let
// the transmitter start, and the text is still queued.
bool tx_busy(hPORT port) { return port->tx_active.load() != 0 || tx_queued(port) != 0; }

// DRAIN: waits until the interrupt-driven transmitter has sent everything
// queued, bounded by the line time of what is queued.
std::int16_t drain(hPORT port, const XferRecord* xr) {
    if (!tx_interrupts(port) || !tx_busy(port)) return 0;
    xfer_event(port, xr, XFER_TX_DRAIN, 0);
    const auto chars = static_cast<std::uint32_t>(tx_queued(port) + 1);  // + the one in the UART
    const std::uint32_t limit = ascii_drain_limit_ms(chars, get_speed(port), send_timeout(port));
    return wait_while(port, limit, [port] { return tx_busy(port); });
}

// The event of a failed send: the code with the characters sent, or with
// the attempt number for a time-out (as its text says). Other status codes
// are no events; the result carries them.
void report_failure(hPORT port, const XferRecord* xr, std::int16_t result, std::uint32_t count) {
    if (result < 0 && result != RX_USER_ABORT && result != RX_NO_CARRIER) return;
    xfer_event(port, xr, result, result == XFER_TIMEOUT ? 1 : static_cast<std::intptr_t>(count));
}

// FINISH: the file leaves the queue whatever the outcome.
void finish_file(hPORT port, XferRecord* xr) {
    xfer_event(port, xr, XFER_FILE_END, 0);
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    (void)ffreebuf_(xr);
    if (xr->name != nullptr) (void)funqueue(static_cast<std::int16_t>(port->queue_index), xr->name);
    xr->name = nullptr;
}

// HAND_OVER, DRAIN and FINISH of the prepared file. The result.
std::int16_t send_file(hPORT port, XferRecord* xr) {
    announce(port, xr);
    std::int16_t result = first_load(xr);
    if (result == 0) {
        std::uint32_t count = 0;
        const AsciiSendPath path =
            ascii_send_path(tx_interrupts(port), (xr->flags & XR_WHOLE_FILE) != 0, xr->valid, tx_room(port));
        result = path == AsciiSendPath::Whole ? send_whole(port, xr, &count) : send_bytes(port, xr, &count);
        if (result == 0) {
            if (path == AsciiSendPath::Whole || count % ASCII_CHECK_EVERY != 0) {
                xfer_event(port, xr, XFER_BYTES, count);
            }
            result = drain(port, xr);
        }
        if (result != 0) {
            report_failure(port, xr, result, count);
            (void)c_txflush(port, 0);
        }
    }
    finish_file(port, xr);
    return result;
}

}  // namespace

std::int16_t ascii_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback) {
    XferRecord* xr = port->xfer;
    if (xr == nullptr) return -1;
    xr->callback = callback;
    port->xfer_result = 0;
    // Written only when it changes, so that a transfer running on another
    // port at the same time, which holds it at 1 as well, is not disturbed.
    const std::int16_t saved_kbd = kbd_clear_;
    if (kbd_clear_ != 1) kbd_clear_ = 1;
    XlatSave saved_xlat;
    (void)save_xlat(port, &saved_xlat);
    port->xl.rx_xlat_on = 1;
    port->xl.tx_xlat_on = 1;

    std::int16_t result = fmakebuf_(xr, size);
    if (result == 0) result = send_file(port, xr);
    port->xfer_result = result;

    (void)restore_xlat(port, &saved_xlat);
    if (kbd_clear_ != saved_kbd) kbd_clear_ = saved_kbd;
    return result;
}
