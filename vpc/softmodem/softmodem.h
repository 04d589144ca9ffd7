// The built-in Hayes soft modem: a line backend that answers AT commands and
// dials TCP hosts.
//
// "modem[,option...]" as a line description. Options:
//   telnet      the connection speaks telnet: BINARY, SUPPRESS-GO-AHEAD and
//               ECHO are negotiated, every other option refused, 0xFF doubled
//               both ways
//   ignore-dtr  DTR never hangs up (the modem starts with &D0)
//   connect=S   a dial takes S seconds to CONNECT (default 17, a real call:
//               dial tone, digits, two rings, carrier training); 0 connects
//               at once
// Numbers of the form HOST:PORT are dialled directly; others are looked up
// in the phonebook file named by CARAVEL_PHONEBOOK (lines "<number>
// <host>:<port>").
//
// The modem's timers (the connect time, S7, the escape guard time of S12,
// the DTR moment) run on the virtual clock; its sockets are served by its own
// thread, so no call from the UART ever waits for the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vpc/lines/backend.h"

namespace vpc {

// The time a real call takes from the dial to CONNECT: 2 s of dial tone, a
// second of digits, two rings (about 8 s) and carrier training.
inline constexpr std::uint32_t REAL_CALL_CONNECT_MS = 17000;
// The longest connect time an option may ask for.
inline constexpr std::uint32_t MAX_CONNECT_MS = 255000;

struct SoftModemOptions {
    bool telnet = false;
    bool ignore_dtr = false;
    std::string phonebook;                   // path; "" for none
    // From the dial to CONNECT; unset: as soon as the number is dialled (the
    // dial tone of S6 and a second). parse_softmodem_options gives
    // REAL_CALL_CONNECT_MS unless connect= says otherwise.
    std::optional<std::uint32_t> connect_ms;
    // The clock of the modem's timers and its speed against real time
    // (virtual ns per real ns); make_softmodem_backend gives the virtual
    // PC's, a host tool its own.
    std::uint64_t (*clock_ns)() = nullptr;
    double (*clock_scale)() = nullptr;
};

// Parses the options after "modem" ("", "telnet", "telnet,connect=0");
// the phonebook comes from CARAVEL_PHONEBOOK. false with one line in *error
// for an unknown option or a bad connect time.
bool parse_softmodem_options(const std::string& options, SoftModemOptions* out, std::string* error);

// options.clock_ns and options.clock_scale must be set.
std::unique_ptr<Backend> make_softmodem(const SoftModemOptions& options);

// For make_backend: `description` is the whole line description beginning "modem".
std::unique_ptr<Backend> make_softmodem_backend(const std::string& description, std::string* error);

}  // namespace vpc
