// CARAVEL: the unattended order-upload program.
//
// One run checks its nine arguments, opens the UART with interrupt-driven
// 8 KB rings, writes the start line to ORDERS.LOG, makes sure there is an
// order file, then calls the host session script (`term`) up to `retries`
// times, five minutes apart, hanging the modem up after each call. After the
// first successful call the order file is copied to its archive and emptied.
//
// The pure parts (argument checks, archive name, log formatting) are in
// caravel_args.cpp so that tests can reach them without a machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "port/port.h"

// ---- the system's texts ----------------------------------------------------
inline constexpr const char* CARAVEL_USAGE =
    "\nusage: caravel portadd irq baud phone firstname lastname pass ordfile retries\n";
// Printed after the usage line: what the arguments accept, and how to keep
// the password out of the process list.
inline constexpr const char* CARAVEL_USAGE_NOTES =
    "  portadd  a port number 1 to 8, or the UART's I/O address in hexadecimal,\n"
    "           100 to FFF8 (3F8 is the same UART as 1)\n"
    "  irq      the UART's IRQ line, 2 to 15 (COM1 4, COM2 3)\n"
    "  baud     the line speed, at most 9600 is used\n"
    "  pass     - takes the password from CARAVEL_PASSWORD, which is recommended:\n"
    "           a password given here shows in the process list until the\n"
    "           program has wiped it at start-up, and its length stays visible\n"
    "  retries  calls to try, at least 1, five minutes apart\n";
inline constexpr const char* CARAVEL_BAD_RETRIES =
    "\nInvalid # Of Retries.  Enter a Number Greater Than Zero.\n";
inline constexpr const char* CARAVEL_NO_PORT = "\nUnable to initialize port";
inline constexpr const char* CARAVEL_BANNER = "\nQuorvane OnLine Magazine Order Upload Program\n";
inline constexpr const char* CARAVEL_NO_ORDERS = "No Orders File Found.  Upload Cancelled.\n";
inline constexpr const char* CARAVEL_COMPLETED = "\nProgram Completed\n";

inline constexpr const char* LOG_NAME = "ORDERS.LOG";
inline constexpr const char* LOG_START_FMT = "Running CARAVEL On %02d/%02d/%02d\r\n";
inline constexpr const char* LOG_COMPLETED = "CARAVEL Completed\r\n";

// Environment variable read when the password argument is "-".
inline constexpr const char* PASSWORD_ENV = "CARAVEL_PASSWORD";

// Highest line speed the program asks for.
inline constexpr std::int32_t CARAVEL_MAX_SPEED = 9600;
// Ring size of each direction.
inline constexpr std::uint16_t CARAVEL_RING_SIZE = 8192;
// Pause between failed calls, seconds.
inline constexpr std::uint32_t CARAVEL_RETRY_PAUSE_S = 300;
// Bytes an order file must hold to count as present.
inline constexpr std::uint16_t ORDER_RECORD_SIZE = 100;
// Longest archive path accepted (directory and name with its terminator).
inline constexpr std::size_t ARCHIVE_NAME_MAX = 128;

// Process exit status of a run.
enum CaravelExit : int {
    CARAVEL_EXIT_DELIVERED = 0,  // the order file reached the host
    CARAVEL_EXIT_FAILED = 1,     // every attempt failed; the order file is untouched
    CARAVEL_EXIT_NOT_RUN = 2,    // nothing was attempted (arguments, port, order file)
};

// ---- command line ----------------------------------------------------------
// What the port and IRQ arguments accept: a port number, or an I/O address
// whose eight registers fit and lie above the system board's ports; an IRQ
// line a UART can use (0 is the timer's, 1 the keyboard's).
inline constexpr std::uint16_t CARAVEL_PORT_NUMBERS = 8;
inline constexpr std::uint16_t CARAVEL_LOWEST_ADDRESS = 0x100;
inline constexpr std::uint16_t CARAVEL_HIGHEST_ADDRESS = 0xFFF8;
inline constexpr std::uint16_t CARAVEL_LOWEST_IRQ = 2;
inline constexpr std::uint16_t CARAVEL_HIGHEST_IRQ = 15;

struct CaravelArgs {
    std::uint16_t portadd = 0;    // 1..8: standard port number; else the I/O address
    std::uint16_t irq = 0;        // 2..15
    std::int32_t speed = 0;       // capped at CARAVEL_MAX_SPEED
    std::int16_t warp_level = 0;  // the speed argument again, low 16 bits
    const char* phone = nullptr;
    const char* first = nullptr;
    const char* last = nullptr;
    const char* pass = nullptr;   // never printed or logged
    const char* ordfile = nullptr;
    std::int16_t retries = 0;
    char archive[ARCHIVE_NAME_MAX] = {};
};

enum class ArgStatus {
    ok,
    usage,           // not nine arguments
    bad_portadd,     // neither a port number 1..8 nor an address 100..FFF8 (hexadecimal)
    bad_irq,         // not an IRQ line 2..15
    bad_retries,     // below 1
    bad_speed,       // not a positive number
    bad_ordfile,     // no archive name can be made for it
    no_password,     // "-" given but CARAVEL_PASSWORD is not set
};

// Converts and checks the arguments (argv[1..9]); the strings are not
// copied, `out` points into argv and the environment. On any status but ok,
// `message` (when not null) gets the text to print.
[[nodiscard]] ArgStatus caravel_parse_args(int argc, char** argv, CaravelArgs* out,
                                           const char** message);

// Builds the archive name of `ordfile` in `out` (capacity `cap`): the
// directory part is kept; of the file's own name the first five characters
// are kept and "OLD" follows (a name shorter than five characters gets
// "OLD" appended). false when the name is empty, when the result would not
// fit, or when it would equal the order file itself.
[[nodiscard]] bool caravel_archive_name(const char* ordfile, char* out, std::size_t cap);

// Overwrites the characters of a visible argument so that the process's
// argument list no longer shows it.
void caravel_wipe_arg(char* arg);

// ---- application globals -----------------------------------------------------
namespace caravel {
extern hPORT p0;          // the open UART
extern std::FILE* input;  // the open log stream; null when the log could not be opened
extern char log[82];      // the line last formatted for the log (81 characters at most)
}  // namespace caravel

// Formats one log line and appends it to the log. A line longer than the
// 81 characters of `caravel::log` is written whole from a larger buffer
// (never cut, never overflowing). Does nothing when the log is not open.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- the run -----------------------------------------------------------------
// One complete call to the host: 0 when the order file was delivered, -1
// when the call must be retried.
[[nodiscard]] std::int16_t term(hPORT port, const char* phone, const char* first, const char* last,
                  const char* password, const char* orderfile);

// The whole life of one run; returns the process exit status.
int caravel_run(int argc, char** argv);

// Called once the port is open in interrupt mode (diagnostics of the
// program's host side; null when unused).
extern void (*caravel_port_open_hook)(hPORT port);
