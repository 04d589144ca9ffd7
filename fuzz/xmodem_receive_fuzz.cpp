// The whole XMODEM/YMODEM receiver (freceive, protocols 105..109) with a
// scripted sender: the input's first byte picks the protocol and whether an
// old file of the default name is there; the rest is everything the sender
// says (start answers, blocks of 128 and 1024 bytes with any numbers and
// checks, block 0 with any name, size and date, EOT, CAN). Files live in
// memory; the line ends where the input does, as a lost carrier.
//
// Must hold: the result is one freceive documents; every file the receiver
// creates stays in its directory; no file is left open and no transfer
// record left on the port.
#include "receive_target.h"
#include "support.h"
#include "xmodem/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::int16_t protocol = static_cast<std::int16_t>(XFER_PROTO_XMODEM + (data[0] & 0x7F) % 5);
    hPORT port = fuzz::open_receive_port(data + 1, size - 1, data[0] & 0x80 ? "f.bin" : nullptr);
    FUZZ_CHECK(xmodem_set(port, XPARM_INIT, 0) == 0);
    (void)xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin"));

    fuzz::receive_and_check(port, protocol);
    fuzz::close_port(port);
    return 0;
}
