// The PC's serial-port address map: the I/O base addresses that port numbers
// 1..8 stand for (COM1 and COM2, then the four-port card addresses). The
// driver maps a port number through it; the virtual PC names its lines after
// it (CARAVEL_COM<n>).
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<std::uint16_t, 8> COM_PORT_BASES = {0x3F8,  0x2F8,  0x3220, 0x3228,
                                                               0x4220, 0x4228, 0x5220, 0x5228};
inline constexpr int COM_PORT_COUNT = static_cast<int>(COM_PORT_BASES.size());
