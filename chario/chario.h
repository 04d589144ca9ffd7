// Character I/O layer: translated receive and transmit paths, waits,
// look-ahead and flushes, console output and keyboard, and the small
// utilities (lists, file wrappers, free space, idle hook).
//
// `int` of the original design is 16 bits and `long` 32 bits; the types
// below say so. A 32-bit translation value that may carry a hook pointer is
// std::intptr_t.
#pragma once

#include <cstdint>

#include "port/port.h"

// ---- receive path ------------------------------------------------------------
std::int16_t c_getc(hPORT port);
std::int16_t c_gets(hPORT port, char* buf, std::uint16_t max, std::int16_t term);
std::int16_t set_rx_xlat(hPORT port, std::int16_t id, std::intptr_t value);
std::intptr_t get_rx_xlat(hPORT port, std::int16_t id);
std::int16_t isrxxlat(hPORT port);
std::int16_t save_xlat(hPORT port, XlatSave* save);
std::int16_t restore_xlat(hPORT port, const XlatSave* save);
std::int16_t c_rx_echo_(hPORT port, std::int16_t ch);
std::int16_t vdx_get_status(hPORT port);
std::int16_t vdx_get_errno();

// ---- transmit path -------------------------------------------------------------
std::int16_t c_putc(hPORT port, std::int16_t ch);
std::int16_t c_putc_(hPORT port, std::int16_t ch);
std::int16_t c_puts(hPORT port, const char* s);
std::int16_t c_puts_(hPORT port, const char* s);
std::int32_t c_putn(hPORT port, std::uint32_t n, const std::uint8_t* buf);
std::int32_t c_putn_(hPORT port, std::uint32_t n, const std::uint8_t* buf);
std::int16_t c_printf(hPORT port, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::int16_t set_tx_xlat(hPORT port, std::int16_t id, std::intptr_t value);
std::intptr_t get_tx_xlat(hPORT port, std::int16_t id);
std::int16_t istxxlat(hPORT port);

// ---- waiting, peeking and flushing ---------------------------------------------
std::int16_t c_inchar(hPORT port);
std::int16_t c_waitc(hPORT port, std::int16_t ch, std::uint32_t timeout_ms);
std::int16_t c_waits(hPORT port, const char* s, std::uint16_t timeout_ms);
std::int32_t c_rxpeeks(hPORT port, const char* s, std::uint16_t timeout_ms);
std::int16_t c_rxpeek(hPORT port, std::uint16_t pos);
std::int16_t c_rxcount(hPORT port);
std::int16_t c_rxflush(hPORT port, std::uint16_t n);
std::int16_t c_txflush(hPORT port, std::uint16_t n);

// ---- console and keyboard --------------------------------------------------------
void conouts(const char* s);
void conoutf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int bios_key(int service);
int key_read();
int key_ready();
int kbd_state(int service, int mask);
int key_stuff();
int inkey();
int is_key(int key);
void kbd_clear();
int kbd_type();
extern std::int16_t kbd_clear_;
extern std::int16_t stuffed_key;
extern std::int16_t enhanced_kbd;

// ---- lists -------------------------------------------------------------------
// A link begins with these two pointers; the user's data follows.
struct Link {
    Link* next;
    Link* prev;
};
std::int16_t ll_append_link(Link* list, Link* link);
std::int16_t ll_insert_link(Link* after, Link* link);
std::int16_t ll_delete_link(Link* link);
std::int16_t ll_delete_list(Link* list);
std::int32_t ll_count_links(Link* list);
Link* ll_find_link(Link* list, Link* link);
Link* ll_find_linknum(Link* list, std::int32_t n);

// ---- file wrappers ----------------------------------------------------------------
// Low 16 bits: the run time's handle; 0 means the open failed.
using FHANDLE = std::uint32_t;
inline constexpr std::uint16_t VF_RDONLY = 0x0001;
inline constexpr std::uint16_t VF_RDWR = 0x0004;
inline constexpr std::uint16_t VF_CREAT = 0x0100;
inline constexpr std::uint16_t VF_APPEND = 0x0800;
inline constexpr std::uint16_t VF_BINARY = 0x8000;
inline constexpr std::uint16_t VF_SEND = 0x8001;    // binary, read-only: files being sent
inline constexpr std::uint16_t VF_UPDATE = 0x8004;  // binary, read-write: existing files
inline constexpr std::uint16_t VF_RECEIVE = 0x8104; // binary, read-write, create
inline constexpr std::uint16_t VF_RESUME = 0x8804;  // binary, read-write, append

// The run time's file-status record.
struct vdx_stat_t {
    std::int32_t st_size;
    // Modification time, seconds since 1970-01-01 UTC. (Not named st_mtime:
    // the C library defines that name as a macro.)
    std::uint32_t st_modtime;
};

FHANDLE vdx_file_open_(const char* name, std::uint16_t mode);
std::int16_t vdx_file_close_(FHANDLE fh);
std::int16_t vdx_file_read_(FHANDLE fh, void* buf, std::uint16_t n);
std::int16_t vdx_file_write_(FHANDLE fh, const void* buf, std::uint16_t n);
std::int32_t vdx_file_seek_(FHANDLE fh, std::int32_t offset, std::int16_t whence);
std::int16_t vdx_file_stat_(const char* name, vdx_stat_t* st);
std::int16_t vdx_file_delete_(const char* name);

// ---- space and idle ---------------------------------------------------------------
std::int32_t dfree(std::int16_t drive);
std::int32_t memavail();
