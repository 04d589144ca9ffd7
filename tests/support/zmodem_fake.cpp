/*
 * Replaces the serial line with two global byte queues: the port operations read from the front of
 * feed and append to wire. A test fills feed, runs engine code on the port and looks at wire.
 * Frames for the other side are built by the engine's own send routines, which leave them in wire
 * until they are moved to feed. The ports set up here share both queues, so one conversation runs
 * at a time.
 */
#include "support/zmodem_fake.h"

namespace zfake {

std::deque<std::uint8_t> feed;
Bytes wire;
bool flush_discards = true;

namespace {

std::int16_t rxstat(hPORT) { return static_cast<std::int16_t>(feed.empty() ? 0 : 1); }
std::int16_t read(hPORT) {
    if (feed.empty()) return -1;
    const std::uint8_t c = feed.front();
    feed.pop_front();
    // The byte is widened from an unsigned type, so 0xFF comes back as 255 and stays distinct from
    // the -1 of an empty feed.
    return c;
}
std::int16_t txstat(hPORT) { return 1; }
std::int16_t write(hPORT, std::int16_t ch) {
    wire.push_back(static_cast<std::uint8_t>(ch));
    return 0;
}
// Returns the number of bytes waiting, also when flush_discards is false and they stay in the
// feed.
std::int16_t rxflush(hPORT, std::uint16_t) {
    const auto n = static_cast<std::int16_t>(feed.size());
    if (flush_discards) feed.clear();
    return n;
}
std::int16_t txflush(hPORT, std::uint16_t) { return 0; }
std::int16_t no_xlat_set(hPORT, std::int16_t, std::intptr_t) { return -1; }
std::intptr_t no_xlat_get(hPORT, std::int16_t) { return -1; }
std::int32_t speed(hPORT port) { return port->speed; }
std::int16_t drv_get(hPORT, std::int16_t id) { return id == UPARM_DCD || id == UPARM_CTS || id == UPARM_DSR ? 1 : 0; }
std::int16_t drv_set(hPORT, std::int16_t, std::int16_t) { return 0; }

}  // namespace

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

hPORT open_port() {
    // The queues outlive a port, so they are reset here; opening a second port also wipes what the
    // first one had pending.
    feed.clear();
    wire.clear();
    flush_discards = true;
    hPORT port = port_alloc();
    if (port == nullptr) return nullptr;
    port->op_rxstat = rxstat;
    port->op_read = read;
    port->op_txstat = txstat;
    port->op_write = write;
    port->op_putn = c_putn_;
    port->op_puts = c_puts_;
    port->op_rxflush = rxflush;
    port->op_txflush = txflush;
    port->drv_rxflush = rxflush;
    port->drv_txflush = txflush;
    port->drv_set_rx_xlat = no_xlat_set;
    port->drv_set_tx_xlat = no_xlat_set;
    port->drv_get_rx_xlat = no_xlat_get;
    port->drv_get_tx_xlat = no_xlat_get;
    port->drv_get_speed = speed;
    port->drv_get = drv_get;
    port->drv_set = drv_set;
    port->speed = 2400;
    if (zmodem_set(port, XPARM_INIT, 0) != 0) return port;
    port->zmodem->char_timeout = 200;
    return port;
}

void close_port(hPORT port) {
    (void)zmodem_set(port, XPARM_RELEASE, 0);
    port_free(port);
}

void loop_back() {
    feed.insert(feed.end(), wire.begin(), wire.end());
    wire.clear();
}

void push(const Bytes& b) { feed.insert(feed.end(), b.begin(), b.end()); }

void hex(hPORT port, std::int16_t type, std::uint32_t value) {
    std::uint8_t h[4];
    stohdr_(h, value);
    z_s_hh_(port, type, h);
}

// The CRC choice is stored in the port's ZMODEM block before the header is sent, and it stays in
// force there after the call.
void bin(hPORT port, std::int16_t type, std::uint32_t value, std::int16_t crc32) {
    port->zmodem->crc32 = crc32;
    std::uint8_t h[4];
    stohdr_(h, value);
    z_s_hb_(port, type, h);
}

void flags(hPORT port, std::int16_t type, std::uint8_t zf0, std::uint8_t zf1, std::int16_t crc32) {
    port->zmodem->crc32 = crc32;
    std::uint8_t h[4] = {0, 0, 0, 0};
    h[ZF0] = zf0;
    h[ZF1] = zf1;
    z_s_hb_(port, type, h);
}

void data(hPORT port, const Bytes& d, std::uint8_t end, std::int16_t crc32) {
    port->zmodem->crc32 = crc32;
    z_s_data_(port, d.data(), static_cast<std::uint16_t>(d.size()), end);
}

void take() {
    feed.insert(feed.end(), wire.begin(), wire.end());
    wire.clear();
}

std::vector<Header> headers_in(const Bytes& stream) {
    // Reads the stream back through a scratch port's header reader.
    std::vector<Header> out;
    // The scratch port works on the same global queues, so both are put aside and restored at the
    // end; the caller's conversation is not disturbed.
    const std::deque<std::uint8_t> saved_feed = feed;
    const Bytes saved_wire = wire;
    feed.assign(stream.begin(), stream.end());
    hPORT p = port_alloc();
    p->op_rxstat = rxstat;
    p->op_read = read;
    p->op_txstat = txstat;
    p->op_write = write;
    p->op_putn = c_putn_;
    p->op_puts = c_puts_;
    (void)zmodem_set(p, XPARM_INIT, 0);
    // The stream is complete from the start, so there is nothing to wait for when it runs out.
    p->zmodem->char_timeout = 0;
    p->zmodem->speed = 0;
    while (!feed.empty()) {
        std::uint8_t h[4];
        const std::int16_t t = z_r_h_(p, h);
        // A time-out ends the loop only when the feed is used up; with bytes left, the search goes
        // on behind the point it reached.
        if (t == RX_TIMEOUT && feed.empty()) break;
        // Escaped data bytes are ZDLE pairs, which a search counts as CANs.
        if (t >= 0 && t < 0x100 && t != ZCAN) out.push_back({t, p->zmodem->rx_pos});
    }
    (void)zmodem_set(p, XPARM_RELEASE, 0);
    port_free(p);
    feed = saved_feed;
    wire = saved_wire;
    return out;
}

}  // namespace zfake
