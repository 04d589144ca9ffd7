// The host side of the fd-based line backends (tty:, exec:, tcp:, listen:).
//
// FdBackend moves bytes between a host file descriptor and the UART model on
// one I/O thread of its own:
//
//   UART --tx_write--> tx queue --write()--> data fd --read()--> rx queue --rx_pop--> UART
//
// The UART side never blocks on the host: tx_write only queues (tx_room says
// how much fits) and rx_pop only takes what the I/O thread has already read.
// tx_put writes a small batch straight to a non-blocking data fd from the
// caller's thread when nothing is queued before it (no output, no line
// control waiting): a paced line's batch then costs one write() and no
// wake-up of the I/O thread; what the fd does not take at once, and a large
// batch, are queued as before.
// The I/O thread reads the data fd eagerly while the receive queue has room
// and stops reading it when the queue is full (the host side then holds the
// rest: backpressure). It sleeps in poll() on the data fd, a wake-up eventfd
// and whatever descriptors the backend adds; nothing spins.
//
// Every LineEvents call comes from the I/O thread and never while the
// backend's lock is held, so a UART that calls into the backend with its own
// lock held cannot deadlock with an event. stop() waits for an event call in
// progress to return: call it without holding a lock the events take.
//
// Line controls (format, DTR/RTS, break) are kept in order with the data: a
// control given after some characters takes effect on the host side once
// those characters have been handed to the data fd.
//
// A backend whose far end is a program or a socket (exec:, tcp:) may bound
// its read-ahead by the line's rate (rx_follows_rate_): the receive queue
// then holds what the line carries in RX_READ_AHEAD_LINE_MS at the rate of
// the last set_format, as a real line would, and the sender's data in
// flight waits on the host side, where a sender that has been told to go
// back can still leave it unsent. On an unpaced line (a high clock
// multiple) the bound is the queue's full capacity.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "vpc/lines/backend.h"

namespace vpc {

// A bounded byte FIFO over a ring of fixed capacity (allocated on first use).
class ByteQueue {
public:
    explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}

    std::size_t size() const { return count_; }
    std::size_t room() const { return capacity_ - count_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return count_ == 0; }

    // Appends up to n bytes; returns how many were taken.
    std::size_t push(const std::uint8_t* data, std::size_t n);
    // Removes and returns the oldest byte, or -1 when empty.
    int pop();
    // Copies up to n of the oldest bytes to out without removing them.
    std::size_t peek(std::uint8_t* out, std::size_t n) const;
    // Removes the n oldest bytes (n <= size()).
    void drop(std::size_t n);
    void clear() { head_ = 0; count_ = 0; }

private:
    std::size_t capacity_;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;   // index of the oldest byte
    std::size_t count_ = 0;
};

bool same_inputs(const ModemInputs& a, const ModemInputs& b);

// Line time the receive queue of a rate-bound backend reads ahead.
inline constexpr std::uint32_t RX_READ_AHEAD_LINE_MS = 250;
// Host time it reads ahead at least (a fast time scale), so that the I/O
// thread's latency never starves the line.
inline constexpr std::uint32_t RX_READ_AHEAD_HOST_MS = 20;
// Fewest bytes it reads ahead (a slow line).
inline constexpr std::size_t RX_READ_AHEAD_MIN = 256;

// The receive bound of a rate-bound backend for `format`, at most
// `capacity`; `capacity` when the format gives no rate.
std::size_t rx_read_ahead(const LineFormat& format, std::size_t capacity);

// One line control, applied by the backend on the I/O thread.
struct LineControl {
    enum class Kind { format, outputs, brk };
    Kind kind = Kind::format;
    LineFormat format;
    bool dtr = false;
    bool rts = false;
    bool brk = false;
};

class FdBackend : public Backend {
public:
    // rx_capacity: bytes read ahead from the host; tx_capacity: bytes the
    // UART may queue before tx_room() reports 0.
    FdBackend(std::size_t rx_capacity, std::size_t tx_capacity);
    ~FdBackend() override;

    void start(LineEvents* events) final;
    void stop() final;

    std::size_t tx_room() final;
    void tx_write(const std::uint8_t* data, std::size_t n) final;
    int rx_pop(std::uint8_t* errors) final;
    std::size_t tx_put(const std::uint8_t* data, std::size_t n) final;
    std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) final;

    void set_format(const LineFormat& format) final;
    void set_outputs(bool dtr, bool rts) final;
    void set_break(bool on) final;

    ModemInputs inputs() final;
    bool inputs_posted() const final { return true; }

protected:
    // ---- hooks, all on the I/O thread unless noted -------------------------
    virtual void on_start() {}
    // A line control, in order with the data written before it.
    virtual void apply_control(const LineControl&) {}
    // Milliseconds until on_timer() is wanted, or -1 for none.
    virtual int timer_ms() { return -1; }
    virtual void on_timer() {}
    // Extra descriptors to poll (a child's pidfd, a listening socket).
    virtual void add_poll_fds(std::vector<pollfd>&) {}
    virtual void on_poll_fd(const pollfd&) {}
    // The data fd reached its end: EOF, EIO, a hang-up or a write error.
    // The backend decides what follows (detach_data, new inputs, ...).
    virtual void on_data_closed() {}
    // On the thread that called stop(), after the I/O thread has ended.
    virtual void on_stopped() {}
    // A protocol on the data fd (telnet): what was read is decoded in place
    // before the UART sees it; returns how many data bytes are left.
    virtual std::size_t decode_input(std::uint8_t*, std::size_t n) { return n; }
    // With encode_output_ set: the UART's output is encoded on its way to
    // the data fd. out has room for 2 * n bytes; returns the bytes written.
    virtual std::size_t encode_output(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        std::copy(in, in + n, out);
        return n;
    }
    bool encode_output_ = false;  // set before start()
    // With rx_follows_rate_ set (before start()): set_format bounds the
    // receive queue by rx_read_ahead().
    bool rx_follows_rate_ = false;

    // ---- helpers for the backends ---------------------------------------
    // Starts pumping fd (owned by the backend). Before start() or on the I/O
    // thread.
    void attach_data(int fd, bool is_socket);
    // The same with reading and writing on two descriptors (a process's
    // standard input and output, two pipes). Either ending ends the data.
    void attach_data_pair(int in_fd, int out_fd, bool out_is_socket);
    // Stops pumping the data fd; the caller closes it. What the UART sends
    // meanwhile is discarded, as on a cable with nothing at its other end.
    void detach_data();
    int data_fd() const { return data_fd_; }
    // Discards the UART's output (true) or pumps it to the data fd again.
    void set_tx_discard(bool discard);
    // New connector inputs; inputs_changed is posted when they differ.
    void set_inputs(const ModemInputs& in);
    // The same, but only once the UART has taken every byte already read
    // from the host (a carrier that drops after the last data, not before).
    void set_inputs_after_drain(const ModemInputs& in);
    // Reads the data fd until it has nothing more right now or the receive
    // queue is full. true when it ended because nothing was left (EAGAIN).
    bool read_available();
    bool stopping() const { return stop_requested_.load(std::memory_order_acquire); }
    // Wakes the I/O thread (any thread).
    void wake();
    // On the I/O thread: bytes of the backend's own (protocol commands)
    // that go to the data fd after the output already encoded and before
    // anything the UART sends later.
    void send_ahead(const std::uint8_t* data, std::size_t n);

private:
    enum class ReadResult { empty, full, closed };
    ReadResult read_some();
    void mark_closed();
    void run();
    void poll_once();
    void handle_data(short revents);
    void handle_data_out(short revents);
    bool write_pending();
    void apply_due_controls();
    void post_pending_events();
    void queue_control(const LineControl& control);
    std::size_t write_direct_locked(const std::uint8_t* data, std::size_t n);

    LineEvents* events_ = nullptr;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stop_requested_{false};
    bool started_ = false;
    bool stopped_ = false;

    // Owned by the I/O thread (set before start() or on it).
    int data_fd_ = -1;
    int data_out_fd_ = -1;      // where output goes: data_fd_ unless a pair
    bool data_is_socket_ = false;  // of data_out_fd_: send() without SIGPIPE
    bool data_closed_ = false;   // on_data_closed posted, no more polling
    std::vector<std::uint8_t> ahead_;  // encoded output and send_ahead bytes, oldest first
    bool flush_ahead();

    std::mutex mutex_;          // guards everything below
    ByteQueue rx_;
    std::size_t rx_limit_;      // bytes the receive queue holds at most (<= its capacity)
    std::size_t rx_room_locked() const { return rx_.size() < rx_limit_ ? rx_limit_ - rx_.size() : 0; }
    bool rx_resume_locked();
    ByteQueue tx_;
    bool tx_discard_ = true;    // no data fd yet: output vanishes
    // The data fd tx_put may write to directly, or -1: set with the data fd
    // when it is non-blocking and needs no encoding, cleared before it may
    // be closed (detached, ended, the backend stopped).
    int direct_fd_ = -1;
    bool direct_is_socket_ = false;
    bool tx_starved_ = false;   // tx_room() answered 0: post tx_ready on growth
    bool rx_throttled_ = false; // receive queue was full: the data fd is not read
    std::uint64_t tx_accepted_ = 0;  // bytes taken by tx_write in total
    std::uint64_t tx_done_ = 0;      // bytes written to the fd or discarded
    struct PendingControl {
        std::uint64_t after;  // applies once tx_done_ reaches this
        LineControl control;
    };
    std::deque<PendingControl> controls_;
    ModemInputs inputs_;
    // inputs_ packed into one word, for inputs() without the lock; written
    // with inputs_ by store_inputs_locked.
    static constexpr std::uint8_t INPUT_CTS = 1, INPUT_DSR = 2, INPUT_DCD = 4, INPUT_RI = 8;
    std::atomic<std::uint8_t> inputs_word_{INPUT_CTS | INPUT_DSR | INPUT_DCD};
    void store_inputs_locked(const ModemInputs& in);
    bool drain_inputs_pending_ = false;
    ModemInputs drain_inputs_;
    bool post_rx_ = false;
    bool post_tx_ = false;
    bool post_inputs_ = false;
};

}  // namespace vpc
