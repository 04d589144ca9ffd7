// Internal to the character I/O layer: the translation parameters that the
// receive and transmit sides share (XON/XOFF characters, abort key, the
// receive ring's water marks and carrier watch). Setting one through either
// side has the same effect on the port.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace chario_detail {

// Applies a shared id. Returns true when the id is one of them (the caller
// then runs its "translation active" update), false for any other id.
bool xlat_set_shared(hPORT port, std::int16_t id, std::intptr_t value);

// Reads a shared id into *out. false for any other id.
bool xlat_get_shared(hPORT port, std::int16_t id, std::intptr_t* out);

}  // namespace chario_detail
