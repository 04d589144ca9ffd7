// ZMODEM: the wire layer (headers, ZDLE escaping, data subpackets, CRCs),
// the per-port parameter block with its set/get calls, the session-control
// exchanges shared by both directions, the sender z_tx_ and the receiver
// z_rx_.
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/port.h"
#include "xfer/xfer_codes.h"

// ---- characters -------------------------------------------------------------------
inline constexpr std::uint8_t ZPAD = 0x2A;      // '*': starts every header
inline constexpr std::uint8_t ZPAD_HI = 0xAA;   // accepted as ZPAD on input
inline constexpr std::uint8_t ZDLE = 0x18;      // escape prefix (the CAN character)
inline constexpr std::uint8_t ZDLEE = ZDLE ^ 0x40;
inline constexpr std::uint8_t ZBIN = 0x41;      // 'A': binary header, CRC-16
inline constexpr std::uint8_t ZHEX = 0x42;      // 'B': hex header, CRC-16
inline constexpr std::uint8_t ZBIN32 = 0x43;    // 'C': binary header, CRC-32
inline constexpr std::uint8_t ZCRCE = 0x68;     // 'h': end of frame, header follows
inline constexpr std::uint8_t ZCRCG = 0x69;     // 'i': frame continues, no response
inline constexpr std::uint8_t ZCRCQ = 0x6A;     // 'j': frame continues, ZACK expected
inline constexpr std::uint8_t ZCRCW = 0x6B;     // 'k': end of frame, ZACK expected
inline constexpr std::uint8_t ZRUB0 = 0x6C;     // 'l': escaped 0x7F
inline constexpr std::uint8_t ZRUB1 = 0x6D;     // 'm': escaped 0xFF
inline constexpr std::uint8_t Z_XON = 0x11;
inline constexpr std::uint8_t Z_XOFF = 0x13;
inline constexpr std::uint8_t Z_DLE = 0x10;
inline constexpr std::uint8_t Z_CAN = 0x18;
inline constexpr std::uint8_t Z_CR = 0x0D;
inline constexpr std::uint8_t Z_LF = 0x0A;

// ---- frame types ----------------------------------------------------------------------
inline constexpr std::int16_t ZRQINIT = 0;
inline constexpr std::int16_t ZRINIT = 1;
inline constexpr std::int16_t ZSINIT = 2;
inline constexpr std::int16_t ZACK = 3;
inline constexpr std::int16_t ZFILE = 4;
inline constexpr std::int16_t ZSKIP = 5;
inline constexpr std::int16_t ZNAK = 6;
inline constexpr std::int16_t ZABORT = 7;
inline constexpr std::int16_t ZFIN = 8;
inline constexpr std::int16_t ZRPOS = 9;
inline constexpr std::int16_t ZDATA = 10;
inline constexpr std::int16_t ZEOF = 11;
inline constexpr std::int16_t ZFERR = 12;
inline constexpr std::int16_t ZCRC = 13;
inline constexpr std::int16_t ZCHALLENGE = 14;
inline constexpr std::int16_t ZCOMPL = 15;
inline constexpr std::int16_t ZCAN = 16;
inline constexpr std::int16_t ZFREECNT = 17;
inline constexpr std::int16_t ZCOMMAND = 18;
inline constexpr std::int16_t ZSTDERR = 19;

// ---- special results of the ZDLE decoder ---------------------------------------------------
inline constexpr std::int16_t CANCEL_RUN = 0x118;    // five CAN characters in a row
inline constexpr std::int16_t END_ZCRCE = 0x100 | ZCRCE;
inline constexpr std::int16_t END_ZCRCG = 0x100 | ZCRCG;
inline constexpr std::int16_t END_ZCRCQ = 0x100 | ZCRCQ;
inline constexpr std::int16_t END_ZCRCW = 0x100 | ZCRCW;
inline constexpr std::int16_t Z_SPECIAL = 0x100;     // decoder codes are >= this

// ---- header byte positions ---------------------------------------------------------------
// Positions are P0..P3 least significant first; the flag bytes are named the
// other way round: byte 3 is ZF0.
inline constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
inline constexpr int ZF3 = 0, ZF2 = 1, ZF1 = 2, ZF0 = 3;

// ZRINIT capability flags (ZF0).
inline constexpr std::uint8_t CANFDX = 0x01;   // full duplex
inline constexpr std::uint8_t CANOVIO = 0x02;  // can receive data while writing to disk
inline constexpr std::uint8_t CANBRK = 0x04;   // can receive a break
inline constexpr std::uint8_t CANFC32 = 0x20;  // can use CRC-32
inline constexpr std::uint8_t ESCCTL = 0x40;   // wants all control characters escaped

// ZFILE conversion options (ZF0).
inline constexpr std::uint8_t ZCBIN = 1;
inline constexpr std::uint8_t ZCNL = 2;
inline constexpr std::uint8_t ZCRESUM = 3;

// ---- parameter ids of the engine -------------------------------------------------------------
inline constexpr std::int16_t XPARM_ZM_BLOCKSIZE = 4096;
inline constexpr std::int16_t XPARM_ZM_CAPS = 4097;
inline constexpr std::int16_t XPARM_ZM_CONVERSION = 4098;
inline constexpr std::int16_t XPARM_ZM_MANAGEMENT = 4099;
inline constexpr std::int16_t XPARM_ZM_RETRIES = 4100;
inline constexpr std::int16_t XPARM_ZM_CHAR_TIMEOUT = 4101;

// `flags` bits of the parameter block.
inline constexpr std::uint8_t ZFL_CARRIER_WATCH = 0x01;
inline constexpr std::uint8_t ZFL_PROTECT_FILES = 0x02;
inline constexpr std::uint8_t ZFL_KEEP_PARTIAL = 0x08;
inline constexpr std::uint8_t ZFL_RX_NAME = 0x40;

// Sizes.
inline constexpr std::uint16_t Z_ATTN_SIZE = 32;
inline constexpr std::uint16_t Z_NAME_SIZE = 80;
inline constexpr std::uint16_t Z_MAX_BLOCK = 1024;     // largest data subpacket
inline constexpr std::uint16_t Z_FILE_INFO_SIZE = 128; // file-information block sent in a ZFILE

// Defaults of a new block.
inline constexpr std::uint16_t Z_DEF_BLOCK = 128;
inline constexpr std::uint8_t Z_DEF_CAPS = 0x27;
inline constexpr std::uint8_t Z_DEF_CONVERSION = 1;
inline constexpr std::uint8_t Z_DEF_MANAGEMENT = 4;
inline constexpr std::uint16_t Z_DEF_RETRIES = 10;
inline constexpr std::uint16_t Z_DEF_WINDOW = 1400;
inline constexpr std::uint16_t Z_DEF_TIMEOUT = 10000;
inline constexpr std::uint8_t Z_DEF_CAN_COUNT = 5;

// Bounds of the frames read. A data subpacket of n bytes takes at most 2n
// characters (every byte escaped), its frame end 2 and its CRC 8; a header
// at most 20 after its start. The slack takes stray flow-control characters.
inline constexpr std::int32_t Z_WIRE_SLACK = 32;
inline constexpr std::int32_t Z_HEADER_WIRE = 20 + Z_WIRE_SLACK;

// The per-port ZMODEM parameter block (Port::zmodem).
struct ZmodemParams {
    // From a ZSINIT: up to Z_ATTN_SIZE bytes, not necessarily NUL-terminated
    // on the wire; the extra byte stays 0 so the progress display can read
    // a full-length string as text.
    std::uint8_t attention[Z_ATTN_SIZE + 1];
    std::uint16_t block_length;           // data subpacket length when sending
    std::uint8_t flags;                   // ZFL_* bits
    char rx_name[Z_NAME_SIZE];            // receive name (used when ZFL_RX_NAME)
    std::uint16_t timeout;                // stored and reported only
    std::uint8_t capabilities;            // this side's ZRINIT flags
    std::uint8_t conversion;              // ZF0 of the ZFILE we send
    std::uint8_t management;              // ZF1 of the ZFILE we send; receiver's own rule
    std::uint8_t transport;               // ZF2 of the ZFILE we send
    std::uint16_t retries;
    std::uint16_t window;                 // added to the speed: garbage allowance
    std::uint16_t char_timeout;           // ms per character
    std::uint8_t can_count;               // stored and reported only
    std::uint16_t resync_count;           // repeated ZRPOS at the same offset, this file
    std::uint8_t tx_hdr[4];
    std::uint8_t rx_hdr[4];
    std::uint8_t tx_buf[Z_MAX_BLOCK];
    std::uint8_t rx_buf[Z_MAX_BLOCK];
    std::uint32_t rx_pos;                 // position value of the last header read
    std::uint32_t tx_pos;                 // file offset of the next subpacket
    std::uint32_t byte_count;             // offset reached, for events
    std::uint32_t last_sync;              // position of the previous ZRPOS
    std::uint32_t ack_pos;                // position of the last ZACK or ZRPOS
    std::int16_t end_of_file;
    std::uint8_t cmd_flags;
    std::int16_t cmd_number;
    std::uint16_t cmd_limit;
    std::uint16_t errors;
    std::uint16_t rx_buflen;              // receiver's announced buffer length, 0 = none
    std::int16_t escape_request;          // recorded, not acted on
    std::int16_t crc32;                   // send binary frames with CRC-32
    std::uint16_t rx_count;               // data bytes of the last subpacket read
    std::int16_t rx_type;                 // type of the last header read
    std::int16_t frame_kind;              // 'A', 'B', 'C' or 0
    std::int16_t answer_type;             // ZRINIT, or ZSKIP once after a refusal
    std::int32_t speed;                   // port speed at creation
    std::uint8_t rx_flags;                // ZF0 of the ZRINIT the sender got
    std::uint8_t file_conversion;         // ZF0 of the ZFILE the receiver got
    // The last byte put on the line by z_encodec_, for the CR-after-'@' rule.
    // Kept per port so that two ports transferring at once keep their own.
    std::uint8_t last_sent;
    // CAN characters already taken off the line by the sender's look at the
    // reverse channel; the next header search counts them toward a cancel.
    std::uint8_t pending_cans;
    // Name of the file being received; the transfer record's name points here.
    char file_name[Z_NAME_SIZE + 8];
    // The bound of the frame being read (see z_r_h_ and z_r_data): while
    // `bounded`, it may take `wire_left` more characters and must be
    // complete `frame_ms` after the tick count `frame_start`. A peer that
    // floods or trickles garbage meets an error, never an endless wait.
    std::uint8_t bounded;
    std::int32_t wire_left;
    std::uint32_t frame_start;
    std::uint32_t frame_ms;
    // Characters the last look at the receive ring found waiting, less
    // those read since: until they are used up, a bounded read needs
    // neither that look nor the clock.
    std::int16_t known_waiting;
    // The last character read failed for silence (the character time-out),
    // not for a bound: tells a dead line from a garbled one.
    std::uint8_t timed_out;
    // The last header search used up its allowance of characters (or their
    // time) without finding a header start, and how many data subpacket
    // ends it passed over (those at least a short subpacket apart): a
    // search that ran out inside well-formed data
    // was reading what the sender streamed before it saw our ZRPOS.
    std::uint8_t search_ran_out;
    std::uint16_t search_frames;
    // Why the receiver gave up on a file or between files: an XFER_* code
    // for xfer_result (XFER_TIMEOUT, XFER_CRC_ERROR, ...); 0 when none.
    std::int16_t failure;
};

// ZF0 of the last command (ZCOMMAND) header received.
extern std::uint8_t cmdzack1flg;

// ---- CRCs -------------------------------------------------------------------------
extern const std::uint16_t crctab[256];
extern const std::uint32_t cr3tab[256];

// One bit-by-bit CRC-16 step (polynomial 0x1021, MSB first); from 0 over the
// data it gives the XMODEM CRC directly.
std::uint16_t crc_ccitt(std::uint16_t crc, std::uint16_t byte);

// Table steps. crc16_step feeds the byte in behind the CRC, so a CRC is
// finished by feeding two zero bytes.
inline std::uint16_t crc16_step(std::uint8_t b, std::uint16_t crc) {
    return static_cast<std::uint16_t>(crctab[crc >> 8] ^ static_cast<std::uint16_t>(crc << 8) ^ b);
}
inline std::uint32_t crc32_step(std::uint8_t b, std::uint32_t crc) {
    return cr3tab[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
inline constexpr std::uint32_t CRC32_RESIDUE = 0xDEBB20E3;
// crc32_step over n bytes, eight at a time.
std::uint32_t crc32_block(const std::uint8_t* data, std::size_t n, std::uint32_t crc);

// ---- header helpers --------------------------------------------------------------------
void stohdr_(std::uint8_t* hdr, std::uint32_t value);
std::uint32_t rclhdr_(const std::uint8_t* hdr);

// ---- wire layer ----------------------------------------------------------------------
// All take the port first and use its parameter block, which must exist.
std::int16_t z_encodec_(hPORT port, std::int16_t c);
// Byte 0..255, a special code (>= Z_SPECIAL) or a negative receive result.
[[nodiscard]] std::int16_t z_decodec_(hPORT port);
[[nodiscard]] std::int16_t noxrd7_(hPORT port);
std::int16_t z_s_hh_(hPORT port, std::int16_t type, const std::uint8_t* hdr);
std::int16_t z_s_hb_(hPORT port, std::int16_t type, const std::uint8_t* hdr);
// 0, or a negative result when the line took nothing more: RX_TIMEOUT for
// output held past its bound, the abort key's or the carrier's result.
std::int16_t z_s_data_(hPORT port, const std::uint8_t* buf, std::uint16_t length,
                       std::uint8_t frame_end);
// Frame type, ZCAN, -1 (bad CRC, unusable frame, too much garbage, or no
// header within the time the allowance of characters takes at the line's
// speed plus the character time-out) or a negative receive result.
[[nodiscard]] std::int16_t z_r_h_(hPORT port, std::uint8_t* hdr);
// Frame-end code, ZCAN, -1 (bad CRC, too long: more characters than `length`
// escaped bytes, a frame end and a CRC take, or longer in time than they
// take at the line's speed plus the character time-out) or a negative
// receive result. The count of data bytes stored is left in rx_count.
[[nodiscard]] std::int16_t z_r_data(hPORT port, std::uint8_t* buf, std::uint16_t length);

// ---- parameters and session control ------------------------------------------------------
std::int16_t zmodem_set(hPORT port, std::int16_t id, std::intptr_t value);
[[nodiscard]] std::intptr_t zmodem_get(hPORT port, std::int16_t id);
std::int16_t z_deinit(hPORT port);
[[nodiscard]] std::int16_t z_sync_(hPORT port, std::int16_t any_zack);
std::int16_t z_s_fin_(hPORT port);
std::int16_t z_s_abort_(hPORT port);
std::int16_t z_ack_fin_(hPORT port);
[[nodiscard]] std::int16_t z_s_cmd_(hPORT port, const std::uint8_t* cmd, std::uint16_t length);

// ---- receiver helpers ---------------------------------------------------------------------
std::int16_t parse_ymodem_hdr_(const std::uint8_t* data, std::uint16_t length, char* name,
                               std::int32_t* size, std::int32_t* date);
std::int32_t aotol(const char* s);
void z_m_puts(hPORT port, const std::uint8_t* s);

// Sender and receiver entry points z_tx_ / z_rx_ are declared in xfer/xfer.h.
