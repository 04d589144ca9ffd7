// A scripted line backend for tests of the virtual PC: it records what the
// UART sends and feeds what the test queues, with settable modem inputs.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "vpc/lines/backend.h"

namespace vpctest {

// A line that records what the UART sends and feeds what the test queues.
class ScriptedLine final : public vpc::Backend {
public:
    // The pointer is borrowed and is null before start() and after stop(); feed() and set_inputs()
    // then change the state without telling anyone.
    void start(vpc::LineEvents* e) override {
        std::lock_guard<std::mutex> l(mx);
        events = e;
    }
    void stop() override {
        std::lock_guard<std::mutex> l(mx);
        events = nullptr;
    }
    // The count is atomic, so it is read without mx. tx_write() does not lower it, so the same
    // room is reported until the test stores another value.
    std::size_t tx_room() override { return room.load(); }
    void tx_write(const std::uint8_t* d, std::size_t n) override {
        std::lock_guard<std::mutex> l(mx);
        sent.insert(sent.end(), d, d + n);
    }
    int rx_pop(std::uint8_t* errors) override {
        std::lock_guard<std::mutex> l(mx);
        // -1 lies outside the byte range and cannot be mistaken for data; *errors is left as it
        // was.
        if (incoming.empty()) return -1;
        auto [b, e] = incoming.front();
        incoming.pop_front();
        *errors = e;
        return b;
    }
    void set_format(const vpc::LineFormat& f) override {
        std::lock_guard<std::mutex> l(mx);
        format = f;
    }
    void set_outputs(bool d, bool r) override {
        std::lock_guard<std::mutex> l(mx);
        dtr = d;
        rts = r;
    }
    void set_break(bool on) override {
        std::lock_guard<std::mutex> l(mx);
        brk = on;
    }
    vpc::ModemInputs inputs() override {
        std::lock_guard<std::mutex> l(mx);
        return in;
    }
    const char* kind() const override { return "scripted"; }

    // Queues the byte and copies the events pointer under mx, but calls rx_ready() once the lock
    // is released: a handler that goes on to rx_pop() takes mx itself, and a std::mutex may not be
    // locked twice by one thread.
    void feed(std::uint8_t b, std::uint8_t err = 0) {
        vpc::LineEvents* e;
        {
            std::lock_guard<std::mutex> l(mx);
            incoming.emplace_back(b, err);
            e = events;
        }
        if (e) e->rx_ready();
    }
    // The new state is stored before the call, so a handler that asks inputs() sees it; the call
    // is made unlocked for the same reason as in feed().
    void set_inputs(vpc::ModemInputs i) {
        vpc::LineEvents* e;
        {
            std::lock_guard<std::mutex> l(mx);
            in = i;
            e = events;
        }
        if (e) e->inputs_changed();
    }
    std::vector<std::uint8_t> sent_bytes() {
        std::lock_guard<std::mutex> l(mx);
        return sent;
    }

    std::atomic<std::size_t> room{64};  // what tx_room() reports
    std::mutex mx;
    vpc::LineEvents* events = nullptr;
    std::vector<std::uint8_t> sent;
    std::deque<std::pair<std::uint8_t, std::uint8_t>> incoming;
    vpc::LineFormat format{};
    vpc::ModemInputs in{true, true, true, false};
    bool dtr = false, rts = false, brk = false;
};

}  // namespace vpctest
