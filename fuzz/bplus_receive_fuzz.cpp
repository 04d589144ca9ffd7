// The whole B Plus session behind freceive (protocols 101..103, the input's
// first byte picks, with protection and resume) against a scripted host:
// the rest is everything the host sends (ENQ, "+" parameters, TD with any
// name, TI, data packets, TC, failures, resynchronisations). Files live in
// memory; the line ends where the input does, as a lost carrier.
//
// Must hold: the result is one freceive documents; every file the session
// creates stays in its directory; no file is left open, no transfer record
// left on the port.
#include "bplus/bplus.h"
#include "receive_target.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t settings = data[0];
    hPORT port = fuzz::open_receive_port(data + 1, size - 1, settings & 0x80 ? "f.bin" : nullptr);
    FUZZ_CHECK(b_set(port, XPARM_PROTECT_FILES, (settings >> 4) & 1) == 0);
    FUZZ_CHECK(b_set(port, XPARM_BP_RESUME, (settings >> 5) & 1) == 0);
    const std::int16_t protocol = static_cast<std::int16_t>(XFER_PROTO_BPLUS_0 + (settings & 0x0F) % 3);

    fuzz::receive_and_check(port, protocol);
    (void)b_set(port, XPARM_RELEASE, 0);
    fuzz::close_port(port);
    return 0;
}
