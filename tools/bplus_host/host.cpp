// The host's half of a B Plus session (see host.h).
//
// Session, host side:
//   login()         ENQ until the terminal answers DLE ["+" ["+"] DLE] digit
//   exchange_plus() our "+" packet; the terminal's "+" answers it (and is
//                   acknowledged); both sides negotiate the same way
//   download()      TD --ack or Tr--> [Tf] [TI] N... TC  (we send)
//   upload()        TU --the first N answers it--> N... TC  (we receive)
//
// Sending: at most WS in effect + 1 packets unacknowledged; an
// acknowledgement settles the packet it names and all before it; NAK or
// silence --> resync(): ENQ ENQ, the terminal answers with the digit of the
// last packet it accepted, the rest goes out again. Receiving: the next
// packet in turn is taken and acknowledged, the one taken last is
// acknowledged again, anything else is answered with NAK (once until the
// terminal resynchronises).
#include "tools/bplus_host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace bplus_host {

namespace {

constexpr std::uint8_t ETX = 0x03, ENQ = 0x05, DLE = 0x10, NAK = 0x15, XON = 0x11, XOFF = 0x13;
constexpr std::uint8_t CR = 0x0D, LF = 0x0A;
constexpr std::uint8_t HIGH_BIT = 0x80;
constexpr int SEQ_MOD = 10;
constexpr std::size_t MAX_DATA = 1027;     // the terminal refuses 1028 data bytes
constexpr std::size_t MAX_AHEAD = 8;       // keeps the unacknowledged digits distinct
constexpr int NOISE_LIMIT = 4096;          // stray characters taken as one time-out
constexpr std::size_t NAME_LIMIT = 200;
constexpr int NAME_WAIT_MS = 30000;
constexpr int ENQ_INTERVAL_MS = 1000;
constexpr std::uint16_t BLOCK_UNIT = 128;
constexpr std::uint16_t CLASSIC_BLOCK = 512;
// Quoted by classic B and by quote level 0.
constexpr std::uint8_t kClassicQuoted[] = {0x00, ETX, ENQ, DLE, XON, XOFF, NAK};

using Bytes = std::vector<std::uint8_t>;

struct Packet {
    std::uint8_t seq = 0;
    std::uint8_t type = 0;
    Bytes data;
};

enum class Ev { Packet, BadPacket, Ack, Nak, Enq, Timeout, Closed };
struct Event {
    Ev kind = Ev::Timeout;
    std::uint8_t digit = 0;
    Packet packet;
};

enum class Turn { New, Repeat, OutOfTurn };

struct Host {
    const Config& cfg;
    const Link& link;
    Report& rep;
    // Negotiated (the host's view).
    std::size_t ws = 0;      // packets we may send ahead
    std::uint8_t bs = 0, cm = 0;
    std::uint8_t dr = 0, fi = 0;
    bool quote[256] = {};
    // Sequence: one number serves both directions.
    std::uint8_t seq = 0;        // last packet sent or accepted
    std::uint8_t term_last = 0;  // last packet accepted from the terminal (our answer to ENQ)
    std::deque<Packet> unacked;  // sent, not yet acknowledged, oldest first
};

bool fail(Host& h, const std::string& why) {
    if (h.rep.reason.empty()) h.rep.reason = why;
    return false;
}

int get(Host& h, int timeout_ms) { return h.link.get(h.link.ctx, timeout_ms); }

bool put(Host& h, const Bytes& b) { return h.link.put(h.link.ctx, b.data(), b.size()); }

std::uint8_t digit_of(std::uint8_t n) { return static_cast<std::uint8_t>('0' + n % SEQ_MOD); }
std::uint8_t next_seq(std::uint8_t n) { return static_cast<std::uint8_t>((n + 1) % SEQ_MOD); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// ---- checks and quoting --------------------------------------------------------

struct CrcTable {
    std::uint16_t t[256];
    CrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i << 8;
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
            t[i] = static_cast<std::uint16_t>(c);
        }
    }
};
const CrcTable kCrc;

// The running check of a packet under CM in effect.
struct Check {
    bool crc;
    std::uint16_t value;
    explicit Check(bool use_crc) : crc(use_crc), value(use_crc ? 0xFFFF : 0) {}
    void add(std::uint8_t b) {
        value = crc ? crc16(value, b) : checksum(static_cast<std::uint8_t>(value), b);
    }
};

void quote_into(const Host& h, std::uint8_t b, Bytes* out) {
    if (!h.quote[b] && b != ETX && b != DLE) {
        out->push_back(b);
        return;
    }
    out->push_back(DLE);
    if (b < 0x20) out->push_back(static_cast<std::uint8_t>(b + 0x40));
    else if (b >= 0x80 && b < 0xA0) out->push_back(static_cast<std::uint8_t>(b - 0x80 + 0x60));
    else out->push_back(b);
}

std::uint8_t unquote(int c) {
    return c < 0x60 ? static_cast<std::uint8_t>(c & 0x1F) : static_cast<std::uint8_t>((c & 0x1F) | 0x80);
}

Bytes encode(const Host& h, const Packet& p, bool damaged) {
    Bytes w{DLE, 'B', digit_of(p.seq), p.type};
    Check check(h.cm != 0);
    check.add(digit_of(p.seq));
    check.add(p.type);
    for (std::uint8_t b : p.data) {
        quote_into(h, b, &w);
        check.add(b);
    }
    w.push_back(ETX);
    check.add(ETX);
    std::uint16_t v = check.value;
    if (damaged) v ^= 1;
    if (h.cm != 0) quote_into(h, static_cast<std::uint8_t>(v >> 8), &w);
    quote_into(h, static_cast<std::uint8_t>(v), &w);
    return w;
}

// ---- the reader -------------------------------------------------------------------

// After DLE "B": the rest of a packet, checked.
Event read_packet(Host& h) {
    Event e;
    e.kind = Ev::BadPacket;
    const int timeout = h.cfg.timeout_ms;
    int c = get(h, timeout);
    if (c == LINK_CLOSED) return Event{Ev::Closed};
    if (!is_digit(c)) return e;
    Check check(h.cm != 0);
    e.packet.seq = static_cast<std::uint8_t>(c - '0');
    check.add(static_cast<std::uint8_t>(c));
    c = get(h, timeout);
    if (c < 0) return c == LINK_CLOSED ? Event{Ev::Closed} : e;
    e.packet.type = static_cast<std::uint8_t>(c);
    check.add(static_cast<std::uint8_t>(c));
    for (;;) {
        c = get(h, timeout);
        if (c < 0) return c == LINK_CLOSED ? Event{Ev::Closed} : e;
        if (c == ETX) break;
        if (c == DLE) {
            c = get(h, timeout);
            if (c < 0) return c == LINK_CLOSED ? Event{Ev::Closed} : e;
            c = unquote(c);
        }
        if (e.packet.data.size() >= MAX_DATA) return e;
        e.packet.data.push_back(static_cast<std::uint8_t>(c));
        check.add(static_cast<std::uint8_t>(c));
    }
    check.add(ETX);
    std::uint16_t v = 0;
    for (int i = 0; i < (h.cm != 0 ? 2 : 1); ++i) {
        c = get(h, timeout);
        if (c == DLE) {
            c = get(h, timeout);
            if (c >= 0) c = unquote(c);
        }
        if (c < 0) return c == LINK_CLOSED ? Event{Ev::Closed} : e;
        v = static_cast<std::uint16_t>((v << 8) | c);
    }
    if (v != check.value) return e;
    e.kind = Ev::Packet;
    return e;
}

// The next event on the line.
Event read_event(Host& h, int timeout_ms) {
    for (int noise = 0; noise < NOISE_LIMIT; ++noise) {
        int c = get(h, timeout_ms);
        if (c == LINK_TIMEOUT) return Event{Ev::Timeout};
        if (c == LINK_CLOSED) return Event{Ev::Closed};
        if ((c & ~HIGH_BIT) == ENQ) return Event{Ev::Enq};
        if (c == NAK) return Event{Ev::Nak};
        if (c != DLE) continue;
        c = get(h, timeout_ms);
        if (c == LINK_TIMEOUT) return Event{Ev::Timeout};
        if (c == LINK_CLOSED) return Event{Ev::Closed};
        if (is_digit(c)) return Event{Ev::Ack, static_cast<std::uint8_t>(c - '0')};
        if (c == 'B') return read_packet(h);
        // DLE ";" (wait) and the "+" of an ENQ answer say nothing here.
    }
    return Event{Ev::Timeout};
}

// ---- acknowledgements and the window ------------------------------------------------------

void send_ack(Host& h, std::uint8_t n) { (void)put(h, Bytes{DLE, digit_of(n)}); }
void send_nak(Host& h) {
    (void)put(h, Bytes{NAK});
    ++h.rep.naks_sent;
}
void answer_enq(Host& h) { send_ack(h, h.term_last); }

Turn turn_of(const Host& h, const Packet& p) {
    if (p.type == 'F') return Turn::New;  // taken whatever its number
    if (p.seq == next_seq(h.seq)) return Turn::New;
    if (p.seq == h.term_last) return Turn::Repeat;
    return Turn::OutOfTurn;
}

// A packet of the terminal taken in turn: it settles everything we sent.
void take(Host& h, const Packet& p) {
    h.seq = p.seq;
    h.term_last = p.seq;
    h.unacked.clear();
}

// Settles the unacknowledged packets up to the one numbered n.
bool settle(Host& h, std::uint8_t n) {
    for (std::size_t i = 0; i < h.unacked.size(); ++i) {
        if (h.unacked[i].seq == n) {
            h.unacked.erase(h.unacked.begin(), h.unacked.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return true;
        }
    }
    return false;
}

bool transmit(Host& h, const Packet& p, bool damaged = false) { return put(h, encode(h, p, damaged)); }

void resend_all(Host& h) {
    for (const Packet& p : h.unacked) {
        (void)transmit(h, p);
        ++h.rep.resent;
    }
}

bool terminal_failed(Host& h, const Packet& p) {
    h.rep.terminal_failure = p.data.empty() ? '?' : static_cast<char>(p.data[0]);
    send_ack(h, p.seq);
    return fail(h, std::string("the terminal sent a failure packet '") + h.rep.terminal_failure + "'");
}

// ENQ ENQ until the terminal says which packet it accepted last; the rest
// goes out again. A round without an answer sends them again anyway (the
// terminal may be waiting between packets, where it does not answer ENQ).
bool resync(Host& h) {
    ++h.rep.resyncs;
    for (int round = 0; round < h.cfg.retries; ++round) {
        (void)put(h, Bytes{ENQ, ENQ});
        int answers = 0;
        std::uint8_t last = 0;
        bool settled = false;
        while (answers < 2) {
            Event e = read_event(h, h.cfg.timeout_ms);
            if (e.kind == Ev::Timeout) break;
            if (e.kind == Ev::Closed) return fail(h, "the line closed");
            if (e.kind == Ev::Ack) {
                settled = settle(h, e.digit) || settled;
                last = e.digit;
                ++answers;
            } else if (e.kind == Ev::Enq) {
                answer_enq(h);
            } else if (e.kind == Ev::Packet) {
                const Turn t = turn_of(h, e.packet);
                if (e.packet.type == 'F') return terminal_failed(h, e.packet);
                if (t == Turn::Repeat) send_ack(h, e.packet.seq);
            }
        }
        if (answers > 0 && !settled && last != h.term_last && next_seq(last) == h.term_last) {
            // The terminal still waits for our acknowledgement of its last
            // packet (it answers with the number before it).
            send_ack(h, h.term_last);
        }
        resend_all(h);
        if (answers > 0) return true;
    }
    return fail(h, "no answer to ENQ");
}

// Waits until at most `left` packets are unacknowledged. A new packet from
// the terminal ends the wait when `got` is given (it has settled what we
// sent); otherwise it is acknowledged and dropped.
bool wait_acks(Host& h, std::size_t left, Packet* got = nullptr, bool* have = nullptr) {
    int quiet = 0;
    while (h.unacked.size() > left) {
        Event e = read_event(h, h.cfg.timeout_ms);
        switch (e.kind) {
        case Ev::Ack:
            if (!settle(h, e.digit)) ++h.rep.repeated_acks;
            quiet = 0;
            break;
        case Ev::Nak:
            ++h.rep.naks_received;
            if (!resync(h)) return false;
            break;
        case Ev::Timeout:
            if (++quiet > h.cfg.retries) return fail(h, "no acknowledgement");
            if (!resync(h)) return false;
            break;
        case Ev::Enq: answer_enq(h); break;
        case Ev::Packet: {
            const Turn t = turn_of(h, e.packet);
            if (e.packet.type == 'F') return terminal_failed(h, e.packet);
            if (t == Turn::New) {
                take(h, e.packet);
                if (got != nullptr) {
                    *got = e.packet;
                    *have = true;
                    return true;
                }
                send_ack(h, e.packet.seq);
            } else if (t == Turn::Repeat) {
                send_ack(h, e.packet.seq);
                ++h.rep.duplicates_received;
            } else {
                send_nak(h);
            }
            break;
        }
        case Ev::BadPacket: send_nak(h); break;
        case Ev::Closed: return fail(h, "the line closed");
        }
    }
    return true;
}

// Sends a packet once the window has room. damaged: its check is spoilt.
bool send_packet(Host& h, std::uint8_t type, const Bytes& data, bool damaged = false) {
    if (!wait_acks(h, h.ws)) return false;
    h.seq = next_seq(h.seq);
    h.unacked.push_back(Packet{h.seq, type, data});
    return transmit(h, h.unacked.back(), damaged) || fail(h, "the line closed");
}

// After the last acknowledgement: a terminal that missed it asks again.
void linger(Host& h) {
    const int quiet_ms = h.cfg.linger_ms;
    if (quiet_ms <= 0) return;
    for (int i = 0; i < 4 * h.cfg.retries; ++i) {
        Event e = read_event(h, quiet_ms);
        if (e.kind == Ev::Timeout || e.kind == Ev::Closed) return;
        if (e.kind == Ev::Enq) answer_enq(h);
        if (e.kind == Ev::Packet && turn_of(h, e.packet) != Turn::OutOfTurn) send_ack(h, e.packet.seq);
    }
}

// ---- session steps -----------------------------------------------------------------

bool login(Host& h) {
    const int interval = std::min(h.cfg.timeout_ms, ENQ_INTERVAL_MS);
    for (int attempt = 0; attempt < h.cfg.enq_tries; ++attempt) {
        (void)put(h, Bytes{static_cast<std::uint8_t>(h.cfg.enq_high ? ENQ | HIGH_BIT : ENQ)});
        // DLE ["+" ["+"] DLE] digit
        int state = 0, plus = 0;
        for (int n = 0; n < NOISE_LIMIT; ++n) {
            const int c = get(h, interval);
            if (c == LINK_CLOSED) return fail(h, "the line closed");
            if (c == LINK_TIMEOUT) break;
            if (state == 0) {
                if (c == DLE) state = 1;
            } else if (state == 1) {
                if (c == '+') {
                    ++plus;
                    state = 2;
                } else if (is_digit(c)) {
                    h.rep.answer_plus = plus;
                    h.seq = 0;
                    h.term_last = 0;
                    return true;
                } else {
                    state = c == DLE ? 1 : 0;
                    plus = 0;
                }
            } else if (c == '+') {
                ++plus;
            } else {
                state = c == DLE ? 1 : 0;
                if (state == 0) plus = 0;
            }
        }
    }
    return fail(h, "no answer to ENQ");
}

void mark(Host& h, unsigned first, unsigned last) {
    for (unsigned c = first; c <= last; ++c) h.quote[c] = true;
}

// What the host quotes: the terminal decodes any quoted byte; the host
// keeps to the set the negotiation gives the terminal, so that both
// directions treat the line alike.
void choose_quoting(Host& h, const Bytes& theirs) {
    std::fill(std::begin(h.quote), std::end(h.quote), false);
    if (h.rep.answer_plus <= 0) {
        mark(h, 0x00, 0x1F);
        return;
    }
    if (h.rep.answer_plus == 1) {
        const std::uint8_t level = h.cfg.quote_level;
        if (level <= 2) {
            for (std::uint8_t c : kClassicQuoted) h.quote[c] = true;
            if (level >= 1) h.quote[0] = false;
            if (level == 2) h.quote[0x91] = h.quote[0x93] = true;
        } else if (level == 3) {
            mark(h, 0x00, 0x1F);
            mark(h, 0x80, 0x9F);
        }
        return;
    }
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned bits = h.cfg.quote_set[i] | (theirs.size() > 6 + i ? theirs[6 + i] : 0);
        for (unsigned k = 0; k < 8; ++k) {
            if (bits & (0x80u >> k)) h.quote[(i < 4 ? 0x00 : 0x80) + (i % 4) * 8 + k] = true;
        }
    }
}

void negotiate(Host& h, const Bytes& theirs) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < theirs.size() ? theirs[i] : 0; };
    h.ws = std::min<std::size_t>({h.cfg.ws, at(1), MAX_AHEAD});
    h.rep.wr = std::min(h.cfg.wr, at(0));
    h.bs = std::min(h.cfg.bs, at(2));
    h.cm = std::min(h.cfg.cm, at(3));
    h.dr = std::min(h.cfg.dr, at(14));
    h.fi = std::min(h.cfg.fi, at(16));
    choose_quoting(h, theirs);
    h.rep.ws = static_cast<std::uint8_t>(h.ws);
    h.rep.bs = h.bs;
    h.rep.cm = h.cm;
}

// Classic B: no parameters, 512-byte blocks, the B checksum, the usual
// control characters quoted.
void classic_settings(Host& h) {
    h.ws = 0;
    h.bs = 0;
    h.cm = 0;
    h.dr = 0;
    h.fi = 0;
    std::fill(std::begin(h.quote), std::end(h.quote), false);
    for (std::uint8_t c : kClassicQuoted) h.quote[c] = true;
}

bool exchange_plus(Host& h) {
    // Before the exchange: the B checksum, every C0 control quoted.
    h.cm = 0;
    h.ws = 0;
    mark(h, 0x00, 0x1F);
    Bytes ours{h.cfg.ws, h.cfg.wr, h.cfg.bs, h.cfg.cm, h.cfg.quote_level, 0};
    ours.insert(ours.end(), h.cfg.quote_set.begin(), h.cfg.quote_set.end());
    ours.push_back(h.cfg.dr);
    ours.push_back(h.cfg.ur);
    ours.push_back(h.cfg.fi);
    if (!send_packet(h, '+', ours)) return false;
    // The terminal's own "+" packet answers ours.
    for (;;) {
        Packet theirs;
        bool have = false;
        if (!h.unacked.empty()) {
            if (!wait_acks(h, 0, &theirs, &have)) return false;
        }
        if (!have) {
            Event e = read_event(h, h.cfg.timeout_ms);
            if (e.kind == Ev::Closed) return fail(h, "the line closed");
            if (e.kind == Ev::Enq) answer_enq(h);
            if (e.kind == Ev::Timeout) return fail(h, "no \"+\" packet from the terminal");
            if (e.kind == Ev::BadPacket) send_nak(h);
            if (e.kind != Ev::Packet) continue;
            if (e.packet.type == 'F') return terminal_failed(h, e.packet);
            if (turn_of(h, e.packet) == Turn::Repeat) {
                send_ack(h, e.packet.seq);
                continue;
            }
            if (turn_of(h, e.packet) == Turn::OutOfTurn) {
                send_nak(h);
                continue;
            }
            take(h, e.packet);
            theirs = e.packet;
        }
        send_ack(h, theirs.seq);
        if (theirs.type != '+') continue;
        negotiate(h, theirs.data);
        h.rep.plus_exchanged = true;
        return true;
    }
}

std::uint16_t block_of(const Host& h) {
    return h.bs != 0 ? static_cast<std::uint16_t>(std::min<unsigned>(h.bs, 8) * BLOCK_UNIT) : CLASSIC_BLOCK;
}

std::string last_component(const std::string& path) {
    const auto cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Tr: "r" size " " check " ". The check the terminal computed over its
// partial file is compared with ours over as many bytes of the file.
bool resume_offset(Host& h, const Packet& tr, const Bytes& file, std::uint32_t* offset) {
    std::string s(tr.data.begin() + 1, tr.data.end());
    char* end = nullptr;
    const unsigned long size = std::strtoul(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != ' ') return false;
    const long theirs = std::strtol(end + 1, nullptr, 10);
    if (size > file.size()) return false;
    Check check(h.cm != 0);
    for (std::size_t i = 0; i < size; ++i) check.add(file[i]);
    const long ours = h.cm != 0 ? static_cast<std::int16_t>(check.value) : check.value;
    if (ours != theirs) return false;
    *offset = static_cast<std::uint32_t>(size);
    return true;
}

bool read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Breaks the download off with a failure packet (reason "A", aborted).
bool fail_off(Host& h) {
    if (send_packet(h, 'F', Bytes{'A'})) (void)wait_acks(h, 0);
    h.rep.reason.clear();
    return fail(h, "broke off with a failure packet");
}

bool download(Host& h) {
    Bytes file;
    if (!read_file(h.cfg.file, &file)) return fail(h, "cannot read " + h.cfg.file);
    const std::string name = h.cfg.name.empty() ? last_component(h.cfg.file) : h.cfg.name;
    if (h.cfg.fail_stage == FailStage::BeforeHeader) return fail_off(h);
    std::string header = "DB";  // download, binary
    header += name;
    const Bytes td(header.begin(), header.end());
    if (!send_packet(h, 'T', td)) return false;

    // TD is answered by an acknowledgement, or by Tr in its place.
    Packet answer;
    bool have = false;
    if (!wait_acks(h, 0, &answer, &have)) return false;
    std::uint32_t offset = 0;
    if (have) {
        send_ack(h, answer.seq);
        if (answer.type == 'T' && !answer.data.empty() && answer.data[0] == 'r') {
            if (!h.cfg.refuse_resume && resume_offset(h, answer, file, &offset)) {
                h.rep.resumed = true;
            } else {
                h.rep.resume_refused = true;
                if (!send_packet(h, 'T', Bytes{'f'})) return false;
            }
        }
    }
    h.rep.resume_at = offset;
    if (h.cfg.send_info || !h.cfg.info_size.empty()) {
        Bytes ti{'I', 'B', 'N'};
        const Bytes size = text(h.cfg.info_size.empty() ? std::to_string(file.size()) : h.cfg.info_size);
        ti.insert(ti.end(), size.begin(), size.end());
        ti.push_back(0);
        ti.push_back('0');
        ti.push_back(0);
        const Bytes short_name = text(name.substr(0, 7));
        ti.insert(ti.end(), short_name.begin(), short_name.end());
        if (!send_packet(h, 'T', ti)) return false;
        h.rep.info_sent = true;
    }

    if (h.cfg.fail_stage == FailStage::AfterHeader) return fail_off(h);

    const std::uint16_t block = block_of(h);
    for (std::size_t at = offset; at < file.size(); at += block) {
        const std::size_t n = std::min<std::size_t>(block, file.size() - at);
        const int k = static_cast<int>(++h.rep.data_packets);
        Bytes chunk(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (k == h.cfg.oversize) chunk.resize(chunk.size() + OVERSIZE_EXTRA, 'x');
        if (!send_packet(h, 'N', chunk, k == h.cfg.corrupt)) return false;
        if (k == h.cfg.duplicate) (void)transmit(h, h.unacked.back());
        h.rep.bytes += static_cast<std::uint32_t>(n);
        if (k == h.cfg.fail_at) return fail_off(h);
    }
    if (h.cfg.fail_stage == FailStage::AtEnd) return fail_off(h);
    if (!send_packet(h, 'T', Bytes{'C'})) return false;
    return wait_acks(h, 0);
}

bool read_typed_name(Host& h) {
    std::string name;
    for (std::size_t n = 0; n < NAME_LIMIT; ++n) {
        const int c = get(h, NAME_WAIT_MS);
        if (c == LINK_TIMEOUT) return fail(h, "no file name typed");
        if (c == LINK_CLOSED) return fail(h, "the line closed");
        if (c == CR) break;
        if (c != LF) name.push_back(static_cast<char>(c));
    }
    h.rep.typed_name = name;
    return true;
}

// A name to store under: the last component of what the terminal typed;
// nothing can land outside the directory.
std::string store_name(const Host& h) {
    std::string n = h.cfg.store_as.empty() ? last_component(h.rep.typed_name) : h.cfg.store_as;
    if (n.empty() || n == "." || n == "..") n = "upload.bin";
    return h.cfg.dir + "/" + n;
}

bool upload(Host& h) {
    std::string name = last_component(h.rep.typed_name);
    Bytes tu{'U', 'B'};
    tu.insert(tu.end(), name.begin(), name.end());
    if (!send_packet(h, 'T', tu)) return false;
    h.rep.stored = store_name(h);
    std::ofstream out(h.rep.stored, std::ios::binary | std::ios::trunc);
    if (!out) return fail(h, "cannot write " + h.rep.stored);

    bool naked = false;     // a NAK went out and the terminal has not resynchronised yet
    bool nak_made = false;  // the fault of cfg.nak was made
    int quiet = 0;
    for (;;) {
        Event e = read_event(h, h.cfg.timeout_ms);
        switch (e.kind) {
        case Ev::Closed: return fail(h, "the line closed");
        case Ev::Enq:
            answer_enq(h);
            naked = false;
            break;
        case Ev::Ack: (void)settle(h, e.digit); break;
        case Ev::Nak:
            // Our TU was spoilt on the way.
            ++h.rep.naks_received;
            if (!h.unacked.empty() && !resync(h)) return false;
            break;
        case Ev::Timeout:
            if (++quiet > h.cfg.retries) return fail(h, "the terminal went silent");
            if (!h.unacked.empty()) {
                if (!resync(h)) return false;
            } else {
                send_nak(h);
            }
            break;
        case Ev::BadPacket:
            if (!naked) send_nak(h);
            naked = true;
            break;
        case Ev::Packet: {
            const Packet& p = e.packet;
            const Turn t = turn_of(h, p);
            if (p.type == 'F') return terminal_failed(h, p);
            if (t == Turn::Repeat) {
                send_ack(h, p.seq);
                ++h.rep.duplicates_received;
                break;
            }
            if (t == Turn::OutOfTurn) {
                if (!naked) send_nak(h);
                naked = true;
                break;
            }
            const int k = static_cast<int>(h.rep.data_packets) + 1;
            if (p.type == 'N' && k == h.cfg.nak && !nak_made) {
                nak_made = true;
                send_nak(h);
                naked = true;
                break;
            }
            take(h, p);
            quiet = 0;
            naked = false;
            if (p.type == 'N') {
                if (k == h.cfg.fail_at) {
                    if (send_packet(h, 'F', Bytes{'A'})) (void)wait_acks(h, 0);
                    h.rep.reason.clear();
                    return fail(h, "broke off with a failure packet");
                }
                out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
                h.rep.bytes += static_cast<std::uint32_t>(p.data.size());
                ++h.rep.data_packets;
            }
            send_ack(h, p.seq);
            if (p.type == 'T' && !p.data.empty() && p.data[0] == 'C') {
                out.close();
                if (!out) return fail(h, "cannot write " + h.rep.stored);
                linger(h);
                return true;
            }
            break;
        }
        }
    }
}

}  // namespace

std::uint16_t crc16(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ kCrc.t[((crc >> 8) ^ byte) & 0xFF]);
}

std::uint8_t checksum(std::uint8_t acc, std::uint8_t byte) {
    unsigned a = acc * 2u;
    if (a > 0xFF) a = (a & 0xFF) + 1;
    a += byte;
    if (a > 0xFF) a = (a & 0xFF) + 1;
    return static_cast<std::uint8_t>(a);
}

Report run(const Config& config, const Link& link) {
    Report rep;
    Host h{config, link, rep};
    bool ok = true;
    if (config.direction == Direction::Upload && config.read_name) ok = read_typed_name(h);
    ok = ok && login(h);
    if (ok) {
        if (config.classic) classic_settings(h);
        else ok = exchange_plus(h);
    }
    if (ok) ok = config.direction == Direction::Download ? download(h) : upload(h);
    rep.ok = ok;
    return rep;
}

std::string describe(const Report& r) {
    std::ostringstream s;
    s << "ok=" << r.ok << " plus=" << r.answer_plus << " exchanged=" << r.plus_exchanged
      << " ws=" << int(r.ws) << " wr=" << int(r.wr) << " bs=" << int(r.bs) << " cm=" << int(r.cm)
      << " bytes=" << r.bytes << " packets=" << r.data_packets << " resumed=" << r.resumed
      << " resume_at=" << r.resume_at << " refused=" << r.resume_refused << " info=" << r.info_sent
      << " naks_sent=" << r.naks_sent << " naks_received=" << r.naks_received << " resyncs=" << r.resyncs
      << " resent=" << r.resent << " repeated_acks=" << r.repeated_acks
      << " duplicates=" << r.duplicates_received
      << " terminal_failure=" << (r.terminal_failure != 0 ? std::string(1, r.terminal_failure) : "-")
      << " typed=\"" << r.typed_name << "\" stored=\"" << r.stored << "\"";
    if (!r.ok) s << " reason=\"" << r.reason << "\"";
    return s.str();
}

}  // namespace bplus_host
