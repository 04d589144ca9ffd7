// The I/O thread shared by the fd-based line backends (see fd_pump.h).
#include "vpc/lines/fd_pump.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vpc {

namespace {

// Largest chunk moved per read() or write() call.
constexpr std::size_t IO_CHUNK = 16384;
// Largest batch tx_put writes itself: a few ms of a paced line. Larger
// batches (an unpaced line's) go to the I/O thread, which copies them to the
// fd while the UART's side goes on.
constexpr std::size_t DIRECT_WRITE_MAX = 512;

}  // namespace

// ---- ByteQueue ----------------------------------------------------------------

std::size_t ByteQueue::push(const std::uint8_t* data, std::size_t n) {
    n = std::min(n, room());
    if (n == 0) return 0;
    if (ring_.empty()) ring_.resize(capacity_);
    std::size_t tail = (head_ + count_) % capacity_;
    std::size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
    count_ += n;
    return n;
}

int ByteQueue::pop() {
    if (count_ == 0) return -1;
    int c = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return c;
}

std::size_t ByteQueue::peek(std::uint8_t* out, std::size_t n) const {
    n = std::min(n, count_);
    std::size_t first = std::min(n, capacity_ - head_);
    if (n == 0) return 0;
    std::memcpy(out, ring_.data() + head_, first);
    std::memcpy(out + first, ring_.data(), n - first);
    return n;
}

void ByteQueue::drop(std::size_t n) {
    n = std::min(n, count_);
    head_ = (head_ + n) % capacity_;
    count_ -= n;
}

bool same_inputs(const ModemInputs& a, const ModemInputs& b) {
    return a.cts == b.cts && a.dsr == b.dsr && a.dcd == b.dcd && a.ri == b.ri;
}

std::size_t rx_read_ahead(const LineFormat& format, std::size_t capacity) {
    if (format.bits_per_second == 0) return capacity;
    // A character's start, data, parity and stop bits, counted in half bits
    // (one and a half stop bits).
    const std::uint64_t half_bits =
        2u * (1u + format.data_bits) + (format.parity == 'N' ? 0u : 2u) + format.stop_bits_x2;
    const std::uint64_t half_bits_per_s = 2u * std::uint64_t{format.bits_per_second};
    const std::uint64_t line = half_bits_per_s * RX_READ_AHEAD_LINE_MS / (half_bits * 1000u);
    const double scale = format.time_scale > 0 ? format.time_scale : 1;
    const double host = static_cast<double>(half_bits_per_s) * scale * RX_READ_AHEAD_HOST_MS /
                        static_cast<double>(half_bits * 1000u);
    const double want = std::max(static_cast<double>(line), host);
    if (!(want < static_cast<double>(capacity))) return capacity;
    return std::min(capacity, std::max(RX_READ_AHEAD_MIN, static_cast<std::size_t>(want)));
}

// ---- FdBackend: the UART's side ----------------------------------------------

FdBackend::FdBackend(std::size_t rx_capacity, std::size_t tx_capacity)
    : rx_(rx_capacity), rx_limit_(rx_capacity), tx_(tx_capacity) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FdBackend::~FdBackend() {
    // A concrete backend stops itself in its own destructor (on_stopped()
    // needs it alive); this only catches a thread still running.
    if (thread_.joinable()) {
        stop_requested_.store(true, std::memory_order_release);
        wake();
        thread_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
}

void FdBackend::start(LineEvents* events) {
    if (started_ || stopped_) return;
    events_ = events;
    started_ = true;
    thread_ = std::thread(&FdBackend::run, this);
}

void FdBackend::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
        stop_requested_.store(true, std::memory_order_release);
        wake();
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        direct_fd_ = -1;  // on_stopped() may close it
    }
    on_stopped();
}

std::size_t FdBackend::tx_room() {
    std::lock_guard lock(mutex_);
    if (tx_discard_) return tx_.capacity();
    std::size_t room = tx_.room();
    if (room == 0) tx_starved_ = true;
    return room;
}

void FdBackend::tx_write(const std::uint8_t* data, std::size_t n) {
    bool need_wake = false;
    {
        std::lock_guard lock(mutex_);
        if (tx_discard_) {
            tx_accepted_ += n;
            tx_done_ += n;
            need_wake = !controls_.empty();
        } else {
            need_wake = tx_.empty();
            std::size_t taken = tx_.push(data, n);
            tx_accepted_ += taken;
            if (tx_.room() == 0) tx_starved_ = true;
        }
    }
    if (need_wake) wake();
}

std::size_t FdBackend::tx_put(const std::uint8_t* data, std::size_t n) {
    bool need_wake = false;
    {
        std::lock_guard lock(mutex_);
        if (tx_discard_) {
            n = std::min(n, tx_.capacity());
            tx_accepted_ += n;
            tx_done_ += n;
            need_wake = !controls_.empty();
        } else {
            const std::size_t direct = write_direct_locked(data, n);
            tx_done_ += direct;
            need_wake = tx_.empty() && direct < n;
            n = direct + tx_.push(data + direct, n - direct);
            tx_accepted_ += n;  // the bytes written straight included
            if (tx_.room() == 0) tx_starved_ = true;
        }
    }
    if (need_wake) wake();
    return n;
}

// Writes what a non-blocking data fd takes at once of a small batch, when
// nothing waits to go before it; the rest goes through the queue. Under the
// lock, which keeps the descriptor from being detached and closed meanwhile.
std::size_t FdBackend::write_direct_locked(const std::uint8_t* data, std::size_t n) {
    if (direct_fd_ < 0 || n > DIRECT_WRITE_MAX || !tx_.empty() || !controls_.empty()) return 0;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = direct_is_socket_ ? send(direct_fd_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                            : write(direct_fd_, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // Full, or an error: the I/O thread finds it at its next poll.
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

std::size_t FdBackend::rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) {
    bool need_wake = false;
    std::size_t n;
    {
        std::lock_guard lock(mutex_);
        n = rx_.peek(data, max);
        rx_.drop(n);
        need_wake = rx_resume_locked() || (drain_inputs_pending_ && rx_.empty());
    }
    std::fill(errors, errors + n, std::uint8_t{0});
    if (need_wake) wake();
    return n;
}

int FdBackend::rx_pop(std::uint8_t* errors) {
    if (errors) *errors = 0;
    bool need_wake = false;
    int c;
    {
        std::lock_guard lock(mutex_);
        c = rx_.pop();
        need_wake = rx_resume_locked() || (drain_inputs_pending_ && rx_.empty());
    }
    if (need_wake) wake();
    return c;
}

// Resumes reading the host once a quarter of the bound is free, so that a
// full queue is refilled in large reads, not byte by byte. true when the I/O
// thread must be woken for it.
bool FdBackend::rx_resume_locked() {
    if (!rx_throttled_ || rx_room_locked() == 0 || rx_room_locked() < rx_limit_ / 4) return false;
    rx_throttled_ = false;
    return true;
}

// The receive bound follows the new rate at once (what the UART has sent
// has no bearing on what it may receive); the control itself waits for the
// output before it, and its wake-up lets the I/O thread read again.
void FdBackend::set_format(const LineFormat& format) {
    if (rx_follows_rate_) {
        std::lock_guard lock(mutex_);
        rx_limit_ = rx_read_ahead(format, rx_.capacity());
        (void)rx_resume_locked();
    }
    LineControl control{LineControl::Kind::format};
    control.format = format;
    queue_control(control);
}

void FdBackend::set_outputs(bool dtr, bool rts) {
    LineControl control{LineControl::Kind::outputs};
    control.dtr = dtr;
    control.rts = rts;
    queue_control(control);
}

void FdBackend::set_break(bool on) {
    LineControl control{LineControl::Kind::brk};
    control.brk = on;
    queue_control(control);
}

// The UART reads the inputs at every MSR read (a carrier watch reads it
// once per character): from the copy in one atomic word, without the lock.
ModemInputs FdBackend::inputs() {
    const std::uint8_t bits = inputs_word_.load(std::memory_order_acquire);
    return ModemInputs{(bits & INPUT_CTS) != 0, (bits & INPUT_DSR) != 0, (bits & INPUT_DCD) != 0,
                       (bits & INPUT_RI) != 0};
}

void FdBackend::store_inputs_locked(const ModemInputs& in) {
    inputs_ = in;
    inputs_word_.store(static_cast<std::uint8_t>((in.cts ? INPUT_CTS : 0) | (in.dsr ? INPUT_DSR : 0) |
                                                 (in.dcd ? INPUT_DCD : 0) | (in.ri ? INPUT_RI : 0)),
                       std::memory_order_release);
}

void FdBackend::queue_control(const LineControl& control) {
    {
        std::lock_guard lock(mutex_);
        controls_.push_back({tx_accepted_, control});
    }
    wake();
}

// ---- helpers for the backends -----------------------------------------------

void FdBackend::wake() {
    std::uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;  // a full counter already means "wake up"
}

void FdBackend::attach_data(int fd, bool is_socket) {
    attach_data_pair(fd, fd, is_socket);
}

void FdBackend::attach_data_pair(int in_fd, int out_fd, bool out_is_socket) {
    data_fd_ = in_fd;
    data_out_fd_ = out_fd;
    data_is_socket_ = out_is_socket;
    data_closed_ = false;
    set_tx_discard(false);
}

void FdBackend::detach_data() {
    data_fd_ = -1;
    data_out_fd_ = -1;
    data_closed_ = false;
    set_tx_discard(true);
}

void FdBackend::set_tx_discard(bool discard) {
    const bool nonblocking = !discard && data_out_fd_ >= 0 && (fcntl(data_out_fd_, F_GETFL) & O_NONBLOCK) != 0;
    std::lock_guard lock(mutex_);
    direct_fd_ = nonblocking && !encode_output_ ? data_out_fd_ : -1;
    direct_is_socket_ = data_is_socket_;
    if (discard && !tx_discard_) {
        tx_done_ += tx_.size();
        tx_.clear();
        if (tx_starved_) {
            tx_starved_ = false;
            post_tx_ = true;
        }
    }
    tx_discard_ = discard;
}

void FdBackend::set_inputs(const ModemInputs& in) {
    std::lock_guard lock(mutex_);
    drain_inputs_pending_ = false;
    if (!same_inputs(in, inputs_)) {
        store_inputs_locked(in);
        post_inputs_ = true;
    }
}

void FdBackend::set_inputs_after_drain(const ModemInputs& in) {
    std::lock_guard lock(mutex_);
    if (rx_.empty()) {
        drain_inputs_pending_ = false;
        if (!same_inputs(in, inputs_)) {
            store_inputs_locked(in);
            post_inputs_ = true;
        }
    } else {
        drain_inputs_pending_ = true;
        drain_inputs_ = in;
    }
}

FdBackend::ReadResult FdBackend::read_some() {
    std::uint8_t buf[IO_CHUNK];
    for (;;) {
        std::size_t want;
        {
            std::lock_guard lock(mutex_);
            want = std::min(rx_room_locked(), sizeof buf);
            if (want == 0) {
                rx_throttled_ = true;
                return ReadResult::full;
            }
        }
        ssize_t got = read(data_fd_, buf, want);
        if (got > 0) {
            const std::size_t data = decode_input(buf, static_cast<std::size_t>(got));
            if (data == 0) continue;
            // The UART is told when the queue stops being empty: it looks
            // for more by itself while it finds some, and a ring per read
            // made it bring itself up to date anew at each (a stream read
            // ahead in host-sized chunks rang every few hundred bytes).
            std::lock_guard lock(mutex_);
            if (rx_.empty()) post_rx_ = true;
            rx_.push(buf, data);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::empty;
        return ReadResult::closed;  // 0 (end of stream), EIO (hang-up), reset
    }
}

bool FdBackend::read_available() {
    if (data_fd_ < 0 || data_closed_) return true;
    ReadResult r = read_some();
    if (r == ReadResult::closed) mark_closed();
    return r != ReadResult::full;
}

void FdBackend::mark_closed() {
    {
        std::lock_guard lock(mutex_);
        direct_fd_ = -1;  // what follows is the backend's to decide
    }
    data_closed_ = true;
    on_data_closed();
}

// ---- the I/O thread ---------------------------------------------------------

void FdBackend::run() {
    on_start();
    apply_due_controls();
    post_pending_events();
    while (!stopping()) poll_once();
    // What the UART has already sent goes out if the host takes it now.
    if (data_fd_ >= 0 && !data_closed_) write_pending();
}

void FdBackend::poll_once() {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    std::size_t data_index = 0;
    std::size_t out_index = 0;  // the output descriptor of a pair
    if (data_fd_ >= 0 && !data_closed_) {
        short in_events = 0, out_events = 0;
        {
            std::lock_guard lock(mutex_);
            if (!rx_throttled_) in_events |= POLLIN;
            if ((!tx_.empty() && !tx_discard_) || !ahead_.empty()) out_events |= POLLOUT;
        }
        const bool pair = data_out_fd_ != data_fd_;
        short events = pair ? in_events : static_cast<short>(in_events | out_events);
        // With nothing wanted the fd is left out: a hang-up it reports
        // must wait until its remaining data can be read.
        if (events != 0) {
            data_index = fds.size();
            fds.push_back({data_fd_, events, 0});
        }
        if (pair && out_events != 0 && data_out_fd_ >= 0) {
            out_index = fds.size();
            fds.push_back({data_out_fd_, out_events, 0});
        }
    }
    std::size_t extra_index = fds.size();
    add_poll_fds(fds);

    int timeout = timer_ms();
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) n = 0;

    if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        ssize_t r = read(wake_fd_, &count, sizeof count);
        (void)r;
    }
    if (data_index != 0 && fds[data_index].revents != 0) handle_data(fds[data_index].revents);
    if (out_index != 0 && fds[out_index].revents != 0 && !data_closed_) handle_data_out(fds[out_index].revents);
    for (std::size_t i = extra_index; i < fds.size(); ++i) {
        if (fds[i].revents != 0) on_poll_fd(fds[i]);
    }
    if (timeout >= 0) on_timer();
    apply_due_controls();
    post_pending_events();
}

void FdBackend::handle_data(short revents) {
    if ((revents & POLLOUT) && !write_pending()) {
        mark_closed();
        return;
    }
    if (revents & POLLNVAL) {
        mark_closed();
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_available();
}

// The output descriptor of a pair: writable, or its reader has gone. Then
// the output vanishes from now on; the input is read to its end, which
// ends the data (bytes still waiting there are not lost).
void FdBackend::handle_data_out(short revents) {
    if ((revents & POLLOUT) && write_pending()) return;
    if (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
        data_out_fd_ = -1;
        set_tx_discard(true);
    }
}

void FdBackend::send_ahead(const std::uint8_t* data, std::size_t n) {
    if (data_fd_ < 0 || data_closed_) return;
    ahead_.insert(ahead_.end(), data, data + n);
}

// Writes the bytes sent ahead until the fd takes no more. false on a write
// error.
bool FdBackend::flush_ahead() {
    std::size_t done = 0;
    while (done < ahead_.size()) {
        ssize_t w = data_is_socket_ ? send(data_out_fd_, ahead_.data() + done, ahead_.size() - done, MSG_NOSIGNAL)
                                    : write(data_out_fd_, ahead_.data() + done, ahead_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
}

// Writes queued output until the fd takes no more. false on a write error
// (the other end is gone).
bool FdBackend::write_pending() {
    if (data_out_fd_ < 0) return false;
    if (!flush_ahead()) return false;
    if (!ahead_.empty()) return true;
    std::uint8_t buf[IO_CHUNK];
    if (encode_output_) {
        // Encoded output passes through ahead_, cut at the next line
        // control, so that a command sent ahead follows exactly the output
        // given before it.
        std::uint8_t encoded[2 * IO_CHUNK];
        for (;;) {
            apply_due_controls();
            std::size_t n;
            {
                std::lock_guard lock(mutex_);
                std::size_t limit = sizeof buf;
                if (!controls_.empty() && controls_.front().after > tx_done_) {
                    limit = static_cast<std::size_t>(
                        std::min<std::uint64_t>(limit, controls_.front().after - tx_done_));
                }
                n = tx_.peek(buf, limit);
                tx_.drop(n);
                tx_done_ += n;
                if (n != 0 && tx_starved_) {
                    tx_starved_ = false;
                    post_tx_ = true;
                }
            }
            if (n == 0) return flush_ahead();
            const std::size_t m = encode_output(buf, n, encoded);
            ahead_.insert(ahead_.end(), encoded, encoded + m);
            if (!flush_ahead()) return false;
            if (!ahead_.empty()) return true;
        }
    }
    for (;;) {
        std::size_t n;
        {
            std::lock_guard lock(mutex_);
            n = tx_.peek(buf, sizeof buf);
        }
        if (n == 0) return true;
        ssize_t w = data_is_socket_ ? send(data_out_fd_, buf, n, MSG_NOSIGNAL) : write(data_out_fd_, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (w <= 0) return false;
        std::lock_guard lock(mutex_);
        tx_.drop(static_cast<std::size_t>(w));
        tx_done_ += static_cast<std::uint64_t>(w);
        if (tx_starved_) {
            tx_starved_ = false;
            post_tx_ = true;
        }
        if (static_cast<std::size_t>(w) < n) return true;
    }
}

void FdBackend::apply_due_controls() {
    for (;;) {
        LineControl control;
        {
            std::lock_guard lock(mutex_);
            if (controls_.empty() || controls_.front().after > tx_done_) return;
            control = controls_.front().control;
            controls_.pop_front();
        }
        apply_control(control);
    }
}

void FdBackend::post_pending_events() {
    bool rx, tx, in;
    {
        std::lock_guard lock(mutex_);
        if (drain_inputs_pending_ && rx_.empty()) {
            drain_inputs_pending_ = false;
            if (!same_inputs(drain_inputs_, inputs_)) {
                store_inputs_locked(drain_inputs_);
                post_inputs_ = true;
            }
        }
        rx = post_rx_;
        tx = post_tx_;
        in = post_inputs_;
        post_rx_ = post_tx_ = post_inputs_ = false;
    }
    if (!events_) return;
    if (in) events_->inputs_changed();
    if (rx) events_->rx_ready();
    if (tx) events_->tx_ready();
}

}  // namespace vpc
