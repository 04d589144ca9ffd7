// Runs the ZMODEM receiver on a port the way freceive would, for tests and
// benchmarks that drive both ends in one process: freceive also writes the
// keyboard-setting global, which the other end's thread reads meanwhile.
// Built without GoogleTest, so benchmarks link it too.
#pragma once

#include <cstdint>

#include "caravel.h"

namespace xfer_support {

// A transfer record with an 8192-byte buffer hung on `port` for one z_rx_
// call, then freed. z_rx_'s result, or ERR_NO_MEMORY.
std::int16_t zmodem_receive_direct(hPORT port, xfer_callback_t callback = nullptr);

}  // namespace xfer_support
