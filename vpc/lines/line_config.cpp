// Choosing a UART's line backend: the dispatch on the line description and the environment's
// line settings.
//
// A line description is "<kind>" or "<kind><separator><argument>"; everything after the
// separator belongs to the backend (an exec: command line may hold spaces,
// commas and colons). The IRQ and clock multiple of a UART are separate
// variables, so nothing in a line description can be taken for them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/com_ports.h"
#include "vpc/lines/line_backends.h"
#include "vpc/lines/line_faults.h"
#include "vpc/softmodem/softmodem.h"

// The POSIX environment block, an array of "NAME=value" strings ended by a null pointer.
// configure_from_env copies it into a vector, so read_line_settings can also be called with a list
// from elsewhere.
extern char** environ;

namespace vpc {

namespace {

using Check = bool (*)(const std::string& argument, std::string* error);
using Factory = std::unique_ptr<Backend> (*)(const std::string& argument, std::string* error);

bool check_none(const std::string& argument, std::string* error) {
    if (argument.empty()) return true;
    *error = "none takes no argument";
    return false;
}

// The factories are also reached without a prior check_description (make_backend goes straight to
// them), so the argument is checked again here.
std::unique_ptr<Backend> make_none(const std::string& argument, std::string* error) {
    return check_none(argument, error) ? make_none_backend() : nullptr;
}

bool check_tcp(const std::string& address, std::string* error) { return check_tcp_address(address, false, error); }
bool check_listen(const std::string& address, std::string* error) { return check_tcp_address(address, true, error); }

// Parses into a throwaway SoftModemOptions: only the verdict and the reason matter here.
bool check_soft_modem(const std::string& options, std::string* error) {
    SoftModemOptions parsed;
    return parse_softmodem_options(options, &parsed, error);
}

// kind_of has cut off the kind and its comma, so both are put back: options "x" become "modem,x".
// Empty options give plain "modem", without a trailing comma.
std::unique_ptr<Backend> make_soft_modem(const std::string& options, std::string* error) {
    return make_softmodem_backend(options.empty() ? "modem" : "modem," + options, error);
}

struct BackendKind {
    const char* name;
    char separator;  // what follows the name when an argument is given
    Check check;     // the argument's form, opening nothing
    Factory make;
};

// Order does not matter: a name matches only when it is the whole description or is followed by
// its own separator. The modem alone uses a comma, so "modem:x" matches no row.
constexpr BackendKind BACKEND_KINDS[] = {
    {"tty", ':', check_tty_path, make_tty_backend},
    {"exec", ':', check_exec_command, make_exec_backend},
    {"tcp", ':', check_tcp, make_tcp_backend},
    {"rfc2217", ':', check_tcp, make_rfc2217_backend},
    {"listen", ':', check_listen, make_listen_backend},
    {"none", ':', check_none, make_none},
    {"stdio", ':', check_stdio_argument, make_stdio_backend},
    {"modem", ',', check_soft_modem, make_soft_modem},
};

constexpr const char* KNOWN_KINDS =
    "tty:PATH, exec:COMMAND, tcp:HOST:PORT, rfc2217:HOST:PORT, listen:[ADDR:]PORT, stdio, none or modem";

// The kind of `description` and its argument, or nullptr with the reason.
const BackendKind* kind_of(const std::string& description, std::string* argument, std::string* reason) {
    for (const BackendKind& kind : BACKEND_KINDS) {
        const std::string name = kind.name;
        // A bare kind counts as one with an empty argument, exactly like "tty:". Whether that is
        // acceptable is left to the kind's check or factory.
        if (description == name) {
            argument->clear();
            return &kind;
        }
        // For "tcp:host:23" the name is 3 characters long, character 3 is the ':' and the argument
        // is "host:23". Later colons are not looked at. A longer word such as "tcpx" fails the
        // separator test.
        if (description.size() > name.size() && description.compare(0, name.size(), name) == 0 &&
            description[name.size()] == kind.separator) {
            *argument = description.substr(name.size() + 1);
            return &kind;
        }
    }
    *reason = std::string("unknown line backend (expected ") + KNOWN_KINDS + ")";
    return nullptr;
}

// The backend of `description`, or nullptr with the reason (without the line description).
std::unique_ptr<Backend> make_backend_for(const std::string& description, std::string* reason) {
    std::string argument;
    const BackendKind* kind = kind_of(description, &argument, reason);
    // The kind's check is not run on this path, so a bad argument has to be refused by the
    // factory, which gets the same reason string.
    return kind ? kind->make(argument, reason) : nullptr;
}

bool check_description(const std::string& description, std::string* reason) {
    std::string argument;
    const BackendKind* kind = kind_of(description, &argument, reason);
    // When the kind is unknown, kind_of has already filled in the reason and the check is skipped.
    return kind && kind->check(argument, reason);
}

// The port-number addresses of the UART driver.

// The IRQs wired on the PC for COM1 and COM2; the others must be given.
int default_irq(std::uint16_t base) {
    if (base == COM_PORT_BASES[0]) return 4;
    if (base == COM_PORT_BASES[1]) return 3;
    // No default. make_setting refuses a line in use whose IRQ is still negative.
    return -1;
}

// The size of one UART's block of I/O addresses. It sets both the highest base accepted (10000h -
// 8 = FFF8h) and the distance required between neighbouring UARTs.
constexpr int UART_REGISTERS = 8;
constexpr double MAX_CLOCK_MULTIPLE = 65536;
constexpr int MAX_IRQ = 15;

const std::string PREFIX_COM = "CARAVEL_COM";
const std::string PREFIX_UART = "CARAVEL_UART_";

// The values index UartEntry::fields, so a new field also needs a larger array there, a suffix in
// split_field and a reader in make_setting.
enum class Field { line, irq, clock, faults };

// An empty variable name means the field was never set. A set variable may still have an empty
// value, and the two cases are told apart below.
struct Assignment {
    std::string variable;
    std::string value;
};

// What the environment says about one UART, by field.
struct UartEntry {
    std::string name;  // "CARAVEL_COM1" or "CARAVEL_UART_3E8": its description's variable
    Assignment fields[4];
};

std::string hex(std::uint16_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Digits come out lowest first and are inserted at the front: 3E8h yields 8, E, 3 and so
    // "3E8". The test at the end of the loop makes zero print as "0", not as an empty string.
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// False for an empty string, so callers need no separate test for a missing number.
bool all_of(const std::string& s, const char* allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

// Splits a variable's remainder "<key>" or "<key>_IRQ" / "<key>_CLOCK" / "<key>_FAULTS".
bool split_field(const std::string& rest, std::string* key, Field* field) {
    // Splits at the first underscore: "1_IRQ" gives key "1" and suffix "IRQ". Anything extra stays
    // in the suffix, so "1_IRQ_2" and "1_" are both refused.
    std::size_t underscore = rest.find('_');
    *key = rest.substr(0, underscore);
    if (underscore == std::string::npos) {
        *field = Field::line;
        return true;
    }
    std::string suffix = rest.substr(underscore + 1);
    if (suffix == "IRQ") *field = Field::irq;
    else if (suffix == "CLOCK") *field = Field::clock;
    else if (suffix == "FAULTS") *field = Field::faults;
    else return false;
    return true;
}

// Classifies one variable. Returns false when it is not a line setting;
// sets *error when it is one but malformed.
bool parse_variable(const std::string& name, const std::string& value, std::uint16_t* base,
                    Field* field, std::string* spec_name, std::string* error) {
    // Returns true on purpose: the variable is a line setting, only a bad one. The caller tells
    // the two apart by whether *error is empty, so it must clear it before the call.
    auto fail = [&](const std::string& why) {
        *error = name + "=" + value + ": " + why;
        return true;
    };
    std::string key;
    // The digit is required so that unrelated names that merely begin alike, such as
    // CARAVEL_COMMENT, are ignored and not reported as malformed.
    if (name.compare(0, PREFIX_COM.size(), PREFIX_COM) == 0 && name.size() > PREFIX_COM.size() &&
        std::isdigit(static_cast<unsigned char>(name[PREFIX_COM.size()]))) {
        if (!split_field(name.substr(PREFIX_COM.size()), &key, field))
            return fail("unknown setting (expected " + PREFIX_COM + "<n>, _IRQ, _CLOCK or _FAULTS)");
        // At most two digits reach atoi, and anything malformed becomes 0, which the range test
        // rejects. "01" is accepted as port 1.
        int n = all_of(key, "0123456789") && key.size() <= 2 ? std::atoi(key.c_str()) : 0;
        if (n < 1 || n > COM_PORT_COUNT) return fail("not a port number (1-8)");
        *base = COM_PORT_BASES[n - 1];
        *spec_name = PREFIX_COM + key;
        return true;
    }
    // Unlike the COM form, everything after this prefix is taken as meant for a UART, so a bad
    // address is an error and is not ignored.
    if (name.compare(0, PREFIX_UART.size(), PREFIX_UART) == 0) {
        if (!split_field(name.substr(PREFIX_UART.size()), &key, field))
            return fail("unknown setting (expected " + PREFIX_UART + "<hex>, _IRQ, _CLOCK or _FAULTS)");
        // Drops an optional 0x: "0x3E8" becomes "3E8". A lone "0x" is kept whole and then fails
        // the digit test on its x.
        std::string digits = key.size() > 2 && (key[1] == 'x' || key[1] == 'X') && key[0] == '0'
                                 ? key.substr(2) : key;
        unsigned long address = all_of(digits, "0123456789abcdefABCDEF") && digits.size() <= 4
                                    ? std::strtoul(digits.c_str(), nullptr, 16) : 0;
        // Zero stands for malformed input as well as address 0. The upper bound lets all eight
        // registers fit: a base of FFF8 ends at FFFF.
        if (address == 0 || address > 0x10000 - UART_REGISTERS)
            return fail("not a UART I/O address (hexadecimal, 1-FFF8)");
        *base = static_cast<std::uint16_t>(address);
        *spec_name = PREFIX_UART + key;
        return true;
    }
    return false;
}

bool parse_irq(const Assignment& a, int* irq, std::string* error) {
    // An empty or malformed value, or one over two digits, becomes -1 and fails the range test.
    // *irq is written only on success, so a default stays intact otherwise.
    int value = all_of(a.value, "0123456789") && a.value.size() <= 2 ? std::atoi(a.value.c_str()) : -1;
    if (value < 0 || value > MAX_IRQ) {
        *error = a.variable + "=" + a.value + ": not an IRQ number (0-15)";
        return false;
    }
    *irq = value;
    return true;
}

// A clock multiple is a whole number: a crystal that many times faster.
bool parse_clock(const Assignment& a, double* multiple, std::string* error) {
    // Five digits are enough for 65536. "70000" passes this test but fails the range, while
    // "100000" is already turned into 0 here.
    const bool digits = all_of(a.value, "0123456789") && a.value.size() <= 5;
    const double value = digits ? std::strtod(a.value.c_str(), nullptr) : 0;
    if (value < 1 || value > MAX_CLOCK_MULTIPLE) {
        *error = a.variable + "=" + a.value + ": not a clock multiple (a whole number from 1 to 65536)";
        return false;
    }
    *multiple = value;
    return true;
}

// Turns one UART's entry into a setting. *used is false when it has no line description.
bool make_setting(std::uint16_t base, const UartEntry& entry, LineSetting* setting, bool* used,
                  std::string* error) {
    const Assignment& description = entry.fields[static_cast<int>(Field::line)];
    const Assignment& irq = entry.fields[static_cast<int>(Field::irq)];
    const Assignment& clock = entry.fields[static_cast<int>(Field::clock)];
    const Assignment& faults = entry.fields[static_cast<int>(Field::faults)];
    setting->uart.base = base;
    setting->uart.irq = default_irq(base);
    // These tests look at the variable, not the value, so an IRQ or clock that is set but empty is
    // an error. An empty faults value, below, just means no faults. All three are parsed before
    // the line is known to be in use, so a typo is reported even for a UART without a line.
    if (!irq.variable.empty() && !parse_irq(irq, &setting->uart.irq, error)) return false;
    if (!clock.variable.empty() && !parse_clock(clock, &setting->uart.clock_multiple, error)) return false;
    if (!faults.value.empty()) {
        std::string reason;
        if (!parse_line_faults(faults.value, &setting->faults, &reason)) {
            *error = faults.variable + "=" + faults.value + ": " + reason;
            return false;
        }
    }
    *used = !description.value.empty();
    // An empty description leaves the UART out, and a missing IRQ is then no error.
    if (!*used) return true;
    setting->variable = description.variable;
    setting->description = description.value;
    if (setting->uart.irq < 0) {
        *error = description.variable + "=" + description.value + ": no IRQ for the UART at " + hex(base) +
                 ": set " + entry.name + "_IRQ (0-15)";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Backend> make_backend(const std::string& description, std::string* error) {
    std::string reason;
    auto backend = make_backend_for(description, &reason);
    // The error pointer may be null here, in which case the reason is dropped.
    if (!backend && error) *error = description + ": " + reason;
    return backend;
}

bool clock_multiple_setting(const std::string& variable, double* multiple, std::string* error) {
    const char* value = std::getenv(variable.c_str());
    // Unset and empty both succeed and leave *multiple as the caller had it.
    if (value == nullptr || *value == '\0') return true;
    return parse_clock({variable, value}, multiple, error);
}

std::uint16_t com_base(int n) { return n >= 1 && n <= COM_PORT_COUNT ? COM_PORT_BASES[n - 1] : 0; }

bool read_line_settings(const std::vector<std::string>& environment,
                        std::vector<LineSetting>* settings, std::string* error) {
    // Sorting makes the outcome independent of the environment's order: with several mistakes, the
    // same one is reported each time.
    std::vector<std::string> sorted = environment;
    std::sort(sorted.begin(), sorted.end());
    // Keyed by address, not by name, so a UART's COM and hexadecimal variables meet in one entry.
    // The map's ascending order is also what the overlap test below relies on.
    std::map<std::uint16_t, UartEntry> entries;
    for (const std::string& entry : sorted) {
        // The first '=' ends the name; further ones belong to the value, as an exec: command may
        // need.
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        std::uint16_t base = 0;
        Field field = Field::line;
        std::string spec_name;
        // Cleared for each variable because parse_variable signals a malformed one only by filling
        // it.
        error->clear();
        if (!parse_variable(name, value, &base, &field, &spec_name, error)) continue;
        if (!error->empty()) return false;
        UartEntry& uart = entries[base];
        Assignment& slot = uart.fields[static_cast<int>(field)];
        // Catches one field set under two names, such as CARAVEL_COM1 and CARAVEL_COM01. A
        // variable with an empty value counts as set too.
        if (!slot.variable.empty()) {
            *error = name + "=" + value + ": the UART at " + hex(base) + " is already set by " +
                     slot.variable;
            return false;
        }
        slot = {name, value};
        // The name of the line's own variable wins; otherwise the first name seen is kept.
        // make_setting uses it to suggest which _IRQ variable to set.
        if (field == Field::line || uart.name.empty()) uart.name = spec_name;
    }
    settings->clear();
    for (const auto& [base, uart] : entries) {
        LineSetting setting;
        bool used = false;
        if (!make_setting(base, uart, &setting, &used, error)) return false;
        if (!used) continue;
        // In order of address: each UART's registers must end before the next.
        if (!settings->empty() && settings->back().uart.base + UART_REGISTERS > base) {
            // Comparing with the last accepted UART is enough, since bases ascend and all blocks
            // are the same size. After 3E8, a base of 3EC overlaps (3E8 + 8 = 3F0), while 3F0
            // itself is accepted.
            const LineSetting& prev = settings->back();
            *error = setting.variable + "=" + setting.description + ": its registers " + hex(base) + "-" +
                     hex(static_cast<std::uint16_t>(base + UART_REGISTERS - 1)) + " overlap those of " +
                     prev.variable + " at " + hex(prev.uart.base);
            return false;
        }
        settings->push_back(setting);
    }
    error->clear();
    return true;
}

namespace {

// The one line that names a setting's variable and value and what is wrong.
std::string about(const LineSetting& setting, const std::string& reason) {
    return setting.variable + "=" + setting.description + ": " + reason;
}

}  // namespace

bool check_lines(const std::vector<LineSetting>& settings, std::string* error) {
    for (const LineSetting& setting : settings) {
        std::string reason;
        // Stops at the first bad description. No backend is created here.
        if (!check_description(setting.description, &reason)) {
            *error = about(setting, reason);
            return false;
        }
    }
    return true;
}

std::unique_ptr<Backend> open_line(const LineSetting& setting, LineOpenFailed failed) {
    std::string reason;
    // with_line_faults hands a null backend straight back, so a failed open is still seen by the
    // test below with its reason intact.
    auto backend = with_line_faults(make_backend_for(setting.description, &reason), setting.faults);
    if (!backend) {
        const std::string message = about(setting, reason);
        // Without a callback the message goes to stderr. Either way the caller gets nullptr.
        if (failed) {
            failed(message);
        } else {
            std::fprintf(stderr, "%s\n", message.c_str());
        }
    }
    return backend;
}

bool configure_from_env(std::string* error, LineOpenFailed open_failed) {
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    std::vector<LineSetting> settings;
    if (!read_line_settings(environment, &settings, error)) return false;
    // Every description is checked before the first UART is attached, so a mistake in a later one
    // leaves nothing to undo.
    if (!check_lines(settings, error)) return false;
    std::vector<std::uint16_t> attached;
    for (const LineSetting& setting : settings) {
        std::string reason;
        // Captures copies of the setting and the callback, so the function stays valid after this
        // loop and its settings vector are gone.
        auto open = [setting, open_failed] { return open_line(setting, open_failed); };
        if (!attach_uart_on_first_use(setting.uart, open, &reason)) {
            *error = about(setting, reason);
            // All or nothing: the UARTs attached earlier in this call are detached again. The one
            // that failed was never added to the list.
            for (std::uint16_t base : attached) detach_uart(base);
            return false;
        }
        attached.push_back(setting.uart.base);
    }
    return true;
}

}  // namespace vpc
