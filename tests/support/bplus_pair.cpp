/*
 * Runs both ends of a B Plus transfer against each other. The host engine reaches its port through
 * a Link of two callbacks and runs on the thread HostThread starts, while receive_on and send_on
 * drive the terminal engine on the caller's thread.
 */
#include "support/bplus_pair.h"

#include "support/zmodem_receive.h"

namespace bplus_test {

namespace {

int port_get(void* ctx, int timeout_ms) {
    const std::int16_t c = c_waitc(static_cast<hPORT>(ctx), -1, static_cast<std::uint32_t>(timeout_ms));
    // A zero byte is data, so only negative results are sorted; those other than lost carrier
    // count as a time-out.
    if (c >= 0) return c;
    if (c == RX_NO_CARRIER) return bplus_host::LINK_CLOSED;
    return bplus_host::LINK_TIMEOUT;
}

bool port_put(void* ctx, const std::uint8_t* data, std::size_t n) {
    return c_putn(static_cast<hPORT>(ctx), static_cast<std::uint32_t>(n), data) == static_cast<std::int32_t>(n);
}

}  // namespace

bplus_host::Link port_link(hPORT port) { return bplus_host::Link{port, port_get, port_put}; }

std::int16_t receive_on(hPORT port, std::int16_t protocol, xfer_callback_t callback) {
    return xfer_support::receive_direct(port, [&](hPORT p) { return bplus_xfer(p, protocol, 8192, callback); });
}

std::int16_t send_on(hPORT port, const std::string& path, std::int16_t protocol, xfer_callback_t callback) {
    if (fqueue(0, path.c_str()) != 0) return ERR_NO_FILE;
    return fsend(port, 0, protocol, 8192, callback);
}

HostThread::HostThread(const bplus_host::Config& config, hPORT port)
    : config_(config), link_(port_link(port)) {
    (void)set_dtr(port, 1);
    thread_ = std::thread([this, port] {
        report_ = bplus_host::run(config_, link_);
        // A host that gave up hangs up, so a terminal waiting without limit
        // (for the host's DLE) sees its carrier go.
        if (!report_.ok) (void)set_dtr(port, 0);
    });
}

// Destroying a std::thread that is still joinable ends the program, so a test that never called
// join() waits here for the host to finish.
HostThread::~HostThread() {
    if (thread_.joinable()) thread_.join();
}

const bplus_host::Report& HostThread::join() {
    if (thread_.joinable()) thread_.join();
    // The host's thread writes report_ without a lock, so it may be read only after the join
    // above.
    return report_;
}

}  // namespace bplus_test
