// The soft modem's connection: dialling and its result, data mode with the
// escape sequence, the remote side, DTR and the timers (see core.h for the
// states and transitions).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "vpc/softmodem/core.h"

namespace vpc::softmodem {

namespace {

constexpr std::uint64_t GUARD_UNIT_NS = 20 * NS_PER_MS;
constexpr std::uint64_t SECOND_NS = 1000 * NS_PER_MS;

bool is_method_letter(char c) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u == 'T' || u == 'P';
}

// The number of a dial string: without the dialling method letter, the ';'
// that ends it and the spaces around it.
std::string dialled_number(const std::string& dial_string) {
    std::string number = dial_string;
    std::size_t first = number.find_first_not_of(' ');
    if (first != std::string::npos && is_method_letter(number[first])) number.erase(0, first + 1);
    if (std::size_t semi = number.find(';'); semi != std::string::npos) number.resize(semi);
    while (!number.empty() && number.front() == ' ') number.erase(0, 1);
    while (!number.empty() && number.back() == ' ') number.pop_back();
    return number;
}

}  // namespace

Core::Core(const Config& config) : config_(config) { reset_settings(); }

bool Core::dcd() const {
    if (!set_.dcd_follows) return true;
    return state_ == State::Online || state_ == State::OnlineCommand;
}

std::size_t Core::dte_room() const {
    if (state_ != State::Online) return 256;
    return to_remote_.size() >= REMOTE_QUEUE_CAP ? 0 : REMOTE_QUEUE_CAP - to_remote_.size();
}

bool Core::wants_remote_data() const {
    return state_ == State::Online && !carrier_loss_pending_ && to_dte_.size() < DTE_QUEUE_CAP;
}

int Core::pop_dte() {
    if (to_dte_.empty()) return -1;
    int b = to_dte_.front();
    to_dte_.pop_front();
    if (to_dte_.empty() && carrier_loss_pending_) {
        carrier_loss_pending_ = false;
        end_connection(Result::NoCarrier);
    }
    return b;
}

Requests Core::take_requests() {
    Requests r = requests_;
    requests_ = Requests{};
    return r;
}

std::uint64_t Core::next_deadline() const {
    std::uint64_t d = NO_DEADLINE;
    if (state_ == State::Dialing) {
        d = std::min(d, dial_known_ ? dial_shown_at() : dial_timeout_at_);
    }
    if (state_ == State::Online && plus_held_ > 0) {
        d = std::min(d, last_dte_at_ + set_.s[S_ESCAPE_GUARD] * GUARD_UNIT_NS);
    }
    if (!dtr_ && !dtr_handled_) d = std::min(d, dtr_low_since_ + DTR_MOMENT_NS);
    return d;
}

// ---- DTE input ---------------------------------------------------------------

void Core::dte_input(const std::uint8_t* data, std::size_t n, std::uint64_t now) {
    tick(now);
    for (std::size_t i = 0; i < n; ++i) {
        switch (state_) {
        case State::Online:
            if (swallow_lf_) {
                swallow_lf_ = false;
                if ((data[i] & 0x7F) == set_.s[S_LF_CHAR] && now - line_end_at_ < LINE_END_WINDOW_NS) break;
            }
            online_byte(data[i], now);
            break;
        case State::Dialing:
            if (swallow_lf_ && (data[i] & 0x7F) == set_.s[S_LF_CHAR]) {
                swallow_lf_ = false;
                break;
            }
            // Any other key aborts the dial, as on a real modem.
            abandon_dial();
            break;
        case State::Command:
        case State::OnlineCommand:
            command_byte(data[i], now);
            break;
        }
    }
}

// ---- dialling -----------------------------------------------------------------

void Core::start_dial(const std::string& dial_string, std::uint64_t now) {
    const std::string number = dialled_number(dial_string);
    ++dial_id_;
    state_ = State::Dialing;
    dial_known_ = false;
    const std::uint64_t dialled_at = now + set_.s[S_DIALTONE_WAIT] * SECOND_NS + DIALLING_NS;
    dial_connect_at_ = config_.connect_ns ? now + *config_.connect_ns : dialled_at;
    dial_failed_at_ = std::min(dialled_at, dial_connect_at_);
    dial_timeout_at_ = now + std::max<std::uint64_t>(set_.s[S_CARRIER_WAIT], 1) * SECOND_NS;
    dial_timeout_at_ = std::max(dial_timeout_at_, dial_failed_at_);

    std::string host;
    std::uint16_t port = 0;
    bool known = split_host_port(number, &host, &port);
    if (!known && !config_.phonebook.empty()) {
        std::ifstream in(config_.phonebook);
        std::ostringstream text;
        text << in.rdbuf();
        known = phonebook_lookup(text.str(), number, &host, &port);
    }
    if (!known) {
        dial_known_ = true;
        dial_result_ = set_.x_level >= 3 ? Result::NoAnswer : Result::NoCarrier;
        return;
    }
    requests_.dial = true;
    requests_.host = host;
    requests_.port = port;
}

void Core::connect_result(std::uint32_t id, ConnectOutcome outcome, std::uint64_t now) {
    // The outcome of a dial that was given up is of no interest (the
    // backend closes its socket).
    if (state_ != State::Dialing || id != dial_id_ || dial_known_) return;
    dial_known_ = true;
    switch (outcome) {
    case ConnectOutcome::Connected: dial_result_ = Result::Connect; break;
    case ConnectOutcome::Refused: dial_result_ = set_.x_level >= 3 ? Result::Busy : Result::NoCarrier; break;
    case ConnectOutcome::Failed: dial_result_ = Result::NoCarrier; break;
    }
    tick(now);
}

// When the known outcome of the dial is shown. A connection made later
// than the connect time (a slow host) is shown as soon as it is made.
std::uint64_t Core::dial_shown_at() const {
    return dial_result_ == Result::Connect ? dial_connect_at_ : dial_failed_at_;
}

void Core::finish_dial(std::uint64_t now) {
    if (dial_result_ == Result::Connect) {
        last_dte_at_ = now;
        go_online();
        if (config_.telnet) telnet_start();
        return;
    }
    state_ = State::Command;
    result(dial_result_);
}

// Gives up the dial in progress: a connection it made is closed and its
// late outcome ignored.
void Core::abandon_dial() {
    ++dial_id_;
    state_ = State::Command;
    requests_.hangup = true;
    result(Result::NoCarrier);
}

void Core::go_online() {
    state_ = State::Online;
    plus_held_ = 0;
    result(set_.x_level > 0 ? connect_result_for(line_speed_) : Result::Connect);
}

// Ends the connection (remote close, DTR) with `r` as the result.
void Core::end_connection(Result r) {
    drop_connection();
    result(r);
}

void Core::drop_connection() {
    state_ = State::Command;
    requests_.hangup = true;
    ++generation_;
    to_remote_.clear();
    plus_held_ = 0;
    carrier_loss_pending_ = false;
    lead_ = Lead::None;
}

// ---- data mode ----------------------------------------------------------------

void Core::to_remote_data(std::uint8_t b) {
    if (config_.telnet) {
        telnet_tx(b);
    } else {
        to_remote_ += static_cast<char>(b);
    }
}

// Leaves data mode for command mode with the call kept; held escape
// characters are the escape itself and are dropped.
void Core::enter_online_command() {
    plus_held_ = 0;
    state_ = State::OnlineCommand;
    result(Result::Ok);
}

void Core::flush_held_escape() {
    for (; plus_held_ > 0; --plus_held_) to_remote_data(set_.s[S_ESCAPE_CHAR]);
}

// The escape is guard time of silence, three escape characters each within
// the guard time of the last, and guard time of silence again; the escape
// characters are held back until it is clear whether they are one.
void Core::online_byte(std::uint8_t b, std::uint64_t now) {
    const std::uint8_t esc = set_.s[S_ESCAPE_CHAR];
    const std::uint64_t guard = set_.s[S_ESCAPE_GUARD] * GUARD_UNIT_NS;
    const std::uint64_t quiet = now - last_dte_at_;
    last_dte_at_ = now;
    if (esc <= 127 && b == esc) {
        if (plus_held_ == 0 ? quiet >= guard : (plus_held_ < 3 && quiet < guard)) {
            ++plus_held_;
            if (plus_held_ == 3 && guard == 0) enter_online_command();
            return;
        }
        const bool restart = quiet >= guard;
        flush_held_escape();
        if (restart) {
            plus_held_ = 1;
            return;
        }
        to_remote_data(b);
        return;
    }
    flush_held_escape();
    to_remote_data(b);
}

// ---- remote -------------------------------------------------------------------

void Core::remote_data(const std::uint8_t* data, std::size_t n, std::uint64_t now) {
    tick(now);
    if (state_ != State::Online) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (config_.telnet) {
            telnet_rx(data[i]);
        } else if (to_dte_.size() < DTE_QUEUE_CAP) {
            to_dte_.push_back(data[i]);
        }
    }
}

void Core::remote_closed(std::uint64_t now) {
    tick(now);
    if (state_ == State::Dialing) {
        // The connection was refused by closing at once: not an answer.
        return;
    }
    if (state_ != State::Online && state_ != State::OnlineCommand) return;
    if (state_ == State::Online && !to_dte_.empty()) {
        // The remote's last bytes go to the DTE before the carrier is lost.
        carrier_loss_pending_ = true;
        return;
    }
    end_connection(Result::NoCarrier);
}

// ---- time and DTR ------------------------------------------------------------

void Core::set_dtr(bool on, std::uint64_t now) {
    tick(now);
    if (on == dtr_) return;
    dtr_ = on;
    if (!on) {
        dtr_low_since_ = now;
        dtr_handled_ = false;
    } else {
        dtr_handled_ = true;
    }
}

void Core::apply_dtr_drop(std::uint64_t) {
    dtr_handled_ = true;
    switch (set_.dtr_mode) {
    case 0:
        return;
    case 1:
        if (state_ == State::Online) {
            flush_held_escape();
            enter_online_command();
        }
        return;
    default:
        if (state_ == State::Dialing) {
            abandon_dial();
        } else if (state_ == State::Online || state_ == State::OnlineCommand) {
            end_connection(Result::NoCarrier);
        }
        if (set_.dtr_mode == 3) reset_settings();
        return;
    }
}

void Core::tick(std::uint64_t now) {
    if (!dtr_ && !dtr_handled_ && now - dtr_low_since_ >= DTR_MOMENT_NS) apply_dtr_drop(now);
    if (state_ == State::Dialing) {
        if (dial_known_ && now >= dial_shown_at()) {
            finish_dial(now);
        } else if (!dial_known_ && now >= dial_timeout_at_) {
            abandon_dial();
        }
    }
    if (state_ == State::Online && plus_held_ > 0 &&
        now - last_dte_at_ >= set_.s[S_ESCAPE_GUARD] * GUARD_UNIT_NS) {
        if (plus_held_ == 3) {
            enter_online_command();
        } else {
            flush_held_escape();
        }
    }
}

}  // namespace vpc::softmodem
