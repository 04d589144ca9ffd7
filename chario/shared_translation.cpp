// Translation parameters shared by set_rx_xlat/set_tx_xlat and their getters.
#include "chario/shared_translation.h"

namespace chario_detail {
namespace {

constexpr std::uint32_t PERCENT = 100;

// A water mark as a percentage of the ring, rounded up; 0 without a ring.
std::intptr_t mark_percent(std::uint16_t mark, std::uint16_t size) {
    if (size == 0) return 0;
    const std::uint32_t scaled = PERCENT * mark;
    std::uint32_t q = scaled / size;
    if (scaled % size != 0) q += 1;
    return static_cast<std::intptr_t>(q);
}

// High-water mark from a percentage of the receive ring. Ignored when out of
// 0..100 or when it would not lie above the low mark.
void set_high_water(hPORT port, std::intptr_t value) {
    if (value < 0 || value > static_cast<std::intptr_t>(PERCENT)) return;
    const std::uint32_t size = port->rx_ring.size;
    const std::uint32_t pct = static_cast<std::uint32_t>(value);
    if ((size / PERCENT) * pct > port->rx_low_free.load()) {
        port->rx_high_water.store(static_cast<std::uint16_t>(pct * size / PERCENT));
    }
}

// Low mark (free space below which the remote is throttled) from a
// percentage. Ignored when out of 0..100 or above the high-water mark.
void set_low_water(hPORT port, std::intptr_t value) {
    if (value < 0 || value > static_cast<std::intptr_t>(PERCENT)) return;
    const std::uint32_t step = port->rx_ring.size / PERCENT;
    const std::uint32_t mark = step * static_cast<std::uint32_t>(value);
    if (mark <= port->rx_high_water.load()) {
        port->rx_low_free.store(static_cast<std::uint16_t>(mark));
    }
}

}  // namespace

bool xlat_set_shared(hPORT port, std::int16_t id, std::intptr_t value) {
    const auto low16 = static_cast<std::uint16_t>(value);
    switch (id) {
    case XL_XON: port->xon_char.store(low16); return true;
    case XL_XOFF: port->xoff_char.store(low16); return true;
    case XL_ABORT_KEY: port->xl.abort_key = low16; return true;
    case XL_HIGH_WATER: set_high_water(port, value); return true;
    case XL_LOW_WATER: set_low_water(port, value); return true;
    case XL_CARRIER:
        if (value != 0) port->status |= ST_CARRIER_WATCH;
        else port->status &= ~ST_CARRIER_WATCH;
        return true;
    default: return false;
    }
}

bool xlat_get_shared(hPORT port, std::int16_t id, std::intptr_t* out) {
    switch (id) {
    case XL_XON: *out = port->xon_char.load(); return true;
    case XL_XOFF: *out = port->xoff_char.load(); return true;
    case XL_ABORT_KEY: *out = port->xl.abort_key; return true;
    case XL_HIGH_WATER: *out = mark_percent(port->rx_high_water.load(), port->rx_ring.size); return true;
    case XL_LOW_WATER: *out = mark_percent(port->rx_low_free.load(), port->rx_ring.size); return true;
    case XL_CARRIER: *out = (port->status & ST_CARRIER_WATCH) ? 1 : 0; return true;
    default: return false;
    }
}

}  // namespace chario_detail
