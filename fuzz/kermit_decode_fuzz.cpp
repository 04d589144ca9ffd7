// Kermit's prefix decoding (k_decode_) alone, with every parameter from the
// input: bytes 0..2 the control, 8th-bit and repeat prefixes (0 for none),
// bytes 3..4 the room of the output, the rest the data field.
//
// Must hold: the result is -1 or a count below the room; nothing is written
// outside the output; a count is followed by its NUL.
#include <vector>

#include "kermit/kermit.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint16_t room = static_cast<std::uint16_t>((data[3] | data[4] << 8) % (K_WORK_SIZE + 1));
    const std::int16_t length = static_cast<std::int16_t>(std::min<std::size_t>(size - 5, 0x7FFF));
    const std::vector<char> field(data + 5, data + 5 + length);
    std::vector<std::uint8_t> out(room);
    const std::int16_t n = k_decode_(field.data(), out.data(), room, length, data[0], data[1], data[2]);
    FUZZ_CHECK(n == -1 || (n >= 0 && n < static_cast<std::int16_t>(room)));
    if (n >= 0) FUZZ_CHECK(out[n] == 0);
    return 0;
}
