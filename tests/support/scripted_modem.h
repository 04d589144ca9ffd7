// A scripted modem for tests: a line backend that answers command lines from
// a table, with the replies real modems give and the soft modem does not
// ("CONNECT 2400/ARQ/V42BIS", "RINGING", numeric-only results, a modem that
// ignores DTR), and records what it was sent with the virtual time of each
// character and of each DTR change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpc/lines/backend.h"

namespace scripted {

// Part of a reply: `text` is sent `delay_ms` (virtual) after the previous
// part, or after the command line's CR for the first.
struct Burst {
    std::uint64_t delay_ms = 0;
    std::string text;
};

// A command line that contains `contains` is answered with `reply`; the
// carrier then goes on (1), off (0) or stays (-1).
struct Rule {
    std::string contains;
    std::vector<Burst> reply;
    int carrier = -1;
};

struct Config {
    bool echo = true;             // every character received is echoed at once
    bool hangs_up_on_dtr = true;  // false: DTR drops change nothing
    bool carrier = false;         // DCD at the start
    std::vector<Rule> rules;      // first match wins
    std::vector<Burst> otherwise = {{0, "\r\nOK\r\n"}};  // for a line no rule matches
};

struct Received {
    std::uint64_t at_ns;
    std::uint8_t byte;
};

struct DtrEdge {
    std::uint64_t at_ns;
    bool on;
};

class ScriptedModem final : public vpc::Backend {
public:
    explicit ScriptedModem(Config config);
    ~ScriptedModem() override;

    void start(vpc::LineEvents* events) override;
    void stop() override;
    std::size_t tx_room() override { return 4096; }
    void tx_write(const std::uint8_t* data, std::size_t n) override;
    int rx_pop(std::uint8_t* errors) override;
    void set_format(const vpc::LineFormat&) override {}
    void set_outputs(bool dtr, bool rts) override;
    void set_break(bool) override {}
    vpc::ModemInputs inputs() override;
    const char* kind() const override { return "scripted-modem"; }

    // What the UART sent, as text and with times.
    std::string received_text();
    std::vector<Received> received();
    std::vector<DtrEdge> dtr_edges();
    // Command lines seen (CR-terminated, without the CR).
    std::vector<std::string> lines();
    void set_carrier(bool on);
    // Queues text for the UART now, outside any rule.
    void say(const std::string& text);

private:
    void line_done(const std::string& line);
    void timer_loop();

    struct Pending {
        std::uint64_t at_ns;
        std::string text;
        int carrier;  // applied when the text is released
    };

    Config config_;
    std::mutex mu_;
    std::condition_variable cv_;
    vpc::LineEvents* events_ = nullptr;
    bool carrier_;
    bool stopping_ = false;
    std::string line_;
    std::vector<std::string> lines_;
    std::vector<Received> received_;
    std::vector<DtrEdge> dtr_edges_;
    bool dtr_ = false;
    std::deque<Pending> pending_;  // ordered by at_ns
    std::deque<std::uint8_t> ready_;
    std::thread timer_;
};

// A line tap: forwards everything to the backend behind it and records
// what the UART sent, with the virtual time of each character.
class Tap final : public vpc::Backend {
public:
    explicit Tap(std::unique_ptr<vpc::Backend> inner) : inner_(std::move(inner)) {}
    void start(vpc::LineEvents* events) override { inner_->start(events); }
    void stop() override { inner_->stop(); }
    std::size_t tx_room() override { return inner_->tx_room(); }
    void tx_write(const std::uint8_t* data, std::size_t n) override;
    int rx_pop(std::uint8_t* errors) override { return inner_->rx_pop(errors); }
    void set_format(const vpc::LineFormat& f) override { inner_->set_format(f); }
    void set_outputs(bool dtr, bool rts) override { inner_->set_outputs(dtr, rts); }
    void set_break(bool on) override { inner_->set_break(on); }
    vpc::ModemInputs inputs() override { return inner_->inputs(); }
    const char* kind() const override { return inner_->kind(); }

    std::string sent_text();
    std::vector<Received> sent();
    void clear();

private:
    std::unique_ptr<vpc::Backend> inner_;
    std::mutex mu_;
    std::vector<Received> sent_;
};

}  // namespace scripted
