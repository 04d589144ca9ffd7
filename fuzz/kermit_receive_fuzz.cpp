// The whole Kermit receiver (freceive, protocol 104) with a scripted
// sender: the input after its first byte is everything the sender says
// (Send-Init with any parameters, file headers with any name, data with
// any prefixes, EOF, break, errors); the first byte picks keep-partial,
// protection and an old file of the offered name already there. Files live
// in memory; the line ends where the input does, as a lost carrier.
//
// Must hold: the result is one freceive documents; every file the receiver
// creates stays in its directory; no file is left open and no transfer
// record left on the port.
#include "kermit/kermit.h"
#include "receive_target.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t settings = data[0];
    hPORT port = fuzz::open_receive_port(data + 1, size - 1, settings & 0x80 ? "F.BIN" : nullptr);
    if (settings & 0x40) port->parity = 2;  // even: a 7-bit link
    FUZZ_CHECK(kermit_set(port, XPARM_KEEP_PARTIAL, settings & 1) == 0);
    FUZZ_CHECK(kermit_set(port, XPARM_PROTECT_FILES, (settings >> 1) & 1) == 0);

    fuzz::receive_and_check(port, XFER_PROTO_KERMIT);
    fuzz::close_port(port);
    return 0;
}
