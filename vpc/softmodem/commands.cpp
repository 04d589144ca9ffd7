// The soft modem's AT command interpreter: command-line assembly, the
// command tables, the S-register defaults and the result codes.
//
// A command line is "AT" followed by commands, each a letter (or "&" and a
// letter) with an optional number of up to three digits; S-registers are
// read with "Sn?" and written with "Sn=v". Each letter is one row of a
// table saying how large its number may be and what it sets or does; a
// number above the bound, an unknown letter or a malformed register
// command answers ERROR for the whole line. D, A and O give their own
// result and end the line; every other line answers OK.

#include <cctype>
#include <cstdio>

#include "vpc/softmodem/core.h"

namespace vpc::softmodem {

namespace {

// Largest number a command letter reads (three digits).
constexpr int ANY_NUMBER = 999;
constexpr int MAX_REGISTER = 255;
constexpr int MAX_REGISTER_VALUE = 255;

constexpr char PRODUCT_CODE[] = "14400";
constexpr char PRODUCT_NAME[] = "Caravel soft modem";

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Reads up to three decimal digits at *pos; `absent` when there are none.
int read_number(const std::string& line, std::size_t* pos, int absent) {
    int value = 0;
    int digits = 0;
    while (*pos < line.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(line[*pos]))) {
        value = value * 10 + (line[*pos] - '0');
        ++*pos;
        ++digits;
    }
    return digits ? value : absent;
}

// The row of `letter` in a command table, or nullptr.
template <typename Table>
auto find_row(const Table& table, char letter) -> decltype(&table[0]) {
    for (const auto& row : table) {
        if (row.letter == letter) return &row;
    }
    return nullptr;
}

}  // namespace

// How a command letter is read and what it does. Unless `reads_own` is
// set, the number after the letter is read first (0 when absent) and must
// not exceed `max`; then `flag` is set to (number == 1), `level` to the
// number, and `effect` runs. A row with none of the three is accepted and
// does nothing.
struct Core::Command {
    char letter;
    int max = ANY_NUMBER;
    bool Settings::*flag = nullptr;
    int Settings::*level = nullptr;
    Then (Core::*effect)(Cursor& at, int value, std::uint64_t now) = nullptr;
    bool reads_own = false;  // the effect reads what follows the letter
};

const Core::Command Core::COMMANDS[] = {
    {.letter = 'D', .effect = &Core::cmd_dial, .reads_own = true},
    {.letter = 'E', .max = 1, .flag = &Settings::echo},
    {.letter = 'V', .max = 1, .flag = &Settings::verbose},
    {.letter = 'Q', .max = 1, .flag = &Settings::quiet},
    {.letter = 'X', .max = 4, .level = &Settings::x_level},
    {.letter = 'H', .max = 1, .effect = &Core::cmd_hang_up},
    {.letter = 'Z', .effect = &Core::cmd_reset},
    {.letter = 'I', .max = 9, .effect = &Core::cmd_info},
    {.letter = 'O', .effect = &Core::cmd_online},
    {.letter = 'A', .effect = &Core::cmd_answer, .reads_own = true},
    {.letter = 'S', .effect = &Core::cmd_register, .reads_own = true},
    {.letter = '&', .effect = &Core::cmd_ampersand, .reads_own = true},
    // Vendor extensions (\N, %C, #CID...): accepted and ignored.
    {.letter = '\\', .effect = &Core::cmd_extension, .reads_own = true},
    {.letter = '%', .effect = &Core::cmd_extension, .reads_own = true},
    {.letter = '#', .effect = &Core::cmd_extension, .reads_own = true},
    // Speaker, modulation, dialling method and the like: nothing to do.
    {.letter = 'B'}, {.letter = 'C'}, {.letter = 'F'}, {.letter = 'L'}, {.letter = 'M'},
    {.letter = 'N'}, {.letter = 'P'}, {.letter = 'T'}, {.letter = 'W'}, {.letter = 'Y'},
};

// After "&"; any other letter there is accepted and ignored.
const Core::Command Core::AMPERSAND_COMMANDS[] = {
    {.letter = 'C', .max = 1, .flag = &Settings::dcd_follows},
    {.letter = 'D', .max = 3, .level = &Settings::dtr_mode},
    {.letter = 'F', .effect = &Core::cmd_factory},
};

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

// ---- output -------------------------------------------------------------------

void Core::put_dte(const std::string& text) {
    for (char c : text) {
        if (to_dte_.size() < DTE_QUEUE_CAP) to_dte_.push_back(static_cast<std::uint8_t>(c));
    }
}

// With V1 a result or information text stands on a line of its own
// (CR LF before and after); with V0 a result is its number and a CR.
void Core::result(Result r) {
    if (set_.quiet) return;
    if (!set_.verbose) {
        put_dte(std::to_string(static_cast<int>(r)) + static_cast<char>(set_.s[S_CR_CHAR]));
        return;
    }
    std::string text = result_text(r);
    if (r == Result::Connect && state_ == State::Online && set_.x_level > 0 && line_speed_ != 300) {
        text += " " + std::to_string(line_speed_);
    }
    info_line(text);
}

void Core::info_line(const std::string& text) {
    const std::string end{static_cast<char>(set_.s[S_CR_CHAR]), static_cast<char>(set_.s[S_LF_CHAR])};
    put_dte(set_.verbose ? end + text + end : text + end);
}

// ---- command lines ----------------------------------------------------------------

void Core::command_byte(std::uint8_t raw, std::uint64_t now) {
    const std::uint8_t b = raw & 0x7F;
    if (swallow_lf_) {
        swallow_lf_ = false;
        if (b == set_.s[S_LF_CHAR]) return;
    }
    if (set_.echo) put_dte(std::string(1, static_cast<char>(raw)));
    const char c = upper(static_cast<char>(b));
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
            run_line(last_line_, now);
        } else {
            lead_ = c == 'A' ? Lead::A : Lead::None;
        }
        return;
    case Lead::Line:
        break;
    }
    if (b == set_.s[S_CR_CHAR]) {
        lead_ = Lead::None;
        swallow_lf_ = true;
        line_end_at_ = now;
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

void Core::run_line(const std::string& line, std::uint64_t now) {
    Cursor at{line, 0};
    while (!at.at_end()) {
        if (line[at.pos] == ' ') {
            ++at.pos;
            continue;
        }
        const auto* row = find_row(COMMANDS, upper(line[at.pos++]));
        switch (row ? run_command(*row, at, now) : Then::Error) {
        case Then::Next: break;
        case Then::Stop: return;
        case Then::Error: result(Result::Error); return;
        }
    }
    result(Result::Ok);
}

// Runs the command of `row`, its letter already read: reads and bounds its
// number and carries out its effect, moving the cursor past the command.
Core::Then Core::run_command(const Command& row, Cursor& at, std::uint64_t now) {
    int value = 0;
    if (!row.reads_own) {
        value = read_number(at.line, &at.pos, 0);
        if (value > row.max) return Then::Error;
    }
    if (row.flag) set_.*row.flag = value == 1;
    if (row.level) set_.*row.level = value;
    return row.effect ? (this->*row.effect)(at, value, now) : Then::Next;
}

// ---- effects -------------------------------------------------------------------

Core::Then Core::cmd_dial(Cursor& at, int, std::uint64_t now) {
    const std::string number = at.line.substr(at.pos);
    at.pos = at.line.size();
    start_dial(number, now);
    return Then::Stop;
}

Core::Then Core::cmd_hang_up(Cursor&, int value, std::uint64_t) {
    if (value == 0 && state_ == State::OnlineCommand) drop_connection();
    return Then::Next;
}

// Z: the rest of the line is not read.
Core::Then Core::cmd_reset(Cursor& at, int, std::uint64_t) {
    at.pos = at.line.size();
    if (state_ == State::OnlineCommand) drop_connection();
    reset_settings();
    return Then::Next;
}

Core::Then Core::cmd_factory(Cursor&, int, std::uint64_t) {
    reset_settings();
    return Then::Next;
}

Core::Then Core::cmd_info(Cursor&, int value, std::uint64_t) {
    if (value == 0) {
        info_line(PRODUCT_CODE);
    } else if (value == 3 || value == 4) {
        info_line(PRODUCT_NAME);
    }
    return Then::Next;
}

Core::Then Core::cmd_online(Cursor&, int, std::uint64_t) {
    if (state_ == State::OnlineCommand) {
        go_online();
    } else {
        result(Result::NoCarrier);
    }
    return Then::Stop;
}

// Nothing rings on a TCP line: there is no call to answer.
Core::Then Core::cmd_answer(Cursor& at, int, std::uint64_t) {
    at.pos = at.line.size();
    result(Result::NoCarrier);
    return Then::Stop;
}

// "Sn?" shows register n as three digits, "Sn=v" writes it.
Core::Then Core::cmd_register(Cursor& at, int, std::uint64_t) {
    const int reg = read_number(at.line, &at.pos, -1);
    if (reg < 0 || reg > MAX_REGISTER || at.at_end()) return Then::Error;
    const char op = at.line[at.pos++];
    if (op == '?') {
        char text[8];
        std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(set_.s[reg]));
        info_line(text);
        return Then::Next;
    }
    if (op != '=') return Then::Error;
    const int value = read_number(at.line, &at.pos, 0);
    if (value > MAX_REGISTER_VALUE) return Then::Error;
    set_.s[reg] = static_cast<std::uint8_t>(value);
    return Then::Next;
}

Core::Then Core::cmd_ampersand(Cursor& at, int value, std::uint64_t now) {
    if (at.at_end()) return Then::Error;
    const auto* row = find_row(AMPERSAND_COMMANDS, upper(at.line[at.pos]));
    if (!row) return cmd_extension(at, value, now);
    ++at.pos;
    return run_command(*row, at, now);
}

// A letter and a number that the modem accepts and ignores.
Core::Then Core::cmd_extension(Cursor& at, int, std::uint64_t) {
    if (at.at_end() || !is_letter(at.line[at.pos])) return Then::Error;
    ++at.pos;
    read_number(at.line, &at.pos, 0);
    return Then::Next;
}

}  // namespace vpc::softmodem
