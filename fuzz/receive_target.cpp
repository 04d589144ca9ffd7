// The shared part of the whole-receiver fuzz targets.
#include "receive_target.h"

#include <string>

#include "memory_files.h"
#include "support.h"

namespace fuzz {

hPORT open_receive_port(const std::uint8_t* line, std::size_t n, const char* old_name) {
    use_memory_files();
    // Must come before the old file is added, or it would be wiped; it also drops files and
    // handles left by the previous input.
    clear_memory_files();
    if (old_name != nullptr) add_memory_file(old_name, std::string("an older ") + old_name);
    hPORT port = open_port(line, n);
    carrier_ends_line(port);
    return port;
}

void receive_and_check(hPORT port, std::int16_t protocol) {
    const std::int16_t r = freceive(port, protocol, XFER_MIN_BUFFER, nullptr);
    FUZZ_CHECK(r == 0 || r == -1 || r == ERR_NO_MEMORY);
    FUZZ_CHECK(port->xfer == nullptr);
    FUZZ_CHECK(open_memory_files() == 0);
    // The log of names outlives removal, so a file created and then deleted during the run is
    // still checked.
    for (const std::string& name : created_names()) FUZZ_CHECK(stays_in_directory(name));
}

}  // namespace fuzz
