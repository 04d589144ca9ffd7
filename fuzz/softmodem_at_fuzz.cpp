// The soft modem's AT command interpreter and data-mode state machine. The
// input is what the DTE types, with 0xFE starting an event (the next byte):
// the passing of time, the outcome of a dial, the remote's bytes or its
// close, DTR changes.
//
// Must hold: after tick(now) no timer is still due (a backend loop would
// spin); what waits for the DTE and for the remote stays within its bounds;
// a dial request names a host and a port; the carrier is on exactly while
// online.
#include "support.h"
#include "vpc/softmodem/core.h"

namespace {

using namespace vpc::softmodem;

constexpr std::uint8_t EVENT = 0xFE;
constexpr std::uint64_t STEP_NS = 10 * NS_PER_MS;

struct Driver {
    Core core{Config{}};
    std::uint64_t now = 0;

    void settle() {
        core.tick(now);
        FUZZ_CHECK(core.next_deadline() > now);
        for (std::size_t i = 0; i < DTE_QUEUE_CAP + 1 && core.pop_dte() >= 0; ++i) {
        }
        Requests r = core.take_requests();
        if (r.dial) FUZZ_CHECK(!r.host.empty() && r.port != 0);
        FUZZ_CHECK(core.dte_pending() <= DTE_QUEUE_CAP + 2 * MAX_COMMAND);
        FUZZ_CHECK(core.to_remote().size() <= REMOTE_QUEUE_CAP);
        const bool online = core.state() == State::Online || core.state() == State::OnlineCommand;
        if (core.settings().dcd_follows) FUZZ_CHECK(core.dcd() == online);
        // The backend sends what the remote side is given.
        core.to_remote().clear();
    }

    void type(std::uint8_t b) {
        if (core.dte_room() == 0) return;
        core.dte_input(&b, 1, now);
        now += STEP_NS / 10;
    }

    void event(std::uint8_t e, const std::uint8_t* rest, std::size_t n, std::size_t* used) {
        switch (e % 8) {
        case 0: now = core.next_deadline() == NO_DEADLINE ? now + STEP_NS : core.next_deadline(); break;
        case 1: core.connect_result(core.dial_id(), ConnectOutcome::Connected, now); break;
        case 2: core.connect_result(core.dial_id(), ConnectOutcome::Refused, now); break;
        case 3: core.remote_closed(now); break;
        case 4: core.set_dtr(false, now); break;
        case 5: core.set_dtr(true, now); break;
        case 6: now += 100 * STEP_NS; break;
        default: {
            // Remote bytes: as many as the next byte says.
            const std::size_t k = n == 0 ? 0 : std::min<std::size_t>(rest[0], n - 1);
            if (core.wants_remote_data() && k > 0) core.remote_data(rest + 1, k, now);
            *used = n == 0 ? 0 : k + 1;
            break;
        }
        }
        settle();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Driver d;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == EVENT && i + 1 < size) {
            std::size_t used = 0;
            d.event(data[i + 1], data + i + 2, size - i - 2, &used);
            i += 1 + used;
        } else {
            d.type(data[i]);
            if (i % 64 == 63) d.settle();
        }
    }
    d.settle();
    return 0;
}
