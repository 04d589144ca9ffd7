// Runs a receive engine on a port the way freceive would, for tests and
// benchmarks that drive both ends in one process: freceive also writes the
// keyboard-setting global, which the other end's thread reads meanwhile.
// Built without GoogleTest, so benchmarks link it too.
#pragma once

#include <cstdint>
#include <functional>

#include "caravel.h"

namespace xfer_support {

// A transfer record with an 8192-byte buffer and `callback` hung on `port`
// for one call of `receive`, then freed. Its result, or ERR_NO_MEMORY.
std::int16_t receive_direct(hPORT port, const std::function<std::int16_t(hPORT)>& receive,
                            xfer_callback_t callback = nullptr);

// The same for the ZMODEM receiver, z_rx_.
std::int16_t zmodem_receive_direct(hPORT port, xfer_callback_t callback = nullptr);

}  // namespace xfer_support
