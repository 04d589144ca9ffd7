// CRC-16 (polynomial 0x1021, non-reflected) and CRC-32 (reflected
// 0xEDB88320, IEEE 802.3) for the ZMODEM frames; crc_ccitt also serves the
// XMODEM block check.
#include <array>
#include <cstddef>

#include "zmodem/zmodem.h"

namespace {

// Entry i is the CRC register after byte i is fed into a zero register, most significant bit
// first. For i = 1 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the
// eighth folds in the polynomial to give 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        // Bits pushed above bit 15 stay in the wider variable; they do no harm, as the test looks
        // at 0x8000 alone and the final cast drops them.
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc);
    }
    return t;
}

// The mirrored form: bits leave at the low end, so the byte starts in the low 8 bits and needs no
// shift into place.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? ((crc >> 1) ^ 0xEDB88320u) : (crc >> 1);
        t[i] = crc;
    }
    return t;
}

constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_crc32_table();
// Pins both generators at compile time, so a wrong polynomial or shift direction stops the build.
static_assert(kCrc16[1] == 0x1021 && kCrc16[255] == 0x1EF0);
static_assert(kCrc32[1] == 0x77073096u && kCrc32[255] == 0x2D02EF8Du);

// Slicing by eight: table k advances a byte through k further zero bytes,
// so eight bytes fold into the CRC with eight look-ups at once.
constexpr std::size_t SLICES = 8;
using Crc32Slices = std::array<std::array<std::uint32_t, 256>, SLICES>;

constexpr Crc32Slices make_crc32_slices() {
    Crc32Slices t{};
    t[0] = kCrc32;
    for (std::size_t k = 1; k < SLICES; ++k) {
        // Feeds one zero byte to the entry of the row before, so rows must be filled in ascending
        // k.
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ kCrc32[t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr Crc32Slices kCrc32Slices = make_crc32_slices();

// Assembling from bytes works at any alignment and host byte order. The casts come first because a
// promoted int shifted by 24 could reach the sign bit.
std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The tables are plain arrays so that other modules can index them
// directly; they are filled from the constexpr generators above.
const std::uint16_t crctab[256] = {
#define R(i) kCrc16[i], kCrc16[i + 1], kCrc16[i + 2], kCrc16[i + 3], kCrc16[i + 4], \
             kCrc16[i + 5], kCrc16[i + 6], kCrc16[i + 7]
    R(0), R(8), R(16), R(24), R(32), R(40), R(48), R(56), R(64), R(72), R(80), R(88),
    R(96), R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168), R(176),
    R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)
#undef R
};

const std::uint32_t cr3tab[256] = {
#define R(i) kCrc32[i], kCrc32[i + 1], kCrc32[i + 2], kCrc32[i + 3], kCrc32[i + 4], \
             kCrc32[i + 5], kCrc32[i + 6], kCrc32[i + 7]
    R(0), R(8), R(16), R(24), R(32), R(40), R(48), R(56), R(64), R(72), R(80), R(88),
    R(96), R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168), R(176),
    R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)
#undef R
};

// Works bit by bit without the table. Only the low 8 bits of `byte` count.
std::uint16_t crc_ccitt(std::uint16_t crc, std::uint16_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = ((byte >> bit) & 1) != ((crc >> 15) & 1);
        crc = static_cast<std::uint16_t>(crc << 1);
        if (top) crc ^= 0x1021;
    }
    return crc;
}

// The eight-byte loop neither presets nor inverts `crc`; with n = 0 it comes back unchanged.
std::uint32_t crc32_block(const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
    const auto& t = kCrc32Slices;
    for (; n >= SLICES; n -= SLICES, data += SLICES) {
        // The 32-bit register overlaps only the first four bytes, so `hi` is used as loaded.
        const std::uint32_t lo = load_le32(data) ^ crc;
        const std::uint32_t hi = load_le32(data + 4);
        // The first byte has seven more behind it and takes t[7]; the last has none and takes
        // t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // Handles the up to seven bytes left: n = 20 takes two rounds above and four steps here.
    for (std::size_t i = 0; i < n; ++i) crc = crc32_step(data[i], crc);
    return crc;
}
