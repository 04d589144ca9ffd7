// Line backends of the virtual PC and the configuration that chooses them.
//
// make_backend() (vpc/machine/machine.h) dispatches on the line description's prefix to the
// factories below; configure_from_env() reads the CARAVEL_COM<n> and
// CARAVEL_UART_<hex> variables (with _IRQ, _CLOCK and _FAULTS) through read_line_settings(), checks their
// line descriptions with check_lines() and lets each line open on its
// UART's first use. Host-side only: tools and tests may include this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vpc/lines/backend.h"
#include "vpc/lines/line_faults.h"
#include "vpc/machine/machine.h"

struct termios;

namespace vpc {

// Each factory takes what follows the prefix and returns nullptr with the
// reason in *error (without the line description; make_backend adds it).
std::unique_ptr<Backend> make_tty_backend(const std::string& path, std::string* error);
std::unique_ptr<Backend> make_exec_backend(const std::string& command, std::string* error);
std::unique_ptr<Backend> make_tcp_backend(const std::string& host_port, std::string* error);
std::unique_ptr<Backend> make_listen_backend(const std::string& addr_port, std::string* error);
std::unique_ptr<Backend> make_none_backend();
std::unique_ptr<Backend> make_stdio_backend(const std::string& argument, std::string* error);
std::unique_ptr<Backend> make_rfc2217_backend(const std::string& host_port, std::string* error);

// Connects a TCP socket (non-blocking, no Nagle delay) to "HOST:PORT".
// false with the reason in *error.
bool connect_tcp(const std::string& host_port, int* fd, std::string* error);

// Checks of what follows the prefix that open nothing: false with the reason
// the factory gives for the same argument.
bool check_tty_path(const std::string& path, std::string* error);
bool check_exec_command(const std::string& command, std::string* error);
bool check_tcp_address(const std::string& address, bool listen, std::string* error);
bool check_stdio_argument(const std::string& argument, std::string* error);

// Sets the speed (the nearest standard host speed), character size, parity
// and stop bits of a host terminal's settings to the UART's line format.
void format_to_termios(const LineFormat& format, termios* t);

// The local TCP port of a listen: backend (useful with "listen:0", which
// takes any free port), or 0 for any other backend.
std::uint16_t listen_port(Backend& backend);

// One UART the environment asks for.
struct LineSetting {
    std::string variable;  // "CARAVEL_COM1" or "CARAVEL_UART_3E8"
    std::string description;  // its value
    UartConfig uart;       // base, irq and clock multiple
    LineFaultSetting faults;  // from <variable>_FAULTS; none when unset
};

// Reads the line settings from "NAME=VALUE" entries (the environment),
// ordered by base address. An empty line description counts as not set. false with one
// line in *error naming the variable and its value.
bool read_line_settings(const std::vector<std::string>& environment,
                        std::vector<LineSetting>* settings, std::string* error);

// Checks the line description of every setting, opening nothing. false with
// one line in *error naming the variable, its value and what is wrong.
bool check_lines(const std::vector<LineSetting>& settings, std::string* error);

// Opens the line of `setting`: its backend, or nullptr after `failed` (or,
// when it is null, standard error) has been given one line naming the
// variable, its value and why the line cannot be opened.
std::unique_ptr<Backend> open_line(const LineSetting& setting, LineOpenFailed failed);

}  // namespace vpc
