// B Plus tests on the in-process null-modem pair: the terminal engine on
// port A, the host engine of tools/bplus_host on port B in a thread of its
// own, talking through the character I/O layer on the virtual clock.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "caravel.h"
#include "tools/bplus_host/host.h"

namespace bplus_test {

// The host's link over a port: characters through c_waitc and c_putn, so
// time-outs follow the virtual clock; carrier loss closes the link.
bplus_host::Link port_link(hPORT port);

// The receive front end's work without touching kbd_clear_ (the other
// thread reads it): a record with its receive buffer, then the engine.
std::int16_t receive_on(hPORT port, std::int16_t protocol, xfer_callback_t callback = nullptr);

// Sends one file through queue 0 with fsend.
std::int16_t send_on(hPORT port, const std::string& path, std::int16_t protocol,
                     xfer_callback_t callback = nullptr);

// A host session running in its own thread until join(). The port's DTR
// is raised at the start and dropped when the host fails.
class HostThread {
public:
    HostThread(const bplus_host::Config& config, hPORT port);
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    const bplus_host::Report& join();

private:
    bplus_host::Config config_;
    bplus_host::Link link_;
    bplus_host::Report report_;
    std::thread thread_;
};

}  // namespace bplus_test
