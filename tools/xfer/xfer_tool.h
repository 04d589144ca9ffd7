// The `xfer` command-line tool: sends or receives files over one line of the
// virtual PC with any transfer engine the library has built in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xfer_tool {

enum class Command { Help, Version, Send, Receive };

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
    std::vector<std::string> files;   // send: files in order
};

// Parses argv[1..]. false with a one-line reason in *error.
bool parse_options(int argc, char** argv, Options* out, std::string* error);

// Protocol number of a protocol name, or 0 when the name is unknown.
std::int16_t protocol_number(const std::string& name);

// The help text.
const char* help_text();

// A transfer outcome (the port's xfer_result) in words.
std::string outcome_words(std::int16_t code);

}  // namespace xfer_tool
