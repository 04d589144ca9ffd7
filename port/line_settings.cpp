// Device-independent line format and modem-control calls.
//
// Each setter records the requested value in the port record first and then
// asks the driver, so the record holds the request even when the driver
// refuses it (c_open_ and the transfer engines re-apply recorded values).
// The getters always ask the hardware through the driver.
#include "port/port.h"

static std::int16_t drv_get(hPORT port, std::int16_t id) {
    if (port == nullptr || port->drv_get == nullptr) return -1;
    return port->drv_get(port, id);
}

static std::int16_t drv_set(hPORT port, std::int16_t id, std::int16_t value) {
    if (port == nullptr || port->drv_set == nullptr) return -1;
    return port->drv_set(port, id, value);
}

// Records `value` in the port record's `field`, then asks the driver.
static std::int16_t set_recorded(hPORT port, std::uint16_t Port::*field, std::int16_t id, std::int16_t value) {
    if (port == nullptr) return -1;
    port->*field = static_cast<std::uint16_t>(value);
    return drv_set(port, id, value);
}

std::int16_t get_databits(hPORT port) { return drv_get(port, UPARM_DATABITS); }
std::int16_t get_parity(hPORT port) { return drv_get(port, UPARM_PARITY); }
std::int16_t get_stopbits(hPORT port) { return drv_get(port, UPARM_STOPBITS); }
std::int16_t get_loopback(hPORT port) { return drv_get(port, UPARM_LOOPBACK); }
std::int16_t get_cts(hPORT port) { return drv_get(port, UPARM_CTS); }
std::int16_t get_dcd(hPORT port) { return drv_get(port, UPARM_DCD); }
std::int16_t get_dsr(hPORT port) { return drv_get(port, UPARM_DSR); }
std::int16_t get_ri(hPORT port) { return drv_get(port, UPARM_RI); }
std::int16_t get_dtr(hPORT port) { return drv_get(port, UPARM_DTR); }
std::int16_t get_rts(hPORT port) { return drv_get(port, UPARM_RTS); }

std::int32_t get_speed(hPORT port) {
    if (port == nullptr || port->drv_get_speed == nullptr) return -1;
    return port->drv_get_speed(port);
}

std::int16_t set_databits(hPORT port, std::int16_t n) { return set_recorded(port, &Port::databits, UPARM_DATABITS, n); }

// Reports 0 even when the driver refuses the value (callers rely on it).
std::int16_t set_parity(hPORT port, std::int16_t p) {
    if (port == nullptr) return -1;
    (void)set_recorded(port, &Port::parity, UPARM_PARITY, p);
    return 0;
}

std::int16_t set_stopbits(hPORT port, std::int16_t s) { return set_recorded(port, &Port::stopbits, UPARM_STOPBITS, s); }

std::int16_t set_loopback(hPORT port, std::int16_t on) { return drv_set(port, UPARM_LOOPBACK, on); }

std::int16_t set_speed(hPORT port, std::int32_t speed) {
    if (port == nullptr) return -1;
    port->speed = speed;
    if (port->drv_set_speed == nullptr) return -1;
    return port->drv_set_speed(port, speed);
}

// The UART driver holds the break for 300 ms whatever `value` says.
std::int16_t send_break(hPORT port, std::int16_t value) { return drv_set(port, UPARM_BREAK, value); }

std::int16_t set_dtr(hPORT port, std::int16_t on) { return set_recorded(port, &Port::dtr, UPARM_DTR, on); }

std::int16_t set_rts(hPORT port, std::int16_t on) { return set_recorded(port, &Port::rts, UPARM_RTS, on); }
