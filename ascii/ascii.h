// ASCII text transfer: the per-port parameter block with its set/get calls,
// the sender ascii_tx_ (one file through the port's transmit translation)
// and the capture ascii_rx_ (everything that arrives, until the line has
// been quiet for the time-out).
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <cstdint>

#include "port/port.h"
#include "xfer/xfer_codes.h"

// ---- sizes and defaults ------------------------------------------------------------
inline constexpr std::uint16_t ASCII_NAME_SIZE = 80;          // receive name, NUL included
inline constexpr std::uint16_t ASCII_DEF_TIMEOUT = 10000;     // ms of silence that end a capture
inline constexpr std::uint16_t ASCII_DEF_RETRIES = 10;        // stored and reported only
inline constexpr std::uint32_t ASCII_CHECK_EVERY = 256;       // send: key/carrier check and count

// `flags` bits of the parameter block.
inline constexpr std::uint16_t AF_CARRIER_WATCH = 0x0001;
inline constexpr std::uint16_t AF_PROTECT_FILES = 0x0002;

// The per-port ASCII parameter block (Port::ascii), allocated zero-filled
// by the first ascii_set with an id other than 0.
struct AsciiParams {
    std::uint16_t timeout;              // ms of silence that end a capture
    std::uint16_t retries;              // stored and reported only
    std::uint16_t flags;                // AF_* bits
    char rx_name[ASCII_NAME_SIZE];      // capture file; NUL-terminated
};

// ---- parameters -----------------------------------------------------------------------
// Ids: XPARM_RELEASE frees the block (0); any other id first makes it with
// its defaults; XPARM_INIT does nothing more; XPARM_CARRIER_WATCH and
// XPARM_PROTECT_FILES set their flag for a non-zero value; XPARM_RETRIES and
// XPARM_TIMEOUT store the low 16 bits; XPARM_FILENAME copies at most 79
// characters of the name the value points to. 0, ERR_NO_MEMORY, or -1 for
// an unknown id or a null name.
std::int16_t ascii_set(hPORT port, std::int16_t id, std::intptr_t value);
// The flag (0 or 1), retries, time-out, or a pointer to the receive name;
// -1 for an unknown id or when the port has no block.
[[nodiscard]] std::intptr_t ascii_get(hPORT port, std::int16_t id);

// ---- pure steps (tested by tables) -----------------------------------------------------

// How the sender hands a file to the line.
enum class AsciiSendPath {
    Whole,       // one c_putn of the buffered file: it fits the transmit ring
    ByteByByte,  // c_putc per character, with checks every 256 characters
};

// Whole only when the transmitter runs under interrupts, the file is all in
// the buffer, and the transmit ring has room for it twice over (an
// end-of-line conversion may double it) so the hand-over cannot block.
[[nodiscard]] AsciiSendPath ascii_send_path(bool tx_interrupts, bool whole_file, std::uint16_t valid,
                                            std::int32_t ring_room);

// Milliseconds the drain of `queued` characters may take at `speed` bit/s:
// twice their time on the line plus `timeout`. Fixed when the wait starts,
// so a remote that holds the line off cannot stretch it.
[[nodiscard]] std::uint32_t ascii_drain_limit_ms(std::uint32_t queued, std::int32_t speed,
                                                 std::uint16_t timeout);

// The capture's states.
enum class CaptureState {
    Waiting,    // nothing arrived yet
    Capturing,  // characters are arriving
    Quiet,      // ended: silent for the time-out after the first character
    NoStart,    // ended: silent for the time-out before any character
    Aborted,    // ended: the abort key
    NoCarrier,  // ended: carrier lost (carrier watch on)
    Failed,     // ended: a receive result no capture expects
};

// Next state after one c_getc result `g` (a character 0..255 or an RX_*
// code). RX_DROPPED (a character the receive translation dropped) changes
// nothing.
[[nodiscard]] CaptureState capture_next(CaptureState state, std::int16_t g);

// Sender and capture entry points ascii_tx_ / ascii_rx_ are declared in
// xfer/xfer.h.
