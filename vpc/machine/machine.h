// The virtual PC: the host-side control of the machine the library runs on.
//
// Programs and tests build one Machine, attach UARTs with their line
// backends, and then run library code, which reaches the machine only through
// platform/pc.h. Everything here is for the host side: tools, tests and
// benchmarks; the library never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc.h"
#include "vpc/lines/backend.h"

namespace vpc {

struct MachineConfig {
    // Manual clock: virtual time moves only through clock_advance_ns() and,
    // when idle_advances is set, by the foreground idling (the clock then
    // jumps to the next device event or timer tick). Deterministic; for
    // unit tests.
    bool manual_clock = false;
    bool idle_advances = true;
    // Real clock speed-up; 0 takes CARAVEL_TIME_SCALE from the environment
    // (default 1). Applies to the tick, sleeps, UART pacing and backend timers.
    double time_scale = 0;
    // Keys come from the controlling terminal when standard input is one
    // (raw and silent while the machine exists, restored on every way out).
    bool console_keyboard = false;
    // SIGINT reaches INT 23h; SIGTERM and SIGHUP run the exit list and end
    // the program.
    // (SIGINT counts as Ctrl-Break: INT 1Bh runs, and its DOS default raises
    // INT 23h. The routines run in the foreground at its next platform call.
    // The default INT 23h routine ends the program through the exit list
    // with exit code 3; SIGTERM and SIGHUP end it with 128 + the signal's
    // number, from the device thread when the foreground makes no platform
    // call within a second.)
    bool trap_signals = false;
    // The UART models answer a transmit routine's register accesses on short
    // paths where they give what the general path gives; off, every access
    // takes the general path (for tests that compare the two).
    bool short_paths = true;
};

struct MachineState;

// A virtual PC. Construction starts its device and interrupt threads;
// destruction detaches every UART and stops them.
//
// The first machine of a process is the global one: every thread that is
// not bound to another reaches it, and it takes the signals, Ctrl-Break,
// the console keyboard and the lines opened on first use. A machine built
// while it exists is a further PC beside it, with its own CPU, interrupt
// flag, vectors, devices and clock, reached only by the threads bound to it
// (MachineBinding), as the second PC at the other end of a null-modem
// cable: its programs' interrupt routines and critical sections never wait
// for the first machine's. Machines may end in either order; a binding
// must end before its machine.
class Machine {
public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

private:
    friend class MachineBinding;
    MachineState* state_;
};

// Binds the calling thread to `machine` while it lives: everything the
// thread does through the platform and this header (registers, vectors,
// interrupt flag, clock, attach_uart...) reaches that machine. A program
// runs on one thread bound for its whole run. Bindings nest: the previous
// one comes back at the end.
class MachineBinding {
public:
    explicit MachineBinding(Machine& machine);
    ~MachineBinding();
    MachineBinding(const MachineBinding&) = delete;
    MachineBinding& operator=(const MachineBinding&) = delete;

private:
    MachineState* previous_;
};

enum class UartType { U8250, U16450, U16550A };

struct UartConfig {
    std::uint16_t base = 0x3F8;
    int irq = 4;                 // wired through OUT2 to this 8259 input
    double clock_multiple = 1;   // a faster crystal: divisor clock 115200 x this
    UartType type = UartType::U16550A;
};

// Attaches a UART model at config.base with its line backend. false (and
// *error) when the address range is taken or the IRQ is out of 0..15.
bool attach_uart(const UartConfig& config, std::unique_ptr<Backend> line, std::string* error);
void detach_uart(std::uint16_t base);
// The line of the UART at `base`; nullptr when there is none, or while a
// line attached on first use has not been used.
Backend* uart_backend(std::uint16_t base);
// Whether a UART is attached at `base`, or one waits there for its first use.
bool uart_present(std::uint16_t base);

// Opens a UART's line: its backend, or nullptr when the line cannot be
// opened (the opener then reports why).
using LineOpener = std::function<std::unique_ptr<Backend>()>;
// Claims config.base for a UART that is attached, with the line `open`
// gives, when the foreground first reads or writes one of its registers: a
// program that never uses the port never opens the device (a serial port's
// DTR and RTS, a socket, a peer program). A line that cannot be opened then
// leaves the slot empty. false (and *error) as attach_uart.
bool attach_uart_on_first_use(const UartConfig& config, LineOpener open, std::string* error);

// ---- backends ---------------------------------------------------------------
// "tty:PATH", "exec:COMMAND", "tcp:HOST:PORT", "listen:[ADDR:]PORT", "none",
// "modem[,option...]". nullptr with one line in *error when the line description is bad
// or the device cannot be opened.
std::unique_ptr<Backend> make_backend(const std::string& description, std::string* error);

// Deterministic faults on one direction of a line: the null-modem cable's,
// and any line's through the fault filter (vpc/lines/line_faults.h).
struct LineFaults {
    std::uint64_t seed = 1;
    double bit_error_rate = 0;        // probability per byte of one flipped bit
    double drop_rate = 0;             // probability per byte of losing it
    std::int64_t noise_at = -1;       // byte offset where a noise burst starts
    std::uint32_t noise_length = 0;   // bytes of random noise replacing the data
    std::int64_t carrier_loss_at = -1;  // byte offset after which DCD drops for good (null-modem cable only)
    std::int64_t flip_at = -1;        // byte offset whose lowest bit is flipped
};

// Two ends of a null-modem cable: TX<->RX, RTS->CTS, DTR->DSR and DCD.
// `a_to_b` faults apply to what end A sends, `b_to_a` to what B sends.
std::pair<std::unique_ptr<Backend>, std::unique_ptr<Backend>> make_null_modem(
    const LineFaults& a_to_b = {}, const LineFaults& b_to_a = {});

// Told one line ("CARAVEL_COM1=tty:/dev/ttyS0: cannot open ...") when a
// configured line cannot be opened at its first use.
using LineOpenFailed = void (*)(const std::string& message);

// Attaches every UART the environment configures:
//   CARAVEL_COM<n>=<line>          n = 1..8, at the port-number addresses
//   CARAVEL_UART_<hex>=<line>      any other base address
//   CARAVEL_COM<n>_IRQ, CARAVEL_UART_<hex>_IRQ      IRQ (COM1 4, COM2 3)
//   CARAVEL_COM<n>_CLOCK, CARAVEL_UART_<hex>_CLOCK  UART clock multiple
//   CARAVEL_COM<n>_FAULTS, CARAVEL_UART_<hex>_FAULTS seeded line faults
//                                  (vpc/lines/line_faults.h)
// Every setting and line description is checked now: false with one line
// in *error naming the variable and its value. Each line opens on its
// UART's first use (attach_uart_on_first_use); one that cannot be opened
// then is reported to `open_failed` (nullptr: on standard error) and its
// UART stays absent.
bool configure_from_env(std::string* error, LineOpenFailed open_failed = nullptr);

// A UART clock multiple variable (CARAVEL_COM1_CLOCK, ...): true with
// *multiple when it holds a whole number from 1 to 65536; true with
// *multiple unchanged when it is unset or empty; false with one line in
// *error naming the variable and its value.
bool clock_multiple_setting(const std::string& variable, double* multiple, std::string* error);

// The port-number table of the UART driver (1..8), for configuration.
std::uint16_t com_base(int n);

// ---- clock --------------------------------------------------------------------
std::uint64_t now_ns();                  // virtual time since the machine started
void clock_advance_ns(std::uint64_t ns); // manual clock only
void clock_set_ticks(std::uint32_t ticks);  // manual clock: BIOS tick count now
double time_scale();
// CARAVEL_TIME_SCALE, as a machine built with time_scale 0 takes it: true
// with *scale (1 when unset or empty); false with one line in *error naming
// the variable and its value when it is not a positive number (a machine
// then runs at 1). Programs check it before they build their machine.
bool time_scale_setting(double* scale, std::string* error);
// Runs the manual clock's idle advance until pred() or `limit_ns` of virtual
// time has passed (for tests whose foreground waits in the test itself).
bool run_until(bool (*pred)(void*), void* ctx, std::uint64_t limit_ns);

// ---- keyboard -----------------------------------------------------------------
void key_push(std::uint16_t bios_code);  // as if typed: into the BIOS buffer
void key_push_text(const char* text);    // each character with its BIOS code
inline constexpr std::uint16_t KEY_ESC = 0x011B;

// ---- I/O port trace -------------------------------------------------------
struct PortAccess {
    bool write;
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const PortAccess&) const = default;
};
// Records every foreground port access until trace_stop(); interrupt-side
// accesses are recorded too when `with_interrupts`.
void trace_start(bool with_interrupts = false);
std::vector<PortAccess> trace_stop();

// ---- DOS fault and limit injection (tests) ----------------------------------
// Free bytes dfree reports (negative: the host's real figure).
void set_disk_free(std::int64_t bytes);
// Files written through pc_dos_write stop growing after this many bytes in
// total (a full disk); negative: no limit.
void set_disk_write_limit(std::int64_t bytes);

// Largest block pc_calloc gives (0: no limit); for memory-sizing tests.
void set_heap_limit(std::size_t largest_block);
// The next `count` pc_calloc calls fail (allocation-failure tests).
void fail_next_allocations(int count);

// ---- platform call table (fault injection) ----------------------------------
// The platform's file and heap calls (platform/pc.h) each go through one slot
// of this table. A test puts a table of its own in place, e.g. one whose
// slots count the calls and fail a chosen one with the call's own failure
// result, and so runs a whole transfer once for each call it makes.
struct PlatformCalls {
    int (*open)(const char* name, std::uint16_t flags);              // pc_dos_open
    int (*close)(int handle);                                        // pc_dos_close
    int (*read)(int handle, void* buf, std::uint16_t n);             // pc_dos_read
    int (*write)(int handle, const void* buf, std::uint16_t n);      // pc_dos_write
    std::int32_t (*seek)(int handle, std::int32_t offset, int whence);  // pc_dos_seek
    int (*stat)(const char* name, pc_stat_t* st);                    // pc_dos_stat
    int (*fstat)(int handle, pc_stat_t* st);                         // pc_dos_fstat
    int (*remove)(const char* name);                                 // pc_dos_delete
    int (*rename)(const char* from, const char* to);                 // pc_dos_rename
    int (*set_ftime)(int handle, std::uint32_t mtime);               // pc_dos_set_ftime
    int (*truncate)(int handle, std::int32_t size);                  // pc_dos_truncate
    void (*diskfree)(int drive, std::uint16_t* sectors_per_cluster,  // pc_dos_diskfree
                     std::uint16_t* free_clusters, std::uint16_t* bytes_per_sector);
    void* (*calloc)(std::size_t bytes);                              // pc_calloc
    void (*free)(void* block);                                       // pc_free
};
// The host's table (what a replacement slot calls to do the real work).
const PlatformCalls& host_platform_calls();
// Puts `table` in force (nullptr: the host's again). It must stay valid
// until it is replaced; the switch is safe while the machine runs.
void set_platform_calls(const PlatformCalls* table);

// ---- statistics (benchmarks) ------------------------------------------------
std::uint64_t interrupts_delivered();
// Looks the device thread has taken (each a host wake-up of that thread).
std::uint64_t device_looks();

}  // namespace vpc
