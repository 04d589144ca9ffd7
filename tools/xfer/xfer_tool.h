// The `xfer` command-line tool: sends or receives files over one line of the
// virtual PC with any transfer engine the library has built in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Port;

namespace xfer_tool {

enum class Command { Help, Version, Send, Receive };

// Output flow control of the line (--flow).
enum class Flow { None, XonXoff, RtsCts };

// Settings of a text transfer (--protocol ascii); -1: left as they are.
struct TextOptions {
    std::int32_t eol = -1;          // end-of-line mode of the direction used, 0..8
    std::int32_t char_delay = -1;   // send: ms after each character
    std::int32_t line_delay = -1;   // send: ms after each line feed
    std::int32_t echo_wait = -1;    // send: ms to wait for each character's echo
    std::int32_t quiet_time = -1;   // ms of silence that end a capture
    std::string first_given;        // the first of these options given, for errors
};

struct Options {
    Command command = Command::Help;
    std::string line;                 // line description
    std::string protocol_name;
    std::int16_t protocol = 0;        // XFER_PROTO_*
    std::int32_t speed = 115200;
    std::int16_t data_bits = 8;
    std::int16_t parity = 0;          // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::int16_t stop_bits = 1;
    double clock = 0;                 // UART clock multiple; 0: CARAVEL_COM1_CLOCK or 1
    std::uint16_t buffer = 8192;      // transfer buffer size
    std::string dir = ".";            // receive: where files go
    std::string as;                   // receive: store under this name
    bool protect = false;             // receive: never overwrite
    bool quiet = false;               // print only the outcome
    bool resume = false;              // receive (bplus): continue a partial file
    int window = -1;                  // bplus: packets sent ahead; -1: the engine's default
    bool ignore_carrier = false;      // do not end the transfer when DCD drops
    std::string port_file;            // listen: lines: where to write the port taken
    std::vector<std::string> files;   // send: files in order
    Flow flow = Flow::None;
    TextOptions text;
};

// Parses argv[1..]. false with a one-line reason in *error.
bool parse_options(int argc, char** argv, Options* out, std::string* error);

// Takes --flow or a text option (`name` with its dashes, e.g. "--eol") with
// its value: "" when taken, else what is wrong with it.
std::string take_line_text_option(const std::string& name, const std::string& value, Options* o);

// After the whole command line: false (and *error) when text options were
// given for another protocol than ascii.
bool check_text_options(const Options& o, std::string* error);

// Applies --flow and the text options to the open port before the transfer.
// false (and *error) when the port or the engine refuses one.
bool apply_line_text_options(Port* port, const Options& o, std::string* error);

// Protocol number of a protocol name, or 0 when the name is unknown.
std::int16_t protocol_number(const std::string& name);

// The help text.
const char* help_text();

// A transfer outcome (the port's xfer_result) in words.
std::string outcome_words(std::int16_t code);

// ---- B Plus (tools/xfer/bplus.cpp) ----------------------------------------------
bool is_bplus(std::int16_t protocol);
// Puts --window and --resume into the engine's settings. false with the
// reason in *error when an option does not apply.
bool apply_bplus_options(Port* port, const Options& o, std::string* error);
// A B Plus download begins with the host's ENQ, which freceive answers:
// waits for it (up to BPLUS_ENQ_WAIT_MS, Esc and carrier loss end it
// sooner). 0, XFER_NO_START, RX_USER_ABORT or RX_NO_CARRIER.
inline constexpr std::uint32_t BPLUS_ENQ_WAIT_MS = 60000;
std::int16_t wait_for_host_enq(Port* port);

}  // namespace xfer_tool
