// What the `xfer` tool does for B Plus alone: its options and the wait for
// the host's ENQ that starts a download.
#include "bplus/bplus.h"
#include "chario/chario.h"
#include "tools/xfer/xfer_tool.h"
#include "xfer/xfer.h"

namespace xfer_tool {

bool is_bplus(std::int16_t protocol) {
    return protocol >= XFER_PROTO_BPLUS_0 && protocol <= XFER_PROTO_BPLUS_2;
}

bool apply_bplus_options(hPORT port, const Options& o, std::string* error) {
    if (!is_bplus(o.protocol)) {
        if (o.window >= 0) *error = "--window is for bplus";
        else if (o.resume) *error = "--resume is for bplus";
        return o.window < 0 && !o.resume;
    }
    // Both directions: what we send ahead (WS) and what we accept ahead (WR).
    if (o.window >= 0 && (b_set(port, XPARM_BP_SEND_WINDOW, o.window) != 0 ||
                          b_set(port, XPARM_WINDOW, o.window) != 0)) {
        *error = "out of memory";
        return false;
    }
    if (o.resume && b_set(port, XPARM_BP_RESUME, 1) != 0) {
        *error = "out of memory";
        return false;
    }
    return true;
}

std::int16_t wait_for_host_enq(hPORT port) {
    constexpr std::uint8_t ENQ_BITS = 0x7F;
    const std::uint32_t start = GETTICKCOUNT();
    while (GETTICKCOUNT() - start < BPLUS_ENQ_WAIT_MS) {
        const std::uint32_t left = BPLUS_ENQ_WAIT_MS - (GETTICKCOUNT() - start);
        const std::int16_t c = c_waitc(port, -1, left);
        if (c == RX_USER_ABORT || c == RX_NO_CARRIER) return c;
        if (c >= 0 && (c & ENQ_BITS) == BP_ENQ) return 0;
    }
    return XFER_NO_START;
}

}  // namespace xfer_tool
