/*
 * Plays a modem from a script. Bytes written by the UART are gathered into lines, the first rule a
 * line matches supplies the reply, and a timer thread releases delayed replies as virtual time
 * reaches them. A mutex guards the queues, the carrier and the logs; line events are raised only
 * after it is released. The tap at the end forwards bytes to another backend and keeps a
 * time-stamped copy.
 */
#include "support/scripted_modem.h"

#include <algorithm>
#include <chrono>

#include "vpc/machine/machine.h"

namespace scripted {

namespace {
constexpr std::uint64_t NS_PER_MS = 1000000;
// Real time, not virtual: an advance of the virtual clock does not signal cv_, so the loop has to
// look again by itself.
constexpr auto TIMER_POLL = std::chrono::milliseconds(1);
}  // namespace

ScriptedModem::ScriptedModem(Config config) : config_(std::move(config)), carrier_(config_.carrier) {}

ScriptedModem::~ScriptedModem() { stop(); }

void ScriptedModem::start(vpc::LineEvents* events) {
    std::lock_guard<std::mutex> lock(mu_);
    events_ = events;
    stopping_ = false;
    // A repeated start keeps the running thread and only replaces the event sink.
    if (!timer_.joinable()) timer_ = std::thread([this] { timer_loop(); });
}

void ScriptedModem::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock so that the timer thread cannot miss it between its test and its
        // wait. The join below runs unlocked, because that thread needs the mutex to finish.
        stopping_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared after the join, so no timer callback is still using the sink.
    events_ = nullptr;
}

void ScriptedModem::tx_write(const std::uint8_t* data, std::size_t n) {
    const std::uint64_t now = vpc::now_ns();
    std::vector<std::string> done;
    vpc::LineEvents* ev = nullptr;
    bool echoed = false;
    bool carrier_before = false;
    bool carrier_after = false;
    std::size_t ready_before = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        carrier_before = carrier_;
        ready_before = ready_.size();
        for (std::size_t i = 0; i < n; ++i) {
            received_.push_back({now, data[i]});
            if (config_.echo) ready_.push_back(data[i]);
            // A carriage return completes a line and line feeds are dropped; an unfinished line
            // stays in line_ for the next write.
            if (data[i] == '\r') {
                done.push_back(line_);
                line_.clear();
            } else if (data[i] != '\n') {
                line_ += static_cast<char>(data[i]);
            }
        }
        // Handled after the whole block is echoed: with echo on, "A\rB\r" is queued in full before
        // the reply to either line.
        for (const std::string& line : done) {
            lines_.push_back(line);
            line_done(line);
        }
        // Also true when an immediate reply was queued with echo off.
        echoed = ready_.size() > ready_before;
        carrier_after = carrier_;
        ev = events_;
    }
    cv_.notify_all();
    // Raised without the lock, since a sink that calls rx_pop or inputs from here would otherwise
    // deadlock.
    if (ev && echoed) ev->rx_ready();
    if (ev && carrier_after != carrier_before) ev->inputs_changed();
}

// Schedules the reply of the first rule the line matches (mu_ held).
void ScriptedModem::line_done(const std::string& line) {
    const std::vector<Burst>* reply = &config_.otherwise;
    // -1 leaves the carrier alone, 1 raises it and 0 drops it.
    int carrier = -1;
    for (const Rule& r : config_.rules) {
        if (line.find(r.contains) != std::string::npos) {
            reply = &r.reply;
            carrier = r.carrier;
            break;
        }
    }
    std::uint64_t at = vpc::now_ns();
    // A new reply starts after the last one queued, so replies never overlap. With the queue
    // ending at 1200 ms, bursts delayed by 100 and 50 ms fall due at 1300 and 1350 ms.
    if (!pending_.empty()) at = std::max(at, pending_.back().at_ns);
    if (reply->empty()) {
        // A rule without text still queues an entry, which carries its carrier change.
        pending_.push_back({at, "", carrier});
        return;
    }
    for (std::size_t i = 0; i < reply->size(); ++i) {
        at += (*reply)[i].delay_ms * NS_PER_MS;
        // The carrier changes with the last burst only, after the rest of the reply.
        const int burst_carrier = i + 1 == reply->size() ? carrier : -1;
        // The queue must be empty too, or this burst would overtake replies still waiting.
        if ((*reply)[i].delay_ms == 0 && pending_.empty()) {
            // Given at once, in the same step as the echo, so that a reader
            // on the manual clock sees it without any clock advance.
            for (char c : (*reply)[i].text) ready_.push_back(static_cast<std::uint8_t>(c));
            if (burst_carrier >= 0) carrier_ = burst_carrier == 1;
            continue;
        }
        pending_.push_back({at, (*reply)[i].text, burst_carrier});
    }
}

int ScriptedModem::rx_pop(std::uint8_t* errors) {
    if (errors) *errors = 0;
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.empty()) return -1;
    const int b = ready_.front();
    ready_.pop_front();
    return b;
}

void ScriptedModem::set_outputs(bool dtr, bool) {
    vpc::LineEvents* ev = nullptr;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only changes of DTR are logged, not repeated settings of the same level.
        if (dtr != dtr_) dtr_edges_.push_back({vpc::now_ns(), dtr});
        dtr_ = dtr;
        if (!dtr && config_.hangs_up_on_dtr && carrier_) {
            carrier_ = false;
            changed = true;
        }
        ev = events_;
    }
    if (ev && changed) ev->inputs_changed();
}

vpc::ModemInputs ScriptedModem::inputs() {
    std::lock_guard<std::mutex> lock(mu_);
    vpc::ModemInputs in;
    in.dcd = carrier_;
    return in;
}

void ScriptedModem::set_carrier(bool on) {
    vpc::LineEvents* ev = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        carrier_ = on;
        ev = events_;
    }
    // Raised even when the carrier already had this value.
    if (ev) ev->inputs_changed();
}

void ScriptedModem::say(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Due now, but it waits behind replies queued earlier because the timer releases from the
        // front only.
        pending_.push_back({vpc::now_ns(), text, -1});
    }
    cv_.notify_all();
}

// Releases each pending reply when its virtual time has come.
void ScriptedModem::timer_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        const std::uint64_t now = vpc::now_ns();
        bool rx = false;
        bool dcd = false;
        // Releases everything due in one pass, so a large clock jump delivers several replies in
        // order.
        while (!pending_.empty() && pending_.front().at_ns <= now) {
            const Pending p = pending_.front();
            pending_.pop_front();
            for (char c : p.text) ready_.push_back(static_cast<std::uint8_t>(c));
            rx = rx || !p.text.empty();
            // Only a real change of level is reported to the line.
            if (p.carrier >= 0 && (p.carrier == 1) != carrier_) {
                carrier_ = p.carrier == 1;
                dcd = true;
            }
        }
        vpc::LineEvents* ev = events_;
        if (ev && (rx || dcd)) {
            lock.unlock();
            if (rx) ev->rx_ready();
            if (dcd) ev->inputs_changed();
            lock.lock();
            // Skips the wait, as a stop or new replies may have come while the lock was released.
            continue;
        }
        cv_.wait_for(lock, TIMER_POLL);
    }
}

std::string ScriptedModem::received_text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const Received& r : received_) out += static_cast<char>(r.byte);
    return out;
}

std::vector<Received> ScriptedModem::received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<DtrEdge> ScriptedModem::dtr_edges() {
    std::lock_guard<std::mutex> lock(mu_);
    return dtr_edges_;
}

std::vector<std::string> ScriptedModem::lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

void Tap::tx_write(const std::uint8_t* data, std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // One time stamp serves the whole block.
        const std::uint64_t now = vpc::now_ns();
        for (std::size_t i = 0; i < n; ++i) sent_.push_back({now, data[i]});
    }
    // Forwarded after recording and outside the lock, so the record already holds the bytes when
    // the inner backend reacts to them.
    inner_->tx_write(data, n);
}

std::string Tap::sent_text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const Received& r : sent_) out += static_cast<char>(r.byte);
    return out;
}

std::vector<Received> Tap::sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

void Tap::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
}

}  // namespace scripted
