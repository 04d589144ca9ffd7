// ZMODEM data-subpacket reading over a scripted line. The first input byte
// picks the CRC (that of the last header: 'A' CRC-16, 'C' CRC-32), the
// second and third the buffer length (0..1024); the rest is what arrives,
// read subpacket after subpacket with z_r_data into a buffer of exactly
// that length.
//
// Must hold: results from the documented set (a frame end, ZCAN, -1 or a
// receive result); the count of stored bytes within the buffer; no write
// outside it; progress on every call.
#include <vector>

#include "support.h"
#include "zmodem/zmodem.h"

namespace {

bool documented(std::int16_t r) {
    switch (r) {
    case END_ZCRCE:
    case END_ZCRCG:
    case END_ZCRCQ:
    case END_ZCRCW:
    case ZCAN:
    case -1:  // also RX_TIMEOUT
    case RX_USER_ABORT:
    case RX_NO_CARRIER:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint16_t length = static_cast<std::uint16_t>((data[1] | data[2] << 8) % (Z_MAX_BLOCK + 1));
    hPORT port = fuzz::open_port(data + 3, size - 3);
    port->zmodem->char_timeout = 0;
    port->zmodem->frame_kind = (data[0] & 1) ? ZBIN32 : ZBIN;
    for (std::size_t calls = 0; calls <= size; ++calls) {
        const std::size_t before = fuzz::line_left();
        std::vector<std::uint8_t> buf(length);
        const std::int16_t r = z_r_data(port, buf.data(), length);
        FUZZ_CHECK(documented(r));
        FUZZ_CHECK(port->zmodem->rx_count <= length);
        FUZZ_CHECK(fuzz::line_left() < before || r == RX_TIMEOUT);
        if (fuzz::line_left() == 0) break;
    }
    fuzz::close_port(port);
    return 0;
}
