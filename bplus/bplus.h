// B Plus: the terminal side of the protocol. The host directs a session
// (ENQ, transport parameters, one download or upload); this engine answers.
//
// Parts of the engine:
//   bplus/parameters.cpp  state block, b_set / b_get, ENQ answer, the "+"
//                         exchange, negotiation and the quote table
//   bplus/packets.cpp     checks, quoting, packet sending with its window,
//                         acknowledgements, NAK, ENQ resynchronisation, the
//                         failure packet
//   bplus/reader.cpp      bp_read_: every wait for a packet or an ack
//   bplus/session.cpp     bplus_xfer and the transfer dispatch
//   bplus/download.cpp    TD with resume (Tr/Tf) and file information (TI)
//   bplus/upload.cpp      TU
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "port/port.h"
#include "xfer/xfer.h"
#include "xfer/xfer_codes.h"

// ---- characters -----------------------------------------------------------------
inline constexpr std::uint8_t BP_ETX = 0x03;
inline constexpr std::uint8_t BP_ENQ = 0x05;
inline constexpr std::uint8_t BP_ENQ_HIGH = 0x85;  // ENQ with the high bit set, taken as ENQ
inline constexpr std::uint8_t BP_DLE = 0x10;
inline constexpr std::uint8_t BP_XON = 0x11;
inline constexpr std::uint8_t BP_XOFF = 0x13;
inline constexpr std::uint8_t BP_NAK = 0x15;
inline constexpr std::uint8_t BP_CR = 0x0D;
inline constexpr std::uint8_t BP_LF = 0x0A;
inline constexpr std::uint8_t BP_WAIT = ';';       // DLE ';': the other side asks us to wait
inline constexpr std::uint8_t BP_LEAD = 'B';       // DLE 'B' opens a packet
inline constexpr std::uint8_t BP_PLUS = '+';

// Packet types and "T" subtypes.
inline constexpr std::uint8_t BP_TYPE_PARMS = '+';
inline constexpr std::uint8_t BP_TYPE_TRANSFER = 'T';
inline constexpr std::uint8_t BP_TYPE_DATA = 'N';
inline constexpr std::uint8_t BP_TYPE_FAILURE = 'F';
inline constexpr std::uint8_t BP_T_DOWNLOAD = 'D';
inline constexpr std::uint8_t BP_T_UPLOAD = 'U';
inline constexpr std::uint8_t BP_T_COMPLETE = 'C';
inline constexpr std::uint8_t BP_T_INFO = 'I';
inline constexpr std::uint8_t BP_T_RESUME = 'r';
inline constexpr std::uint8_t BP_T_REFUSED = 'f';

// Reasons of a failure packet.
inline constexpr std::uint8_t BP_FAIL_ABORT = 'A';
inline constexpr std::uint8_t BP_FAIL_UNKNOWN = 'N';

// ---- sizes and limits --------------------------------------------------------------
inline constexpr std::uint8_t BP_SEQ_MODULUS = 10;       // sequence digits "0".."9"
inline constexpr std::uint16_t BP_DATA_MAX = 1028;       // a packet whose data reach this is bad
inline constexpr std::uint16_t BP_BLOCK_UNIT = 128;      // BS counts in these
inline constexpr std::uint16_t BP_DEFAULT_BLOCK = 512;   // upload block when BS in effect is 0
inline constexpr std::uint16_t BP_READ_ERRORS = 17;      // errors one read survives
inline constexpr std::uint16_t BP_NAME_SIZE = 80;
inline constexpr std::uint16_t BP_NAME_POLLS = 5;        // echo characters taken after the typed name
// Packets kept for resending: a send window of at most 8 ahead keeps the
// unacknowledged packets' digits distinct (at most 9 of the 10).
inline constexpr std::uint8_t BP_MAX_SEND_AHEAD = 8;
inline constexpr std::size_t BP_HISTORY = BP_MAX_SEND_AHEAD + 1;
// Characters of noise the reader takes while idle before it counts one error.
inline constexpr std::uint16_t BP_IDLE_NOISE = 2 * BP_DATA_MAX;

// ---- transport parameters -----------------------------------------------------------
inline constexpr std::size_t BP_PARM_COUNT = 17;
inline constexpr std::size_t BP_QUOTE_SET_BYTES = 8;
enum BpParm : std::size_t {
    BP_WS = 0,          // packets the sender of this set may send ahead
    BP_WR = 1,          // packets it can receive ahead
    BP_BS = 2,          // block size in units of 128 bytes
    BP_CM = 3,          // check method: 0 B checksum, 1 CRC-16
    BP_QL = 4,          // quote level 0..3
    BP_SPARE = 5,       // negotiated and reported only
    BP_QS = 6,          // 8 bytes of quote set, bytes 6..13
    BP_DR = 14,         // download resume
    BP_UR = 15,         // upload resume (announced only)
    BP_FI = 16,         // file information
};
using BpParms = std::array<std::uint8_t, BP_PARM_COUNT>;

// This side's parameters when the block is made: WS 1, WR 1, BS 8, CRC,
// quote level 1, no quote set, no download resume, UR 1, FI 1.
inline constexpr BpParms BP_DEFAULT_PARMS = {1, 1, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};

// ---- parameter ids of b_set / b_get ----------------------------------------------------
inline constexpr std::int16_t XPARM_BP_CHECK = 205;        // 1024 CRC-16, 1025 B checksum
inline constexpr std::int16_t XPARM_BP_BLOCKSIZE = 206;    // 128, 256, 512 or 1024 bytes
inline constexpr std::int16_t XPARM_BP_QUOTE = 207;        // quote one byte (C0 or C1 control)
inline constexpr std::int16_t XPARM_BP_SEND_WINDOW = 209;  // our WS (XPARM_WINDOW is our WR)
// Our DR: 1 asks the host to continue an existing partial file (Tr), 0
// (the default) always downloads from the start.
inline constexpr std::int16_t XPARM_BP_RESUME = 210;
inline constexpr std::int32_t BP_CHECK_CRC = 0x400;
inline constexpr std::int32_t BP_CHECK_SUM = 0x401;

// `flags` bits of the state block.
inline constexpr std::uint16_t BPF_CARRIER_WATCH = 0x0001;  // stored only
inline constexpr std::uint16_t BPF_PROTECT_FILES = 0x0002;
inline constexpr std::uint16_t BPF_NAME_GIVEN = 0x0004;     // XPARM_FILENAME set: keep it on download

// Defaults.
inline constexpr std::uint8_t BP_DEF_RETRIES = 10;
inline constexpr std::uint16_t BP_DEF_TIMEOUT = 10000;

// ---- records ---------------------------------------------------------------------------
// A packet, for building and for receiving. Type 0 means "nothing read"
// (the reader met only an acknowledgement).
struct BpPacket {
    std::uint8_t sequence;
    std::uint8_t type;
    std::uint8_t data[BP_DATA_MAX];
    std::uint16_t length;
};

// Check step: (accumulator, byte) -> accumulator; bp_checksum or crc_ccitt.
using bp_check_fn = std::uint16_t (*)(std::uint16_t acc, std::uint16_t byte);

// The per-port B Plus state (Port::bplus): made by b_set on first use,
// freed at the end of every session.
struct BplusState {
    std::uint8_t sequence;       // number of the last packet sent or accepted
    std::uint8_t last_seen;      // last acknowledgement read or packet accepted
    std::uint8_t slot;           // send slot: 0 .. WS in effect, then 0 again
    std::uint8_t ack_toggle;     // flips with every acknowledgement read
    std::uint8_t outstanding;    // packets sent and not yet acknowledged
    std::uint8_t retries;        // error limit (XPARM_RETRIES)
    std::int16_t protocol;       // 101, 102 or 103
    BpParms ours;                // this side's transport parameters
    BpParms host;                // as received in the host's "+" packet
    BpParms effect;              // negotiated
    std::uint16_t check;         // check accumulator
    bp_check_fn check_fn;
    std::uint8_t quote[256];     // 1: the byte value is quoted
    BpPacket* rx;                // the packet record being read
    std::uint16_t timeout;       // ms per character (XPARM_TIMEOUT)
    std::uint16_t flags;         // BPF_* bits
    std::uint8_t failure_sent;   // bit 0: this session's failure packet went out
    std::uint8_t remote_failed;  // the host sent a failure packet during an upload
    std::uint8_t resync_ack;     // the digit the host gave in the last resynchronisation
    std::uint8_t history_first;  // index in `history` of the oldest unacknowledged packet
    std::int16_t outcome;        // the download's outcome (the session's xfer_result)
    char name[BP_NAME_SIZE];     // receive name
    // Kept here rather than in static storage so that two ports can run
    // sessions at once: the packet this side builds (failure packet, "+"
    // answer, Tr, TC, data) and the receive record.
    BpPacket build;
    BpPacket received;
    // The unacknowledged packets, oldest first from history_first: what a
    // resynchronisation sends again.
    BpPacket history[BP_HISTORY];
};

// File information from a TI packet.
struct BpFileInfo {
    std::uint8_t type;
    std::uint8_t second;
    char size[8];
    char field2[5];
    char field3[8];
    char field4[5];
    char field5[8];
    char field6[6];
    char field7[80];
};

// ---- parameters (parameters.cpp) ---------------------------------------------------------
std::int16_t b_set(hPORT port, std::int16_t id, std::intptr_t value);  // declared in xfer.h too
[[nodiscard]] std::intptr_t b_get(hPORT port, std::int16_t id);

// The negotiated set from ours and the host's, by the protocol's rules.
// WS in effect is also held to BP_MAX_SEND_AHEAD.
void bp_negotiate(std::int16_t protocol, const BpParms& ours, const BpParms& host, BpParms* effect);
// Marks the quote table from the parameters in effect (the table is
// cleared first).
void bp_build_quote_table(std::int16_t protocol, const BpParms& effect, std::uint8_t* table);

// Answers the host's ENQ and resets the session's sequence and settings.
std::int16_t bp_login_enq(hPORT port);
// The "+" exchange: records the host's set, sends ours, negotiates and
// builds the quote table. 0 or -1.
[[nodiscard]] std::int16_t bp_transport_parms_(hPORT port, const BpPacket* received);

// ---- checks and quoting (packets.cpp) ---------------------------------------------------
[[nodiscard]] std::uint16_t bp_checksum(std::uint16_t acc, std::uint16_t byte);
// The start value and the check function CM in effect selects.
void bp_start_check(BplusState* st);
// The wire form of `byte` under `table`: 1 or 2 characters in out.
// DLE and ETX are always quoted: unquoted they would end or break a packet.
std::size_t bp_quote(const std::uint8_t* table, std::uint8_t byte, std::uint8_t* out);
// The byte a quoted character (the one after DLE) stands for.
[[nodiscard]] std::uint8_t bp_unquote(std::uint8_t c);
std::int16_t bp_encodec(hPORT port, std::int16_t byte);
[[nodiscard]] std::int16_t bp_decodec(hPORT port, std::int16_t c);

// ---- sending (packets.cpp) ------------------------------------------------------------
[[nodiscard]] std::int16_t bp_send_packet_(hPORT port, BpPacket* packet);
[[nodiscard]] std::int16_t bp_wait_acks_(hPORT port);
void bp_send_ack_(hPORT port, std::uint8_t number);
void bp_send_nak_(hPORT port);
[[nodiscard]] std::int16_t bp_resync_(hPORT port);
std::int16_t bp_send_failure_(hPORT port, std::uint8_t reason);
// Takes the host's acknowledgement `digit`: every unacknowledged packet up
// to the one it names is done. The count acknowledged (0 when the digit
// names none of them).
std::uint8_t bp_take_ack(BplusState* st, std::uint8_t digit);
// Sends every unacknowledged packet again, oldest first.
void bp_resend_(hPORT port);

// ---- reading (reader.cpp) ----------------------------------------------------------------
// The character-driven states of the reader; Data and Check take decoded
// bytes and are handled apart.
enum class BpRead : std::uint8_t {
    Idle,         // between packets
    AfterDle,     // DLE seen: an acknowledgement, a wait signal or a packet
    Sequence,     // DLE "B" seen: the sequence digit
    Type,         // the packet type
    Data,         // data bytes up to ETX
    Check,        // the check bytes
    Accept,       // a packet whose check is good: new, repeated or out of turn
    AckAgain,     // repeat the last acknowledgement
    BadPacket,    // count an error and NAK
    Lost,         // count an error and resynchronise
    Done,
};
// What the reader does on a character before going to `next`.
enum class BpReadAction : std::uint8_t {
    None,
    Ack,         // an acknowledgement digit was read
    StartCheck,  // a sequence digit: the check begins
    TakeType,    // a packet type
    Timeout,     // raise XFER_TIMEOUT
    Enq,         // raise XFER_ENQ_RCVD
    Nak,         // raise XFER_NAK_RCVD
    Noise,       // a character with no meaning here
};
struct BpReadStep {
    BpRead next;
    BpReadAction action;
};
// Next state for character c (RX_TIMEOUT for a time-out) in one of the
// character-driven states Idle, AfterDle, Sequence and Type.
[[nodiscard]] BpReadStep bp_read_next(BpRead state, std::int16_t c);

// Reads one packet or acknowledgement into `packet`. 0 when one was read
// (type 0: an acknowledgement only), -1 otherwise with the reason in
// xfer_result. expect_packet: DLE "B" was already read.
[[nodiscard]] std::int16_t bp_read_(hPORT port, BpPacket* packet, bool expect_packet);

// ---- session (session.cpp, download.cpp, upload.cpp) ---------------------------------------
// The session's character-driven states before a packet.
enum class BpSession : std::uint8_t {
    WaitEnq,     // fsend: after typing the file name
    Answer,      // answer the ENQ
    WaitDle,     // after the answer or a handled packet
    AfterDle,    // DLE seen
    ReadPacket,  // DLE "B" seen
    Abort,       // keyboard abort: failure packet, end
    Fail,        // failure packet, end
    End,
};
// Next session state for character c (a receive result included) in
// WaitEnq, WaitDle or AfterDle.
[[nodiscard]] BpSession bp_session_next(BpSession state, std::int16_t c);

[[nodiscard]] std::int16_t bp_transfer_(hPORT port, const BpPacket* packet);
[[nodiscard]] std::int16_t bp_download(hPORT port);
[[nodiscard]] std::int16_t bp_upload_(hPORT port);
std::int16_t bp_parse_file_information(const BpPacket* packet, BpFileInfo* info);

// The receive name a TD packet gives: its data after "D" and the file
// type byte, up to a NUL, reduced to the part after the last ':', '\\'
// or '/' and cut to 79 characters. Empty, "." and ".." give an empty name.
void bp_download_name(const BpPacket* packet, char* out, std::size_t size);
// The data of a resume request: "r", size, " ", check as a signed 16-bit
// number, " ". The length.
std::size_t bp_resume_request(std::uint32_t size, std::uint16_t check, std::uint8_t* out,
                              std::size_t room);
