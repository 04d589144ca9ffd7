// File-transfer front end: the file queues, the dispatch of a transfer to its
// engine by protocol number, the transfer record hung on the port while a
// transfer runs, the file buffers every engine reads and writes through, and
// the naming of incoming files.
//
// Widths follow the original design: `int` is 16 bits, `long` 32 bits. A
// 32-bit event or parameter value that may carry a pointer is std::intptr_t.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chario/chario.h"
#include "port/port.h"
#include "xfer/xfer_codes.h"

// ---- sizes and limits -----------------------------------------------------------
inline constexpr int XFER_QUEUES = 32;                  // a_queue entries (queue numbers 0..31)
inline constexpr std::uint16_t XFER_ENTRY_NAME_SIZE = 84;  // queue entry name field, NUL included
inline constexpr std::uint16_t XFER_MAX_QUEUED_NAME = XFER_ENTRY_NAME_SIZE - 1;
inline constexpr std::uint16_t XFER_MIN_BUFFER = 2048;  // smallest buffer of either direction
inline constexpr std::uint16_t XFER_HISTORY = 1024;     // bytes kept behind the send position;
                                                        // also the receive flush margin
inline constexpr std::int32_t XFER_MEM_RESERVE = 256;   // free memory a buffer leaves untouched
inline constexpr std::int32_t XFER_RX_FLOOR = 2304;     // no receive buffer below this much free
inline constexpr std::uint16_t XFER_DL_NAME_LIMIT = 76; // only shorter names get the "DL" extension
inline constexpr std::uint16_t XFER_NAME_FIELD = 80;    // smallest name field fmodname works in
inline constexpr std::uint16_t XFER_TEMPNAME_SIZE = 80; // ftempname's field

// `flags` bits of the transfer record.
inline constexpr std::uint16_t XR_WHOLE_FILE = 0x0001;  // send: the whole file fits the buffer

// `load_state` values of the transfer record (send side).
inline constexpr std::int16_t XR_LOAD_NEEDED = 1;   // buffer must be (re)loaded from the file
inline constexpr std::int16_t XR_LOADED = 0;        // window holds file data
inline constexpr std::int16_t XR_LOAD_END = -1;     // end of file was met
inline constexpr std::int16_t XR_LOAD_FAILED = -2;  // a read failed: ERR_NO_FILE from now on

// Additional status of fqueue: the name does not fit a queue entry
// (longer than XFER_MAX_QUEUED_NAME characters). Nothing is queued.
inline constexpr std::int16_t ERR_NAME_TOO_LONG = -109;

// ---- records ----------------------------------------------------------------------
// One queued file. The two links come first so the ll_* list operations
// (chario.h) work on it: `link.next` / `link.prev` are the neighbouring
// entries (use xq_next / xq_prev to get them typed).
struct XferQueueEntry {
    Link link;
    char name[XFER_ENTRY_NAME_SIZE];  // as given to fqueue, NUL-terminated
};

inline XferQueueEntry* xq_next(const XferQueueEntry* e) {
    return reinterpret_cast<XferQueueEntry*>(e->link.next);
}
inline XferQueueEntry* xq_prev(const XferQueueEntry* e) {
    return reinterpret_cast<XferQueueEntry*>(e->link.prev);
}

// The transfer record: one per transfer, hung on the port's `xfer` while
// fsend or freceive runs. For sending it is also the queue of its queue
// number; for receiving freceive makes it afresh with the buffer allocated.
// Allocated zero-filled with pc_calloc.
struct XferRecord {
    std::uint8_t* buffer;       // start of the file buffer; null when none
    std::uint8_t* position;     // next byte to read (send) or to fill (receive)
    std::uint8_t* flush_mark;   // receive: buffer + buffer_size - 1024; written out past it
    FHANDLE handle;             // the open file, 0 when none
    char* name;                 // name of the file being transferred
    std::uint32_t byte_count;   // bytes stored for the current file (receivers)
    std::uint16_t buffer_size;  // size of the file buffer in bytes
    std::uint16_t valid;        // send: bytes of the buffer that hold file data
    std::uint16_t flags;        // XR_* bits
    std::int16_t protocol;      // protocol number (stored by XMODEM and B Plus)
    std::uint16_t count;        // entries in the queue
    std::int16_t load_state;    // send: XR_LOAD_NEEDED / XR_LOADED / XR_LOAD_END
    vdx_stat_t status;          // send: status of the file being sent (size, mtime)
    xfer_callback_t callback;   // application's event callback; null when none
    XferQueueEntry* head;       // first queue entry, null when empty
    XferQueueEntry* current;    // send: the entry being sent
};

// Raises an event through the record's callback when there is one (the
// engines' common way of reporting). Returns the callback's value, or 0.
inline std::int16_t xfer_event(hPORT port, const XferRecord* xr, std::int16_t code,
                               std::intptr_t value = 0) {
    if (xr == nullptr || xr->callback == nullptr) return 0;
    return xr->callback(port, code, value);
}

// ---- globals ---------------------------------------------------------------------
extern XferRecord* a_queue[XFER_QUEUES];   // queue table, indexed by queue number
extern char ftempname[XFER_TEMPNAME_SIZE]; // default receive name, "temp0000.$$$" at load

// ---- queue and dispatch -------------------------------------------------------------
// Adds one file at the end of queue n (0..31). 0, ERR_NO_FILE (cannot be
// opened for reading), ERR_NO_MEMORY, ERR_NAME_TOO_LONG (null name or longer
// than 83 characters) or -1 (list append failed).
[[nodiscard]] std::int16_t fqueue(std::int16_t n, const char* name);

// Removes the first entry of queue n whose name equals `name` ignoring
// letter case. 0 or ERR_NO_FILE.
std::int16_t funqueue(std::int16_t n, const char* name);

// Sends queue n with the given protocol; consumes the queue. ERR_NO_FILE when
// queue n does not exist; -1 for failure (including an empty queue, an
// unknown protocol or an engine not built in); otherwise the engine's
// non-negative result (0 success; a positive XFER_* code is a failure).
[[nodiscard]] std::int16_t fsend(hPORT port, std::int16_t n, std::int16_t protocol,
                                 std::uint16_t size, xfer_callback_t callback);

// Receives with the given protocol. 0 success, -1 failure, ERR_NO_MEMORY when
// the record or its buffer cannot be made. A protocol number with no engine
// calls nothing and answers 0 (check xfer_engine_built first to tell).
[[nodiscard]] std::int16_t freceive(hPORT port, std::int16_t protocol, std::uint16_t size,
                                    xfer_callback_t callback);

// True when an engine serving `protocol` is built into the library.
[[nodiscard]] bool xfer_engine_built(std::int16_t protocol);

// The set call of the engine serving `protocol` (its parameter block is made
// with defaults on first use): 0, ERR_NO_MEMORY, or -1 for an unknown id or
// when no built engine serves the protocol.
[[nodiscard]] std::int16_t xfer_engine_set(hPORT port, std::int16_t protocol, std::int16_t id,
                                           std::intptr_t value);

// ---- send buffering ---------------------------------------------------------------
// Prepares the send buffer for the queue's head file (does not open it).
// 0, ERR_NO_FILE, ERR_NO_MEMORY or -1 (status of the file unreadable).
[[nodiscard]] std::int16_t fmakebuf_(XferRecord* xr, std::uint16_t requested);
// Next byte 0..255 without moving on; -1 at end of file; ERR_NO_FILE when
// the file cannot be opened or a read of it has failed (and on every call
// after a failed read, so that a failure never passes for the end).
[[nodiscard]] std::int16_t c_fpeekc_(XferRecord* xr);
// As c_fpeekc_, then the position moves on by one whatever the result.
[[nodiscard]] std::int16_t c_fgetc_(XferRecord* xr);
// Up to n bytes into out, as n calls of c_fgetc_ would deliver them, ending
// after the first call that gives no byte (its result in *stop, else 0
// there). The count stored. Runs within the window are copied whole.
[[nodiscard]] std::uint16_t c_fgetn_(XferRecord* xr, std::uint8_t* out, std::uint16_t n, std::int16_t* stop);
// Makes the byte at `offset` the next one delivered. 0, -1 (seek failed or
// beyond the end), ERR_NO_FILE, or the status of a failed close.
[[nodiscard]] std::int32_t fseekbuf_(XferRecord* xr, std::int32_t offset);
// Frees the buffer (buffer and position become null). Accepts null. 0.
std::int16_t ffreebuf_(XferRecord* xr);
// Ends the work on a sent file: frees the buffer, closes the file, removes
// the entry from queue n. 0, -1, a failed close's status, or funqueue's.
std::int16_t funload(std::int16_t n, const char* name);

// ---- receive buffering -------------------------------------------------------------
// Makes the receive buffer. 0 or -1.
[[nodiscard]] std::int16_t c_calloc_(XferRecord* xr, std::uint16_t requested);
// Stores one byte in the port's receive buffer; writes the buffer out when it
// passes the flush mark. 0, or c_fwrite_'s result when this byte triggered it.
[[nodiscard]] std::int16_t c_fputc_(hPORT port, std::int16_t byte);
// Stores n bytes as n c_fputc_ calls would, a run at a time (a received
// block): the same writes at the same bytes; stops at the first failure with
// its result, the bytes after it not stored.
[[nodiscard]] std::int16_t c_fputs_(hPORT port, const std::uint8_t* data, std::uint16_t n);
// Writes out the receive buffer to the record's file, holding the remote off
// with RTS/DTR meanwhile when so configured. 0, XFER_DISK_FULL (fewer bytes
// stored than written: the disk is full) or XFER_WRITE_ERROR (the write
// failed); either failure raises the XFER_WRITE_ERROR event.
[[nodiscard]] std::int16_t c_fwrite_(hPORT port);

// ---- incoming-file names -------------------------------------------------------------
// Changes `name` in place into a name that does not exist yet: NAME.EXT ->
// NAME.DL0 .. NAME.DL9. The buffer must hold at least XFER_NAME_FIELD bytes.
// 0 (name free, possibly changed) or -1 (all ten taken).
[[nodiscard]] std::int16_t fmodname(char* name);

// The name to store an offered file under: the last component of `offered`
// (after every '/', '\\' and ':'), so that nothing lands outside the
// receive directory, with every byte that is not printable in a file name
// (control characters, stray or non-printable UTF-8) replaced by '_'. An
// empty name, "." or ".." gives `fallback` (the engine's receive name).
// Cut at a whole character to fit `out_size`, always terminated; returns
// the length.
std::size_t xfer_store_name(const char* offered, const char* fallback, char* out, std::size_t out_size);

// A text the remote chose (a name, a command, an attention string) made
// safe for the console: printable characters as they are, a backslash doubled,
// newline, return and tab as \n, \r, \t, every other byte as \xHH. Cut
// at a whole escape to fit `out_size`, always terminated; returns the length.
std::size_t xfer_escape_text(const char* text, char* out, std::size_t out_size);

// ---- engine entry points (dispatched to by fsend / freceive) ---------------------------
// Each engine's folder defines its own; xfer/engines.cpp lists those built.
std::int16_t ascii_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback);
std::int16_t ascii_rx_(hPORT port);
std::int16_t bplus_xfer(hPORT port, std::int16_t protocol, std::uint16_t size,
                        xfer_callback_t callback);
std::int16_t k_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback);
std::int16_t k_rcv_(hPORT port);
std::int16_t xmodem_tx_(hPORT port, std::int16_t protocol, std::uint16_t size,
                        xfer_callback_t callback);
std::int16_t xmodem_rx_(hPORT port, std::int16_t protocol);
std::int16_t z_tx_(hPORT port, std::uint16_t size, xfer_callback_t callback);
std::int16_t z_rx_(hPORT port);

// The engines' parameter set calls: (port, id, 32-bit value that may carry a
// pointer) -> 16-bit status.
std::int16_t ascii_set(hPORT port, std::int16_t id, std::intptr_t value);
std::int16_t b_set(hPORT port, std::int16_t id, std::intptr_t value);
std::int16_t kermit_set(hPORT port, std::int16_t id, std::intptr_t value);
std::int16_t xmodem_set(hPORT port, std::int16_t id, std::intptr_t value);
std::int16_t zmodem_set(hPORT port, std::int16_t id, std::intptr_t value);
