// The soft modem's line spec: "modem[,option...]" with the virtual clock.

#include "vpc/machine.h"
#include "vpc/softmodem.h"

namespace vpc {

namespace {
std::uint64_t virtual_clock() { return now_ns(); }
double virtual_scale() { return time_scale(); }
}  // namespace

std::unique_ptr<Backend> make_softmodem_backend(const std::string& spec, std::string* error) {
    // Searching back from position 0 makes this a prefix test; the next character must be a comma
    // or absent, so "modem" passes and "modem2" is refused.
    if (spec.rfind("modem", 0) != 0 || (spec.size() > 5 && spec[5] != ',')) {
        if (error) *error = "not a soft modem spec: '" + spec + "'";
        return nullptr;
    }
    SoftModemOptions options;
    // Index 6 is just past the comma, so "modem" and "modem," both give the parser an empty option
    // string.
    if (!parse_softmodem_options(spec.size() > 5 ? spec.substr(6) : std::string(), &options, error)) {
        return nullptr;
    }
    // Set after parsing, so the virtual clock replaces whatever the parser left here.
    options.clock_ns = virtual_clock;
    options.clock_scale = virtual_scale;
    return make_softmodem(options);
}

}  // namespace vpc
