// The soft modem's telnet option handling: a connection made with the
// telnet option, then the input arrives from the remote (commands, option
// negotiation, subnegotiation, doubled 0xFF, CR NUL), in chunks whose
// sizes the input's first byte sets; the DTE answers nothing.
//
// Must hold: the DTE never gets more bytes than arrived; the answers to the
// remote stay bounded (one reply of three bytes per request at most, and
// nothing repeated while a request is open); the connection stays up.
#include "support.h"
#include "vpc/softmodem/core.h"

namespace {

using namespace vpc::softmodem;

constexpr std::uint64_t LONG_NS = 60'000 * NS_PER_MS;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Config cfg;
    cfg.telnet = true;
    Core core(cfg);
    std::uint64_t now = 0;
    const std::string dial = "ATDT127.0.0.1:23\r";
    core.dte_input(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size(), now);
    FUZZ_CHECK(core.take_requests().dial);
    core.connect_result(core.dial_id(), ConnectOutcome::Connected, now);
    now += LONG_NS;
    core.tick(now);
    FUZZ_CHECK(core.state() == State::Online);
    while (core.pop_dte() >= 0) {
    }
    core.to_remote().clear();  // our opening offers

    const std::size_t chunk = 1 + data[0] % 32;
    std::size_t to_dte = 0;
    std::size_t answered = 0;
    for (std::size_t at = 1; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        FUZZ_CHECK(core.wants_remote_data());
        core.remote_data(data + at, n, now);
        core.tick(now);
        while (core.pop_dte() >= 0) ++to_dte;
        answered += core.to_remote().size();
        core.to_remote().clear();
        FUZZ_CHECK(core.state() == State::Online);
    }
    FUZZ_CHECK(to_dte <= size - 1);
    FUZZ_CHECK(answered <= 3 * (size - 1));
    return 0;
}
