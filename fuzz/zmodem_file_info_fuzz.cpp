// The block-0 parser (the YMODEM file-information block, also ZMODEM's
// ZFILE data): name, size and date from any bytes a peer sends.
//
// Must hold: the name stays inside the receiver's field (Z_NAME_SIZE
// characters and its NUL) and is terminated; the parser reads nothing past
// the block.
#include <cstring>
#include <vector>

#include "support.h"
#include "zmodem/zmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t length = static_cast<std::uint16_t>(size > Z_MAX_BLOCK ? Z_MAX_BLOCK : size);
    const std::vector<std::uint8_t> block(data, data + length);  // exactly the bytes given
    std::vector<char> name(Z_NAME_SIZE + 1, '\x7f');
    std::int32_t file_size = -1, date = -1;
    const std::int16_t r = parse_ymodem_hdr_(block.data(), length, name.data(), &file_size, &date);
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(std::memchr(name.data(), '\0', name.size()) != nullptr);
    return 0;
}
