// The soft modem's command interpreter, dialling and data mode (see
// core.h for the states and transitions).

#include "vpc/softmodem/core.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vpc::softmodem {

namespace {

// S-register numbers the modem acts on.
constexpr int S_AUTO_ANSWER = 0;
constexpr int S_RING_COUNT = 1;
constexpr int S_ESCAPE_CHAR = 2;
constexpr int S_CR_CHAR = 3;
constexpr int S_LF_CHAR = 4;
constexpr int S_BS_CHAR = 5;
constexpr int S_DIALTONE_WAIT = 6;
constexpr int S_CARRIER_WAIT = 7;
constexpr int S_COMMA_PAUSE = 8;
constexpr int S_ESCAPE_GUARD = 12;  // fiftieths of a second

// The unit of S12: the default of 50 gives 50 x 20 ms, a guard time of one second.
constexpr std::uint64_t GUARD_UNIT_NS = 20 * NS_PER_MS;
constexpr std::uint64_t SECOND_NS = 1000 * NS_PER_MS;

// Telnet commands and options.
constexpr std::uint8_t T_SE = 240;
constexpr std::uint8_t T_SB = 250;
constexpr std::uint8_t T_WILL = 251;
constexpr std::uint8_t T_WONT = 252;
constexpr std::uint8_t T_DO = 253;
constexpr std::uint8_t T_DONT = 254;
constexpr std::uint8_t T_IAC = 255;
constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_ECHO = 1;
constexpr std::uint8_t OPT_SGA = 3;
// A subnegotiation that runs past this many bytes without its end makes telnet_rx go back to plain
// data, so a lost end marker can't swallow the rest of the call.
constexpr std::size_t MAX_SUBNEGOTIATION = 4096;

constexpr char PRODUCT_CODE[] = "14400";
constexpr char PRODUCT_NAME[] = "Caravel soft modem";

// Punctuation that doesn't count when a dialled number is compared with a phonebook entry:
// "555-1234" and "(555) 1234" are the same number.
bool is_dial_filler(char c) {
    return c == ' ' || c == '-' || c == '(' || c == ')' || c == ',';
}

std::string normalise_number(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (!is_dial_filler(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Reads up to three decimal digits at *pos; `absent` when there are none.
int read_number(const std::string& line, std::size_t* pos, int absent) {
    int value = 0;
    int digits = 0;
    // The limit of three digits keeps the value at 999 or below, so it can't overflow, and leaves
    // a fourth digit for the caller to trip over: "S1000=1" reads register 100, then finds '0'
    // where '?' or '=' must stand, and the line fails.
    while (*pos < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[*pos]))) {
        value = value * 10 + (line[*pos] - '0');
        ++*pos;
        ++digits;
    }
    return digits ? value : absent;
}

}  // namespace

const char* result_text(Result r) {
    switch (r) {
    case Result::Ok: return "OK";
    case Result::Connect: return "CONNECT";
    case Result::Ring: return "RING";
    case Result::NoCarrier: return "NO CARRIER";
    case Result::Error: return "ERROR";
    case Result::Connect1200: return "CONNECT 1200";
    case Result::NoDialtone: return "NO DIALTONE";
    case Result::Busy: return "BUSY";
    case Result::NoAnswer: return "NO ANSWER";
    case Result::Connect600: return "CONNECT 600";
    case Result::Connect2400: return "CONNECT 2400";
    case Result::Connect4800: return "CONNECT 4800";
    case Result::Connect9600: return "CONNECT 9600";
    case Result::Connect19200: return "CONNECT 19200";
    }
    return "ERROR";
}

// A speed without a code of its own falls back to plain Connect, and result() then adds the number
// in verbose mode: 14400 becomes "CONNECT 14400".
Result connect_result_for(std::uint32_t bps) {
    switch (bps) {
    case 600: return Result::Connect600;
    case 1200: return Result::Connect1200;
    case 2400: return Result::Connect2400;
    case 4800: return Result::Connect4800;
    case 9600: return Result::Connect9600;
    case 19200: return Result::Connect19200;
    default: return Result::Connect;
    }
}

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:23" gives host "::1" and port
// 23. The outputs are written only on success, and a plain phone number fails here for want of a
// colon, which sends start_dial to the phonebook.
bool split_host_port(const std::string& text, std::string* host, std::uint16_t* port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    }
    unsigned long value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        // At most five digits are taken, so the value stays below 100000 and the range check after
        // the loop is enough.
        if (!std::isdigit(static_cast<unsigned char>(text[i])) || i - colon > 5) return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (value == 0 || value > 65535) return false;
    for (char c : h) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            return false;
        }
    }
    *host = h;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// Each line holds a number and a host:port target; further words are ignored. The first entry
// whose number matches decides, even if its target is malformed, in which case the lookup fails
// without trying later lines.
bool phonebook_lookup(const std::string& text, const std::string& number, std::string* host,
                      std::uint16_t* port) {
    const std::string wanted = normalise_number(number);
    // A number made of punctuation alone normalises to nothing and would otherwise match an entry
    // such as "-".
    if (wanted.empty()) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string num;
        std::string target;
        if (!(words >> num >> target) || num[0] == '#') continue;
        if (normalise_number(num) == wanted) return split_host_port(target, host, port);
    }
    return false;
}

Core::Core(const Config& config) : config_(config) { reset_settings(); }

// Shared by the constructor, Z, &F and a DTR drop in mode 3. The whole struct is replaced first,
// so a setting not named here returns to its own default. The DTR mode comes from the
// configuration: 0 ignores a drop, 2 hangs up.
void Core::reset_settings() {
    set_ = Settings{};
    set_.dtr_mode = config_.ignore_dtr ? 0 : 2;
    set_.s[S_AUTO_ANSWER] = 0;
    set_.s[S_RING_COUNT] = 0;
    set_.s[S_ESCAPE_CHAR] = '+';
    set_.s[S_CR_CHAR] = '\r';
    set_.s[S_LF_CHAR] = '\n';
    set_.s[S_BS_CHAR] = 8;
    set_.s[S_DIALTONE_WAIT] = 2;
    set_.s[S_CARRIER_WAIT] = 50;
    set_.s[S_COMMA_PAUSE] = 2;
    set_.s[9] = 6;
    set_.s[10] = 14;
    set_.s[11] = 95;
    set_.s[S_ESCAPE_GUARD] = 50;
    set_.s[25] = 5;
}

bool Core::dcd() const {
    // With &C0 the carrier is reported as present at all times, even with no call.
    if (!set_.dcd_follows) return true;
    return state_ == State::Online || state_ == State::OnlineCommand;
}

std::size_t Core::dte_room() const {
    // Outside data mode nothing the DTE sends is queued for the remote, so a fixed allowance will
    // do. Online, the size is compared before subtracting because telnet doubling can push the
    // queue past its cap, and the unsigned difference would wrap.
    if (state_ != State::Online) return 256;
    return to_remote_.size() >= REMOTE_QUEUE_CAP ? 0 : REMOTE_QUEUE_CAP - to_remote_.size();
}

// False whenever remote_data would have to drop bytes: outside data mode or with the DTE queue
// full. The caller is to leave the data unread until this turns true again.
bool Core::wants_remote_data() const {
    return state_ == State::Online && !carrier_loss_pending_ && to_dte_.size() < DTE_QUEUE_CAP;
}

int Core::pop_dte() {
    if (to_dte_.empty()) return -1;
    int b = to_dte_.front();
    to_dte_.pop_front();
    // Taking the last byte completes a close that remote_closed put off. NO CARRIER is queued only
    // now, so the DTE reads it after the remote's final data and never in the middle of it.
    if (to_dte_.empty() && carrier_loss_pending_) {
        carrier_loss_pending_ = false;
        end_connection(Result::NoCarrier);
    }
    return b;
}

// Reading clears the requests, so each one is handed over once and the caller has to act on what
// it gets.
Requests Core::take_requests() {
    Requests r = requests_;
    requests_ = Requests{};
    return r;
}

// The earliest time at which tick has something to do, or NO_DEADLINE. The conditions mirror those
// in tick; a timer added there must be added here too, or a caller that sleeps until this time
// wakes too late for it.
std::uint64_t Core::next_deadline() const {
    std::uint64_t d = NO_DEADLINE;
    if (state_ == State::Dialing) {
        d = std::min(d, dial_known_ ? dial_shown_at_ : dial_timeout_at_);
    }
    if (state_ == State::Online && plus_held_ > 0) {
        d = std::min(d, last_dte_at_ + set_.s[S_ESCAPE_GUARD] * GUARD_UNIT_NS);
    }
    if (!dtr_ && !dtr_handled_) d = std::min(d, dtr_low_since_ + DTR_MOMENT_NS);
    return d;
}

// ---- output -------------------------------------------------------------------

void Core::put_dte(const std::string& text) {
    for (char c : text) {
        // Echo, results and remote data share this one queue, which keeps them in order.
        // Characters beyond the cap are dropped.
        if (to_dte_.size() < DTE_QUEUE_CAP) to_dte_.push_back(static_cast<std::uint8_t>(c));
    }
}

void Core::result(Result r) {
    if (set_.quiet) return;
    const std::string cr(1, static_cast<char>(set_.s[S_CR_CHAR]));
    const std::string lf(1, static_cast<char>(set_.s[S_LF_CHAR]));
    if (set_.verbose) {
        std::string text = result_text(r);
        // Callers must set the state before reporting: the speed is added only when the modem is
        // already Online, which is why go_online changes state first. 300 bps stays a bare
        // "CONNECT".
        if (r == Result::Connect && state_ == State::Online && set_.x_level > 0 && line_speed_ != 300) {
            text += " " + std::to_string(line_speed_);
        }
        put_dte(cr + lf + text + cr + lf);
    } else {
        put_dte(std::to_string(static_cast<int>(r)) + cr);
    }
}

void Core::info_line(const std::string& text) {
    const std::string cr(1, static_cast<char>(set_.s[S_CR_CHAR]));
    const std::string lf(1, static_cast<char>(set_.s[S_LF_CHAR]));
    if (set_.verbose) {
        put_dte(cr + lf + text + cr + lf);
    } else {
        put_dte(text + cr + lf);
    }
}

// ---- DTE input ---------------------------------------------------------------

void Core::dte_input(const std::uint8_t* data, std::size_t n, std::uint64_t now) {
    // Expired timers must take effect before the new bytes are read. If the closing guard time
    // after "+++" has passed, this moves the modem to command mode, and the bytes are then read as
    // a command instead of being sent to the remote.
    tick(now);
    for (std::size_t i = 0; i < n; ++i) {
        // The state is looked up again for every byte because a byte can change it: in "ATO", CR,
        // "hi" given in one call, the CR returns to data mode and "hi" goes to the remote.
        switch (state_) {
        case State::Online:
            online_byte(data[i], now);
            break;
        case State::Dialing:
            // The LF of a CR LF that ended the dial command arrives while already dialling and
            // must not count as the key that aborts it.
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

// Looks for the "AT" prefix one character at a time, then collects the line until CR. Matching
// uses the low seven bits, so a parity bit does no harm, while the echo returns the byte as it
// came.
void Core::command_byte(std::uint8_t raw, std::uint64_t now) {
    const std::uint8_t b = raw & 0x7F;
    if (swallow_lf_) {
        swallow_lf_ = false;
        if (b == set_.s[S_LF_CHAR]) return;
    }
    if (set_.echo) put_dte(std::string(1, static_cast<char>(raw)));
    const char c = static_cast<char>(std::toupper(b));
    switch (lead_) {
    case Lead::None:
        if (c == 'A') lead_ = Lead::A;
        return;
    case Lead::A:
        if (c == 'T') {
            lead_ = Lead::Line;
            line_.clear();
            overflow_ = false;
        } else if (c == '/') {
            lead_ = Lead::None;
            // "A/" repeats the last accepted line at once, without waiting for CR. The stored line
            // isn't changed, so it can be repeated again.
            run_line(last_line_, now);
        } else {
            // A second 'A' may itself begin the prefix, so "AAT" still opens a command line.
            lead_ = c == 'A' ? Lead::A : Lead::None;
        }
        return;
    case Lead::Line:
        break;
    }
    if (b == set_.s[S_CR_CHAR]) {
        lead_ = Lead::None;
        swallow_lf_ = true;
        // An overlong line is rejected whole, since running its truncated start could do something
        // the user never asked for. It doesn't replace the line kept for "A/", and backspacing
        // doesn't clear the overflow.
        if (overflow_) {
            result(Result::Error);
        } else {
            last_line_ = line_;
            run_line(line_, now);
        }
        return;
    }
    if (b == set_.s[S_BS_CHAR]) {
        if (!line_.empty()) line_.pop_back();
        return;
    }
    if (b < 0x20) return;
    if (line_.size() >= MAX_COMMAND) {
        overflow_ = true;
        return;
    }
    line_ += static_cast<char>(b);
}

// Commands run from left to right and aren't undone by a later error: "ATE0V9" turns the echo off
// and then answers ERROR. An empty line answers OK.
void Core::run_line(const std::string& line, std::uint64_t now) {
    std::size_t pos = 0;
    bool result_given = false;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        if (!run_command(line, &pos, now, &result_given)) {
            result(Result::Error);
            return;
        }
        if (result_given) return;
    }
    result(Result::Ok);
}

// Runs the command at *pos and moves *pos past it. false for an unknown
// or malformed command; *result_given when the command gave its own result
// (or ends the line, as D does).
bool Core::run_command(const std::string& line, std::size_t* pos, std::uint64_t now,
                       bool* result_given) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[(*pos)++])));
    switch (c) {
    case 'D': {
        // The rest of the line is the dial string, so no command can follow D. The result comes
        // later, from finish_dial or abandon_dial.
        std::string number = line.substr(*pos);
        *pos = line.size();
        *result_given = true;
        start_dial(number, now);
        return true;
    }
    case 'E': {
        // A missing digit counts as 0, so "ATE" and "ATE0" are the same; the other commands here
        // follow this rule.
        int v = read_number(line, pos, 0);
        if (v > 1) return false;
        set_.echo = v == 1;
        return true;
    }
    case 'V': {
        int v = read_number(line, pos, 0);
        if (v > 1) return false;
        set_.verbose = v == 1;
        return true;
    }
    case 'Q': {
        int v = read_number(line, pos, 0);
        if (v > 1) return false;
        set_.quiet = v == 1;
        return true;
    }
    case 'X': {
        int v = read_number(line, pos, 0);
        if (v > 4) return false;
        set_.x_level = v;
        return true;
    }
    case 'H': {
        int v = read_number(line, pos, 0);
        if (v > 1) return false;
        // drop_connection reports nothing itself, so the hangup is answered by the OK that
        // run_line sends at the end of the line.
        if (v == 0 && state_ == State::OnlineCommand) drop_connection();
        return true;
    }
    case 'Z': {
        read_number(line, pos, 0);
        *pos = line.size();
        // Hangs up first, then resets; the closing OK is already sent with the restored settings.
        if (state_ == State::OnlineCommand) drop_connection();
        reset_settings();
        return true;
    }
    case 'I': {
        int v = read_number(line, pos, 0);
        if (v == 0) {
            info_line(PRODUCT_CODE);
        } else if (v == 3 || v == 4) {
            info_line(PRODUCT_NAME);
        } else if (v > 9) {
            return false;
        }
        return true;
    }
    case 'O': {
        read_number(line, pos, 0);
        *result_given = true;
        if (state_ == State::OnlineCommand) {
            go_online();
        } else {
            result(Result::NoCarrier);
        }
        return true;
    }
    case 'A':
        // Nothing rings on a TCP line: there is no call to answer.
        *pos = line.size();
        *result_given = true;
        result(Result::NoCarrier);
        return true;
    case 'S': {
        // The -1 tells a missing register number, which is an error, from register 0. A missing
        // value after '=' is stored as 0, so "S7=" sets S7 to 0.
        int reg = read_number(line, pos, -1);
        if (reg < 0 || reg > 255 || *pos >= line.size()) return false;
        if (line[*pos] == '?') {
            ++*pos;
            char text[8];
            std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(set_.s[reg]));
            info_line(text);
            return true;
        }
        if (line[*pos] != '=') return false;
        ++*pos;
        int v = read_number(line, pos, 0);
        if (v > 255) return false;
        set_.s[reg] = static_cast<std::uint8_t>(v);
        return true;
    }
    case '&': {
        if (*pos >= line.size()) return false;
        const char sub = static_cast<char>(std::toupper(static_cast<unsigned char>(line[(*pos)++])));
        int v = read_number(line, pos, 0);
        if (sub == 'C') {
            if (v > 1) return false;
            set_.dcd_follows = v == 1;
        } else if (sub == 'D') {
            if (v > 3) return false;
            set_.dtr_mode = v;
        } else if (sub == 'F') {
            // Unlike Z, this restores the settings without ending a call that is on hold. Other
            // letters after '&' are accepted without effect.
            reset_settings();
        } else if (!std::isalpha(static_cast<unsigned char>(sub))) {
            return false;
        }
        return true;
    }
    case '\\':
    case '%':
    case '#':
        // Vendor extensions (\N, %C, ...): accepted and ignored.
        if (*pos >= line.size() || !std::isalpha(static_cast<unsigned char>(line[*pos]))) return false;
        ++*pos;
        read_number(line, pos, 0);
        return true;
    case 'B': case 'C': case 'F': case 'L': case 'M': case 'N': case 'P': case 'T':
    case 'W': case 'Y':
        // Speaker, modulation, dialling method and the like: nothing to do.
        read_number(line, pos, 0);
        return true;
    default:
        return false;
    }
}

// ---- dialling -----------------------------------------------------------------

void Core::start_dial(const std::string& raw_number, std::uint64_t now) {
    std::string number = raw_number;
    // The dialling method letter and the modifiers that end a dial string.
    std::size_t first = number.find_first_not_of(' ');
    if (first != std::string::npos && (std::toupper(static_cast<unsigned char>(number[first])) == 'T' ||
                                       std::toupper(static_cast<unsigned char>(number[first])) == 'P')) {
        number.erase(0, first + 1);
    }
    if (std::size_t semi = number.find(';'); semi != std::string::npos) number.resize(semi);
    while (!number.empty() && number.front() == ' ') number.erase(0, 1);
    while (!number.empty() && number.back() == ' ') number.pop_back();

    // A new id for every dial lets connect_result discard the outcome of an earlier one.
    ++dial_id_;
    state_ = State::Dialing;
    dial_known_ = false;
    // The outcome is held back until a real modem would have finished dialling, however fast the
    // network answers. With the defaults that is 2 s plus DIALLING_NS, and the dial times out
    // after 50 s. S7=0 counts as 1 s, and the timeout is never set earlier than the time for
    // showing the outcome.
    dial_shown_at_ = now + set_.s[S_DIALTONE_WAIT] * SECOND_NS + DIALLING_NS;
    dial_timeout_at_ = now + std::max<std::uint64_t>(set_.s[S_CARRIER_WAIT], 1) * SECOND_NS;
    dial_timeout_at_ = std::max(dial_timeout_at_, dial_shown_at_);

    std::string host;
    std::uint16_t port = 0;
    bool known = split_host_port(number, &host, &port);
    // The phonebook is read afresh for each dial, so edits apply to the next call. A file that
    // can't be opened reads as empty and matches nothing.
    if (!known && !config_.phonebook.empty()) {
        std::ifstream in(config_.phonebook);
        std::ostringstream text;
        text << in.rdbuf();
        known = phonebook_lookup(text.str(), number, &host, &port);
    }
    if (!known) {
        // An unknown number makes no network request. Its failure is settled now, but tick reports
        // it only when the dialling time is over.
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
    // From here the timeout no longer applies. The tick below reports the outcome at once if the
    // dialling time has passed; otherwise it waits for a later tick.
    dial_known_ = true;
    switch (outcome) {
    case ConnectOutcome::Connected: dial_result_ = Result::Connect; break;
    case ConnectOutcome::Refused: dial_result_ = set_.x_level >= 3 ? Result::Busy : Result::NoCarrier; break;
    case ConnectOutcome::Failed: dial_result_ = Result::NoCarrier; break;
    }
    tick(now);
}

void Core::finish_dial(std::uint64_t now) {
    if (dial_result_ == Result::Connect) {
        // Starts the silence before an escape at the moment of connecting, so an escape character
        // typed right after CONNECT is sent as data.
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

// Serves both a new connection and O. O doesn't restart telnet, so the options agreed earlier in
// the call stay in force.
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

// Ends the call without a result code; the caller supplies one. Unsent data for the remote is
// discarded, but bytes already queued for the DTE stay readable.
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
    if (!config_.telnet) {
        to_remote_ += static_cast<char>(b);
        return;
    }
    // In telnet mode a data byte of 255 is sent twice so that the remote doesn't take it for a
    // command. The NUL after CR is left out once our side has agreed on BINARY.
    to_remote_ += static_cast<char>(b);
    if (b == T_IAC) {
        to_remote_ += static_cast<char>(T_IAC);
    } else if (b == '\r' && !telnet_.options[OPT_BINARY].local) {
        // NVT: a bare CR goes as CR NUL.
        to_remote_ += '\0';
    }
}

void Core::flush_held_escape() {
    // Only the number of held characters is kept, so they are rebuilt from S2 here. Anything that
    // follows must be sent after this call to keep the order typed.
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
    // An S2 value above 127 turns the escape off, and every byte is then plain data.
    if (esc <= 127 && b == esc) {
        // With a guard time of 1 s, a '+' after 1.5 s of silence is held, and two more 0.2 s apart
        // bring the count to 3; tick completes the escape after another second. A '+' typed 0.3 s
        // after a letter isn't held, and a quick fourth one sends all four as data.
        if (plus_held_ == 0 ? quiet >= guard : (plus_held_ < 3 && quiet < guard)) {
            ++plus_held_;
            if (plus_held_ == 3 && guard == 0) {
                plus_held_ = 0;
                state_ = State::OnlineCommand;
                result(Result::Ok);
            }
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
    // A connection whose dialling time is up goes online here, before the state check below would
    // throw away its first bytes.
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
    // NO CARRIER has to wait for the DTE to empty its queue; pop_dte then ends the connection.
    // With the call on hold in command mode, it ends at once.
    if (state_ == State::Online && !to_dte_.empty()) {
        // The remote's last bytes go to the DTE before the carrier is lost.
        carrier_loss_pending_ = true;
        return;
    }
    end_connection(Result::NoCarrier);
}

// ---- time and DTR ------------------------------------------------------------

void Core::set_dtr(bool on, std::uint64_t now) {
    // Runs with the old level still in place: a drop that has already lasted long enough is acted
    // on before a rising DTR can cancel it.
    tick(now);
    if (on == dtr_) return;
    dtr_ = on;
    if (!on) {
        dtr_low_since_ = now;
        dtr_handled_ = false;
    } else {
        // DTR is back before the drop took effect, or after it was dealt with; either way nothing
        // remains to be done.
        dtr_handled_ = true;
    }
}

void Core::apply_dtr_drop(std::uint64_t) {
    // Set before anything else so that one drop is acted on once, however long DTR stays low.
    dtr_handled_ = true;
    switch (set_.dtr_mode) {
    case 0:
        return;
    case 1:
        if (state_ == State::Online) {
            // Held escape characters were typed as data so far, so they go to the remote before
            // data mode is left.
            flush_held_escape();
            state_ = State::OnlineCommand;
            result(Result::Ok);
        }
        return;
    default:
        if (state_ == State::Dialing) {
            abandon_dial();
        } else if (state_ == State::Online || state_ == State::OnlineCommand) {
            end_connection(Result::NoCarrier);
        }
        // The reset comes last, so that the call's NO CARRIER still follows the user's own
        // settings.
        if (set_.dtr_mode == 3) reset_settings();
        return;
    }
}

// Every timer is handled here, and the input calls run it first. DTR comes before the dial, so a
// drop that is due gives up the dial instead of letting it connect in the same step.
void Core::tick(std::uint64_t now) {
    if (!dtr_ && !dtr_handled_ && now - dtr_low_since_ >= DTR_MOMENT_NS) apply_dtr_drop(now);
    if (state_ == State::Dialing) {
        if (dial_known_ && now >= dial_shown_at_) {
            finish_dial(now);
        } else if (!dial_known_ && now >= dial_timeout_at_) {
            abandon_dial();
        }
    }
    if (state_ == State::Online && plus_held_ > 0 &&
        now - last_dte_at_ >= set_.s[S_ESCAPE_GUARD] * GUARD_UNIT_NS) {
        // Three characters followed by a full guard time are the escape; fewer were ordinary data.
        // A lone '+' typed after a pause therefore reaches the remote one guard time late, 1 s by
        // default.
        if (plus_held_ == 3) {
            plus_held_ = 0;
            state_ = State::OnlineCommand;
            result(Result::Ok);
        } else {
            flush_held_escape();
        }
    }
}

// ---- telnet -------------------------------------------------------------------
// Minimal negotiation: BINARY and SUPPRESS-GO-AHEAD both ways, the remote's
// ECHO accepted; every other option refused. Replies are sent only when an
// option's state changes, so two such ends never loop.

void Core::telnet_send(std::uint8_t verb, std::uint8_t option) {
    to_remote_ += static_cast<char>(T_IAC);
    to_remote_ += static_cast<char>(verb);
    to_remote_ += static_cast<char>(option);
}

void Core::telnet_start() {
    // Options agreed in an earlier call must not carry over to a new remote.
    telnet_ = Telnet{};
    for (std::uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        telnet_send(T_WILL, opt);
        // Marks our offer as open, so the remote's DO is taken as its answer and gets no reply.
        // The remote_asked flag does the same for its WILL.
        telnet_.options[opt].local_asked = true;
        telnet_send(T_DO, opt);
        telnet_.options[opt].remote_asked = true;
    }
}

void Core::telnet_negotiate(std::uint8_t verb, std::uint8_t option) {
    TelnetOption& o = telnet_.options[option];
    const bool remote_ok = option == OPT_BINARY || option == OPT_SGA || option == OPT_ECHO;
    const bool local_ok = option == OPT_BINARY || option == OPT_SGA;
    switch (verb) {
    case T_WILL:
        if (o.remote) break;
        if (remote_ok) {
            o.remote = true;
            if (!o.remote_asked) telnet_send(T_DO, option);
        } else {
            telnet_send(T_DONT, option);
        }
        o.remote_asked = false;
        break;
    case T_WONT:
        // A refusal of our DO needs no answer; a withdrawal is acknowledged.
        if (o.remote) telnet_send(T_DONT, option);
        o.remote = false;
        o.remote_asked = false;
        break;
    case T_DO:
        if (o.local) break;
        if (local_ok) {
            // From now on to_remote_data sends CR without the NUL if the option is BINARY. A reply
            // goes out only when the remote asked first.
            o.local = true;
            if (!o.local_asked) telnet_send(T_WILL, option);
        } else {
            telnet_send(T_WONT, option);
        }
        o.local_asked = false;
        break;
    case T_DONT:
        if (o.local) telnet_send(T_WONT, option);
        o.local = false;
        o.local_asked = false;
        break;
    default:
        break;
    }
}

void Core::telnet_rx(std::uint8_t b) {
    using Rx = Telnet::Rx;
    // Bytes that find the DTE queue full are dropped, as in the mode without telnet.
    auto deliver = [this](std::uint8_t c) {
        if (to_dte_.size() < DTE_QUEUE_CAP) to_dte_.push_back(c);
    };
    switch (telnet_.rx) {
    case Rx::Data:
        if (b == T_IAC) {
            telnet_.rx = Rx::Iac;
        } else {
            deliver(b);
            // The CR is passed on at once; the state only remembers to drop a NUL after it. CR NUL
            // gives CR, while CR LF gives both.
            if (b == '\r' && !telnet_.options[OPT_BINARY].remote) telnet_.rx = Rx::Cr;
        }
        return;
    case Rx::Cr:
        // NVT: CR NUL stands for a bare CR.
        telnet_.rx = Rx::Data;
        if (b == 0) return;
        // The byte is handled again as ordinary data, so a telnet command right after CR is still
        // recognised. The state is already Data, so this goes one level deep.
        telnet_rx(b);
        return;
    case Rx::Iac:
        // Other commands have no argument to wait for and are dropped here.
        telnet_.rx = Rx::Data;
        if (b == T_IAC) {
            deliver(b);
        } else if (b == T_WILL) {
            telnet_.rx = Rx::Will;
        } else if (b == T_WONT) {
            telnet_.rx = Rx::Wont;
        } else if (b == T_DO) {
            telnet_.rx = Rx::Do;
        } else if (b == T_DONT) {
            telnet_.rx = Rx::Dont;
        } else if (b == T_SB) {
            telnet_.rx = Rx::Sb;
            telnet_.sb_length = 0;
        }
        return;
    // The state is kept between calls, so a command split over two network reads is still put
    // together correctly.
    case Rx::Will: telnet_.rx = Rx::Data; telnet_negotiate(T_WILL, b); return;
    case Rx::Wont: telnet_.rx = Rx::Data; telnet_negotiate(T_WONT, b); return;
    case Rx::Do: telnet_.rx = Rx::Data; telnet_negotiate(T_DO, b); return;
    case Rx::Dont: telnet_.rx = Rx::Data; telnet_negotiate(T_DONT, b); return;
    case Rx::Sb:
        // Subnegotiations are skipped (none of the options agreed has one);
        // an endless one is cut off.
        if (b == T_IAC) {
            telnet_.rx = Rx::SbIac;
        } else if (++telnet_.sb_length > MAX_SUBNEGOTIATION) {
            telnet_.rx = Rx::Data;
        }
        return;
    case Rx::SbIac:
        // Only IAC SE ends the subnegotiation; a doubled 255 or another byte after IAC is part of
        // what is skipped.
        telnet_.rx = b == T_SE ? Rx::Data : Rx::Sb;
        return;
    }
}

}  // namespace vpc::softmodem
