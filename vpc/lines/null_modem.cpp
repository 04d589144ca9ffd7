// The in-process null-modem cable: two backends wired TX<->RX, RTS->CTS,
// DTR->DSR and DTR->DCD, with seeded faults per direction: bit errors,
// drops and noise through the line-fault filter's apply_line_faults (so
// a seed hits the same offsets on the cable as on any other line), and the
// carrier lost for good after a byte offset.
//
// Each direction has a bounded queue (the receiving end's "line"): what a
// UART sends is queued and the receiving UART pulls it at its own character
// rate. A receiver that does not keep up loses what overflows the queue,
// and its next character carries RX_ERR_OVERRUN, as a real line overruns
// the chip.
//
// The two UARTs run on host threads that drift apart (a routine takes no
// virtual time, a host thread gets descheduled): while the receiving end
// keeps taking, the cable holds at most IN_FLIGHT_BYTES and makes the
// sending UART wait for room (tx_ready once the receiver has taken half of
// it), so the ends stay within that many characters of each other, as the
// two ends of a real wire stay within a character or two. A receiver that
// throttles with RTS then gets only those after its RTS drop, fewer than a
// receive ring keeps free above its high-water mark. A receiver that has
// taken nothing for RECEIVER_GONE_MS of host time holds nobody back: the
// queue fills and overruns as above.
#include <algorithm>
#include <array>
#include <chrono>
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
// How far the sender may run ahead of a receiver that keeps taking: below
// the 1638 bytes an 8192-byte receive ring keeps free above its high-water
// mark, less the receiving UART's own batch (256) and registers.
constexpr std::size_t IN_FLIGHT_BYTES = 1024;
constexpr std::chrono::milliseconds RECEIVER_GONE_MS{50};

using HostClock = std::chrono::steady_clock;

// A direction's characters on the wire, oldest first: a fixed ring of
// bytes and their RX_ERR_* flags, so that a batch goes in and comes out
// as block copies.
class WireQueue {
public:
    std::size_t size() const { return n_; }
    bool full() const { return n_ == QUEUE_BYTES; }

    // Up to `n` bytes with no error flags; returns how many fitted.
    std::size_t push(const std::uint8_t* data, std::size_t n) {
        n = std::min(n, QUEUE_BYTES - n_);
        for (std::size_t done = 0; done < n;) {
            const std::size_t at = (head_ + n_) % QUEUE_BYTES;
            const std::size_t k = std::min(n - done, QUEUE_BYTES - at);
            std::copy_n(data + done, k, data_.begin() + static_cast<std::ptrdiff_t>(at));
            std::fill_n(errors_.begin() + static_cast<std::ptrdiff_t>(at), k, std::uint8_t{0});
            done += k;
            n_ += k;
        }
        return n;
    }

    void push_one(std::uint8_t data, std::uint8_t errors) {
        const std::size_t at = (head_ + n_) % QUEUE_BYTES;
        data_[at] = data;
        errors_[at] = errors;
        ++n_;
    }

    // Up to `max` of the oldest bytes and their flags; returns how many.
    std::size_t pop(std::uint8_t* data, std::uint8_t* errors, std::size_t max) {
        const std::size_t n = std::min(max, n_);
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(n - done, QUEUE_BYTES - head_);
            const auto from = static_cast<std::ptrdiff_t>(head_);
            std::copy_n(data_.begin() + from, k, data + done);
            std::copy_n(errors_.begin() + from, k, errors + done);
            done += k;
            head_ = (head_ + k) % QUEUE_BYTES;
            n_ -= k;
        }
        return n;
    }

private:
    std::array<std::uint8_t, QUEUE_BYTES> data_{};
    std::array<std::uint8_t, QUEUE_BYTES> errors_{};
    std::size_t head_ = 0;  // the oldest byte
    std::size_t n_ = 0;
};

struct Direction {
    LineFaults faults;
    bool faulty = false;             // the faults change what passes (carrier loss aside)
    std::uint64_t sent = 0;          // bytes offered by the sender so far: the next one's offset
    bool carrier_lost = false;
    WireQueue queue;
    bool overrun = false;
    HostClock::time_point last_take{};  // when the receiving end last took a character
    bool sender_waits = false;          // tx_room() said 0 for the in-flight bound
    // The receiving end's last take found the queue empty: it waits for
    // rx_ready(). One that found characters takes again by itself.
    bool receiver_starved = true;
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
        cable_->dir[other()].receiver_starved = true;  // a new receiver is told of the next byte
    }

    void stop() override {
        std::lock_guard<std::mutex> l(cable_->mx);
        cable_->events[me_] = nullptr;
    }

    // Room for the sender: up to the in-flight bound while the receiving end
    // keeps taking, else up to TX_ROOM (the queue then overruns when full).
    std::size_t tx_room() override {
        std::lock_guard<std::mutex> l(cable_->mx);
        return room(cable_->dir[me_]);
    }

    void tx_write(const std::uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        write(cable_->dir[me_], data, n);
    }

    // The room and the write under one hold of the cable's lock.
    std::size_t tx_put(const std::uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        Direction& d = cable_->dir[me_];
        n = std::min(n, room(d));
        if (n > 0) write(d, data, n);
        return n;
    }

    int rx_pop(std::uint8_t* errors) override {
        std::uint8_t data = 0, err = 0;
        if (rx_take(&data, &err, 1) == 0) return -1;
        if (errors) *errors = err;
        return data;
    }

    // A batch under one hold of the cable's lock; a sender waiting for the
    // in-flight bound is told once half of it is free.
    std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) override {
        std::lock_guard<std::mutex> l(cable_->mx);
        Direction& d = cable_->dir[other()];
        d.last_take = HostClock::now();
        const std::size_t n = d.queue.pop(data, errors, max);
        // The character after those an overrun lost carries the overrun.
        if (n > 0 && d.overrun) {
            errors[0] |= RX_ERR_OVERRUN;
            d.overrun = false;
        }
        if (n == 0) d.receiver_starved = true;
        if (d.sender_waits && d.queue.size() <= IN_FLIGHT_BYTES / 2) {
            d.sender_waits = false;
            if (LineEvents* sender = cable_->events[other()]) sender->tx_ready();
        }
        return n;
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
            Direction& d = cable_->dir[me_];
            if (d.queue.full()) d.overrun = true;
            else d.queue.push_one(0, RX_ERR_BREAK);
            cable_->dir[me_].receiver_starved = false;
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

    // tx_room() under the cable's lock.
    static std::size_t room(Direction& d) {
        if (HostClock::now() - d.last_take > RECEIVER_GONE_MS) return TX_ROOM;
        const std::size_t held = d.queue.size();
        if (held >= IN_FLIGHT_BYTES) {
            d.sender_waits = true;
            return 0;
        }
        return std::min(TX_ROOM, IN_FLIGHT_BYTES - held);
    }

    // tx_write() under the cable's lock. Only a receiver that found the
    // line empty is told: on a busy line the receiving machine is not woken
    // for every batch.
    void write(Direction& d, const std::uint8_t* data, std::size_t n) {
        const bool carrier_was = d.carrier_lost;
        const bool queued = send(d, data, n);
        LineEvents* peer = cable_->events[other()];
        if (!peer) return;
        if (queued && d.receiver_starved) {
            d.receiver_starved = false;
            peer->rx_ready();
        }
        if (d.carrier_lost != carrier_was) peer->inputs_changed();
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
        const std::uint8_t* wire = data;
        std::size_t kept = live;
        if (d.faulty) {
            wire_.assign(data, data + live);
            kept = apply_line_faults(d.faults, d.sent, wire_.data(), live);
            wire = wire_.data();
        }
        d.sent += n;
        // What does not fit is lost: the receiver's next character says so.
        if (d.queue.push(wire, kept) < kept) d.overrun = true;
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
    cable->dir[0].faulty = faults_active(a_to_b);
    cable->dir[1].faulty = faults_active(b_to_a);
    return {std::make_unique<NullModemEnd>(cable, 0), std::make_unique<NullModemEnd>(cable, 1)};
}

}  // namespace vpc
