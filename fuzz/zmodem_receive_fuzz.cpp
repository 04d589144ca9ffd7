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
#include "memory_files.h"
#include "support.h"
#include "zmodem/zmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::use_memory_files();
    fuzz::clear_memory_files();
    const std::uint8_t settings = data[0];
    if (settings & 0x80) fuzz::add_memory_file("f.bin", "an older f.bin");
    hPORT port = fuzz::open_port(data + 1, size - 1);
    fuzz::carrier_ends_line(port);
    port->zmodem->char_timeout = 0;
    (void)zmodem_set(port, XPARM_KEEP_PARTIAL, settings & 1);
    (void)zmodem_set(port, XPARM_PROTECT_FILES, (settings >> 1) & 1);
    (void)zmodem_set(port, XPARM_ZM_MANAGEMENT, (settings >> 2) & 0x1F);

    const std::int16_t r = freceive(port, XFER_PROTO_ZMODEM, XFER_MIN_BUFFER, nullptr);
    FUZZ_CHECK(r == 0 || r == -1 || r == ERR_NO_MEMORY);
    FUZZ_CHECK(port->xfer == nullptr);
    FUZZ_CHECK(fuzz::open_memory_files() == 0);
    for (const std::string& name : fuzz::created_names()) FUZZ_CHECK(fuzz::stays_in_directory(name));
    fuzz::close_port(port);
    return 0;
}
