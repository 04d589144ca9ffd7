// Running lrzsz (sz/rz) as the peer of a port of the virtual PC: one UART
// whose line is an `exec:` backend running the peer in a directory of its
// own, with the peer's exit status captured in a file; and the file sets
// the ZMODEM tests send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace lrzsz {

inline constexpr std::uint16_t kBase = 0x3F8;
inline constexpr int kIrq = 4;

// A test file: its name and contents.
struct TestFile {
    std::string name;
    std::string data;
};

std::string random_data(std::size_t n, unsigned seed);
std::string text_data(std::size_t n, unsigned seed);
// Every byte value, then runs of ZDLE, XON, XOFF, DLE and their high-bit
// forms, 0x7F, 0xFF, "@\r" and CR after high-bit '@'.
std::string tricky_data();

// True in sanitizer builds, where the big cases are left out.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// True under ThreadSanitizer, whose slowdown is the largest.
constexpr bool thread_sanitized() {
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// One open port whose line runs `peer` (a shell command) in `dir`. The
// peer's exit status lands in dir/.peer_rc.
class PeerLine {
public:
    PeerLine(const std::string& dir, const std::string& peer, double clock_multiple);
    ~PeerLine();
    PeerLine(const PeerLine&) = delete;
    PeerLine& operator=(const PeerLine&) = delete;

    bool ok() const { return port_ != nullptr; }
    hPORT port() const { return port_; }
    const std::string& error() const { return error_; }
    // Waits (bounded, real time) for the peer's exit status; -1 if none.
    int peer_status(int timeout_ms) const;
    // Every byte the UART has handed to the line so far: what a peer that
    // got less lost after the line boundary.
    std::string line_output() const;

    struct Tap;

private:
    std::string dir_;
    std::string error_;
    hPORT port_ = nullptr;
    std::shared_ptr<Tap> tap_;
};

// Sends the files (paths) with ZMODEM through queue 0. The engine's result.
std::int16_t send_files(hPORT port, const std::vector<std::string>& paths,
                        xfer_callback_t callback = nullptr);
// Receives with ZMODEM into the current directory; freceive's result.
std::int16_t receive_files(hPORT port, xfer_callback_t callback = nullptr);

// Runs fn with the process's working directory set to dir.
template <typename Fn>
auto in_dir(const std::string& dir, Fn fn);

std::string cwd();
bool change_dir(const std::string& dir);

template <typename Fn>
auto in_dir(const std::string& dir, Fn fn) {
    const std::string old = cwd();
    (void)change_dir(dir);
    auto r = fn();
    (void)change_dir(old);
    return r;
}

}  // namespace lrzsz
