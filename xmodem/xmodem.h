// XMODEM family: XMODEM, XMODEM-CRC, XMODEM-1K, YMODEM and YMODEM-g (protocol
// numbers 105..109), served by one sender (xmodem_tx_, sender.cpp) and one
// receiver (xmodem_rx_, receiver.cpp). This header holds what both share:
// the protocol table, the per-port parameter block with xmodem_set /
// xmodem_get, the packet and block-0 builders, the block-0 parser, the
// sender's start handshake, the cancel sequence, the arithmetic checksums
// and the port set-up both engines bracket a session with. The ZMODEM
// engine uses the block-0 builder, the cancel sequence and the checksums
// too. The CRC-16 step crc_ccitt lives with the ZMODEM CRCs
// (zmodem/zmodem.h).
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chario/chario.h"
#include "port/port.h"
#include "xfer/xfer.h"

// ---- characters on the wire --------------------------------------------------------
inline constexpr std::uint8_t X_SOH = 0x01;  // a 128-byte block follows
inline constexpr std::uint8_t X_STX = 0x02;  // a 1024-byte block follows
inline constexpr std::uint8_t X_EOT = 0x04;
inline constexpr std::uint8_t X_ACK = 0x06;
inline constexpr std::uint8_t X_BS = 0x08;
inline constexpr std::uint8_t X_NAK = 0x15;  // also the checksum receiver's start character
inline constexpr std::uint8_t X_CAN = 0x18;
inline constexpr std::uint8_t X_SUB = 0x1A;  // first padding byte after the end of a file
inline constexpr std::uint8_t X_START_CRC = 'C';
inline constexpr std::uint8_t X_START_G = 'G';

// ---- sizes -------------------------------------------------------------------------
inline constexpr std::uint16_t X_BLOCK_128 = 128;
inline constexpr std::uint16_t X_BLOCK_1K = 1024;
inline constexpr std::uint16_t X_PACKET_OVERHEAD = 3;  // header byte, number, complement
// Header byte, number, complement, 1024 data bytes and a two-byte CRC.
inline constexpr std::uint16_t X_MAX_PACKET = X_BLOCK_1K + X_PACKET_OVERHEAD + 2;
inline constexpr std::uint16_t X_NAME_SIZE = 80;       // receive name field, NUL included

inline constexpr std::uint16_t YMODEM_HDR_SIZE = 128;  // data bytes of block 0
inline constexpr std::uint16_t YMODEM_SERIAL = 1234;   // serial number field, written in octal
// The platform's file status has no mode word; block 0 carries the mode of
// an ordinary readable and writable file.
inline constexpr std::uint16_t YMODEM_FILE_MODE = 0100644;
inline constexpr std::uint16_t YMODEM_NAME_MAX = 80;   // longest name a parsed block 0 keeps

// ---- parameter block -----------------------------------------------------------------
inline constexpr std::uint16_t X_DEF_CAN_COUNT = 5;
inline constexpr std::uint16_t X_DEF_TIMEOUT = 10000;  // ms per expected character
inline constexpr std::uint16_t X_DEF_RETRIES = 10;

// `flags` bits.
inline constexpr std::uint16_t XFL_CARRIER_WATCH = 0x0001;  // stored and reported only
inline constexpr std::uint16_t XFL_PROTECT_FILES = 0x0002;  // free name for an existing file

// A block check step: (accumulator, byte 0..255) -> new accumulator. The
// engines use `checksum` (one check byte) or `x_crc16` (two).
using x_check_fn = std::uint16_t (*)(std::uint16_t acc, std::uint16_t byte);

// The per-port XMODEM parameter block (Port::xmodem), zero-filled from the
// platform heap and freed with the port.
struct XmodemParams {
    std::uint16_t block_size;   // 128 or 1024: the sender's setting, or the block being received
    std::uint16_t can_count;    // CAN characters that cancel a session
    std::uint16_t header_byte;  // X_SOH or X_STX of the data packet built last
    std::uint16_t start_char;   // the receiver's start character: NAK, 'C' or 'G'
    std::uint16_t timeout;      // ms to wait for each expected character
    std::uint16_t retries;      // retry limit
    x_check_fn check;           // checksum or x_crc16; null until chosen
    std::uint16_t flags;        // XFL_* bits
    char rx_name[X_NAME_SIZE];  // name a received file is stored under, NUL-terminated
    std::uint8_t rx_data[X_BLOCK_1K];  // data of the block being received
};

// One row of the protocol table.
struct XProtocol {
    std::int16_t number;        // XFER_PROTO_XMODEM .. XFER_PROTO_YMODEM_G
    std::uint8_t start_char;    // what the receiver starts the sender with
    std::uint16_t block_size;   // the sender's block size
    bool crc;                   // the receiver checks with CRC-16 (else the checksum)
    bool batch;                 // YMODEM: files announced by block 0
};

// The row of a protocol number, nullptr outside 105..109.
[[nodiscard]] const XProtocol* x_protocol_(std::int16_t number);

// xmodem_set (port, id, value), declared in xfer/xfer.h with the other
// engines' set calls: XPARM_RELEASE frees the block; any other id creates it
// first (ERR_NO_MEMORY when it cannot be had), then applies the id:
// XPARM_INIT, 99, 100, 200, 201, 202 (value: a NUL-terminated name; at most
// 79 characters are kept; null leaves the name as it is), 203. 0, or -1 for
// an unknown id.

// The value of an id, or -1 without a block or for an unknown id. 202 gives
// a pointer to the receive name.
[[nodiscard]] std::intptr_t xmodem_get(hPORT port, std::int16_t id);

// ---- checks ------------------------------------------------------------------------
// 16-bit arithmetic checksum step: accumulator + byte.
std::uint16_t checksum(std::uint16_t acc, std::uint16_t byte);
// 16-bit sum of n bytes taken as signed 8-bit values.
std::uint16_t checksumn(const std::uint8_t* buf, std::uint16_t n);
// CRC-16 step of the block check (polynomial 0x1021, from 0, the byte
// 0..255): the values of crc_ccitt, table-driven. The engines' CRC check.
std::uint16_t x_crc16(std::uint16_t acc, std::uint16_t byte);
// Check bytes a packet carries with `check`: 1 for the checksum, else 2.
[[nodiscard]] std::uint16_t x_check_length(x_check_fn check);
// Runs `check` from 0 over n bytes.
[[nodiscard]] std::uint16_t x_check_over(x_check_fn check, const std::uint8_t* data, std::uint16_t n);
// Writes the final accumulator as the packet's check bytes at `out`: the low
// 8 bits for the checksum, else high byte then low byte. Returns the count.
std::uint16_t x_put_check(x_check_fn check, std::uint16_t acc, std::uint8_t* out);

// ---- packets -------------------------------------------------------------------------
// Fills `packet` with the next data packet of the port's current transfer:
// header byte by the block-size setting (also stored as header_byte),
// number and complement from the low 8 bits of `block`, the next file bytes
// (read with c_fgetc_) and the check. At the end of the file the rest of
// the block is SUB and then NULs. Returns 0 while the file goes on, -1 when
// its end was met in this block, or ERR_NO_FILE when it cannot be opened.
[[nodiscard]] std::int16_t x_build_block_(hPORT port, std::uint32_t block, std::uint8_t* packet);

// Block 0 into `packet` (133 bytes zeroed first): SOH, the block number's
// low 8 bits, their complement, the 128 bytes of ymodem_hdr_build_ (name
// null: the empty block that ends a batch) and the check over them at
// offset 131 (one byte) or 131..132 (CRC, high byte first). Returns 0.
std::int16_t x_build_hdr_block_(std::uint8_t* packet, std::uint32_t block, const char* name,
                                const vdx_stat_t* st, x_check_fn check);

// ---- YMODEM block 0 ----------------------------------------------------------------------
// Fills the 128 bytes at `data` with zeros and, when `path` is not null, the
// block-0 fields: base name (everything up to the last ':', '\\' or '/'
// removed), size in decimal, modification time in octal, mode in octal,
// serial number in octal, each NUL-terminated. Returns 0.
std::int16_t ymodem_hdr_build_(std::uint8_t* data, const char* path, const vdx_stat_t* st);

// What a received block 0 says.
struct YmodemHeader {
    char name[YMODEM_NAME_MAX + 1];  // the sender's name, cut to 80 characters; empty: end of batch
    bool has_size;                   // a length field was present and a decimal number
    std::int32_t size;               // announced length (0 without one)
    std::int32_t date;               // modification time, seconds since 1970 (0 without one)
};

// Parses the `length` bytes of a block 0 (128 or 1024), never reading past
// them. The name runs from the first byte to its NUL; a name that is not
// terminated inside the block makes the block unusable (-1). After the
// name, separated by NULs or spaces: the length in decimal and the date in
// octal; a field that is missing, not a number of its base or too large for
// 31 bits counts as absent. 0 when usable.
[[nodiscard]] std::int16_t ymodem_hdr_parse_(const std::uint8_t* data, std::uint16_t length,
                                             YmodemHeader* out);

// ---- start handshake and cancel --------------------------------------------------------
// What the sender makes of a character while it waits for the receiver to
// start it (x_get_protocol_).
enum class XStartAnswer {
    Checksum,  // NAK: 8-bit checksum
    Crc,       // 'C': CRC-16
    Streaming, // 'G': CRC-16, YMODEM-g
    Cancel,    // CAN
    Stop,      // RX_NO_CARRIER or RX_USER_ABORT: that code ends the session
    Retry,     // anything else, a time-out included: costs an attempt
};
[[nodiscard]] XStartAnswer x_start_answer_(std::int16_t c);

// The sender's start handshake: up to retries + 1 waits for the receiver's
// start character, which picks the check (and 'G' switches the transfer
// record to YMODEM-g). 1 when started, else XFER_REMOTE_CANCEL,
// RX_NO_CARRIER, RX_USER_ABORT or XFER_NO_START, also left in xfer_result.
[[nodiscard]] std::int16_t x_get_protocol_(hPORT port, XferRecord* xr);

// Pauses 500 ms, then sends five CAN and five BS. Returns c_puts's result.
std::int16_t x_can(hPORT port);

// The YMODEM-g sender's look for a cancel between blocks, without waiting:
// takes what is waiting (a bounded number of characters). `*run` counts
// consecutive CANs across calls and is cleared by any other character.
// 1 when the run has reached the cancel count, else 0.
[[nodiscard]] std::int16_t x_remote_cancelled_(hPORT port, std::uint16_t* run);

// ---- the sender's session -------------------------------------------------------------
// The body of xmodem_tx_ on a prepared port: every file of the port's
// transfer record. 0 when all went, else -1 with the outcome in xfer_result
// (ERR_NO_MEMORY when the session's packet buffer cannot be had).
std::int16_t x_send_files_(hPORT port, XferRecord* xr, std::uint16_t buffer_size);

// ---- the port around a session ------------------------------------------------------------
// What the engines change on a borrowed port, to be put back on every way
// out.
struct XPortSave {
    std::int16_t databits;
    std::int16_t parity;
    std::int16_t stopbits;
    XlatSave xlat;
    op_write_fn op_write;
    echo_fn_t echo_fn;
};

// Line format 8-N-1 (each setter only when different), translation state
// saved, and an attached terminal's own write and echo operations put back
// for the session.
void x_port_borrow_(hPORT port, XPortSave* save);
// Undoes x_port_borrow_: write and echo, translation state, line format
// (the setters are called unconditionally).
void x_port_return_(hPORT port, const XPortSave* save);

// Creates the parameter block when missing and copies the port's carrier
// watch into it. 0 or ERR_NO_MEMORY.
[[nodiscard]] std::int16_t x_prepare_params_(hPORT port);

// ---- receiver decisions (pure) -------------------------------------------------------------
// What a packet's block number and complement mean to the receiver, which
// expects block `expected` (0 before the first block of a file).
enum class XBlockKind {
    BadNumber,  // complement does not match, or a number out of sequence
    Header,     // block 0 at the start of a file: YMODEM
    FirstData,  // block 1 at the start of a file: XMODEM
    Next,       // the expected block
    Repeat,     // the block before the expected one, sent again
};
[[nodiscard]] XBlockKind x_classify_block_(std::uint16_t expected, std::uint8_t number,
                                           std::uint8_t complement);

// How many bytes of a received data block to store: all of them unless a
// YMODEM length says the file ends sooner (the padding is then dropped).
[[nodiscard]] std::uint16_t x_store_count_(const YmodemHeader* announced, std::uint32_t stored,
                                           std::uint16_t block_size);

// True when a CRC receiver of an XMODEM-CRC or XMODEM-1K session should
// start asking for the checksum instead: `unanswered` start characters have
// gone without any answer at the start of the first file.
[[nodiscard]] bool x_crc_fallback_due_(std::int16_t protocol, std::uint16_t start_char,
                                       std::uint16_t unanswered);
inline constexpr std::uint16_t X_CRC_FALLBACK_AFTER = 3;  // unanswered "C"s before NAK

// The name an incoming file is stored under: the last component of the
// sender's name after every ':', '\\' and '/', cut to out_size - 1
// characters; "", "." and ".." give `fallback` instead. Nothing named this
// way leaves the receive directory.
void x_safe_name_(const char* offered, const char* fallback, char* out, std::size_t out_size);
