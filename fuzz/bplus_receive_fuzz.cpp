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
#include "memory_files.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::use_memory_files();
    fuzz::clear_memory_files();
    const std::uint8_t settings = data[0];
    if (settings & 0x80) fuzz::add_memory_file("f.bin", "an older f.bin");
    hPORT port = fuzz::open_port(data + 1, size - 1);
    fuzz::carrier_ends_line(port);
    FUZZ_CHECK(b_set(port, XPARM_PROTECT_FILES, (settings >> 4) & 1) == 0);
    FUZZ_CHECK(b_set(port, XPARM_BP_RESUME, (settings >> 5) & 1) == 0);
    const std::int16_t protocol = static_cast<std::int16_t>(XFER_PROTO_BPLUS_0 + (settings & 0x0F) % 3);

    const std::int16_t r = freceive(port, protocol, XFER_MIN_BUFFER, nullptr);
    FUZZ_CHECK(r == 0 || r == -1 || r == ERR_NO_MEMORY);
    FUZZ_CHECK(port->xfer == nullptr);
    FUZZ_CHECK(fuzz::open_memory_files() == 0);
    for (const std::string& name : fuzz::created_names()) FUZZ_CHECK(fuzz::stays_in_directory(name));
    (void)b_set(port, XPARM_RELEASE, 0);
    fuzz::close_port(port);
    return 0;
}
