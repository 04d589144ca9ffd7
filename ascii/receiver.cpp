// ASCII capture: ascii_rx_ writes everything that arrives, through the
// port's own receive translation, into the block's receive name until the
// line has been quiet for the block's time-out.
//
// States (CaptureState) and who moves on, one c_getc result at a time
// (capture_next; capture() does what each move asks):
//
//   Waiting   --a character-->      Capturing  (stored)
//   Waiting   --RX_TIMEOUT-->       NoStart    (XFER_NO_START; a failure)
//   Capturing --a character-->      Capturing  (stored; XFER_BYTES every 256)
//   Capturing --RX_TIMEOUT-->       Quiet      (XFER_BYTES with the count; success)
//   either    --RX_DROPPED-->       unchanged  (the translation dropped a character)
//   either    --RX_USER_ABORT-->    Aborted    (raised with the count)
//   either    --RX_NO_CARRIER-->    NoCarrier  (raised with the count)
//   either    --a store fails-->    ends with XFER_WRITE_ERROR
//
// The capture file is kept in every case. Where this departs from the
// original design, and why:
// - The file is opened truncated: a capture into an existing longer file
//   would otherwise leave the old file's tail behind the captured text.
//   The file always ends where the capture ends.
// - What was captured is written out on every way the capture ends, also
//   after the abort key or carrier loss, not only after the quiet time.
// - A store that fails ends the capture with XFER_WRITE_ERROR at once
//   instead of going on into a file with a hole.
// - A character the receive translation drops (RX_DROPPED) is skipped, not
//   stored.
// - A capture file that cannot be closed ends the capture with
//   XFER_WRITE_ERROR: what was captured may not all be on the disk.
#include "ascii/ascii.h"
#include "chario/chario.h"
#include "xfer/xfer.h"

namespace {

// The run time's O_TRUNC: an existing capture file starts empty.
constexpr std::uint16_t VF_TRUNCATE = 0x0200;
constexpr std::uint16_t VF_CAPTURE = VF_RECEIVE | VF_TRUNCATE;

// Picks a free name when files are protected, then opens the capture file.
// 0, XFER_NO_FREE_NAME or XFER_WRITE_ERROR.
std::int16_t open_capture(hPORT port, XferRecord* xr, AsciiParams* ap) {
    if (ap->flags & AF_PROTECT_FILES) {
        if (fmodname(ap->rx_name) == -1) return XFER_NO_FREE_NAME;
        xfer_event(port, xr, XFER_RENAMED, reinterpret_cast<std::intptr_t>(ap->rx_name));
    }
    xr->handle = vdx_file_open_(ap->rx_name, VF_CAPTURE);
    return xr->handle != 0 ? 0 : XFER_WRITE_ERROR;
}

// The capture proper, from the first c_getc to the end state's result.
std::int16_t capture(hPORT port, XferRecord* xr) {
    xfer_event(port, xr, XFER_BYTES, 0);
    CaptureState state = CaptureState::Waiting;
    std::uint32_t count = 0;
    std::int16_t g = 0;
    for (;;) {
        g = c_getc(port);
        state = capture_next(state, g);
        if (state != CaptureState::Waiting && state != CaptureState::Capturing) break;
        if (g < 0) continue;  // dropped by the translation
        if (c_fputc_(port, g) != 0) return XFER_WRITE_ERROR;  // raised by c_fwrite_
        if (++count % ASCII_CHECK_EVERY == 0) xfer_event(port, xr, XFER_BYTES, count);
    }

    std::int16_t result = g;
    switch (state) {
    case CaptureState::Quiet:
        xfer_event(port, xr, XFER_BYTES, count);
        result = 0;
        break;
    case CaptureState::NoStart:
        xfer_event(port, xr, XFER_NO_START, 0);
        result = XFER_NO_START;
        break;
    case CaptureState::Aborted:
    case CaptureState::NoCarrier:
        xfer_event(port, xr, g, count);
        break;
    default:
        break;
    }
    const std::int16_t written = c_fwrite_(port);
    return result != 0 ? result : written;
}

}  // namespace

std::int16_t ascii_rx_(hPORT port) {
    XferRecord* xr = port->xfer;
    if (xr == nullptr) return -1;
    port->xfer_result = 0;
    if (const std::int16_t r = ascii_set(port, XPARM_INIT, 0); r != 0) return r;
    if (get_tx_xlat(port, XL_CARRIER) == 1) (void)ascii_set(port, XPARM_CARRIER_WATCH, 1);
    AsciiParams* ap = port->ascii;

    XlatSave saved_xlat;
    (void)save_xlat(port, &saved_xlat);
    port->xl.rx_timeout = ap->timeout;
    port->xl.rx_xlat_on = 1;

    std::int16_t result = open_capture(port, xr, ap);
    if (result == 0) {
        result = capture(port, xr);
        // A file that cannot be closed may not hold what was captured (a
        // full disk at the last flush): the capture failed. It is kept.
        if (vdx_file_close_(xr->handle) != 0 && result == 0) result = XFER_WRITE_ERROR;
        xr->handle = 0;
    }
    port->xfer_result = result;

    (void)restore_xlat(port, &saved_xlat);
    return result == 0 ? 0 : -1;
}
