// The soft modem's line description: "modem[,option...]" with the virtual clock.

#include "vpc/machine/machine.h"
#include "vpc/softmodem/softmodem.h"

namespace vpc {

namespace {
// Turns a "modem[,option...]" description into a soft modem backend whose dial, guard and DTR
// timing runs on the machine's virtual time and scale instead of the host's clock.
std::uint64_t virtual_clock() { return now_ns(); }
double virtual_scale() { return time_scale(); }
}  // namespace

std::unique_ptr<Backend> make_softmodem_backend(const std::string& description, std::string* error) {
    if (description.rfind("modem", 0) != 0 || (description.size() > 5 && description[5] != ',')) {
        if (error) *error = "not a soft modem line description: '" + description + "'";
        return nullptr;
    }
    SoftModemOptions options;
    // Bare "modem" parses an empty option list; for "modem,x", substr(6) skips the comma and
    // passes "x".
    if (!parse_softmodem_options(description.size() > 5 ? description.substr(6) : std::string(), &options, error)) {
        return nullptr;
    }
    options.clock_ns = virtual_clock;
    options.clock_scale = virtual_scale;
    return make_softmodem(options);
}

}  // namespace vpc
