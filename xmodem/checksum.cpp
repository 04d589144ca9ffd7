// The two block checks of the XMODEM family, the 8-bit arithmetic checksum
// and CRC-16, and the check bytes a packet carries with either.
#include "xmodem/xmodem.h"
#include "zmodem/zmodem.h"

std::uint16_t checksum(std::uint16_t acc, std::uint16_t byte) {
    return static_cast<std::uint16_t>(acc + byte);
}

std::uint16_t checksumn(const std::uint8_t* buf, std::uint16_t n) {
    std::uint16_t sum = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
        sum = static_cast<std::uint16_t>(sum + static_cast<std::int8_t>(buf[i]));
    }
    return sum;
}

// A byte at a time through the table the ZMODEM CRC-16 shares: the same
// values as the bit-by-bit crc_ccitt, eight times fewer steps for every
// byte on the line.
std::uint16_t x_crc16(std::uint16_t acc, std::uint16_t byte) {
    return static_cast<std::uint16_t>(crctab[((acc >> 8) ^ byte) & 0xFF] ^ static_cast<std::uint16_t>(acc << 8));
}

// Whether the check is the one-byte checksum is told everywhere by the
// function itself: anything other than `checksum` is a two-byte CRC.
std::uint16_t x_check_length(x_check_fn check) { return check == checksum ? 1 : 2; }

std::uint16_t x_check_over(x_check_fn check, const std::uint8_t* data, std::uint16_t n) {
    std::uint16_t acc = 0;
    for (std::uint16_t i = 0; i < n; ++i) acc = check(acc, data[i]);
    return acc;
}

std::uint16_t x_put_check(x_check_fn check, std::uint16_t acc, std::uint8_t* out) {
    if (check == checksum) {
        out[0] = static_cast<std::uint8_t>(acc & 0xFF);
        return 1;
    }
    out[0] = static_cast<std::uint8_t>(acc >> 8);
    out[1] = static_cast<std::uint8_t>(acc & 0xFF);
    return 2;
}
