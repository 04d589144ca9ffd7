// The YMODEM receiver's block-0 parser (ymodem_hdr_parse_) on blocks of 128
// and 1024 bytes (the input's first byte picks) holding any bytes.
//
// Must hold: 0 or -1; a usable block's name is terminated inside its field,
// its size is absent or a non-negative 31-bit number; the parser reads
// nothing past the block.
#include <cstring>
#include <vector>

#include "support.h"
#include "xmodem/xmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint16_t length = (data[0] & 1) ? 1024 : 128;
    std::vector<std::uint8_t> block(data + 1, data + std::min<std::size_t>(size, 1 + length));
    block.resize(length, 0);
    YmodemHeader h;
    std::memset(&h, 0x7F, sizeof h);
    const std::int16_t r = ymodem_hdr_parse_(block.data(), length, &h);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == 0) {
        FUZZ_CHECK(std::memchr(h.name, '\0', sizeof h.name) != nullptr);
        FUZZ_CHECK(h.size >= 0 && (h.has_size || h.size == 0));
    }
    return 0;
}
