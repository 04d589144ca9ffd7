// hostsim's transfers by the library's own ZMODEM engines. For each
// transfer a UART of the host's own virtual PC is plugged into the caller's
// socket through a small line backend, opened in interrupt mode, and the
// library's freceive / fsend run on it, as a program on the host's side of
// the line would.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chario/chario.h"
#include "tools/hostsim/hostsim.h"
#include "uart/uart8250.h"
#include "vpc/lines/backend.h"
#include "vpc/machine/machine.h"
#include "xfer/xfer.h"
#include "zmodem/zmodem.h"

namespace hostsim {
namespace {

// Runs one ZMODEM transfer per call over the caller's socket by giving a UART port a SocketLine as
// its far end. open_host_port builds the line, attaches it and opens the port; freceive or fsend
// then works the port, while the line's own thread carries bytes between its two queues and the
// socket. Mutex m_ guards what the UART's side and that thread share. was_cut must be read before
// close_host_port, which waits for queued output and then detaches the UART.
constexpr std::uint16_t HOST_UART = 0x3F8;
constexpr int HOST_IRQ = 4;
constexpr std::int32_t HOST_SPEED = 115200;
constexpr std::uint16_t RING_SIZE = 8192;
// A threshold, not a hard limit: reading stops at 65536 queued bytes, but a 4096-byte read begun
// at 65535 leaves 69631.
constexpr std::size_t BUFFER_CAP = 64 * 1024;
constexpr std::uint16_t XFER_BUFFER = 8192;

// The caller's socket as a UART's line. The I/O thread moves bytes between
// the socket and two bounded buffers; the UART pulls and pushes at its own
// pace. A "cut" closes the line (DCD drops), as a host hanging up would.
class SocketLine : public vpc::Backend {
public:
    // Takes the bytes read ahead as the first input, so the engine sees them before anything from
    // the socket. The line borrows fd and cut_on_data; both must outlive it.
    SocketLine(int fd, std::vector<std::uint8_t> pending, DataFrameScanner* cut_on_data, long abort_after)
        : fd_(fd), rx_(pending.begin(), pending.end()), cut_on_data_(cut_on_data), abort_after_(abort_after) {
        wake_ = eventfd(0, EFD_NONBLOCK);
        // The data frame header may lie in the bytes read ahead, or begin there and end in the
        // first recv; the scanner keeps its state for the second case.
        if (cut_on_data_ && cut_on_data_->feed(pending.data(), pending.size())) cut_ = true;
    }
    // Does not join: stop() must have run first, since destroying a joinable std::thread
    // terminates the process.
    ~SocketLine() override {
        if (wake_ >= 0) close(wake_);
    }

    void start(vpc::LineEvents* events) override {
        events_ = events;
        thread_ = std::thread([this] { run(); });
    }
    void stop() override {
        {
            // The lock is released before the join, because run() needs m_ to see stopping_.
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        // Cleared only after the join, so run() can use events_ without the lock.
        events_ = nullptr;
    }
    std::size_t tx_room() override {
        std::lock_guard<std::mutex> g(m_);
        return tx_.size() >= BUFFER_CAP ? 0 : BUFFER_CAP - tx_.size();
    }
    void tx_write(const std::uint8_t* data, std::size_t n) override {
        {
            std::lock_guard<std::mutex> g(m_);
            // After a cut, output is dropped; otherwise tx_ would fill with bytes that are never
            // sent.
            if (cut_) return;
            tx_.insert(tx_.end(), data, data + n);
        }
        wake();
    }
    // Returns the next byte as 0 to 255, or -1 when none is queued. Bytes already queued are still
    // delivered after a cut or end of file.
    int rx_pop(std::uint8_t* errors) override {
        *errors = 0;
        bool was_full = false;
        int b = -1;
        {
            std::lock_guard<std::mutex> g(m_);
            if (rx_.empty()) return -1;
            was_full = rx_.size() >= BUFFER_CAP;
            b = rx_.front();
            rx_.pop_front();
        }
        // run() stops polling for input while rx_ is full, so a pop from a full queue wakes it to
        // look again.
        if (was_full) wake();
        return b;
    }
    void set_format(const vpc::LineFormat&) override {}
    void set_outputs(bool, bool) override {}
    void set_break(bool) override {}
    vpc::ModemInputs inputs() override {
        std::lock_guard<std::mutex> g(m_);
        vpc::ModemInputs in;
        // Carrier stands for the connection: it is up from the start and drops for good on a cut,
        // end of file or socket error.
        in.dcd = !cut_ && !eof_;
        return in;
    }
    const char* kind() const override { return "hostsim-socket"; }

    bool was_cut() {
        std::lock_guard<std::mutex> g(m_);
        return cut_;
    }
    // Waits (bounded) until everything the UART sent has reached the socket.
    void drain(int limit_ms) {
        std::unique_lock<std::mutex> g(m_);
        // A cut or a dead socket also ends the wait, as the queue might then never empty.
        drained_.wait_for(g, std::chrono::milliseconds(limit_ms), [this] { return tx_.empty() || cut_ || eof_; });
    }

private:
    // Wakes add up in the eventfd counter: three before the thread looks are cleared by one read.
    // If eventfd failed, the write fails harmlessly and the 100 ms poll timeout still gets changes
    // noticed.
    void wake() {
        std::uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;
    }

    // Call with m_ held. It shuts the socket down but leaves the descriptor open, since that
    // belongs to Conn.
    void cut_line() {
        // Caller gets nothing more; the UART sees the carrier drop.
        cut_ = true;
        tx_.clear();
        shutdown(fd_, SHUT_RDWR);
    }

    void run() {
        std::uint8_t buf[4096];
        for (;;) {
            bool want_read, want_write;
            {
                std::lock_guard<std::mutex> g(m_);
                if (stopping_) return;
                // Leaving bytes unread when rx_ is full lets TCP flow control slow the caller.
                want_read = !cut_ && !eof_ && rx_.size() < BUFFER_CAP;
                want_write = !cut_ && !tx_.empty();
            }
            pollfd p[2] = {{wake_, POLLIN, 0}, {fd_, 0, 0}};
            if (want_read) p[1].events |= POLLIN;
            if (want_write) p[1].events |= POLLOUT;
            // The socket is left out when nothing is wanted from it: poll reports a hang-up even
            // with no events requested, and the loop would spin.
            int r = poll(p, (want_read || want_write) ? 2 : 1, 100);
            if (r < 0 && errno != EINTR) return;
            if (p[0].revents & POLLIN) {
                std::uint64_t v;
                ssize_t rr = read(wake_, &v, sizeof v);
                (void)rr;
            }
            bool notify_rx = false, notify_tx = false, notify_inputs = false;
            if (want_read && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                std::lock_guard<std::mutex> g(m_);
                if (n > 0) {
                    rx_.insert(rx_.end(), buf, buf + n);
                    notify_rx = true;
                    if (cut_on_data_ && cut_on_data_->feed(buf, static_cast<std::size_t>(n))) {
                        cut_line();
                        notify_inputs = true;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    eof_ = true;
                    notify_inputs = true;
                }
            }
            if (want_write && (p[1].revents & (POLLOUT | POLLHUP | POLLERR))) {
                std::lock_guard<std::mutex> g(m_);
                std::size_t chunk = std::min(tx_.size(), sizeof buf);
                std::copy(tx_.begin(), tx_.begin() + static_cast<long>(chunk), buf);
                // m_ is held here, so a blocking send would stall the UART's side in tx_write. The
                // flag does this per call, leaving the socket's own mode unchanged.
                ssize_t n = send(fd_, buf, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    bool was_full = tx_.size() >= BUFFER_CAP;
                    tx_.erase(tx_.begin(), tx_.begin() + n);
                    sent_ += n;
                    notify_tx = was_full;
                    // sent_ counts bytes on the wire, protocol overhead included. For a 10000-byte
                    // file the limit is 5000: with full chunks, 4096 passes and 8192 triggers the
                    // abort.
                    if (abort_after_ >= 0 && sent_ >= abort_after_) {
                        // Must precede cut_line, after whose shutdown nothing more can be sent.
                        send(fd_, ZMODEM_ABORT, sizeof ZMODEM_ABORT, MSG_NOSIGNAL);
                        cut_line();
                        notify_inputs = true;
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    eof_ = true;
                    notify_inputs = true;
                }
                if (tx_.empty() || cut_ || eof_) drained_.notify_all();
            }
            // Covers a cut or end of file found while reading, when the write branch may not run;
            // drain would otherwise sit out its limit.
            if (notify_inputs) drained_.notify_all();
            // Called without m_, which is not recursive: a handler that calls rx_pop, tx_room or
            // inputs would deadlock.
            if (events_) {
                if (notify_rx) events_->rx_ready();
                if (notify_tx) events_->tx_ready();
                if (notify_inputs) events_->inputs_changed();
            }
        }
    }

    int fd_;
    int wake_ = -1;
    std::mutex m_;
    std::condition_variable drained_;
    std::deque<std::uint8_t> rx_, tx_;
    DataFrameScanner* cut_on_data_;
    long abort_after_;
    long sent_ = 0;
    bool cut_ = false;
    bool eof_ = false;
    bool stopping_ = false;
    vpc::LineEvents* events_ = nullptr;
    std::thread thread_;
};

struct HostPort {
    SocketLine* line = nullptr;
    hPORT port = nullptr;
};

// On true the caller must finish with close_host_port; on false there is nothing to close.
// c.pending is empty afterwards either way.
bool open_host_port(Conn& c, const Options& o, HostPort* hp, DataFrameScanner* cut, long abort_after) {
    auto line = std::make_unique<SocketLine>(c.fd, std::move(c.pending), cut, abort_after);
    c.pending.clear();
    // Kept as a raw pointer because attach_uart takes ownership; use it only until the UART is
    // detached.
    hp->line = line.get();
    vpc::UartConfig cfg;
    cfg.base = HOST_UART;
    cfg.irq = HOST_IRQ;
    cfg.clock_multiple = o.clock_multiple;
    std::string error;
    if (!vpc::attach_uart(cfg, std::move(line), &error)) {
        say("cannot attach the host's UART: %s", error.c_str());
        return false;
    }
    hp->port = u8250_init(HOST_UART, HOST_SPEED, 8, 0, 1);
    if (!hp->port) {
        vpc::detach_uart(HOST_UART);
        return false;
    }
    (void)install_ipr(hp->port, IPR_RX, nullptr, RING_SIZE);
    (void)install_ipr(hp->port, IPR_TX, nullptr, RING_SIZE);
    (void)install_isr(hp->port, HOST_IRQ, nullptr);
    // The line is the caller's: when it goes, every wait ends at once.
    (void)set_rx_xlat(hp->port, XL_CARRIER, 1);
    (void)set_tx_xlat(hp->port, XL_CARRIER, 1);
    return true;
}

void close_host_port(HostPort* hp) {
    // Drains while the line's thread still runs, since only that thread moves tx_ to the socket.
    hp->line->drain(5000);
    (void)deinit_port(hp->port, 0);
    vpc::detach_uart(HOST_UART);
}

std::int16_t quiet(hPORT, std::int16_t, std::intptr_t) { return 0; }

// Runs fn with the working directory changed to dir.
template <class F>
std::int16_t in_dir(const std::string& dir, F fn) {
    // The working directory belongs to the whole process, so other threads' relative paths shift
    // while fn runs. Failing to enter dir skips fn, and failing to return gives -1 even if fn
    // succeeded.
    char old[PATH_MAX];
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) return -1;
    std::int16_t r = fn();
    if (chdir(old) != 0) return -1;
    return r;
}

}  // namespace

std::unique_ptr<vpc::Machine> own_machine_start() { return std::make_unique<vpc::Machine>(); }

XferOutcome own_receive(Conn& c, const Options& o, bool drop) {
    DataFrameScanner scanner;
    HostPort hp;
    if (!open_host_port(c, o, &hp, drop ? &scanner : nullptr, -1)) return XferOutcome::failed;
    (void)zmodem_set(hp.port, XPARM_CARRIER_WATCH, 1);
    std::int16_t r = in_dir(o.upload_dir, [&] { return freceive(hp.port, XFER_PROTO_ZMODEM, XFER_BUFFER, quiet); });
    bool cut = hp.line->was_cut();
    close_host_port(&hp);
    // A cut outranks the engine's result, whatever freceive made of the lost carrier.
    if (cut) return XferOutcome::dropped;
    return r == 0 ? XferOutcome::ok : XferOutcome::failed;
}

XferOutcome own_send(Conn& c, const Options& o, bool abort_half) {
    // The sender names the file by its own name: a private directory holds
    // a link named UPDATES.ZIP to whatever file the host offers.
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/hostsim.XXXXXX";
    if (!mkdtemp(tmpl)) return XferOutcome::failed;
    std::string dir = tmpl;
    std::error_code ec;
    // Made absolute because a relative link target would be looked up from the private directory.
    fs::path real = fs::canonical(o.updates, ec);
    XferOutcome out = XferOutcome::failed;
    long size = ec ? -1 : static_cast<long>(fs::file_size(real, ec));
    if (!ec) fs::create_symlink(real, dir + "/UPDATES.ZIP", ec);
    HostPort hp;
    if (!ec && open_host_port(c, o, &hp, nullptr, abort_half ? size / 2 : -1)) {
        (void)zmodem_set(hp.port, XPARM_CARRIER_WATCH, 1);
        std::int16_t r = in_dir(dir, [&] {
            // The cast gives both returns one type, as the lambda's deduced return type requires.
            if (fqueue(0, "UPDATES.ZIP") != 0) return static_cast<std::int16_t>(-1);
            return fsend(hp.port, 0, XFER_PROTO_ZMODEM, XFER_BUFFER, quiet);
        });
        bool cut = hp.line->was_cut();
        close_host_port(&hp);
        // An abort also sets the cut flag, so it is reported as failed, never as dropped.
        out = (r == 0 && !cut) ? XferOutcome::ok : XferOutcome::failed;
    }
    // Removes the link itself, not the offered file, as remove_all does not follow symlinks.
    fs::remove_all(dir, ec);
    return out;
}

}  // namespace hostsim
