// XMODEM/YMODEM family: the pieces shared with the ZMODEM engine (the
// YMODEM file-information block, the cancel sequence and the arithmetic
// checksums). The CRC-16 step crc_ccitt lives with the ZMODEM CRCs
// (zmodem/zmodem.h).
#pragma once

#include <cstdint>

#include "chario/chario.h"
#include "port/port.h"

inline constexpr std::uint16_t YMODEM_HDR_SIZE = 128;  // data bytes of block 0
inline constexpr std::uint16_t YMODEM_SERIAL = 1234;   // serial number field, written in octal
// The platform's file status has no mode word; block 0 carries the mode of
// an ordinary readable and writable file.
inline constexpr std::uint16_t YMODEM_FILE_MODE = 0100644;

// Fills the 128 bytes at `data` with zeros and, when `path` is not null, the
// block-0 fields: base name (everything up to the last ':', '\\' or '/'
// removed), size in decimal, modification time in octal, mode in octal,
// serial number in octal, each NUL-terminated. Returns 0.
std::int16_t ymodem_hdr_build_(std::uint8_t* data, const char* path, const vdx_stat_t* st);

// Pauses 500 ms, then sends five CAN and five BS. Returns c_puts's result.
std::int16_t x_can(hPORT port);

// 16-bit arithmetic checksum step: accumulator + byte.
std::uint16_t checksum(std::uint16_t acc, std::uint16_t byte);
// 16-bit sum of n bytes taken as signed 8-bit values.
std::uint16_t checksumn(const std::uint8_t* buf, std::uint16_t n);
