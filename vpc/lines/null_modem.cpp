// The in-process null-modem cable: two backends wired TX<->RX, RTS->CTS,
// DTR->DSR and DTR->DCD, with seeded faults per direction: bit errors,
// drops and noise through the line-fault filter's apply_line_faults (so
// a seed hits the same offsets on the cable as on any other line), and the
// carrier lost for good after a byte offset.
//
// Each direction has a bounded queue (the receiving end's "line"): what a
// UART sends is queued at once (the wire never holds the sender back) and
// the receiving UART pulls it at its own character rate. A receiver that
// does not keep up loses what overflows the queue, and its next character
// carries RX_ERR_OVERRUN, as a real line overruns the chip.
#include <deque>
#include <mutex>
#include <vector>

#include "vpc/lines/line_faults.h"
#include "vpc/machine/machine.h"

namespace vpc {

namespace {

// What the cable holds per direction before a receiver that does not keep up
// loses data: about 2.8 s at 115200 bit/s, so a host that stalls the
// virtual CPU for a moment does not cost bytes.
constexpr std::size_t QUEUE_BYTES = 32768;
constexpr std::size_t TX_ROOM = 4096;

struct Direction {
    LineFaults faults;
    std::uint64_t sent = 0;          // bytes offered by the sender so far: the next one's offset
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
        const bool queued = send(d, data, n);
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

    bool inputs_posted() const override { return true; }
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

    // How many of n bytes offered now go out before the carrier is lost
    // for good (the byte at carrier_loss_at is the first one lost).
    static std::size_t before_carrier_loss(Direction& d, std::size_t n) {
        const std::int64_t at = d.faults.carrier_loss_at;
        if (d.carrier_lost) return 0;
        if (at < 0 || n == 0) return n;
        const std::uint64_t limit = static_cast<std::uint64_t>(at);
        const std::uint64_t left = limit > d.sent ? limit - d.sent : 0;
        if (left >= n) return n;
        d.carrier_lost = true;
        return static_cast<std::size_t>(left);
    }

    // Puts bytes offered by a UART on the wire through the direction's
    // faults, each decided by its offset in the direction's stream (the
    // line-fault filter's own rules). true when something was queued.
    bool send(Direction& d, const std::uint8_t* data, std::size_t n) {
        const std::size_t live = before_carrier_loss(d, n);
        wire_.assign(data, data + live);
        const std::size_t kept = apply_line_faults(d.faults, d.sent, wire_.data(), live);
        d.sent += n;
        for (std::size_t i = 0; i < kept; ++i) enqueue(d, wire_[i]);
        return kept > 0;
    }

    std::shared_ptr<Cable> cable_;
    int me_;
    std::vector<std::uint8_t> wire_;  // the bytes of one tx_write as they go on the wire
};

}  // namespace

std::pair<std::unique_ptr<Backend>, std::unique_ptr<Backend>> make_null_modem(const LineFaults& a_to_b,
                                                                              const LineFaults& b_to_a) {
    auto cable = std::make_shared<Cable>();
    cable->dir[0].faults = a_to_b;
    cable->dir[1].faults = b_to_a;
    return {std::make_unique<NullModemEnd>(cable, 0), std::make_unique<NullModemEnd>(cable, 1)};
}

}  // namespace vpc
