/*
 * Connects a port of the virtual PC to a peer program and provides the data and transfer calls for
 * tests with it. PeerLine starts the peer as a shell command behind a backend, wraps that in a
 * TappedLine, attaches it to a UART and opens the port. Bytes sent pass the tap on their way to
 * the peer and are kept in a buffer shared with the PeerLine. The peer's exit status comes back
 * separately, through a file that peer_status polls.
 */
#include "support/lrzsz.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "uart/uart8250.h"
#include "vpc/lines/backend.h"

namespace lrzsz {

// What the UART hands to the line, kept beside the line for the test.
struct PeerLine::Tap {
    mutable std::mutex lock;
    std::string out;
};

namespace {

// The peer's line with a tap on its output side; every call goes through.
class TappedLine final : public vpc::Backend {
public:
    // Ownership of the line moves in, but the tap is shared: the PeerLine can still read the
    // captured bytes once the UART has dropped this line.
    TappedLine(std::unique_ptr<vpc::Backend> line, std::shared_ptr<PeerLine::Tap> tap)
        : line_(std::move(line)), tap_(std::move(tap)) {}
    // The events object goes straight to the inner line, so whatever that line reports bypasses
    // the tap.
    void start(vpc::LineEvents* events) override { line_->start(events); }
    void stop() override { line_->stop(); }
    std::size_t tx_room() override { return line_->tx_room(); }
    void tx_write(const std::uint8_t* data, std::size_t n) override {
        record(data, n);
        line_->tx_write(data, n);
    }
    int rx_pop(std::uint8_t* errors) override { return line_->rx_pop(errors); }
    // May take fewer bytes than offered, so recording waits for the result. Recording all n would
    // list the refused bytes again when the caller offers them anew.
    std::size_t tx_put(const std::uint8_t* data, std::size_t n) override {
        const std::size_t taken = line_->tx_put(data, n);
        record(data, taken);
        return taken;
    }
    std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) override {
        return line_->rx_take(data, errors, max);
    }
    void set_format(const vpc::LineFormat& format) override { line_->set_format(format); }
    void set_outputs(bool dtr, bool rts) override { line_->set_outputs(dtr, rts); }
    void set_break(bool on) override { line_->set_break(on); }
    vpc::ModemInputs inputs() override { return line_->inputs(); }
    const char* kind() const override { return line_->kind(); }

private:
    void record(const std::uint8_t* data, std::size_t n) {
        std::lock_guard<std::mutex> hold(tap_->lock);
        tap_->out.append(reinterpret_cast<const char*>(data), n);
    }
    std::unique_ptr<vpc::Backend> line_;
    std::shared_ptr<PeerLine::Tap> tap_;
};

}  // namespace

// The generator's sequence is fixed by the C++ standard, so a size and seed give the same bytes on
// every run.
std::string random_data(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string text_data(std::size_t n, unsigned seed) {
    static const char* const words[] = {"order", "update", "ZMODEM", "line", "@", "caravel",
                                        "archive", "host", "modem", "the", "a", "of"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof words[0])];
        s += (rng() % 9 == 0) ? "\r\n" : " ";
    }
    // The loop stops at or beyond n, so the last word or line end may be cut to reach the exact
    // size.
    s.resize(n);
    return s;
}

std::string tricky_data() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    const unsigned char runs[] = {0x18, 0x11, 0x13, 0x10, 0x98, 0x91, 0x93, 0x90, 0x7F, 0xFF, 0x0D, 0x8D};
    for (unsigned char c : runs) s.append(40, static_cast<char>(c));
    for (int i = 0; i < 50; ++i) s += "@\r";
    for (int i = 0; i < 50; ++i) s += "\xC0\x8D";
    // The literal is split before "B" because B is a hex digit and would otherwise be read as part
    // of the \x18 escape. The whole string comes to 1386 bytes: 256 + 480 + 100 + 100 + 450.
    for (int i = 0; i < 50; ++i) s += "\x18\x18\x18\x18\x18\x18*\x18" "B";
    return s;
}

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The working directory belongs to the whole process, so this also moves relative paths used by
// other threads.
bool change_dir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

// Doesn't throw on failure: each early return leaves port_ null and ok() false, so a test must
// check that before using the port.
PeerLine::PeerLine(const std::string& dir, const std::string& peer, double clock_multiple)
    : dir_(dir) {
    // A status left by an earlier peer in the same directory is removed before the new one starts,
    // or peer_status could return it.
    const std::string rc = dir + "/.peer_rc";
    (void)unlink(rc.c_str());
    // If cd fails, neither the peer nor the echo runs and no status file appears. The quotes allow
    // spaces in dir, but not a single quote.
    const std::string description = "exec:cd '" + dir + "' && { " + peer + "; echo $? > .peer_rc; }";
    auto peer_line = vpc::make_backend(description, &error_);
    if (!peer_line) return;
    tap_ = std::make_shared<Tap>();
    auto line = std::make_unique<TappedLine>(std::move(peer_line), tap_);
    vpc::UartConfig cfg;
    cfg.base = kBase;
    cfg.irq = kIrq;
    cfg.clock_multiple = clock_multiple;
    if (!vpc::attach_uart(cfg, std::move(line), &error_)) return;
    port_ = u8250_init(kBase, 115200, 8, 0, 1);
    // The UART is already attached here, so it is detached again to free the base address.
    if (port_ == nullptr) {
        error_ = "u8250_init failed";
        vpc::detach_uart(kBase);
        return;
    }
    (void)install_ipr(port_, IPR_RX, nullptr, 8192);
    (void)install_ipr(port_, IPR_TX, nullptr, 8192);
    (void)install_isr(port_, kIrq, nullptr);
}

PeerLine::~PeerLine() {
    // The port is closed while its UART still exists, and only then is the UART taken away.
    if (port_ != nullptr) (void)deinit_port(port_, 0);
    vpc::detach_uart(kBase);
}

std::string PeerLine::line_output() const {
    if (!tap_) return "";
    std::lock_guard<std::mutex> hold(tap_->lock);
    return tap_->out;
}

int PeerLine::peer_status(int timeout_ms) const {
    const std::string rc = dir_ + "/.peer_rc";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::ifstream in(rc);
        int status = -1;
        // The shell creates the file before echo fills it, so an empty file fails to parse and is
        // tried again after the pause.
        if (in >> status) return status;
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::int16_t send_files(hPORT port, const std::vector<std::string>& paths, xfer_callback_t callback) {
    for (const std::string& p : paths) {
        // One file that can't be queued gives -2000 and no transfer starts.
        if (fqueue(0, p.c_str()) != 0) return -2000;
    }
    return fsend(port, 0, XFER_PROTO_ZMODEM, 8192, callback);
}

std::int16_t receive_files(hPORT port, xfer_callback_t callback) {
    return freceive(port, XFER_PROTO_ZMODEM, 8192, callback);
}

}  // namespace lrzsz
