// Kermit packets: the type-1 and type-3 block checks, building and reading packets,
// the Send-Init data field both ways, and the short packets (ACK, NAK,
// Error) both directions send.
//
// Wire format of one packet (all but MARK and the data printable):
//
//   MARK  LEN  SEQ  TYPE  data...  CHECK  EOL
//
// LEN = tochar(data length + 2 + check length) counts SEQ, TYPE, the data
// and CHECK; SEQ is the sequence modulo 64; CHECK is the check over
// LEN..data: one character of type 1, or three of type 3 (the CRC's bits
// 15-12, 11-6 and 5-0, each through tochar). A Send-Init always carries
// type 1, and so does its ACK; every other packet carries the type the
// exchange agreed on (kp->use[KF_CHKT]).
//
// Where the reader departs from the classic description, and why:
// - A LEN below 3 is a bad packet (it would give a negative data length).
// - A LEN of 95 (DEL) is taken: C-Kermit sends it with the type-3 check
//   when this side's MAXL is 94.
// - The character after CHECK must be a line end (the EOL this side asked
//   for, CR or LF) when one follows at once: anything else means LEN
//   claimed fewer characters than the packet has (a damaged LEN whose
//   check happened to match), and the packet is refused.
// - A remote TIME of 0 would make every wait a single look: the default of
//   5 seconds applies instead.
// - An Error packet is sent again (three times at most) while the reply
//   shows the remote did not take it: an ACK of its own number (the remote
//   had the unanswered packet of that number and took ours as it again;
//   the next one carries the number it expects), or the remote's next
//   packet (it threw ours away with its input). The remote then stops at
//   once rather than by its time-outs.
#include <cstring>

#include "chario/chario.h"
#include "kermit/kermit.h"
#include "xfer/xfer.h"

namespace {

constexpr std::uint16_t SUM_MASK = 0x0FFF;
constexpr std::uint16_t CRC_POLY_REFLECTED = 0x8408;  // x^16 + x^12 + x^5 + 1, low bit first
constexpr std::uint16_t TYPE3_LENGTH = 3;
// SEQ and TYPE: what LEN counts besides the data and the check.
constexpr std::uint16_t SEQ_TYPE = 2;
constexpr std::uint16_t MS_PER_SECOND = 1000;
constexpr std::uint32_t LINE_END_WAIT_MS = 55;  // one BIOS tick: the EOL follows CHECK directly
constexpr std::int16_t CR = 13;
constexpr std::int16_t LF = 10;
// An Error packet the remote did not take goes again, this often in all.
constexpr int K_ERROR_TRIES = 3;

std::uint8_t low8(std::int16_t c) { return static_cast<std::uint8_t>(c & 0xFF); }

// Characters of a packet as they were received: 7 bits on a parity line.
std::int16_t as_received(const KermitParams* kp, std::int16_t c) {
    return static_cast<std::int16_t>(c & (kp->parity != 0 ? 0x7F : 0xFF));
}

std::uint32_t char_wait_ms(const KermitParams* kp) {
    const std::uint16_t secs = kp->use[KF_TIME] != 0 ? kp->use[KF_TIME] : K_REMOTE_TIME;
    return static_cast<std::uint32_t>(secs) * MS_PER_SECOND;
}

// The check a packet of `type` carries: type 1 on a Send-Init (its ACK is
// built by the receiver with type 1 in effect), else what is agreed.
std::uint16_t packet_check(const KermitParams* kp, std::int16_t type) {
    return type == K_SINIT ? K_CHKT_SUM : kp->use[KF_CHKT];
}

// A receive failure that ends a packet read at once.
bool hard_failure(std::int16_t c) { return c == RX_USER_ABORT || c == RX_NO_CARRIER; }

// After CHECK: 0 when the packet ends there (a line end follows, or
// nothing at once), K_BAD_PACKET when another character follows, or the
// keyboard abort or carrier loss that came instead.
std::int16_t packet_end(hPORT port, const KermitParams* kp) {
    const std::int16_t c = c_waitc(port, -1, LINE_END_WAIT_MS);
    if (hard_failure(c)) return c;
    if (c < 0) return 0;
    const std::int16_t ch = as_received(kp, c);
    const bool line_end = ch == static_cast<std::int16_t>(kp->announced[KF_EOL]) || ch == CR || ch == LF;
    return line_end ? 0 : K_BAD_PACKET;
}

// Send-Init field i (1-based) of the packet just read, or -1 when absent.
std::int16_t sinit_field(const KermitParams* kp, int i) {
    if (i > kp->rx_length) return -1;
    return static_cast<std::uint8_t>(kp->rx_pkt[KP_DATA + i - 1]);
}

void parse_qbin(KermitParams* kp, std::int16_t m) {
    std::uint16_t& announced = kp->announced[KF_QBIN];
    std::uint16_t& use = kp->use[KF_QBIN];
    if (announced == K_WONT_QBIN) {
        use = 0;
    } else if (m == static_cast<std::int16_t>(K_WILL_QBIN) && k_prefix_ok_(static_cast<std::int16_t>(announced))) {
        // The remote will prefix if asked, and this side asks: as it is.
    } else if (!k_prefix_ok_(m)) {
        use = 0;
    } else if (m == static_cast<std::int16_t>(announced) || announced == K_WILL_QBIN) {
        use = announced = static_cast<std::uint16_t>(m);
    }
}

void parse_rept(KermitParams* kp, std::int16_t m) {
    if (k_prefix_ok_(m) && k_prefix_ok_(static_cast<std::int16_t>(kp->announced[KF_REPT]))) {
        kp->use[KF_REPT] = kp->announced[KF_REPT] = static_cast<std::uint16_t>(m);
    } else {
        kp->use[KF_REPT] = 0;
    }
}

}  // namespace

std::uint16_t k_sum12_(const char* chars, std::uint16_t count, std::uint16_t parity) {
    const std::uint8_t mask = parity != 0 ? 0x7F : 0xFF;
    std::uint32_t s = 0;
    for (std::uint16_t i = 0; i < count; ++i) s += static_cast<std::uint8_t>(chars[i]) & mask;
    return static_cast<std::uint16_t>(s & SUM_MASK);
}

std::int16_t k_check1_(std::uint16_t sum) {
    return k_tochar(static_cast<std::int16_t>((sum + ((sum & 192) / 64)) & 63));
}

std::uint16_t k_crc16_(const char* chars, std::uint16_t count, std::uint16_t parity) {
    const std::uint8_t mask = parity != 0 ? 0x7F : 0xFF;
    std::uint16_t crc = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(chars[i]) & mask));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ CRC_POLY_REFLECTED : crc >> 1);
        }
    }
    return crc;
}

std::uint16_t k_check_length_(std::uint16_t chkt) { return chkt == K_CHKT_CRC ? TYPE3_LENGTH : 1; }

void k_check_chars_(const char* chars, std::uint16_t count, std::uint16_t parity, std::uint16_t chkt, char* out) {
    if (chkt != K_CHKT_CRC) {
        out[0] = static_cast<char>(k_check1_(k_sum12_(chars, count, parity)));
        return;
    }
    const std::uint16_t crc = k_crc16_(chars, count, parity);
    out[0] = static_cast<char>(k_tochar(static_cast<std::int16_t>((crc >> 12) & 0x0F)));
    out[1] = static_cast<char>(k_tochar(static_cast<std::int16_t>((crc >> 6) & 0x3F)));
    out[2] = static_cast<char>(k_tochar(static_cast<std::int16_t>(crc & 0x3F)));
}

bool k_prefix_ok_(std::int16_t c) { return (c >= 33 && c <= 63) || (c >= 96 && c <= 126); }

void k_build_pkt_(KermitParams* kp, const char* data, std::int16_t type) {
    char* p = kp->tx_pkt;
    const std::uint16_t chkt = packet_check(kp, type);
    const std::uint16_t check_len = k_check_length_(chkt);
    // The data area leaves room for CHECK, EOL and the terminating NUL; the
    // remote takes no more than MAXL - 2 - check length data characters.
    const std::uint16_t area = static_cast<std::uint16_t>(kp->buffer_size - KP_DATA - check_len - 2);
    const std::uint16_t overhead = static_cast<std::uint16_t>(SEQ_TYPE + check_len);
    std::uint16_t limit = kp->use[KF_MAXL] > overhead ? static_cast<std::uint16_t>(kp->use[KF_MAXL] - overhead) : 0;
    if (limit > area) limit = area;
    if (data != nullptr) {
        std::memset(p + KP_DATA, 0, static_cast<std::size_t>(kp->buffer_size - KP_DATA));
        for (std::uint16_t i = 0; i < limit && data[i] != '\0'; ++i) p[KP_DATA + i] = data[i];
    }
    const std::uint16_t n = static_cast<std::uint16_t>(::strnlen(p + KP_DATA, area));
    p[KP_MARK] = static_cast<char>(kp->use[KF_MARK]);
    p[KP_LEN] = static_cast<char>(k_tochar(static_cast<std::int16_t>(n + overhead)));
    p[KP_SEQ] = static_cast<char>(k_tochar(static_cast<std::int16_t>(kp->sequence % 64)));
    p[KP_TYPE] = static_cast<char>(type);
    k_check_chars_(p + KP_LEN, static_cast<std::uint16_t>(n + 3), kp->parity, chkt, p + KP_DATA + n);
    p[KP_DATA + n + check_len] = static_cast<char>(kp->use[KF_EOL]);
    p[KP_DATA + n + check_len + 1] = '\0';
}

std::int16_t k_read_pkt_(hPORT port) {
    KermitParams* kp = port->kermit;
    char* p = kp->rx_pkt;
    std::memset(p, 0, kp->buffer_size);
    kp->rx_type = 0;
    const std::uint32_t wait = char_wait_ms(kp);

    std::int16_t c = c_waitc(port, static_cast<std::int16_t>(kp->use[KF_MARK]), wait);
    if (c < 0) return c;
    p[KP_MARK] = static_cast<char>(low8(c));
    if ((c = c_waitc(port, -1, wait)) < 0) return c;
    p[KP_LEN] = static_cast<char>(low8(c));
    const std::int16_t len = k_unchar(as_received(kp, c));
    if (len > K_MAX_RX_LEN || len < K_MIN_LEN) return K_BAD_PACKET;
    if ((c = c_waitc(port, -1, wait)) < 0) return c;
    p[KP_SEQ] = static_cast<char>(low8(c));
    kp->rx_seq = static_cast<std::uint16_t>(k_unchar(as_received(kp, c)));
    if ((c = c_waitc(port, -1, wait)) < 0) return hard_failure(c) ? c : K_BAD_PACKET;
    p[KP_TYPE] = static_cast<char>(low8(c));
    kp->rx_type = as_received(kp, c);
    const std::uint16_t chkt = packet_check(kp, kp->rx_type);
    const auto check_len = static_cast<std::int16_t>(k_check_length_(chkt));
    if (len < SEQ_TYPE + check_len) return K_BAD_PACKET;
    kp->rx_length = static_cast<std::int16_t>(len - SEQ_TYPE - check_len);

    for (std::int16_t i = 0; i < kp->rx_length; ++i) {
        if ((c = c_waitc(port, -1, wait)) < 0) return hard_failure(c) ? c : K_BAD_PACKET;
        p[KP_DATA + i] = static_cast<char>(low8(c));
    }
    char want[TYPE3_LENGTH] = {};
    k_check_chars_(p + KP_LEN, static_cast<std::uint16_t>(kp->rx_length + 3), kp->parity, chkt, want);
    bool check_ok = true;
    for (std::int16_t i = 0; i < check_len; ++i) {
        if ((c = c_waitc(port, -1, wait)) < 0) return c;
        p[KP_DATA + kp->rx_length + i] = static_cast<char>(low8(c));
        check_ok = check_ok && as_received(kp, c) == static_cast<std::uint8_t>(want[i]);
    }
    if (!check_ok) return K_BAD_PACKET;
    if (const std::int16_t end = packet_end(port, kp); end != 0) return end;
    return kp->rx_type;
}

void k_build_sinit_(KermitParams* kp) {
    kp->sequence = 0;
    std::memset(kp->tx_pkt, 0, kp->buffer_size);
    const std::uint16_t* a = kp->announced;
    char* d = kp->tx_pkt + KP_DATA;
    d[0] = static_cast<char>(k_tochar(static_cast<std::int16_t>(a[KF_MAXL])));
    d[1] = static_cast<char>(k_tochar(static_cast<std::int16_t>(a[KF_TIME])));
    d[2] = static_cast<char>(k_tochar(static_cast<std::int16_t>(a[KF_NPAD])));
    d[3] = static_cast<char>(k_ctl(static_cast<std::int16_t>(a[KF_PADC])));
    d[4] = static_cast<char>(k_tochar(static_cast<std::int16_t>(a[KF_EOL])));
    d[5] = static_cast<char>(a[KF_QCTL]);
    d[6] = static_cast<char>(a[KF_QBIN]);
    d[7] = static_cast<char>(a[KF_CHKT]);
    d[8] = static_cast<char>(a[KF_REPT]);
}

void k_parse_sinit_(KermitParams* kp) {
    std::uint16_t* use = kp->use;
    std::int16_t f = sinit_field(kp, 1);
    std::int16_t maxl = f < 0 ? static_cast<std::int16_t>(K_REMOTE_MAXL) : k_unchar(f);
    if (maxl < static_cast<std::int16_t>(K_MIN_MAXL) || maxl > K_MAX_LEN) maxl = static_cast<std::int16_t>(K_REMOTE_MAXL);
    use[KF_MAXL] = static_cast<std::uint16_t>(maxl);

    f = sinit_field(kp, 2);
    const std::int16_t time = f < 0 ? static_cast<std::int16_t>(K_REMOTE_TIME) : k_unchar(f);
    use[KF_TIME] = static_cast<std::uint16_t>(time < 0 ? K_REMOTE_TIME : time);
    f = sinit_field(kp, 3);
    const std::int16_t npad = f < 0 ? 0 : k_unchar(f);
    use[KF_NPAD] = static_cast<std::uint16_t>(npad < 0 ? 0 : npad);
    f = sinit_field(kp, 4);
    use[KF_PADC] = static_cast<std::uint16_t>(f < 0 ? 0 : k_ctl(f));
    f = sinit_field(kp, 5);
    const std::int16_t eol = f < 0 ? static_cast<std::int16_t>(K_DEF_EOL) : k_unchar(f);
    use[KF_EOL] = static_cast<std::uint16_t>(eol < 2 || eol > 31 ? K_DEF_EOL : eol);

    f = sinit_field(kp, 6);
    const std::int16_t qctl = f < 0 ? static_cast<std::int16_t>(K_DEF_QCTL) : f;
    if (k_prefix_ok_(qctl)) use[KF_QCTL] = static_cast<std::uint16_t>(qctl);
    f = sinit_field(kp, 7);
    parse_qbin(kp, f < 0 ? 0 : f);
    // Type 3 only when both ask for it; anything else (type 2 included,
    // which this side does not offer) is type 1.
    f = sinit_field(kp, 8);
    const bool both_crc = f == static_cast<std::int16_t>(K_CHKT_CRC) && kp->announced[KF_CHKT] == K_CHKT_CRC;
    use[KF_CHKT] = both_crc ? K_CHKT_CRC : K_CHKT_SUM;
    f = sinit_field(kp, 9);
    parse_rept(kp, f < 0 ? 0 : f);
    kp->rx_length = static_cast<std::int16_t>(use[KF_MAXL] - K_MIN_LEN);
}

std::int16_t k_send_numbered_(hPORT port, std::int16_t type, std::uint16_t seq) {
    KermitParams* kp = port->kermit;
    const std::uint16_t current = kp->sequence;
    kp->sequence = seq;
    k_build_pkt_(kp, "", type);
    kp->sequence = current;
    if (type == K_NAK) xfer_event(port, port->xfer, XFER_NAK_SENT, seq);
    if (type == K_ACK) xfer_event(port, port->xfer, XFER_ACK_SENT, seq);
    return c_puts(port, kp->tx_pkt);
}

std::int16_t k_send_short_(hPORT port, std::int16_t type) {
    return k_send_numbered_(port, type, port->kermit->sequence);
}

std::int16_t k_exchange_(hPORT port) {
    (void)c_rxflush(port, 0);
    if (const std::int16_t r = c_puts(port, port->kermit->tx_pkt); r != 0) return r;
    return k_read_pkt_(port);
}

void k_send_error_(hPORT port, const char* text) {
    KermitParams* kp = port->kermit;
    XferRecord* xr = port->xfer;
    xfer_event(port, xr, XFER_KERMIT_PKT + KPKT_ERROR, kp->sequence);
    for (int round = 0; round < K_ERROR_TRIES; ++round) {
        k_build_pkt_(kp, text, K_ERROR);
        const std::int16_t r = k_exchange_(port);
        if (r == K_NAK) xfer_event(port, xr, XFER_NAK_RCVD, 0);
        if (r == K_BAD_PACKET) xfer_event(port, xr, XFER_NO_START, 1);
        // Silence (the remote stopped), its own Error packet in answer, or
        // a failure here: done.
        if (r <= 0 || r == K_ERROR) return;
        if (r == K_ACK) {
            const bool taken_as_old = kp->rx_seq == kp->sequence % 64;
            ++kp->sequence;
            // An ACK with the Error packet's own number: the remote had the
            // unanswered packet of that number and took ours as it again.
            // The Error packet goes once more with the number it waits for.
            if (!taken_as_old) return;
        }
        // Any other packet: the remote went on without it (it had thrown
        // it away with the input before its next packet). Once more.
    }
}
