// "tcp:HOST:PORT" and "listen:[ADDR:]PORT": a null-modem cable over TCP.
//
// The bytes go through unchanged (raw TCP, no telnet). CTS, DSR and DCD are
// on while the connection stands and drop when it ends, behind the data the
// other side sent before it went; while there is no connection, what the
// UART sends vanishes.
//
// tcp: connects when the backend is made (a refused connection is an error
// then) and does not reconnect. listen: binds when it is made (default
// address 127.0.0.1) and accepts on its I/O thread, one connection at a
// time: when it ends, the next one waiting is taken. Both read ahead only
// what the line carries in a few hundred milliseconds at the UART's rate
// (fd_pump.h); the rest waits in the socket, where TCP holds the sender.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vpc/lines/line_backends.h"
#include "vpc/lines/fd_pump.h"

namespace vpc {

namespace {

constexpr std::size_t TCP_RX_QUEUE = 1u << 20;
constexpr std::size_t TCP_TX_QUEUE = 1u << 16;
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

constexpr ModemInputs CONNECTED{.cts = true, .dsr = true, .dcd = true, .ri = false};
constexpr ModemInputs UNCONNECTED{.cts = false, .dsr = false, .dcd = false, .ri = false};

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "HOST:PORT" at its last colon; HOST may be a bracketed IPv6
// address. An empty host is allowed when `host_optional`.
bool split_host_port(const std::string& text, bool host_optional, HostPort* out,
                     std::string* error) {
    std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon == std::string::npos && !host_optional) {
        *error = "expected HOST:PORT";
        return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() && !host_optional) {
        *error = "no host given";
        return false;
    }
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    unsigned long number = digits ? std::stoul(port) : 0;
    if (!digits || number > 65535 || (number == 0 && !host_optional)) {
        *error = "\"" + port + "\" is not a TCP port number";
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

addrinfo* resolve(const HostPort& where, bool passive, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &list);
    if (rc != 0) {
        *error = "cannot resolve " + where.host + ": " + gai_strerror(rc);
        return nullptr;
    }
    return list;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects a non-blocking socket to one address within the time-out; 0 or
// an errno value.
int connect_one(const addrinfo* a, int* fd_out) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, CONNECT_TIMEOUT_MS);
            socklen_t len = sizeof err;
            if (n <= 0) err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        return err;
    }
    *fd_out = fd;
    return 0;
}

class TcpBackend final : public FdBackend {
public:
    explicit TcpBackend(int fd) : FdBackend(TCP_RX_QUEUE, TCP_TX_QUEUE), fd_(fd) {
        rx_follows_rate_ = true;
        set_inputs(CONNECTED);
        attach_data(fd_, true);
    }
    ~TcpBackend() override {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    const char* kind() const override { return "tcp"; }

protected:
    void on_data_closed() override {
        detach_data();
        close(fd_);
        fd_ = -1;
        set_inputs_after_drain(UNCONNECTED);
    }

private:
    int fd_;
};

class ListenBackend final : public FdBackend {
public:
    ListenBackend(int listen_fd, std::uint16_t port)
        : FdBackend(TCP_RX_QUEUE, TCP_TX_QUEUE), listen_fd_(listen_fd), port_(port) {
        rx_follows_rate_ = true;
        set_inputs(UNCONNECTED);
    }
    ~ListenBackend() override {
        stop();
        if (conn_fd_ >= 0) close(conn_fd_);
        close(listen_fd_);
    }
    const char* kind() const override { return "listen"; }
    std::uint16_t port() const { return port_; }

protected:
    void add_poll_fds(std::vector<pollfd>& fds) override {
        if (conn_fd_ < 0 && !accept_paused_) fds.push_back({listen_fd_, POLLIN, 0});
    }
    void on_poll_fd(const pollfd&) override {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the connection stays queued and
            // the socket readable; try again a little later, not at once.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                accept_paused_ = true;
                resume_accept_ = std::chrono::steady_clock::now() + ACCEPT_RETRY;
            }
            return;
        }
        set_nodelay(fd);
        conn_fd_ = fd;
        attach_data(conn_fd_, true);
        set_inputs(CONNECTED);
    }
    int timer_ms() override {
        if (!accept_paused_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_accept_ - std::chrono::steady_clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    void on_timer() override {
        if (accept_paused_ && std::chrono::steady_clock::now() >= resume_accept_) accept_paused_ = false;
    }
    void on_data_closed() override {
        detach_data();
        close(conn_fd_);
        conn_fd_ = -1;
        set_inputs_after_drain(UNCONNECTED);
    }

private:
    int listen_fd_;
    int conn_fd_ = -1;
    bool accept_paused_ = false;
    std::chrono::steady_clock::time_point resume_accept_{};
    std::uint16_t port_;
};

}  // namespace

bool check_tcp_address(const std::string& address, bool listen, std::string* error) {
    HostPort where;
    return split_host_port(address, listen, &where, error);
}

bool connect_tcp(const std::string& host_port, int* fd_out, std::string* error) {
    HostPort where;
    if (!split_host_port(host_port, false, &where, error)) return false;
    addrinfo* list = resolve(where, false, error);
    if (!list) return false;
    int fd = -1, err = 0;
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next) err = connect_one(a, &fd);
    freeaddrinfo(list);
    if (fd < 0) {
        *error = "cannot connect to " + host_port + ": " + std::strerror(err);
        return false;
    }
    set_nodelay(fd);
    *fd_out = fd;
    return true;
}

std::unique_ptr<Backend> make_tcp_backend(const std::string& host_port, std::string* error) {
    int fd = -1;
    if (!connect_tcp(host_port, &fd, error)) return nullptr;
    return std::make_unique<TcpBackend>(fd);
}

std::unique_ptr<Backend> make_listen_backend(const std::string& addr_port, std::string* error) {
    HostPort where;
    if (!split_host_port(addr_port, true, &where, error)) return nullptr;
    if (where.host.empty()) where.host = "127.0.0.1";
    addrinfo* list = resolve(where, true, error);
    if (!list) return nullptr;
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, list->ai_protocol);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = fd >= 0 && bind(fd, list->ai_addr, list->ai_addrlen) == 0 && listen(fd, 4) == 0;
    int err = errno;
    freeaddrinfo(list);
    if (!ok) {
        *error = "cannot listen on " + where.host + ":" + where.port + ": " + std::strerror(err);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    std::uint16_t port = local.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return std::make_unique<ListenBackend>(fd, port);
}

std::uint16_t listen_port(Backend& backend) {
    auto* listener = dynamic_cast<ListenBackend*>(&backend);
    return listener ? listener->port() : 0;
}

}  // namespace vpc
