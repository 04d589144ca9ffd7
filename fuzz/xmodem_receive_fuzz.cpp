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
#include "memory_files.h"
#include "support.h"
#include "xmodem/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::use_memory_files();
    fuzz::clear_memory_files();
    const std::int16_t protocol = static_cast<std::int16_t>(XFER_PROTO_XMODEM + (data[0] & 0x7F) % 5);
    if (data[0] & 0x80) fuzz::add_memory_file("f.bin", "an older f.bin");
    hPORT port = fuzz::open_port(data + 1, size - 1);
    fuzz::carrier_ends_line(port);
    FUZZ_CHECK(xmodem_set(port, XPARM_INIT, 0) == 0);
    (void)xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin"));

    const std::int16_t r = freceive(port, protocol, XFER_MIN_BUFFER, nullptr);
    FUZZ_CHECK(r == 0 || r == -1 || r == ERR_NO_MEMORY);
    FUZZ_CHECK(port->xfer == nullptr);
    FUZZ_CHECK(fuzz::open_memory_files() == 0);
    for (const std::string& name : fuzz::created_names()) FUZZ_CHECK(fuzz::stays_in_directory(name));
    fuzz::close_port(port);
    return 0;
}
