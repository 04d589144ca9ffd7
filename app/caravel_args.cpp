// CARAVEL's command line, archive name and log lines: the parts of the
// program that need no port.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/caravel.h"

namespace caravel {
hPORT p0 = nullptr;
std::FILE* input = nullptr;
// Keeps only the first 81 characters of a longer line, though the log stream gets the whole of it.
// It is refilled even while no log is open.
char log[82] = {};
}  // namespace caravel

namespace {

constexpr int ARG_COUNT = 10;  // the program name and nine arguments
constexpr std::size_t NAME_KEEP = 5;
constexpr const char* ARCHIVE_SUFFIX = "OLD";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%x" with the checks it lacks: the whole argument must be hexadecimal
// (an optional 0x prefix is accepted, as "%x" accepts it) and fit 16 bits.
bool parse_portadd(const char* s, std::uint16_t* out) {
    // A bare "0x" is left empty by this skip and so refused by the next check.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    if (*s == '\0') return false;
    std::uint32_t v = 0;
    for (; *s; ++s) {
        int d = hex_digit(*s);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
        // Testing after each digit keeps v far from 32-bit overflow however long the argument is.
        // "3F8" runs through 3, 63 and 1016, while "10000" fails on its fifth digit.
        if (v > 0xFFFF) return false;
    }
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// Values 9 to FF fall between the two ranges and are refused. The argument is read as hexadecimal,
// so "10" means 16 and fails.
bool port_or_address(std::uint16_t v) {
    return (v >= 1 && v <= CARAVEL_PORT_NUMBERS) ||
           (v >= CARAVEL_LOWEST_ADDRESS && v <= CARAVEL_HIGHEST_ADDRESS);
}

// The IRQ argument: decimal digits only, a line 2..15.
bool parse_irq(const char* s, std::uint16_t* out) {
    // Two digits at most keep v at 99 or less, so the 16-bit sum cannot wrap. This also refuses
    // "004".
    if (*s == '\0' || std::strlen(s) > 2) return false;
    std::uint16_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = static_cast<std::uint16_t>(v * 10 + (*s - '0'));
    }
    if (v < CARAVEL_LOWEST_IRQ || v > CARAVEL_HIGHEST_IRQ) return false;
    *out = v;
    return true;
}

// Decimal as the run time's atol: leading number, 0 when there is none;
// the caller keeps the low bits it needs.
std::int64_t parse_decimal(const char* s) {
    return std::strtoll(s, nullptr, 10);
}

// Keeps the low 16 bits as a signed value: 40000 becomes -25536, which the retries check then
// refuses as below 1.
std::int16_t low16(std::int64_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

std::int32_t low32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFF));
}

}  // namespace

// Checks run in a fixed order and the first failure picks the message, so `out` may be partly
// filled on any status but ok. Neither argv nor the environment is changed, which lets the
// start-up code call this several times before the run itself does.
ArgStatus caravel_parse_args(int argc, char** argv, CaravelArgs* out, const char** message) {
    const char* ignored = nullptr;
    const char** msg = message ? message : &ignored;
    if (argc != ARG_COUNT) {
        *msg = CARAVEL_USAGE;
        return ArgStatus::usage;
    }
    if (!parse_portadd(argv[1], &out->portadd) || !port_or_address(out->portadd)) {
        *msg = "\nInvalid port address: give the UART's I/O address in hexadecimal,"
               " 100 to FFF8 (for example 3F8), or a port number 1 to 8.\n";
        return ArgStatus::bad_portadd;
    }
    if (!parse_irq(argv[2], &out->irq)) {
        *msg = "\nInvalid IRQ: give the UART's IRQ line, a number from 2 to 15 (COM1 uses 4, COM2 3).\n";
        return ArgStatus::bad_irq;
    }
    out->retries = low16(parse_decimal(argv[9]));
    if (out->retries < 1) {
        *msg = CARAVEL_BAD_RETRIES;
        return ArgStatus::bad_retries;
    }
    std::int64_t speed_arg = parse_decimal(argv[3]);
    out->speed = low32(speed_arg);
    if (out->speed < 1) {
        *msg = "\nInvalid baud rate: give the line speed in bits per second (for example 2400).\n";
        return ArgStatus::bad_speed;
    }
    if (out->speed > CARAVEL_MAX_SPEED) out->speed = CARAVEL_MAX_SPEED;
    // Taken from the argument before the cap: "19200" gives speed 9600 but warp_level 19200.
    out->warp_level = low16(speed_arg);
    out->phone = argv[4];
    out->first = argv[5];
    out->last = argv[6];
    out->ordfile = argv[8];
    if (!caravel_archive_name(out->ordfile, out->archive, sizeof out->archive)) {
        *msg = "\nInvalid order file name: its archive copy (the first five characters of"
               " its name followed by OLD) would be empty, too long or the order file itself.\n";
        return ArgStatus::bad_ordfile;
    }
    out->pass = argv[7];
    if (std::strcmp(out->pass, "-") == 0) {
        // The pointer leads into the environment itself, so the variable must stay set and
        // unchanged for as long as `pass` is used.
        out->pass = std::getenv(PASSWORD_ENV);
        if (!out->pass) {
            *msg = "\nThe password argument is - but CARAVEL_PASSWORD is not set.\n";
            return ArgStatus::no_password;
        }
    }
    return ArgStatus::ok;
}

// For "/data/orders.txt" the directory part is 6 characters and "order" is kept, giving
// "/data/orderOLD", which needs 15 bytes with its terminator. The extension gets no special
// treatment: "a.txt" becomes "a.txtOLD".
bool caravel_archive_name(const char* ordfile, char* out, std::size_t cap) {
    const char* slash = std::strrchr(ordfile, '/');
    const char* name = slash ? slash + 1 : ordfile;
    std::size_t dir_len = static_cast<std::size_t>(name - ordfile);
    std::size_t name_len = std::strlen(name);
    if (name_len == 0) return false;
    std::size_t keep = name_len < NAME_KEEP ? name_len : NAME_KEEP;
    std::size_t need = dir_len + keep + std::strlen(ARCHIVE_SUFFIX) + 1;
    if (cap == 0 || need > cap) return false;
    int n = std::snprintf(out, cap, "%.*s%.*s%s", static_cast<int>(dir_len), ordfile,
                          static_cast<int>(keep), name, ARCHIVE_SUFFIX);
    // An order file already named "orderOLD" maps to itself. Archiving opens its target with
    // truncation, so accepting that name would empty the orders before they were copied.
    if (n < 0 || static_cast<std::size_t>(n) >= cap || std::strcmp(out, ordfile) == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// Any copy of the text must be taken before this call, since the argument reads as an empty string
// afterwards.
void caravel_wipe_arg(char* arg) {
    if (arg) std::memset(arg, 0, std::strlen(arg));
}

void log_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(caravel::log, sizeof caravel::log, fmt, ap);
    va_end(ap);
    if (n < 0 || !caravel::input) return;
    const char* text = caravel::log;
    std::vector<char> big;
    // n leaves out the terminator, so 81 characters still fit and 82 take the larger buffer, sized
    // 83.
    if (static_cast<std::size_t>(n) >= sizeof caravel::log) {
        big.resize(static_cast<std::size_t>(n) + 1);
        // The first formatting pass used up the argument list, so it has to be started afresh for
        // the second.
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        text = big.data();
    }
    std::fwrite(text, 1, static_cast<std::size_t>(n), caravel::input);
    // Flushing after each line keeps the log current during the long pauses between calls.
    std::fflush(caravel::input);
}
