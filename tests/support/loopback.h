// A TCP socket bound to an ephemeral port on 127.0.0.1, for tests that play
// a host the soft modem or a tcp: line dials.
#pragma once

#include <cstdint>

namespace testnet {

// Returns the socket, bound but not listening, and its port in *port; -1
// when the socket cannot be made or bound.
int bind_loopback(std::uint16_t* port);

}  // namespace testnet
