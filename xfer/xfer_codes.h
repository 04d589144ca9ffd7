// Transfer event codes, protocol numbers, shared parameter ids and the event
// callback type: the vocabulary every transfer engine and the application
// share.
#pragma once

#include <cstdint>

#include "port/port.h"

// Event callback: (port, 16-bit event code, 32-bit value that may carry a
// pointer to a NUL-terminated name). Engines ignore the result.
using xfer_callback_t = std::int16_t (*)(hPORT port, std::int16_t code, std::intptr_t value);

// ---- protocol numbers ---------------------------------------------------------
inline constexpr std::int16_t XFER_PROTO_ASCII = 100;
// The three B Plus numbers stay separate because bplus_xfer is handed the number itself, unlike
// the ASCII, Kermit and ZMODEM entry points, which take none.
inline constexpr std::int16_t XFER_PROTO_BPLUS_0 = 101;
inline constexpr std::int16_t XFER_PROTO_BPLUS_1 = 102;
inline constexpr std::int16_t XFER_PROTO_BPLUS_2 = 103;
inline constexpr std::int16_t XFER_PROTO_KERMIT = 104;
// In the XMODEM family's table this number means a NAK start, 128-byte blocks, the one-byte
// checksum and no block 0.
inline constexpr std::int16_t XFER_PROTO_XMODEM = 105;
inline constexpr std::int16_t XFER_PROTO_XMODEM_CRC = 106;
// Blocks of 1024 data bytes. When the receiver starts with "C", the sender reports
// XFER_USING_XMODEM_1K straight after XFER_USING_CRC.
inline constexpr std::int16_t XFER_PROTO_XMODEM_1K = 107;
inline constexpr std::int16_t XFER_PROTO_YMODEM = 108;
// A sender's record may gain or lose this number during the handshake: a "G" sets it whatever was
// asked for, and a NAK or "C" turns it back into XFER_PROTO_YMODEM.
inline constexpr std::int16_t XFER_PROTO_YMODEM_G = 109;
inline constexpr std::int16_t XFER_PROTO_ZMODEM = 110;

// ---- parameter ids shared by every engine's set/get ------------------------------
inline constexpr std::int16_t XPARM_RELEASE = 0;
// For XMODEM this only makes sure the parameter block exists; one that is already there keeps its
// values.
inline constexpr std::int16_t XPARM_INIT = 1;
inline constexpr std::int16_t XPARM_CARRIER_WATCH = 99;
inline constexpr std::int16_t XPARM_PROTECT_FILES = 100;
// Counts repeats after the first try: the XMODEM start handshake waits retries + 1 times, so 10
// gives 11 waits and 0 still gives one.
inline constexpr std::int16_t XPARM_RETRIES = 200;
inline constexpr std::int16_t XPARM_TIMEOUT = 201;
inline constexpr std::int16_t XPARM_FILENAME = 202;
// How many CANs in a row stop a YMODEM-g stream; any other character restarts the count. In the
// start handshake a single CAN is enough.
inline constexpr std::int16_t XPARM_CAN_COUNT = 203;
// Not every engine takes every id: xmodem_set answers -1 to this one and to XPARM_WINDOW.
inline constexpr std::int16_t XPARM_KEEP_PARTIAL = 204;
inline constexpr std::int16_t XPARM_WINDOW = 208;

// ---- event codes ----------------------------------------------------------------
inline constexpr std::int16_t XFER_OK = 0x0000;
// A base to which the kind is added, so kinds 0 to 6 give 0x1000 to 0x1006.
inline constexpr std::int16_t XFER_KERMIT_PKT = 0x1000;   // + packet kind 0..6
inline constexpr std::int16_t XFER_ZFRAME = 0x2000;       // + ZMODEM frame type 0..19
// n must stay below 0x1D (29), or the sum runs into XFER_SENT_SEQ at 0x301D.
inline constexpr std::int16_t XFER_BP_HOST_PARM = 0x3000; // + n
inline constexpr std::int16_t XFER_SENT_SEQ = 0x301D;
inline constexpr std::int16_t XFER_BP_PARM = 0x3020;      // + n
// n must stay below 0x13 (19), as 0x3053 is already XFER_BP_RCVD_TYPE.
inline constexpr std::int16_t XFER_BP_FILE_INFO = 0x3040; // + n
inline constexpr std::int16_t XFER_BP_RCVD_TYPE = 0x3053;
inline constexpr std::int16_t XFER_BP_SENT_TYPE = 0x3054;
inline constexpr std::int16_t XFER_BAD_PKTNUM = 0x4000;
inline constexpr std::int16_t XFER_CRC_ERROR = 0x4001;
inline constexpr std::int16_t XFER_RESUME_AT = 0x4002;
inline constexpr std::int16_t XFER_RECOVERY_AT = 0x4003;
inline constexpr std::int16_t XFER_FINAL_ACK = 0x4004;
inline constexpr std::int16_t XFER_FILE_DATE = 0x4005;
inline constexpr std::int16_t XFER_FILE_NAME = 0x4006;
inline constexpr std::int16_t XFER_NO_FREE_NAME = 0x4007;
inline constexpr std::int16_t XFER_FILE_SIZE = 0x4008;
inline constexpr std::int16_t XFER_TX_START = 0x4009;
inline constexpr std::int16_t XFER_FILE_END = 0x400A;
inline constexpr std::int16_t XFER_BAD_CHAR = 0x400B;
inline constexpr std::int16_t XFER_RENAMED = 0x400D;
inline constexpr std::int16_t XFER_ACK_RCVD = 0x400E;
inline constexpr std::int16_t XFER_CAN_RCVD = 0x400F;
inline constexpr std::int16_t XFER_ENQ_RCVD = 0x4010;
inline constexpr std::int16_t XFER_NAK_RCVD = 0x4011;
inline constexpr std::int16_t XFER_RCVD_SEQ = 0x4012;
inline constexpr std::int16_t XFER_SOH_RCVD = 0x4014;
inline constexpr std::int16_t XFER_CALIBRATING = 0x4015;
inline constexpr std::int16_t XFER_STX_RCVD = 0x4016;
// XFER_TIMEOUT (0x4017) is declared in port/port.h: the character layer's
// echo wait returns it too.
inline constexpr std::int16_t XFER_ACK_SENT = 0x4018;
inline constexpr std::int16_t XFER_TX_DRAIN = 0x4019;
inline constexpr std::int16_t XFER_CAN_SENT = 0x401A;
inline constexpr std::int16_t XFER_NAK_SENT = 0x401C;
inline constexpr std::int16_t XFER_USING_CHECKSUM = 0x401E;
inline constexpr std::int16_t XFER_USING_CRC = 0x401F;
inline constexpr std::int16_t XFER_USING_XMODEM = 0x4020;
inline constexpr std::int16_t XFER_USING_XMODEM_1K = 0x4021;
inline constexpr std::int16_t XFER_USING_XMODEM_CRC = 0x4022;
inline constexpr std::int16_t XFER_USING_YMODEM = 0x4023;
// Raised in place of XFER_USING_CRC when the receiver starts with "G", although CRC-16 is the
// check then too.
inline constexpr std::int16_t XFER_USING_YMODEM_G = 0x4024;
inline constexpr std::int16_t XFER_BYTES = 0x4025;
inline constexpr std::int16_t XFER_RX_BYTES = 0x4026;
inline constexpr std::int16_t XFER_TX_BYTES = 0x4027;
inline constexpr std::int16_t XFER_WAIT_HOST = 0x4028;
inline constexpr std::int16_t XFER_WINDOW = 0x4029;
inline constexpr std::int16_t XFER_QUOTE_BYTES = 0x402A;
inline constexpr std::int16_t XFER_WRITE_ERROR = 0x4040;
inline constexpr std::int16_t XFER_DISK_FULL = 0x4041;
// The handshake returns this and stores it in the port's xfer_result once its waits are used up,
// but raises no event for it. Being positive, it is missed by a test for results below zero.
inline constexpr std::int16_t XFER_NO_START = 0x4043;
inline constexpr std::int16_t XFER_REMOTE_CANCEL = 0x4044;
inline constexpr std::int16_t XFER_UNSPECIFIED = 0x4045;
