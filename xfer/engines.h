// The table of transfer engines built into the library, consulted by fsend
// and freceive. Internal to xfer/.
#pragma once

#include <cstdint>

#include "xfer/xfer.h"

// One calling shape for every engine: each row's adapters drop what their
// engine does not take.
using xfer_engine_fn = std::int16_t (*)(hPORT port, std::int16_t protocol, std::uint16_t size,
                                        xfer_callback_t callback);

// The engine's parameter set call (engine_set: port, id, value -> status).
using xfer_engine_set_fn = std::int16_t (*)(hPORT port, std::int16_t id, std::intptr_t value);

struct XferEngine {
    std::int16_t first;        // lowest protocol number served
    std::int16_t last;         // highest protocol number served (first > last: serves none)
    xfer_engine_fn send;       // what fsend calls
    xfer_engine_fn receive;    // what freceive calls
    xfer_engine_set_fn set;    // the engine's parameter set call
};

// The row serving `protocol`, or nullptr when no built engine serves it.
const XferEngine* xfer_find_engine(std::int16_t protocol);
