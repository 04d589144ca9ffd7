/*
 * Builds Kermit packets and picks them back out of a captured byte stream. Both directions use
 * check_of, so the check is computed over the same span: LEN up to the last data character.
 */
#include "support/kermit_wire.h"

namespace kwire {

namespace {

char check_of(const std::string& chars, bool parity) {
    unsigned s = 0;
    for (char c : chars) s += static_cast<unsigned char>(c) & (parity ? 0x7Fu : 0xFFu);
    s &= 0xFFF;
    // Folds the top two bits of the low byte into the lower six, then makes the result printable.
    // For an empty 'Y' packet with number 0, 35 + 32 + 89 = 156; 156 + 2 = 158, its low six bits
    // are 30, and the check is 62, '>'.
    return static_cast<char>(((s + ((s & 192) / 64)) & 63) + 32);
}

}  // namespace

std::string packet(int seq, char type, const std::string& data, bool parity) {
    std::string p;
    // LEN counts SEQ, TYPE, the data and the check, hence the 3; 91 data characters give '~', the
    // last printable value.
    p += static_cast<char>(data.size() + 3 + 32);
    p += static_cast<char>(seq % 64 + 32);
    p += type;
    p += data;
    p += check_of(p, parity);
    return "\x01" + p + "\r";
}

std::vector<Packet> packets_in(const std::vector<std::uint8_t>& stream) {
    std::vector<Packet> out;
    std::size_t i = 0;
    while (i < stream.size()) {
        if (stream[i++] != 1) continue;
        if (i >= stream.size()) break;
        const int len = stream[i] - 32;
        if (len < 3 || i + static_cast<std::size_t>(len) >= stream.size() + 0) break;
        // LEN itself is included and the check is not, so these are also len characters, and the
        // check sits at i + len.
        const std::string body(stream.begin() + static_cast<std::ptrdiff_t>(i),
                               stream.begin() + static_cast<std::ptrdiff_t>(i) + len);
        const char check = static_cast<char>(stream[i + static_cast<std::size_t>(len)]);
        // On a bad check, i stays just after the SOH, so a packet starting inside the damaged one
        // is still found.
        if (check_of(body, false) == check) {
            out.push_back({body[2], body[1] - 32, body.substr(3)});
            i += static_cast<std::size_t>(len) + 1;
        }
    }
    return out;
}

std::string summary(const std::vector<Packet>& packets) {
    std::string s;
    for (const Packet& p : packets) {
        if (!s.empty()) s += ' ';
        s += p.type;
        s += std::to_string(p.seq);
    }
    return s;
}

}  // namespace kwire
