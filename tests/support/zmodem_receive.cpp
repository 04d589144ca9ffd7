#include "support/zmodem_receive.h"

namespace xfer_support {

std::int16_t zmodem_receive_direct(hPORT port, xfer_callback_t callback) {
    auto* xr = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
    if (xr == nullptr) return ERR_NO_MEMORY;
    if (c_calloc_(xr, 8192) != 0) {
        pc_free(xr);
        return ERR_NO_MEMORY;
    }
    xr->callback = callback;
    port->xfer = xr;
    const std::int16_t r = z_rx_(port);
    (void)ffreebuf_(xr);
    pc_free(xr);
    port->xfer = nullptr;
    return r;
}

}  // namespace xfer_support
