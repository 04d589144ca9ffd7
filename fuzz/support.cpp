/*
 * Holds the process-wide state that fuzz runs share: one machine, and the scripted line in
 * zfake::feed and zfake::wire. open_port loads an input into the feed, and close_port releases the
 * port and empties both buffers before the next input. As the feed is global, opening a second
 * port replaces the first one's unread bytes.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/zmodem_fake.h"
#include "vpc/machine/machine.h"

namespace fuzz {

void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

void machine() {
    // Built on the first call only, so the machine's state carries over from one input to the
    // next.
    static std::unique_ptr<vpc::Machine> one = [] {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        cfg.idle_advances = true;
        return std::make_unique<vpc::Machine>(cfg);
    }();
}

hPORT open_port(const std::uint8_t* line, std::size_t n) {
    machine();
    hPORT port = zfake::open_port();
    if (port == nullptr) check_failed("port_alloc", __FILE__, __LINE__);
    // What arrives after a flush is still read (a modem's reply follows the
    // flush before the command).
    zfake::flush_discards = false;
    zfake::feed.assign(line, line + n);
    return port;
}

void close_port(hPORT port) {
    // What an engine or the modem layer hung on the port (deinit_port's
    // work, for a port that was never opened).
    if (port->modem != nullptr) {
        pc_free(port->modem);
        port->modem = nullptr;
    }
    // The Kermit block has packet and work buffers of its own, so one pc_free would not do.
    if (port->kermit != nullptr) (void)kermit_deinit(port);
    for (void** block : {reinterpret_cast<void**>(&port->ascii), reinterpret_cast<void**>(&port->xmodem),
                         reinterpret_cast<void**>(&port->bplus)}) {
        pc_free(*block);
        *block = nullptr;
    }
    zfake::close_port(port);
    zfake::feed.clear();
    zfake::wire.clear();
}

std::size_t line_left() { return zfake::feed.size(); }

namespace {
std::int16_t carrier_while_bytes(hPORT, std::int16_t id) {
    // Computed at each query, so DCD falls once the last byte is read.
    if (id == UPARM_DCD) return zfake::feed.empty() ? 0 : 1;
    return id == UPARM_CTS || id == UPARM_DSR ? 1 : 0;
}
}  // namespace

void carrier_ends_line(hPORT port) {
    port->drv_get = carrier_while_bytes;
    port->status |= ST_CARRIER_WATCH;
}

std::vector<std::string> split(const std::uint8_t* data, std::size_t n, char sep, std::size_t max_parts) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < n; ++i) {
        // At the limit a separator is kept as data: "a,b,c" with max_parts 2 gives "a" and "b,c".
        // Empty input gives one empty part.
        if (static_cast<char>(data[i]) == sep && parts.size() < max_parts) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    return parts;
}

}  // namespace fuzz
