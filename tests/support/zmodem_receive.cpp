/*
 * Hangs a temporary transfer record on the port, runs the engine once and takes the record down
 * again, whatever the engine returned.
 */
#include "support/zmodem_receive.h"

namespace xfer_support {

std::int16_t receive_direct(hPORT port, const std::function<std::int16_t(hPORT)>& receive,
                            xfer_callback_t callback) {
    auto* xr = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
    if (xr == nullptr) return ERR_NO_MEMORY;
    if (c_calloc_(xr, 8192) != 0) {
        pc_free(xr);
        return ERR_NO_MEMORY;
    }
    xr->callback = callback;
    port->xfer = xr;
    const std::int16_t r = receive(port);
    (void)ffreebuf_(xr);
    // The buffer is released first, because ffreebuf_ is given the record to find it.
    pc_free(xr);
    port->xfer = nullptr;
    return r;
}

std::int16_t zmodem_receive_direct(hPORT port, xfer_callback_t callback) {
    return receive_direct(port, z_rx_, callback);
}

}  // namespace xfer_support
