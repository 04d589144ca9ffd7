// The whole ZMODEM receiver (freceive, protocol 110) with a scripted sender:
// the input after its first byte is everything the sender says (headers,
// file offers with any name, sizes and dates, data, cancels); the first
// byte picks the receiver's settings (keep-partial, protection, the
// management rule, an old file of the offered name already there). Files
// live in memory; the line ends where the input does, as a lost carrier.
//
// Must hold: the result is one freceive documents; every file the receiver
// creates stays in its directory; no file is left open and no transfer
// record left on the port.
#include "receive_target.h"
#include "support.h"
#include "zmodem/zmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t settings = data[0];
    hPORT port = fuzz::open_receive_port(data + 1, size - 1, settings & 0x80 ? "f.bin" : nullptr);
    port->zmodem->char_timeout = 0;
    (void)zmodem_set(port, XPARM_KEEP_PARTIAL, settings & 1);
    (void)zmodem_set(port, XPARM_PROTECT_FILES, (settings >> 1) & 1);
    (void)zmodem_set(port, XPARM_ZM_MANAGEMENT, (settings >> 2) & 0x1F);

    fuzz::receive_and_check(port, XFER_PROTO_ZMODEM);
    fuzz::close_port(port);
    return 0;
}
