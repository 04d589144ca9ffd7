// The in-process null-modem cable: two backends wired TX<->RX, RTS->CTS,
// DTR->DSR and DTR->DCD, with deterministic faults per direction.
//
// Each direction has a bounded queue (the receiving end's "line"): what a
// UART sends is queued at once (the wire never holds the sender back) and
// the receiving UART pulls it at its own character rate. A receiver that
// does not keep up loses what overflows the queue, and its next character
// carries RX_ERR_OVERRUN, as a real line overruns the chip.
#include <deque>
#include <mutex>

#include "vpc/machine/machine.h"

namespace vpc {

namespace {

// What the cable holds per direction before a receiver that does not keep up
// loses data: about 2.8 s at 115200 bit/s, so a host that stalls the
// virtual CPU for a moment does not cost bytes.
constexpr std::size_t QUEUE_BYTES = 32768;
constexpr std::size_t TX_ROOM = 4096;

// splitmix64: small, seeded, the same sequence on every host.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

struct Direction {
    LineFaults faults;
    Rng rng{1};
    std::int64_t sent = 0;           // bytes offered by the sender so far
    bool carrier_lost = false;
    std::deque<std::uint16_t> queue; // byte | RX_ERR_* << 8
    bool overrun = false;
};

struct Cable {
    std::mutex mx;
    Direction dir[2];             // dir[i]: what end i sends
    LineEvents* events[2] = {nullptr, nullptr};
    bool dtr[2] = {false, false}, rts[2] = {false, false};
    bool brk[2] = {false, false};
};

class NullModemEnd final : public Backend {
public:
    NullModemEnd(std::shared_ptr<Cable> cable, int side) : cable_(std::move(cable)), me_(side) {}
    ~NullModemEnd() override { stop(); }

    void start(LineEvents* events) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        cable_->events[me_] = events;
    }

    void stop() override {
        std::lock_guard<std::mutex> l(cable_->mx);
        cable_->events[me_] = nullptr;
    }

    std::size_t tx_room() override { return TX_ROOM; }

    void tx_write(const std::uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        Direction& d = cable_->dir[me_];
        bool carrier_was = d.carrier_lost;
        bool queued = false;
        for (std::size_t i = 0; i < n; ++i) queued |= send_one(d, data[i]);
        LineEvents* peer = cable_->events[other()];
        if (!peer) return;
        if (queued) peer->rx_ready();
        if (d.carrier_lost != carrier_was) peer->inputs_changed();
    }

    int rx_pop(std::uint8_t* errors) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        Direction& d = cable_->dir[other()];
        if (d.queue.empty()) return -1;
        std::uint16_t v = d.queue.front();
        d.queue.pop_front();
        std::uint8_t err = static_cast<std::uint8_t>(v >> 8);
        if (d.overrun) {
            err |= RX_ERR_OVERRUN;
            d.overrun = false;
        }
        if (errors) *errors = err;
        return v & 0xFF;
    }

    void set_format(const LineFormat&) override {}

    void set_outputs(bool dtr, bool rts) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        if (cable_->dtr[me_] == dtr && cable_->rts[me_] == rts) return;
        cable_->dtr[me_] = dtr;
        cable_->rts[me_] = rts;
        if (LineEvents* peer = cable_->events[other()]) peer->inputs_changed();
    }

    void set_break(bool on) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        // The start of a break reaches the other end as a NUL with BI set.
        if (on && !cable_->brk[me_]) {
            enqueue(cable_->dir[me_], static_cast<std::uint16_t>(RX_ERR_BREAK << 8));
            if (LineEvents* peer = cable_->events[other()]) peer->rx_ready();
        }
        cable_->brk[me_] = on;
    }

    ModemInputs inputs() override {
        std::lock_guard<std::mutex> l(cable_->mx);
        ModemInputs in{};
        int o = other();
        in.cts = cable_->rts[o];
        in.dsr = cable_->dtr[o];
        in.dcd = cable_->dtr[o] && !cable_->dir[o].carrier_lost;
        in.ri = false;
        return in;
    }

    const char* kind() const override { return "null-modem"; }

private:
    int other() const { return 1 - me_; }

    static void enqueue(Direction& d, std::uint16_t v) {
        if (d.queue.size() >= QUEUE_BYTES) {
            d.overrun = true;
            return;
        }
        d.queue.push_back(v);
    }

    // Applies the direction's faults to one byte; true when something was queued.
    static bool send_one(Direction& d, std::uint8_t b) {
        std::int64_t at = d.sent++;
        const LineFaults& f = d.faults;
        if (f.carrier_loss_at >= 0 && at >= f.carrier_loss_at) d.carrier_lost = true;
        if (d.carrier_lost) return false;
        if (f.noise_at >= 0 && at >= f.noise_at && at < f.noise_at + static_cast<std::int64_t>(f.noise_length)) {
            b = static_cast<std::uint8_t>(d.rng.next());
        } else {
            if (f.drop_rate > 0 && d.rng.unit() < f.drop_rate) return false;
            if (f.bit_error_rate > 0 && d.rng.unit() < f.bit_error_rate) {
                b = static_cast<std::uint8_t>(b ^ (1u << (d.rng.next() % 8)));
            }
        }
        enqueue(d, b);
        return true;
    }

    std::shared_ptr<Cable> cable_;
    int me_;
};

}  // namespace

std::pair<std::unique_ptr<Backend>, std::unique_ptr<Backend>> make_null_modem(const LineFaults& a_to_b,
                                                                              const LineFaults& b_to_a) {
    auto cable = std::make_shared<Cable>();
    cable->dir[0].faults = a_to_b;
    cable->dir[0].rng.state = a_to_b.seed;
    cable->dir[1].faults = b_to_a;
    cable->dir[1].rng.state = b_to_a.seed;
    return {std::make_unique<NullModemEnd>(cable, 0), std::make_unique<NullModemEnd>(cable, 1)};
}

}  // namespace vpc
