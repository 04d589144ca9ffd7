// ZMODEM header reading over a scripted line: the input is what arrives
// (hex, binary CRC-16 and CRC-32 headers, ZDLE escapes, CAN runs, garbage),
// read header after header with z_r_h_ until the line is used up.
//
// Must hold: every result is one the reader documents (a frame type 0..255,
// a decoder special code, ZCAN, -1 or a receive result); after a header the
// receive position is its four bytes; every call either reads from the
// line or ends with the line empty; the header buffer is not overrun.
#include <memory>

#include "support.h"
#include "zmodem/zmodem.h"

namespace {

bool documented(std::int16_t r) {
    if (r >= 0 && r <= 0xFF) return true;
    switch (r) {
    case -1:  // also RX_TIMEOUT
    case RX_USER_ABORT:
    case RX_NO_CARRIER:
    case CANCEL_RUN:
    case END_ZCRCE:
    case END_ZCRCG:
    case END_ZCRCQ:
    case END_ZCRCW:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hPORT port = fuzz::open_port(data, size);
    // No waits: a silent line times out at once.
    port->zmodem->char_timeout = 0;
    for (std::size_t calls = 0; calls <= size; ++calls) {
        const std::size_t before = fuzz::line_left();
        auto hdr = std::make_unique<std::uint8_t[]>(4);
        const std::int16_t r = z_r_h_(port, hdr.get());
        FUZZ_CHECK(documented(r));
        // A header read (not a search that gave up or counted CANs) sets the
        // receive position from its bytes.
        if (r >= 0 && r <= 0xFF && r != ZCAN) FUZZ_CHECK(port->zmodem->rx_pos == rclhdr_(hdr.get()));
        FUZZ_CHECK(fuzz::line_left() < before || r == RX_TIMEOUT);
        if (fuzz::line_left() == 0) break;
    }
    fuzz::close_port(port);
    return 0;
}
