// caravel: the program. Builds the virtual PC, plugs its UARTs into the
// lines the environment names, and runs CARAVEL.
//
// Lines: CARAVEL_COM<n>=<line> or CARAVEL_UART_<hex>=<line> (see the README).
// When no line is configured at all, the UART the command line names gets
// the built-in soft modem, so that a phone number of the form HOST:PORT (or
// one listed in CARAVEL_PHONEBOOK) reaches a host over TCP.
//
// Each line opens when the program first touches its UART, so a run that
// stops before opening the port (bad arguments, retries below 1) never
// touches the device.
//
// CARAVEL_EXIT_REPORT=<file> writes the UART's registers, the 8259 masks
// and the vectors the program takes over, as found before the port was
// opened, while it was open and after the exit-time close (a check that
// everything is put back). Reading them opens the line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/caravel.h"
#include "app/version.h"
#include "tools/command_line.h"
#include "uart/uart8250.h"
#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

extern char** environ;

namespace {

constexpr int IRQ_ARG = 2;
constexpr int CARAVEL_ARGC = 10;
constexpr int STANDARD_PORTS = 8;

// True when some CARAVEL_COM<n> or CARAVEL_UART_<hex> names a line (an
// empty value names none).
bool line_configured() {
    for (char** e = environ; *e; ++e) {
        const char* v = *e;
        const char* eq = std::strchr(v, '=');
        if (!eq || eq[1] == '\0') continue;
        std::string name(v, static_cast<std::size_t>(eq - v));
        bool com = name.rfind("CARAVEL_COM", 0) == 0;
        bool uart = name.rfind("CARAVEL_UART_", 0) == 0;
        if ((com || uart) && name.find("_IRQ") == std::string::npos &&
            name.find("_CLOCK") == std::string::npos && name.find("_FAULTS") == std::string::npos)
            return true;
    }
    return false;
}

// The command line's arguments when they are usable; when they are not,
// caravel_run reports why before anything is tried.
bool usable_args(int argc, char** argv, CaravelArgs* a) {
    if (argc != CARAVEL_ARGC) return false;
    char* args[CARAVEL_ARGC + 1] = {};
    for (int i = 0; i < argc; ++i) args[i] = argv[i];
    return caravel_parse_args(argc, args, a, nullptr) == ArgStatus::ok;
}

// The built-in soft modem on the UART of the command line.
void default_to_soft_modem(int argc, char** argv) {
    CaravelArgs a;
    if (line_configured() || !usable_args(argc, argv, &a)) return;
    std::uint16_t base = a.portadd;
    if (base >= 1 && base <= STANDARD_PORTS) base = vpc::com_base(base);
    for (int n = 1; n <= STANDARD_PORTS; ++n) {
        if (vpc::com_base(n) == base) {
            std::string var = "CARAVEL_COM" + std::to_string(n);
            setenv(var.c_str(), "modem", 1);
            setenv((var + "_IRQ").c_str(), argv[IRQ_ARG], 0);
            return;
        }
    }
    char var[32];
    std::snprintf(var, sizeof var, "CARAVEL_UART_%X", base);
    setenv(var, "modem", 1);
    setenv((std::string(var) + "_IRQ").c_str(), argv[IRQ_ARG], 0);
}

// A configured line that cannot be opened when the program first uses its
// UART ends the run, as a bad line setting does at start-up.
void line_cannot_open(const std::string& message) {
    std::fprintf(stderr, "caravel: %s\n", message.c_str());
    std::exit(CARAVEL_EXIT_NOT_RUN);
}

// ---- exit report ----------------------------------------------------------------
std::string report_path;
std::uint16_t report_base = 0;
int report_irq = -1;

std::uint8_t irq_vector(int irq) {
    return static_cast<std::uint8_t>(irq < 8 ? pic::MASTER_VECTOR_BASE + irq : pic::SLAVE_VECTOR_BASE + irq - 8);
}

void report(const char* label) {
    std::FILE* f = std::fopen(report_path.c_str(), "a");
    if (!f) return;
    pc_disable();
    std::uint16_t b = report_base;
    std::uint8_t lcr = pc_inp(b + uart::LCR);
    pc_outp(b + uart::LCR, lcr | uart::LCR_DLAB);
    unsigned div = pc_inp(b + uart::DLL) | (pc_inp(b + uart::DLM) << 8);
    pc_outp(b + uart::LCR, lcr);
    unsigned ier = pc_inp(b + uart::IER);
    unsigned mcr = pc_inp(b + uart::MCR);
    unsigned imr = pc_inp(pic::MASTER + pic::IMR_OFFSET) | (pc_inp(pic::SLAVE + pic::IMR_OFFSET) << 8);
    pc_enable();
    std::fprintf(f, "%s ier=%02X lcr=%02X mcr=%02X div=%04X imr=%04X", label, ier, lcr, mcr, div, imr);
    if (report_irq >= 0 && report_irq < 16)
        std::fprintf(f, " irqvec=%p", reinterpret_cast<void*>(pc_getvect(irq_vector(report_irq))));
    std::fprintf(f, " brkvec=%p ctrlcvec=%p\n", reinterpret_cast<void*>(pc_getvect(PC_VEC_CTRL_BREAK)),
                 reinterpret_cast<void*>(pc_getvect(PC_VEC_CTRL_C)));
    std::fclose(f);
}

void report_after() { report("after"); }
void report_open(hPORT) { report("open"); }

void start_report(int argc, char** argv) {
    const char* path = std::getenv("CARAVEL_EXIT_REPORT");
    CaravelArgs a;
    if (!path || !*path || !usable_args(argc, argv, &a)) return;
    report_path = path;
    report_base = u8250_port_base(a.portadd);
    report_irq = a.irq;
    report("before");
    // Registered before the port is opened, so it runs after the exit-time
    // close that the first open registers.
    (void)pc_atexit(report_after);
    caravel_port_open_hook = report_open;
}

constexpr const char* HELP_TEXT =
    "usage: caravel portadd irq baud phone firstname lastname pass ordfile retries\n"
    "       caravel --help | --version\n"
    "\n"
    "Calls the host, uploads ordfile with ZMODEM and brings back UPDATES.ZIP;\n"
    "failed calls are tried again five minutes apart, up to retries calls.\n"
    "  portadd   port number 1-8 or the UART's I/O address in hexadecimal,\n"
    "            100 to FFF8 (3F8 is the same UART as 1)\n"
    "  irq       the UART's IRQ line, 2 to 15 (COM1 4, COM2 3)\n"
    "  baud      line speed (at most 9600)\n"
    "  phone     the number to dial (HOST:PORT with the soft modem)\n"
    "  pass      the password, or - to take it from CARAVEL_PASSWORD, which is\n"
    "            recommended: a password given here shows in the process list\n"
    "            until the program has wiped it at start-up, and its length\n"
    "            stays visible\n"
    "  ordfile   the order file (at least 100 bytes)\n"
    "  retries   calls to try (at least 1)\n"
    "Lines: CARAVEL_COM<n>=tty:PATH, exec:COMMAND, tcp:HOST:PORT, rfc2217:HOST:PORT,\n"
    "listen:[ADDR:]PORT, stdio, none or modem[,telnet][,ignore-dtr]; with none\n"
    "set, the built-in soft modem. Milestones go to ORDERS.LOG.\n"
    "Exit status: 0 when the order file was delivered; 1 when every call\n"
    "failed; 2 when nothing was tried (bad arguments or settings, no UART at\n"
    "the address, no order file); 128 + N when signal N ended it.\n";

// --help and --version, which come before the arguments; everything from
// the first argument on is CARAVEL's own (a password may begin with "-").
// Returns -1 to go on, else the exit status.
int program_options(int argc, char** argv) {
    const std::vector<command_line::Option> options = {{"help", false, command_line::KEY_HELP},
                                                       {"version", false, command_line::KEY_VERSION}};
    bool help = false, version = false;
    std::vector<std::string> operands;
    std::string error;
    const auto take = [&](int key, const char*) {
        (key == command_line::KEY_HELP ? help : version) = true;
        return std::string();
    };
    if (!command_line::parse(argc, argv, options, take, &operands, &error, true)) {
        return command_line::complain("caravel", error);
    }
    if (help) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (version) {
        command_line::print_version("caravel", caravel_version());
        return 0;
    }
    return -1;
}

// A UART address the arguments name where no UART is plugged in: nothing
// can be tried there. The address in *base.
bool uart_absent(int argc, char** argv, std::uint16_t* base) {
    CaravelArgs a;
    if (!usable_args(argc, argv, &a)) return false;
    *base = u8250_port_base(a.portadd);
    return !vpc::uart_present(*base);
}

// The password leaves the visible arguments before anything else runs. One
// given as "-" is taken from CARAVEL_PASSWORD, which is then wiped and
// removed from the environment, so that no program started for a line (an
// exec: peer) inherits it. The password stays in *kept; argv points there.
void take_password(int argc, char** argv, std::string* kept) {
    constexpr int PASS_ARG = 7;
    if (argc <= PASS_ARG || !argv[PASS_ARG]) return;
    *kept = argv[PASS_ARG];
    caravel_wipe_arg(argv[PASS_ARG]);
    if (*kept == "-") {
        if (char* from_env = std::getenv(PASSWORD_ENV); from_env != nullptr && *from_env != '\0') {
            *kept = from_env;
            caravel_wipe_arg(from_env);
            ::unsetenv(PASSWORD_ENV);
        }
    }
    argv[PASS_ARG] = kept->data();
}

}  // namespace

int main(int argc, char** argv) {
    std::string password;
    take_password(argc, argv, &password);
    if (const int status = program_options(argc, argv); status >= 0) return status;
    std::string error;
    if (double scale = 1; !vpc::time_scale_setting(&scale, &error)) {
        std::fprintf(stderr, "caravel: %s\n", error.c_str());
        return CARAVEL_EXIT_NOT_RUN;
    }
    default_to_soft_modem(argc, argv);
    vpc::MachineConfig config;
    config.console_keyboard = true;
    config.trap_signals = true;
    vpc::Machine machine(config);
    if (!vpc::configure_from_env(&error, line_cannot_open)) {
        std::fprintf(stderr, "caravel: %s\n", error.c_str());
        return CARAVEL_EXIT_NOT_RUN;
    }
    if (std::uint16_t base = 0; uart_absent(argc, argv, &base)) {
        std::printf("%s: no UART at %X; plug a line into it with CARAVEL_COM<n> or CARAVEL_UART_%X\n",
                    CARAVEL_NO_PORT, base, base);
        return CARAVEL_EXIT_NOT_RUN;
    }
    start_report(argc, argv);
    int status = caravel_run(argc, argv);
    // The exit-time close, while the machine still runs; the exit list then
    // finds nothing left to close.
    deinit_all_ports();
    if (!report_path.empty()) {
        report_after();
        report_path.clear();
    }
    return status;
}
