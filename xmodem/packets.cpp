// The packets the sender puts on the wire: data blocks read from the file
// of the current transfer, with their end-of-file padding, and block 0.
//
//   offset 0      SOH (128 data bytes) or STX (1024)
//   offset 1, 2   block number (low 8 bits of the 32-bit counter), its complement
//   offset 3      the data
//   then          the check: one checksum byte, or the CRC-16 high byte first
#include <cstring>

#include "xmodem/xmodem.h"

namespace {

// The rest of a block after the file's last byte: SUB, then NULs.
std::uint16_t pad_block(std::uint8_t* data, std::uint16_t filled, std::uint16_t size, x_check_fn check,
                        std::uint16_t* acc) {
    std::uint8_t fill = X_SUB;
    for (; filled < size; ++filled) {
        data[filled] = fill;
        *acc = check(*acc, fill);
        fill = 0;
    }
    return filled;
}

void put_number(std::uint8_t* packet, std::uint32_t block) {
    packet[1] = static_cast<std::uint8_t>(block & 0xFF);
    packet[2] = static_cast<std::uint8_t>(~block & 0xFF);
}

}  // namespace

std::int16_t x_build_block_(hPORT port, std::uint32_t block, std::uint8_t* packet) {
    XmodemParams* xp = port->xmodem;
    const std::uint16_t size = xp->block_size == X_BLOCK_1K ? X_BLOCK_1K : X_BLOCK_128;
    xp->header_byte = size == X_BLOCK_1K ? X_STX : X_SOH;
    packet[0] = static_cast<std::uint8_t>(xp->header_byte);
    put_number(packet, block);
    std::uint8_t* data = packet + X_PACKET_OVERHEAD;
    std::uint16_t acc = 0;
    std::int16_t result = 0;
    std::uint16_t filled = 0;
    while (filled < size) {
        const std::int16_t c = c_fgetc_(port->xfer);
        if (c == -1) {
            filled = pad_block(data, filled, size, xp->check, &acc);
            result = -1;
        } else if (c < 0) {
            // The file cannot be read: this packet must not go out.
            return c;
        } else {
            data[filled++] = static_cast<std::uint8_t>(c);
            acc = xp->check(acc, static_cast<std::uint16_t>(c));
        }
    }
    (void)x_put_check(xp->check, acc, data + size);
    return result;
}

std::int16_t x_build_hdr_block_(std::uint8_t* packet, std::uint32_t block, const char* name,
                                const vdx_stat_t* st, x_check_fn check) {
    std::memset(packet, 0, YMODEM_HDR_SIZE + X_PACKET_OVERHEAD + 2);
    packet[0] = X_SOH;
    put_number(packet, block);
    std::uint8_t* data = packet + X_PACKET_OVERHEAD;
    (void)ymodem_hdr_build_(data, name, st);
    (void)x_put_check(check, x_check_over(check, data, YMODEM_HDR_SIZE), data + YMODEM_HDR_SIZE);
    return 0;
}
