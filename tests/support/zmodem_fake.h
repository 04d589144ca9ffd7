// A port whose line is a script: what the engine writes is recorded, what
// it reads comes from a feed prepared by the test. For ZMODEM wire-level and
// engine tests that must not depend on timing.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "caravel.h"

namespace zfake {

using Bytes = std::vector<std::uint8_t>;

extern std::deque<std::uint8_t> feed;  // read by the engine, oldest first
extern Bytes wire;                     // written by the engine
extern bool flush_discards;            // c_rxflush throws the feed away

Bytes bytes(const std::string& s);

// A fresh port (port_alloc) with the scripted operations, speed 2400, and a
// ZMODEM block with a 200 ms character time-out. Free with close_port.
hPORT open_port();
void close_port(hPORT port);

// Moves what was written into the feed (a loop-back of the line).
void loop_back();
void push(const Bytes& b);

// Builds the sender's side of a conversation with `port`'s wire layer:
// each call appends frames to `wire`; take() hands them over as feed.
void hex(hPORT port, std::int16_t type, std::uint32_t value);
void bin(hPORT port, std::int16_t type, std::uint32_t value, std::int16_t crc32);
void data(hPORT port, const Bytes& d, std::uint8_t end, std::int16_t crc32);
void flags(hPORT port, std::int16_t type, std::uint8_t zf0, std::uint8_t zf1, std::int16_t crc32);
void take();

// The headers of a recorded byte stream, in order (type, position); ZCAN
// is left out (escaped data looks like CANs to a header search).
struct Header {
    std::int16_t type;
    std::uint32_t pos;
};
std::vector<Header> headers_in(const Bytes& stream);

}  // namespace zfake
