// Platform operations: what the library may ask of the PC underneath it.
//
// The library was written for an 8086 PC under MS-DOS. Everything it needs
// from that machine is reached through these calls and nothing else: I/O
// ports, the processor's interrupt flag, the interrupt vector table, the BIOS
// (timer tick, keyboard, its data area), DOS services (files, disk space,
// date, exit list) and a sleep. The virtual PC (vpc/) implements them on
// Linux; no other part of the system includes a Linux header.
//
// Foreground and interrupt side: hardware interrupts are delivered to the
// installed vector on the virtual PC's interrupt thread, beside the
// foreground, as on the real machine. pc_disable() keeps that side out until
// pc_enable(); inside an interrupt routine the two calls only mark the flag
// (interrupts do not nest on the virtual PC).
#pragma once

#include <cstddef>
#include <cstdint>

// An interrupt routine installed on a vector: entry with the interrupted
// program's state preserved, return from interrupt at the end.
using pc_isr_t = void (*)();

// ---- I/O ports ------------------------------------------------------------
// Byte-wide port read and write. An address with no device reads 0xFF and
// ignores writes, as an absent card does.
std::uint8_t pc_inp(std::uint16_t port);
void pc_outp(std::uint16_t port, std::uint8_t value);

// ---- processor interrupt flag -----------------------------------------------
void pc_disable();  // CLI
void pc_enable();   // STI
bool pc_interrupts_enabled();

// Interrupts off for a short critical section; the caller's state comes back
// at the end of the scope (callers that already run with interrupts off
// stay so).
class PcInterruptsOff {
public:
    PcInterruptsOff() : was_enabled_(pc_interrupts_enabled()) { pc_disable(); }
    ~PcInterruptsOff() {
        if (was_enabled_) pc_enable();
    }
    PcInterruptsOff(const PcInterruptsOff&) = delete;
    PcInterruptsOff& operator=(const PcInterruptsOff&) = delete;

private:
    bool was_enabled_;
};

// ---- interrupt vector table (DOS get/set vector) -----------------------------
pc_isr_t pc_getvect(std::uint8_t vector);
void pc_setvect(std::uint8_t vector, pc_isr_t routine);

// ---- BIOS ---------------------------------------------------------------------
// Timer tick count at 0040:006C: 18.2065 Hz, 1 573 040 ticks a day, reset to
// 0 at midnight.
std::uint32_t pc_bios_ticks();
inline constexpr std::uint32_t PC_TICKS_PER_DAY = 1573040;

// INT 16h keyboard service `service` (0, 1, 2, 0x10, 0x11, 0x12) in the run
// time's convention: the odd services (key waiting?) give 0 when no key is
// waiting and the key code otherwise; the even services give AX (service 0
// and 0x10 wait for a key and remove it; 2 and 0x12 give the shift flags).
int pc_bios_keybrd(int service);

// BIOS data area bytes (segment 0x40), for the keyboard shift-flag byte at
// offset 0x17.
std::uint8_t pc_bda_read8(std::uint16_t offset);
void pc_bda_write8(std::uint16_t offset, std::uint8_t value);
inline constexpr std::uint16_t PC_BDA_SHIFT_FLAGS = 0x17;

// ---- DOS: files ------------------------------------------------------------
// Open flags in the run time's values; they combine by OR.
inline constexpr std::uint16_t PC_O_RDONLY = 0x0001;
inline constexpr std::uint16_t PC_O_WRONLY = 0x0002;
inline constexpr std::uint16_t PC_O_RDWR = 0x0004;
inline constexpr std::uint16_t PC_O_CREAT = 0x0100;
inline constexpr std::uint16_t PC_O_TRUNC = 0x0200;
inline constexpr std::uint16_t PC_O_EXCL = 0x0400;
inline constexpr std::uint16_t PC_O_APPEND = 0x0800;
inline constexpr std::uint16_t PC_O_TEXT = 0x4000;
inline constexpr std::uint16_t PC_O_BINARY = 0x8000;

// File status as the run time's stat fills it (what the callers use).
struct pc_stat_t {
    std::int32_t size;     // bytes; a file of 2 GiB or more reports INT32_MAX
    std::uint32_t mtime;   // modification time, seconds since 1970-01-01 UTC
    bool is_dir;
};

// Returns a handle >= 1, or -1 when the open fails. Created files get
// permission to read and write.
int pc_dos_open(const char* name, std::uint16_t flags);
int pc_dos_close(int handle);
// Reads up to n bytes: the count, 0 at end of file, -1 on error.
int pc_dos_read(int handle, void* buf, std::uint16_t n);
// Writes n bytes: the count written (short when the disk is full) or -1.
int pc_dos_write(int handle, const void* buf, std::uint16_t n);
// whence 0 start, 1 current, 2 end; the new position or -1.
std::int32_t pc_dos_seek(int handle, std::int32_t offset, int whence);
int pc_dos_stat(const char* name, pc_stat_t* st);        // 0 or -1
int pc_dos_fstat(int handle, pc_stat_t* st);             // 0 or -1
int pc_dos_delete(const char* name);                     // 0 or -1
int pc_dos_rename(const char* from, const char* to);     // 0 or -1
int pc_dos_set_ftime(int handle, std::uint32_t mtime);   // 0 or -1
int pc_dos_truncate(int handle, std::int32_t size);      // 0 or -1

// INT 21h AH=36h: free space of a drive (0 current, 1 A:, 2 B:, ...).
// Returns 0xFFFF in *sectors_per_cluster for a drive that does not exist.
// The product of the three never exceeds what 32 bits hold: a larger
// figure is reported as the largest one that fits.
void pc_dos_diskfree(int drive, std::uint16_t* sectors_per_cluster,
                     std::uint16_t* free_clusters, std::uint16_t* bytes_per_sector);

// ---- DOS: date, time, sleep, exit ------------------------------------------
struct pc_date_t {
    int year;   // 1980..
    int month;  // 1..12
    int day;    // 1..31
    int weekday;
};
void pc_dos_getdate(pc_date_t* d);
std::uint32_t pc_time_of_day_seconds();  // local time of day on the virtual clock
std::uint32_t pc_unix_time();            // seconds since 1970 on the virtual clock
void pc_sleep(std::uint32_t seconds);    // on the virtual clock (time scale applies)

// Registers fn on the exit list (atexit). The list also runs when the
// program is ended by SIGTERM, SIGHUP or an unhandled Ctrl-C.
int pc_atexit(void (*fn)());

// ---- heap -------------------------------------------------------------------
// Zero-filled allocation and its release. Tests can cap the largest block the
// heap gives (vpc::set_heap_limit) to exercise out-of-memory paths.
void* pc_calloc(std::size_t bytes);
void pc_free(void* block);

// ---- idle ------------------------------------------------------------------
// The foreground has nothing to do until something changes: the virtual PC
// may sleep until the next device event, interrupt, key or timer tick.
void pc_idle();

// Vectors the DOS layer owns.
inline constexpr std::uint8_t PC_VEC_CTRL_BREAK = 0x1B;  // BIOS Ctrl-Break
inline constexpr std::uint8_t PC_VEC_CTRL_C = 0x23;      // DOS Ctrl-C
