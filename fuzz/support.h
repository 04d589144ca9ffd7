// What every fuzz target shares: a virtual PC on a manual clock (time-outs
// cost no real time), a port whose line is the fuzzer's input (the
// scripted port of the ZMODEM tests), a reader that splits an input into
// parts, and the check that ends a run when something that must hold does
// not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "caravel.h"

namespace fuzz {

// Aborts with the condition's text when it does not hold: libFuzzer keeps
// the input that did it.
#define FUZZ_CHECK(cond)                                                      \
    do {                                                                      \
        if (!(cond)) ::fuzz::check_failed(#cond, __FILE__, __LINE__);         \
    } while (0)
[[noreturn]] void check_failed(const char* what, const char* file, int line);

// Builds the process's one machine on first use: a manual clock whose idle
// time jumps to the next tick, so a wait for a silent line ends at once.
void machine();

// A port (zfake's scripted operations) reading `line` as what arrives; what
// it writes is kept in zfake::wire. Free with close_port.
hPORT open_port(const std::uint8_t* line, std::size_t n);
void close_port(hPORT port);
// Bytes of the line not yet read.
std::size_t line_left();
// From now on the carrier drops when the line has nothing more to read, and
// the port watches it: a wait on a used-up line ends at once with
// RX_NO_CARRIER instead of waiting out a time-out of seconds.
void carrier_ends_line(hPORT port);

// Splits an input at every `sep` into at most `max_parts` parts (the last
// keeps the rest).
std::vector<std::string> split(const std::uint8_t* data, std::size_t n, char sep, std::size_t max_parts);

}  // namespace fuzz
