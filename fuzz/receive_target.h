// What the whole-receiver targets (fuzz/*_receive_fuzz.cpp) share: files in
// memory, a port whose line is the input after its settings byte and whose
// carrier goes where the input ends, and the checks every freceive run must
// pass whatever the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "caravel.h"

namespace fuzz {

// Clears the memory files, adds `old_name` with older contents when it is
// not null (a file of the offered name already there), and opens a port
// reading `line` with the carrier ending it. Free with close_port.
hPORT open_receive_port(const std::uint8_t* line, std::size_t n, const char* old_name);

// Runs freceive with `protocol` on `port` and checks that its result is one
// freceive documents, no transfer record is left on the port, no file is
// left open and every file it created stays in its directory.
void receive_and_check(hPORT port, std::int16_t protocol);

}  // namespace fuzz
