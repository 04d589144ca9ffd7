// A virtual PC with one UART at COM1 (3F8, IRQ 4) plugged into a given line
// backend, and the port opened on it the way CARAVEL opens its port:
// 8 data bits, no parity, one stop bit, 8192-byte interrupt rings.
#pragma once

#include <cstdint>
#include <memory>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace modemtest {

class PortRig {
public:
    PortRig(const vpc::MachineConfig& config, std::unique_ptr<vpc::Backend> line,
            std::int32_t speed = 9600, double clock_multiple = 1);
    ~PortRig();
    PortRig(const PortRig&) = delete;
    PortRig& operator=(const PortRig&) = delete;

    hPORT port = nullptr;

private:
    std::unique_ptr<vpc::Machine> machine_;
};

// Virtual milliseconds since `start_ns`.
double ms_since(std::uint64_t start_ns);

}  // namespace modemtest
