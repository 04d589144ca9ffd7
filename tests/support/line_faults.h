// Fault builders for one direction of the null-modem cable (vpc::LineFaults),
// shared by the engines' fault matrices: seeded bit errors and drops, a
// noise burst at a byte offset, the carrier lost after a byte offset.
#pragma once

#include <cstdint>

#include "vpc/machine/machine.h"

namespace linefaults {

inline vpc::LineFaults bits(double rate, std::uint64_t seed) {
    vpc::LineFaults f;
    f.seed = seed;
    f.bit_error_rate = rate;
    return f;
}

inline vpc::LineFaults drops(double rate, std::uint64_t seed) {
    vpc::LineFaults f;
    f.seed = seed;
    f.drop_rate = rate;
    return f;
}

inline vpc::LineFaults noise(std::int64_t at, std::uint32_t length) {
    vpc::LineFaults f;
    f.noise_at = at;
    f.noise_length = length;
    return f;
}

inline vpc::LineFaults carrier_loss(std::int64_t at) {
    vpc::LineFaults f;
    f.carrier_loss_at = at;
    return f;
}

}  // namespace linefaults
