// bplus_host: the host's half of a B Plus session, to test the terminal
// engine against. It has its own packet reader, quoting and checks and
// shares no code with bplus/, so that one misreading of the protocol is
// not made by both sides.
//
// The host directs: it sends ENQ, offers its transport parameters ("+"),
// then either sends a file (TD, the terminal's download, with resume on
// Tr) or takes one (TU, the terminal's upload), and ends with TC. It can
// also misbehave on purpose, once each: damage a packet's check, send a
// packet twice, NAK a good packet, break off with a failure packet (at a
// data packet or at a stage of the download), announce an absurd size,
// send a packet longer than any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bplus_host {

// The byte pipe to the terminal.
inline constexpr int LINK_TIMEOUT = -1;
inline constexpr int LINK_CLOSED = -2;
struct Link {
    void* ctx = nullptr;
    // A byte 0..255, LINK_TIMEOUT after timeout_ms without one, or
    // LINK_CLOSED when the line has gone.
    int (*get)(void* ctx, int timeout_ms) = nullptr;
    // false when the line has gone.
    bool (*put)(void* ctx, const std::uint8_t* data, std::size_t n) = nullptr;
};

// Where a download breaks off with a failure packet besides --fail-at.
enum class FailStage {
    None,
    BeforeHeader,  // after the "+" exchange, before TD
    AfterHeader,   // TD acknowledged, before the first data packet
    AtEnd,         // after the last data packet, in place of TC
};

enum class Direction {
    Download,  // the host sends a file: the terminal downloads
    Upload,    // the host takes a file: the terminal uploads
};

struct Config {
    Direction direction = Direction::Download;
    std::string file;        // download: the file sent
    std::string name;        // download: the name in TD (default: the file's last component)
    std::string dir = ".";   // upload: where the file is stored
    std::string store_as;    // upload: stored under this name (default: the name the terminal typed)
    bool read_name = true;   // upload: the terminal types the file's name and CR first

    // The host's transport parameters.
    std::uint8_t ws = 1, wr = 1, bs = 8, cm = 1, quote_level = 0;
    std::array<std::uint8_t, 8> quote_set{};
    std::uint8_t dr = 1, ur = 0, fi = 1;

    bool classic = false;    // never offers "+": the terminal stays with classic B
    bool enq_high = false;   // ENQ sent with its high bit set (0x85)
    bool send_info = false;  // a TI packet before the data
    bool refuse_resume = false;  // answer every Tr with Tf

    int timeout_ms = 5000;   // waiting for an acknowledgement, a packet or a character
    int retries = 10;
    int enq_tries = 30;      // ENQs sent, timeout_ms apart, before giving up
    // Upload: after acknowledging TC, keep answering a terminal that missed
    // the acknowledgement until the line is quiet this long (0: not at all).
    int linger_ms = 0;

    // Faults, each made once; data packets count from 1.
    int corrupt = 0;         // download: data packet k goes out with a damaged check
    int duplicate = 0;       // download: data packet k goes out twice
    int nak = 0;             // upload: data packet k is answered with NAK on arrival
    int fail_at = 0;         // download: F after k data packets; upload: F for packet k
    FailStage fail_stage = FailStage::None;  // download: F at this stage
    std::string info_size;   // download: a TI packet with this text as the size (e.g. "-5")
    int oversize = 0;        // download: data packet k carries OVERSIZE_EXTRA bytes beyond its block
};

// What an oversize data packet carries beyond its block: more than any
// B Plus packet may hold.
inline constexpr std::size_t OVERSIZE_EXTRA = 1200;

struct Report {
    bool ok = false;
    std::string reason;            // why it failed
    int answer_plus = -1;          // '+' characters in the ENQ answer; -1: no answer
    bool plus_exchanged = false;
    std::uint8_t ws = 0, wr = 0, bs = 0, cm = 0;  // in effect (the host's view)
    std::uint32_t bytes = 0;       // data bytes sent or received
    std::uint32_t data_packets = 0;
    std::uint32_t resume_at = 0;   // download: where the data began
    bool resumed = false, resume_refused = false;
    bool info_sent = false;
    int naks_sent = 0, naks_received = 0;
    int resyncs = 0;               // ENQ ENQ rounds the host started
    int resent = 0;                // packets the host sent again
    int repeated_acks = 0;         // acknowledgements of packets already settled
    int duplicates_received = 0;   // packets the terminal sent again
    char terminal_failure = 0;     // reason of the terminal's failure packet
    std::string typed_name;        // upload: the name the terminal typed
    std::string stored;            // upload: the path written
};

// Runs one session. The report says what happened.
Report run(const Config& config, const Link& link);

// One line "key=value ..." of the report, for tests and the command line.
std::string describe(const Report& r);

// The host's own checks (independent of the terminal's code).
std::uint16_t crc16(std::uint16_t crc, std::uint8_t byte);   // CCITT polynomial, MSB first
std::uint8_t checksum(std::uint8_t acc, std::uint8_t byte);  // the B checksum step

}  // namespace bplus_host
