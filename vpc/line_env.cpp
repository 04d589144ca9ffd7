// configure_from_env: attaches every UART the environment configures.
#include <unistd.h>

#include "vpc/line_backends.h"

// Environment strings are parsed into settings, opened as lines and then attached as UARTs, and
// the first stage that fails ends the run with false.
extern char** environ;

namespace vpc {

bool configure_from_env(std::string* error) {
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    std::vector<LineSetting> settings;
    std::vector<OpenLine> lines;
    if (!read_line_settings(environment, &settings, error)) return false;
    if (!open_lines(settings, &lines, error)) return false;
    std::vector<std::uint16_t> attached;
    for (OpenLine& line : lines) {
        std::string reason;
        // The backend is moved out here, so the failure path uses only line.setting.
        if (!attach_uart(line.setting.uart, std::move(line.backend), &reason)) {
            *error = line.setting.variable + "=" + line.setting.spec + ": " + reason;
            // If the third attach fails, the first two are detached; the failing base was never
            // recorded.
            for (std::uint16_t base : attached) detach_uart(base);
            return false;
        }
        attached.push_back(line.setting.uart.base);
    }
    return true;
}

}  // namespace vpc
