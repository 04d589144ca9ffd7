// Kermit packet reading over a scripted line, with what a packet carries:
// the input's first byte sets the link's parity (7 bits) and the chunk of
// the rest is what arrives, read packet after packet with k_read_pkt_. A
// Send-Init packet's data goes through k_parse_sinit_, the data of the
// others through k_decode_ with the parameters in effect.
//
// Must hold: results from the documented set (a packet type, K_BAD_PACKET
// or a receive result); the data length within a packet; the parameters a
// Send-Init leaves within what this side can use; decoding within the work
// buffer and terminated; progress on every call.
#include <cstring>

#include "kermit/kermit.h"
#include "support.h"

namespace {

bool documented(std::int16_t r) {
    if (r >= 0 && r <= 0xFF) return true;  // a packet type as received
    return r == K_BAD_PACKET || r == RX_TIMEOUT || r == RX_USER_ABORT || r == RX_NO_CARRIER;
}

void check_sinit(const KermitParams* kp) {
    const std::uint16_t* use = kp->use;
    FUZZ_CHECK(use[KF_MAXL] >= K_MIN_MAXL && use[KF_MAXL] <= K_MAX_LEN);
    FUZZ_CHECK(use[KF_QCTL] != 0 && k_prefix_ok_(static_cast<std::int16_t>(use[KF_QCTL])));
    FUZZ_CHECK(use[KF_QBIN] == 0 || k_prefix_ok_(static_cast<std::int16_t>(use[KF_QBIN])));
    FUZZ_CHECK(use[KF_REPT] == 0 || k_prefix_ok_(static_cast<std::int16_t>(use[KF_REPT])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    hPORT port = fuzz::open_port(data + 1, size - 1);
    if (data[0] & 1) port->parity = 2;  // even: a 7-bit link
    FUZZ_CHECK(k_init_(port) == 0);
    fuzz::carrier_ends_line(port);
    KermitParams* kp = port->kermit;
    for (std::size_t calls = 0; calls <= size; ++calls) {
        const std::size_t before = fuzz::line_left();
        const std::int16_t r = k_read_pkt_(port);
        FUZZ_CHECK(documented(r));
        FUZZ_CHECK(kp->rx_length >= 0 && KP_DATA + kp->rx_length < static_cast<int>(kp->buffer_size));
        FUZZ_CHECK(std::memchr(kp->rx_pkt, '\0', kp->buffer_size) != nullptr);
        if (r == K_SINIT) {
            k_parse_sinit_(kp);
            check_sinit(kp);
        } else if (r > 0) {
            const std::int16_t n = k_decode_(kp->rx_pkt + KP_DATA, kp->work, K_WORK_SIZE, kp->rx_length,
                                             static_cast<std::int16_t>(kp->use[KF_QCTL]),
                                             static_cast<std::int16_t>(kp->use[KF_QBIN]),
                                             static_cast<std::int16_t>(kp->use[KF_REPT]));
            FUZZ_CHECK(n >= -1 && n < static_cast<std::int16_t>(K_WORK_SIZE));
            if (n >= 0) FUZZ_CHECK(kp->work[n] == 0);
        }
        FUZZ_CHECK(fuzz::line_left() < before || r < 0);
        if (fuzz::line_left() == 0) break;
    }
    fuzz::close_port(port);
    return 0;
}
