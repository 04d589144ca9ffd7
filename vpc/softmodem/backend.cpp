// The soft modem backend: the Core of core.h behind the Backend
// interface, with one I/O thread that owns the TCP socket.
//
// Locking: `mu_` guards the core. LineEvents are never called with `mu_`
// held (the UART may call into the backend while it holds its own lock), and
// the I/O thread never blocks with `mu_` held: name resolution, connect,
// reads and writes run outside it.

#include "vpc/softmodem/softmodem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vpc/softmodem/core.h"

namespace vpc {

namespace {

using softmodem::ConnectOutcome;
using softmodem::Core;
using softmodem::NO_DEADLINE;

constexpr int MAX_IDLE_WAIT_MS = 50;   // poll bound with no timer pending
constexpr int MAX_TIMER_WAIT_MS = 2;   // poll bound while a timer is pending
constexpr std::size_t READ_CHUNK = 4096;
constexpr std::size_t WRITE_CHUNK = 16384;

// The addresses of host:port, IPv4 first (a listener on 127.0.0.1 is
// reached through "localhost" even where that name also means ::1).
std::vector<sockaddr_storage> resolve(const std::string& host, std::uint16_t port) {
    // An empty result covers a failed lookup as well as a name with no usable address. begin_dial
    // needs no case of its own for it, since try_next_address then finds nothing to try and
    // reports Failed.
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
    // The list is walked once per family, which puts the IPv4 entries in front whatever order the
    // resolver chose.
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            // The length check comes before the memcpy, so an oversized address is skipped instead
            // of overrunning the storage.
            if (a->ai_family != family || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            sockaddr_storage ss{};
            std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
            out.push_back(ss);
        }
    }
    freeaddrinfo(list);
    return out;
}

// connect() is given the size of the family's own structure, not of sockaddr_storage. Two cases
// are enough because resolve lets through only AF_INET and AF_INET6.
socklen_t address_length(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

softmodem::Config core_config(const SoftModemOptions& options) {
    softmodem::Config c{options.telnet, options.ignore_dtr, options.phonebook, std::nullopt};
    // With no connect_ms the field stays nullopt, which keeps "not given" distinct from a time of
    // 0.
    if (options.connect_ms) c.connect_ns = *options.connect_ms * softmodem::NS_PER_MS;
    return c;
}

// "connect=SECONDS": seconds (a fraction allowed) from 0 to the longest
// connect time, as milliseconds.
bool parse_connect_time(const std::string& value, std::uint32_t* ms) {
    char* end = nullptr;
    // An empty value never reaches strtod, so `end` is still null then; the test below checks for
    // empty first and does not dereference it.
    const double seconds = value.empty() ? -1 : std::strtod(value.c_str(), &end);
    // The negated comparison also rejects NaN, for which every ordered comparison is false.
    // Trailing text fails on *end: "1.5" gives 1500 ms, "1.5s" is refused.
    if (value.empty() || *end != '\0' || !(seconds >= 0) || seconds * 1000 > MAX_CONNECT_MS) return false;
    *ms = static_cast<std::uint32_t>(std::lround(seconds * 1000));
    return true;
}

// Callers on the UART side and the I/O thread meet only in the core. Callers change its state
// through change() and wake the thread; the thread takes the core's requests, does the socket work
// without the lock and feeds the outcome back through change(). The sockets themselves belong to
// the I/O thread and are touched elsewhere only by stop(), once that thread has been joined.
class SoftModem final : public Backend {
public:
    explicit SoftModem(const SoftModemOptions& options)
        : core_(core_config(options)),
          clock_(options.clock_ns),
          scale_(options.clock_scale) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    ~SoftModem() override {
        stop();
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    // `events_` and `stopping_` are set before the thread exists, so its first turn already sees
    // them. Calling this again while the thread runs only replaces the event sink.
    void start(LineEvents* events) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            events_ = events;
            stopping_ = false;
        }
        if (!io_.joinable()) io_ = std::thread([this] { io_loop(); });
    }

    // The flag must be set before the wake, or the loop could wake, see nothing and go back to
    // poll. The sockets are closed after the join, when no other thread uses them. A second call
    // finds no thread to join and both descriptors at -1, so the destructor can follow an explicit
    // stop().
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        wake();
        if (io_.joinable()) io_.join();
        close_fd(&sock_);
        close_fd(&connecting_);
        std::lock_guard<std::mutex> lock(mu_);
        events_ = nullptr;
    }

    std::size_t tx_room() override {
        std::lock_guard<std::mutex> lock(mu_);
        return core_.dte_room();
    }

    void tx_write(const std::uint8_t* data, std::size_t n) override {
        // The wake after this makes the loop rebuild its poll set, which asks for POLLOUT only
        // when the core has bytes for the remote side.
        change([&] { core_.dte_input(data, n, clock_()); });
        wake();
    }

    int rx_pop(std::uint8_t* errors) override {
        if (errors) *errors = 0;
        int b = -1;
        bool reopen = false;
        change([&] {
            // Measured before the pop: at the cap read_remote has no room and reads nothing.
            // Taking a byte may open room again, so the I/O thread is woken to look at once
            // instead of at its next timeout.
            reopen = core_.dte_pending() >= softmodem::DTE_QUEUE_CAP;
            core_.tick(clock_());
            b = core_.pop_dte();
        });
        if (reopen) wake();
        return b;
    }

    void set_format(const LineFormat& format) override {
        // Takes the lock directly rather than through change(), so a new line speed posts no
        // events and wakes nobody.
        std::lock_guard<std::mutex> lock(mu_);
        core_.set_line_speed(format.nominal_bps ? format.nominal_bps : format.bits_per_second);
    }

    void set_outputs(bool dtr, bool) override {
        change([&] { core_.set_dtr(dtr, clock_()); });
        wake();
    }

    void set_break(bool) override {}

    ModemInputs inputs() override {
        ModemInputs in;
        change([&] {
            // Timers are brought up to date first, so the carrier state returned is the one that
            // holds now, not at the I/O thread's last turn.
            core_.tick(clock_());
            in.dcd = core_.dcd();
        });
        return in;
    }

    const char* kind() const override { return "modem"; }

private:
    // The three values whose change can call for a LineEvent, taken before and after each change
    // to the core.
    struct Snapshot {
        std::size_t rx;
        bool dcd;
        std::size_t room;
    };

    Snapshot snap() const { return {core_.dte_pending(), core_.dcd(), core_.dte_room()}; }

    // Runs fn on the core under the lock, then posts the events its changes
    // call for, with the lock released.
    template <typename Fn>
    void change(Fn fn) {
        LineEvents* ev = nullptr;
        Snapshot before{};
        Snapshot after{};
        bool timers_changed = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            before = snap();
            // If fn moves the next deadline, the I/O thread may be sleeping on the old one, so it
            // is woken to compute its wait again.
            const std::uint64_t deadline = core_.next_deadline();
            fn();
            after = snap();
            timers_changed = core_.next_deadline() != deadline;
            // The pointer is copied under the lock because the calls below run after it is
            // released.
            ev = events_;
        }
        if (timers_changed) wake();
        if (!ev) return;
        if (after.rx > before.rx) ev->rx_ready();
        if (after.dcd != before.dcd) ev->inputs_changed();
        // Posted only on the step from full to not full: room going 0 to 10 posts it, 10 to 20
        // does not.
        if (before.room == 0 && after.room > 0) ev->tx_ready();
    }

    void wake() {
        const std::uint64_t one = 1;
        // The eventfd adds up its writes, so several wakes before the thread looks become one. The
        // descriptor is non-blocking, so this cannot stall a caller; a write refused because the
        // counter is full loses nothing, as the descriptor is readable already.
        if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
    }

    static void close_fd(int* fd) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }

    // ---- I/O thread -----------------------------------------------------------

    void io_loop() {
        for (;;) {
            softmodem::Requests req;
            bool want_read = false;
            bool want_write = false;
            std::uint64_t deadline = NO_DEADLINE;
            std::uint64_t now = 0;
            std::uint32_t dial_id = 0;
            bool stopping = false;
            // Everything the turn needs is copied out in one locked step, so the requests, poll
            // flags, deadline and dial id agree with each other.
            change([&] {
                stopping = stopping_;
                now = clock_();
                core_.tick(now);
                req = core_.take_requests();
                want_read = core_.wants_remote_data();
                want_write = !core_.to_remote().empty();
                deadline = core_.next_deadline();
                dial_id = core_.dial_id();
            });
            if (stopping) return;
            // The hangup comes before the dial, so a turn that carries both ends the old call
            // before the new one starts.
            if (req.hangup) close_fd(&sock_);
            if (req.dial) begin_dial(dial_id, req.host, req.port);
            // A connect whose id is no longer the core's current dial is dropped. One just started
            // above passes, since begin_dial stored this same id.
            if (connecting_ >= 0 && connecting_id_ != dial_id) close_fd(&connecting_);

            pollfd fds[3] = {};
            nfds_t count = 0;
            // If the eventfd could not be created this entry is -1, which poll ignores; the loop
            // then runs on its timeouts alone.
            fds[count++] = {wake_fd_, POLLIN, 0};
            int sock_slot = -1;
            int connect_slot = -1;
            // A socket with nothing wanted is left out altogether. poll reports POLLHUP and
            // POLLERR even when not asked for, so a closed peer would otherwise make each poll
            // return at once.
            if (sock_ >= 0 && (want_read || want_write)) {
                sock_slot = static_cast<int>(count);
                fds[count++] = {sock_, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
            }
            if (connecting_ >= 0) {
                connect_slot = static_cast<int>(count);
                fds[count++] = {connecting_, POLLOUT, 0};
            }
            poll(fds, count, wait_ms(deadline, now));
            // One read sets the eventfd counter back to 0; left unread, it would make every later
            // poll return immediately.
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                (void)!read(wake_fd_, &value, sizeof value);
            }
            if (connect_slot >= 0 && fds[connect_slot].revents) finish_connect();
            if (sock_slot >= 0 && sock_ >= 0) {
                const short rev = fds[sock_slot].revents;
                if (rev & POLLOUT) write_remote();
                // `sock_` is checked again because write_remote closes it when a send fails.
                if (sock_ >= 0 && (rev & (POLLIN | POLLHUP | POLLERR))) read_remote();
            }
        }
    }

    // Deadlines are in the modem clock's nanoseconds, poll waits in real milliseconds, so the
    // difference is divided by the clock's scale. With 15 ms to go at scale 10 the real wait is
    // 1.5 ms, rounded up to 2; at scale 1 the same 15 ms is cut to MAX_TIMER_WAIT_MS and the loop
    // comes round again. A scale of 0 or less counts as 1.
    int wait_ms(std::uint64_t deadline, std::uint64_t now) const {
        if (deadline == NO_DEADLINE) return MAX_IDLE_WAIT_MS;
        if (deadline <= now) return 0;
        const double scale = scale_();
        const double real_ms = static_cast<double>(deadline - now) / 1e6 / (scale > 0 ? scale : 1);
        // Rounded up: a wait of 0 before the deadline would spin.
        return static_cast<int>(std::clamp(std::ceil(real_ms), 1.0, static_cast<double>(MAX_TIMER_WAIT_MS)));
    }

    void report(std::uint32_t id, ConnectOutcome outcome) {
        change([&] { core_.connect_result(id, outcome, clock_()); });
    }

    // Replaces any connect still in progress. The id is kept with the attempt so that its outcome
    // is reported for this dial, even if the core has moved on by then.
    void begin_dial(std::uint32_t id, const std::string& host, std::uint16_t port) {
        close_fd(&connecting_);
        addresses_ = resolve(host, port);
        next_address_ = 0;
        connecting_id_ = id;
        refused_ = false;
        try_next_address();
    }

    // Starts a non-blocking connect to the next address; reports the dial's
    // outcome when none is left.
    void try_next_address() {
        while (next_address_ < addresses_.size()) {
            // The index moves on before the attempt, so when finish_connect sees a failure and
            // calls back here, the search resumes at the following address.
            const sockaddr_storage& ss = addresses_[next_address_++];
            int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), address_length(ss)) == 0 ||
                errno == EINPROGRESS) {
                // An immediate success takes the same path as one in progress: the socket polls as
                // writable and finish_connect finds no error.
                connecting_ = fd;
                return;
            }
            refused_ = refused_ || errno == ECONNREFUSED;
            close(fd);
        }
        report(connecting_id_, refused_ ? ConnectOutcome::Refused : ConnectOutcome::Failed);
    }

    void finish_connect() {
        int err = 0;
        socklen_t len = sizeof err;
        // A finished connect polls as ready whether it worked or not; SO_ERROR tells which, and
        // why.
        if (getsockopt(connecting_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == EINPROGRESS || err == EALREADY) return;
        if (err != 0) {
            refused_ = refused_ || err == ECONNREFUSED;
            close_fd(&connecting_);
            try_next_address();
            return;
        }
        const int one = 1;
        setsockopt(connecting_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool wanted = false;
        change([&] {
            // Checked under the same lock as the report, so the dial cannot be given up between
            // the two.
            wanted = core_.state() == softmodem::State::Dialing && core_.dial_id() == connecting_id_;
            if (wanted) core_.connect_result(connecting_id_, ConnectOutcome::Connected, clock_());
        });
        if (!wanted) {
            // The dial was given up meanwhile: this call is not taken.
            close_fd(&connecting_);
            return;
        }
        close_fd(&sock_);
        // Ownership moves from one field to the other; `connecting_` must be cleared, or a later
        // dial would close the live call's descriptor.
        sock_ = connecting_;
        connecting_ = -1;
    }

    void read_remote() {
        std::uint8_t buf[READ_CHUNK];
        std::size_t room = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The min keeps the unsigned subtraction from wrapping should more than the cap be
            // pending.
            room = softmodem::DTE_QUEUE_CAP - std::min(softmodem::DTE_QUEUE_CAP, core_.dte_pending());
        }
        if (room == 0) return;
        // Never reads more than the queue had room for, so the rest waits in the kernel and TCP
        // flow control slows the sender. With room for 100 bytes it asks for 100, with 10000 for
        // READ_CHUNK.
        const ssize_t n = recv(sock_, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (n > 0) {
            change([&] { core_.remote_data(buf, static_cast<std::size_t>(n), clock_()); });
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // Reached on a real error and on n == 0, the peer's orderly close; both end the call.
        close_fd(&sock_);
        change([&] { core_.remote_closed(clock_()); });
    }

    void write_remote() {
        std::string chunk;
        std::uint32_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A copy, because send runs without the lock while other threads may change the
            // buffer.
            chunk = core_.to_remote().substr(0, WRITE_CHUNK);
            generation = core_.generation();
        }
        if (chunk.empty()) return;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        const ssize_t n = send(sock_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            change([&] {
                // Only the bytes the kernel took are removed: if 5000 of 16384 were accepted, the
                // other 11384 stay for a later turn. If the generation changed during the send,
                // the buffer is left alone.
                if (core_.generation() == generation) core_.to_remote().erase(0, static_cast<std::size_t>(n));
            });
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        close_fd(&sock_);
        change([&] { core_.remote_closed(clock_()); });
    }

    std::mutex mu_;
    Core core_;
    // Guarded by `mu_`; null before start() and after stop(), and change() then posts nothing.
    LineEvents* events_ = nullptr;
    bool stopping_ = false;
    std::uint64_t (*clock_)();
    double (*scale_)();
    int wake_fd_ = -1;
    std::thread io_;

    // I/O thread only.
    int sock_ = -1;
    // A connect in progress, or -1; it becomes `sock_` once it succeeds and the dial is still
    // wanted.
    int connecting_ = -1;
    std::uint32_t connecting_id_ = 0;
    std::vector<sockaddr_storage> addresses_;
    std::size_t next_address_ = 0;
    bool refused_ = false;
};

}  // namespace

// Options are gathered in a local copy, so `*out` is untouched on failure. Empty words are skipped
// and a repeated option takes its last value: "telnet,,connect=1,connect=2" gives telnet and 2000
// ms. `error` may be null.
bool parse_softmodem_options(const std::string& options, SoftModemOptions* out, std::string* error) {
    SoftModemOptions o;
    if (const char* pb = std::getenv("CARAVEL_PHONEBOOK")) o.phonebook = pb;
    // The default when no "connect=" word is given; a connect time of 0 has to be asked for.
    o.connect_ms = REAL_CALL_CONNECT_MS;
    const std::string connect_prefix = "connect=";
    std::size_t pos = 0;
    while (pos < options.size()) {
        std::size_t comma = options.find(',', pos);
        if (comma == std::string::npos) comma = options.size();
        const std::string word = options.substr(pos, comma - pos);
        pos = comma + 1;
        if (word.empty()) continue;
        if (word == "telnet") {
            o.telnet = true;
        } else if (word == "ignore-dtr") {
            o.ignore_dtr = true;
        } else if (word.rfind(connect_prefix, 0) == 0) {
            std::uint32_t ms = 0;
            if (!parse_connect_time(word.substr(connect_prefix.size()), &ms)) {
                if (error) {
                    *error = "soft modem option '" + word + "': not a time in seconds from 0 to " +
                             std::to_string(MAX_CONNECT_MS / 1000);
                }
                return false;
            }
            o.connect_ms = ms;
        } else {
            if (error) *error = "unknown soft modem option '" + word + "' (known: telnet, ignore-dtr, connect=SECONDS)";
            return false;
        }
    }
    *out = o;
    return true;
}

std::unique_ptr<Backend> make_softmodem(const SoftModemOptions& options) {
    return std::make_unique<SoftModem>(options);
}

}  // namespace vpc
