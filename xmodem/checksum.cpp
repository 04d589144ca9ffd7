// Arithmetic checksums of the XMODEM block check.
#include "xmodem/xmodem.h"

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
