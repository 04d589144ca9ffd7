// Kermit: the per-port parameter block with its set/get calls, the packet
// layer (building, reading, the type-1 and type-3 block checks), the Send-Init
// exchange, the prefix encoding of file data and its decoding, and the
// pure decision tables of the sender's and receiver's states. The sender
// k_tx_ and the receiver k_rcv_ are declared in xfer/xfer.h.
//
// Packets are the classic ones: at most 94 characters, one at a time, each
// answered before the next goes out. The Send-Init offers the type-3 check
// (16-bit CRC): the six-bit type-1 sum lets two flips of one bit place in
// a packet cancel, and a corrupted file would pass for complete. It is
// used once the Send-Init and its ACK both name it; the Send-Init and its
// ACK themselves, and a session with a peer that declines, keep type 1. A
// peer that offers more (long packets, windows, attributes) is answered
// without the capability field and falls back to this.
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <cstdint>

#include "port/port.h"
#include "xfer/xfer_codes.h"

struct XferRecord;

// ---- character functions ---------------------------------------------------------
constexpr std::int16_t k_tochar(std::int16_t x) { return static_cast<std::int16_t>(x + 32); }
constexpr std::int16_t k_unchar(std::int16_t c) { return static_cast<std::int16_t>(c - 32); }
constexpr std::int16_t k_ctl(std::int16_t c) { return static_cast<std::int16_t>(c ^ 64); }
// A control character: low 7 bits 0..31 or 127.
constexpr bool k_is_control(std::int16_t c) {
    const std::int16_t low = static_cast<std::int16_t>(c & 0x7F);
    return low < 32 || low == 127;
}

// ---- packet types -------------------------------------------------------------------
inline constexpr std::int16_t K_SINIT = 'S';
inline constexpr std::int16_t K_ACK = 'Y';
inline constexpr std::int16_t K_NAK = 'N';
inline constexpr std::int16_t K_FILE = 'F';
inline constexpr std::int16_t K_DATA = 'D';
inline constexpr std::int16_t K_EOF = 'Z';
inline constexpr std::int16_t K_BREAK = 'B';
inline constexpr std::int16_t K_ERROR = 'E';
inline constexpr std::int16_t K_ABORT = 'A';

// Result of a packet read that gave nothing usable: a time-out, a bad
// check, too little data, an impossible length.
inline constexpr std::int16_t K_BAD_PACKET = -1;

// Packet kinds of the XFER_KERMIT_PKT + n events.
inline constexpr std::int16_t KPKT_ABORT = 0;
inline constexpr std::int16_t KPKT_BREAK = 1;
inline constexpr std::int16_t KPKT_DATA = 2;
inline constexpr std::int16_t KPKT_ERROR = 3;
inline constexpr std::int16_t KPKT_FILE = 4;
inline constexpr std::int16_t KPKT_SINIT = 5;
inline constexpr std::int16_t KPKT_EOF = 6;

// ---- packet layout --------------------------------------------------------------------
inline constexpr int KP_MARK = 0;
inline constexpr int KP_LEN = 1;
inline constexpr int KP_SEQ = 2;
inline constexpr int KP_TYPE = 3;
inline constexpr int KP_DATA = 4;

inline constexpr std::uint16_t K_PACKET_SIZE = 106;   // each packet buffer
inline constexpr std::uint16_t K_WORK_SIZE = 3290;    // decoded data: 35 runs of 94 bytes
inline constexpr std::int16_t K_MAX_LEN = 94;         // largest unchar(LEN) a packet may have
inline constexpr std::int16_t K_MAX_RX_LEN = 95;      // largest taken: C-Kermit's type-3 packets reach it
inline constexpr std::int16_t K_MIN_LEN = 3;          // LEN counts SEQ, TYPE and the check
inline constexpr std::int16_t K_MAX_REPEAT = 94;      // longest run one repeat prefix carries
inline constexpr std::uint16_t K_NAME_SIZE = 80;      // receive name, NUL included
inline constexpr std::uint16_t K_TEXT_SIZE = 80;      // error-message text, NUL included
inline constexpr std::uint16_t K_SINIT_FIELDS = 9;

// ---- parameter fields ---------------------------------------------------------------------
// The eleven Send-Init parameters, in the order of their parameter ids: in
// effect 500..510, announced 511..521.
enum KermitField : int {
    KF_MARK,   // start-of-packet character
    KF_MAXL,   // longest packet
    KF_TIME,   // seconds to wait for each character of a packet
    KF_NPAD,   // padding count (recorded only)
    KF_PADC,   // padding character (recorded only)
    KF_EOL,    // character after each packet
    KF_QCTL,   // control prefix
    KF_QBIN,   // 8th-bit prefix; 0 none ("Y" will, "N" will not when announced)
    KF_CHKT,   // block check type
    KF_REPT,   // repeat prefix; 0 none
    KF_SPARE,  // kept and reported only
    KF_COUNT
};

inline constexpr std::int16_t XPARM_K_IN_EFFECT = 500;  // + field
inline constexpr std::int16_t XPARM_K_ANNOUNCED = 511;  // + field

// `flags` bits of the parameter block.
inline constexpr std::uint16_t KFL_CARRIER_WATCH = 0x01;  // stored only
inline constexpr std::uint16_t KFL_PROTECT_FILES = 0x02;
inline constexpr std::uint16_t KFL_KEEP_PARTIAL = 0x08;
inline constexpr std::uint16_t KFL_RX_NAME = 0x40;        // a receive name was given

// Defaults of a new block.
inline constexpr std::uint16_t K_DEF_MARK = 1;     // SOH
inline constexpr std::uint16_t K_DEF_MAXL = 94;
inline constexpr std::uint16_t K_DEF_TIME = 3;
inline constexpr std::uint16_t K_DEF_EOL = 13;
inline constexpr std::uint16_t K_DEF_QCTL = '#';
inline constexpr std::uint16_t K_DEF_QBIN = '&';
inline constexpr std::uint16_t K_CHKT_SUM = '1';  // type 1: six bits of the sum, one character
inline constexpr std::uint16_t K_CHKT_CRC = '3';  // type 3: 16-bit CRC, three characters
inline constexpr std::uint16_t K_OFFER_CHKT = K_CHKT_CRC;  // what a new block announces
inline constexpr std::uint16_t K_DEF_REPT = '~';
inline constexpr std::uint16_t K_DEF_RETRIES = 5;
inline constexpr std::uint16_t K_DEF_TIMEOUT = 10000;

// What a remote's Send-Init falls back to.
inline constexpr std::uint16_t K_REMOTE_MAXL = 80;
inline constexpr std::uint16_t K_REMOTE_TIME = 5;
inline constexpr std::uint16_t K_MIN_MAXL = 10;
inline constexpr std::uint16_t K_WILL_QBIN = 'Y';
inline constexpr std::uint16_t K_WONT_QBIN = 'N';

// The per-port Kermit parameter block (Port::kermit), made by k_init_.
struct KermitParams {
    std::uint16_t announced[KF_COUNT];  // what this side puts in its Send-Init
    std::uint16_t use[KF_COUNT];        // in effect for this session
    std::uint16_t retries;              // tries per exchange, reads per state
    std::uint16_t buffer_size;          // size of each packet buffer
    std::uint16_t parity;               // the port's parity at creation; non-zero: 7-bit link
    std::uint16_t sequence;             // packet counter; a packet carries it modulo 64
    std::uint16_t rx_seq;               // unchar of the last packet's SEQ
    std::int16_t rx_length;             // data length of the last packet read
    std::int16_t rx_type;               // type of the last packet read, 0 when none
    char* rx_pkt;                       // the last packet read, NUL-terminated
    char* tx_pkt;                       // the packet being sent, NUL-terminated
    std::uint8_t* work;                 // decoded data or a decoded name
    std::uint16_t flags;                // KFL_* bits
    std::uint16_t timeout;              // XPARM_TIMEOUT (stored only)
    std::uint32_t byte_count;           // file bytes sent or stored, this file
    char rx_name[K_NAME_SIZE];          // receive name, at most 79 characters
    std::int16_t read_error;            // sender: the file could not be read
};

// ---- parameters -----------------------------------------------------------------------------
// Makes the block, its packet buffers and work buffer with the defaults if
// the port has none. 0 or ERR_NO_MEMORY (nothing is left half-made).
[[nodiscard]] std::int16_t k_init_(hPORT port);
std::intptr_t kermit_get(hPORT port, std::int16_t id);
// kermit_set is declared in xfer/xfer.h with the other engines' set calls.

// ---- block check and prefixes -----------------------------------------------------------------
// 12-bit sum of `count` characters, each masked to 7 bits when `parity`.
[[nodiscard]] std::uint16_t k_sum12_(const char* chars, std::uint16_t count, std::uint16_t parity);
// The type-1 check character of a 12-bit sum.
[[nodiscard]] std::int16_t k_check1_(std::uint16_t sum);
// Kermit's 16-bit CRC of `count` characters (CCITT polynomial taken from
// the low bit up, register starting at 0), each masked to 7 bits when
// `parity`. Not the XMODEM/ZMODEM crc_ccitt, which runs high bit first.
[[nodiscard]] std::uint16_t k_crc16_(const char* chars, std::uint16_t count, std::uint16_t parity);
// Characters the check of type `chkt` takes: 3 for type 3, else 1.
[[nodiscard]] std::uint16_t k_check_length_(std::uint16_t chkt);
// Writes the check of type `chkt` over `count` characters at `chars` to
// `out` (k_check_length_ characters, no NUL).
void k_check_chars_(const char* chars, std::uint16_t count, std::uint16_t parity, std::uint16_t chkt, char* out);
// True for 33..63 and 96..126: what a remote may name as QCTL, QBIN or REPT.
[[nodiscard]] bool k_prefix_ok_(std::int16_t c);

// ---- packets ------------------------------------------------------------------------------------
// Builds a packet of `type` in the send buffer with the current sequence:
// with `data`, that string (cut to what the remote's MAXL and the buffer
// allow); with null, the data already in the buffer from offset 4.
void k_build_pkt_(KermitParams* kp, const char* data, std::int16_t type);
// Reads one packet: its type, K_BAD_PACKET, or RX_TIMEOUT, RX_USER_ABORT,
// RX_NO_CARRIER.
[[nodiscard]] std::int16_t k_read_pkt_(hPORT port);
// Sets the sequence to 0, clears the send buffer and writes this side's
// Send-Init data field from the announced parameters.
void k_build_sinit_(KermitParams* kp);
// Takes the remote's parameters from the data of the packet just read.
void k_parse_sinit_(KermitParams* kp);
// Sends a packet of `type` with empty data and the current sequence (ACK
// and NAK raise XFER_ACK_SENT / XFER_NAK_SENT). c_puts's status.
std::int16_t k_send_short_(hPORT port, std::int16_t type);
// As k_send_short_ with the packet numbered `seq` (an ACK for an earlier
// packet sent again).
std::int16_t k_send_numbered_(hPORT port, std::int16_t type, std::uint16_t seq);
// Discards pending input, sends the send buffer, reads the reply: the send
// failure, else k_read_pkt_'s result.
[[nodiscard]] std::int16_t k_exchange_(hPORT port);
// Sends an Error packet carrying `text` (one try; the reply only counts
// for the sequence).
void k_send_error_(hPORT port, const char* text);

// ---- encoding -------------------------------------------------------------------------------------
// Fills `data` (the send buffer's data area, zeroed) with encoded file
// bytes up to the remote's MAXL. The count of file bytes taken, 0 at the
// end of the file; a file that cannot be read sets kp->read_error.
[[nodiscard]] std::int16_t k_encode_(KermitParams* kp, XferRecord* xr, char* data);
// Decodes `length` characters into `out` (room for `out_size` bytes, a NUL
// included). The count of bytes produced, or -1 when the data would decode
// past `out`, ends inside a prefix, or carries an impossible repeat count.
[[nodiscard]] std::int16_t k_decode_(const char* data, std::uint8_t* out, std::uint16_t out_size,
                                     std::int16_t length, std::int16_t qctl, std::int16_t qbin,
                                     std::int16_t rept);

// ---- state decisions --------------------------------------------------------------------------------
// What one exchange of the sender does with a reply.
enum class KVerdict : std::uint8_t {
    Advance,  // the packet was acknowledged: go on
    Retry,    // send it again (another try)
    Leave,    // the reply ends the state: `next` is the next state
};
struct KSendStep {
    KVerdict verdict;
    std::int16_t next;   // with Leave: the next state
    std::int16_t event;  // event to raise for this try, 0 for none
    bool try_value;      // the event's value is the try number (else 0)
};
// The sender's decision for `state` (S, F, D, Z, B) on `reply` (a packet
// type or a read result); `seq_ok` says the reply carries the number of
// the packet sent.
[[nodiscard]] KSendStep k_send_step_(std::int16_t state, std::int16_t reply, bool seq_ok);

// ---- session states --------------------------------------------------------------------------------------
// State values besides the packet letters and the receive results.
inline constexpr std::int16_t KS_COMPLETE = 0x7FFF;  // sender: the break was acknowledged
inline constexpr std::int16_t KS_BATCH_DONE = '0';   // receiver: the break arrived
inline constexpr std::int16_t KS_DISCARDED = 0x7FFE;  // receiver: the sender gave the file up ("Z" with "D")
