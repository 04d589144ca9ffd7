// Kermit packets for tests, built and split independently of the engine:
// what a scripted peer sends and how the tests read back what the engine
// sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwire {

// One packet: SOH, LEN, SEQ, TYPE, data, the type-1 check (over 7-bit
// characters when `parity`), CR.
std::string packet(int seq, char type, const std::string& data, bool parity = false);

struct Packet {
    char type;
    int seq;
    std::string data;
};
// The packets in a byte stream, in order (characters outside packets are
// skipped; a packet whose check fails is left out).
std::vector<Packet> packets_in(const std::vector<std::uint8_t>& stream);
// Their types and numbers as text, "Y0 Y1 N3 ...", for comparisons.
std::string summary(const std::vector<Packet>& packets);

}  // namespace kwire
