// `bplus_host`: the host's half of a B Plus session on standard input and
// output (a serial line, or a pseudo-terminal as the peer of an exec:
// line) or on one TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/bplus_host/host.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLine = 3;
constexpr std::size_t kReadChunk = 4096;

const char* kHelp = R"(usage:
  bplus_host send FILE   [options]   the host sends FILE (the terminal downloads)
  bplus_host receive     [options]   the host takes a file (the terminal uploads)
  bplus_host --help

The host's half of a B Plus session: ENQ, the transport parameters ("+"),
then TD (send, with resume when the terminal asks with Tr) or TU (receive),
and TC. For receive the terminal first types the file's name and CR.

Line (default: standard input and output, e.g. as the peer of an exec:
line; a terminal device there is put in raw mode for the session):
  --listen [ADDR:]PORT  wait for one TCP connection (PORT 0: any free port)
  --port-file FILE      write the port actually listened on to FILE

Transport parameters offered (negotiated down to the terminal's):
  --window N            packets sent and received ahead (WS and WR), 0..8 (default 1)
  --ws N, --wr N        the two separately
  --block N             block size in units of 128 bytes, 1..8 (default 8)
  --check crc|checksum  CRC-16 (default) or the B checksum
  --quote-level N       0..3 (default 0)
  --quote-set HEX       16 hex digits: the 8-byte quote set (default all 0)
  --no-resume           offer no download resume (default: offered)
  --classic             offer no parameters at all (classic B)

Session:
  --name NAME           send: the name put in TD (default: FILE's own name)
  --dir DIR             receive: store the file in DIR (default .)
  --as NAME             receive: store it as NAME (default: the typed name)
  --no-name             receive: the terminal types no file name first
  --info                send: a TI packet (file information) before the data
  --refuse-resume       send: answer a resume request with Tf
  --enq-high            send ENQ with its high bit set (0x85)
  --timeout MS          time-out for acknowledgements and characters (default 5000)
  --retries N           (default 10)
  --linger MS           receive: after acknowledging TC, go on answering ENQ
                        until the line is quiet for MS (default 0: end at once)
  --report FILE         write one line "key=value ..." describing the session

Faults made on purpose, once each (data packets count from 1):
  --corrupt K           send: data packet K goes out with a damaged check
  --duplicate K         send: data packet K goes out twice
  --nak K               receive: data packet K is answered with NAK
  --fail-at K           break off with a failure packet at data packet K

Exit status: 0 the session completed, 1 it failed (the reason is printed),
2 bad command line, 3 the line could not be opened.
)";

// ---- the line ---------------------------------------------------------------------

struct FdLine {
    int in = 0, out = 1;
    unsigned char buf[kReadChunk];
    std::size_t have = 0, at = 0;
    bool closed = false;
};

int fd_get(void* ctx, int timeout_ms) {
    auto* l = static_cast<FdLine*>(ctx);
    if (l->at < l->have) return l->buf[l->at++];
    if (l->closed) return bplus_host::LINK_CLOSED;
    pollfd p{l->in, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return bplus_host::LINK_TIMEOUT;
        break;
    }
    const ssize_t n = ::read(l->in, l->buf, sizeof l->buf);
    if (n <= 0) {
        l->closed = true;
        return bplus_host::LINK_CLOSED;
    }
    l->have = static_cast<std::size_t>(n);
    l->at = 1;
    return l->buf[0];
}

bool fd_put(void* ctx, const std::uint8_t* data, std::size_t n) {
    auto* l = static_cast<FdLine*>(ctx);
    while (n > 0) {
        const ssize_t w = ::write(l->out, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A terminal device on standard input is raw for the session and restored
// afterwards.
struct RawTerminal {
    bool active = false;
    termios saved{};
    explicit RawTerminal(int fd) : fd_(fd) {
        if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return;
        termios raw = saved;
        ::cfmakeraw(&raw);
        active = ::tcsetattr(fd, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active) (void)::tcsetattr(fd_, TCSADRAIN, &saved);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
};

// Listens on [ADDR:]PORT and accepts one connection; -1 with *error.
int accept_one(const std::string& where, const std::string& port_file, std::string* error) {
    std::string addr = "127.0.0.1", port = where;
    if (const auto colon = where.rfind(':'); colon != std::string::npos) {
        addr = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
        *error = "bad address '" + addr + "'";
        return -1;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
        *error = std::string("cannot listen on ") + where + ": " + std::strerror(errno);
        if (s >= 0) ::close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
        (void)std::rename(tmp.c_str(), port_file.c_str());
    }
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(s);
    if (c < 0) {
        *error = std::string("accept: ") + std::strerror(errno);
        return -1;
    }
    (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

// ---- the command line ----------------------------------------------------------------

struct Args {
    bplus_host::Config config;
    std::string listen, port_file, report;
    bool help = false;
};

bool number(const std::string& text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool quote_set(const std::string& hex, std::array<std::uint8_t, 8>* out) {
    if (hex.size() != 16) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        (*out)[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool takes_value(const std::string& arg) {
    static const char* const kValued[] = {
        "--listen", "--port-file", "--report", "--name", "--dir", "--as", "--window", "--ws", "--wr",
        "--block", "--check", "--quote-level", "--quote-set", "--timeout", "--linger", "--retries",
        "--corrupt", "--duplicate", "--nak", "--fail-at",
    };
    for (const char* name : kValued) {
        if (arg == name) return true;
    }
    return false;
}

bool parse(int argc, char** argv, Args* a, std::string* error) {
    if (argc < 2) {
        *error = "no command given (send, receive or --help)";
        return false;
    }
    const std::string command = argv[1];
    bplus_host::Config& c = a->config;
    int i = 2;
    if (command == "--help" || command == "-h") {
        a->help = true;
        return true;
    }
    if (command == "send") {
        c.direction = bplus_host::Direction::Download;
        if (argc < 3 || argv[2][0] == '-') {
            *error = "send needs a FILE";
            return false;
        }
        c.file = argv[2];
        i = 3;
    } else if (command == "receive") {
        c.direction = bplus_host::Direction::Upload;
    } else {
        *error = "unknown command '" + command + "' (send, receive or --help)";
        return false;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        auto flag = [&](const char* name, bool* target) {
            if (arg != name) return false;
            *target = true;
            return true;
        };
        bool no_resume = false, no_name = false;
        if (arg == "--help" || arg == "-h") {
            a->help = true;
            return true;
        }
        if (flag("--classic", &c.classic) || flag("--info", &c.send_info) || flag("--enq-high", &c.enq_high) ||
            flag("--refuse-resume", &c.refuse_resume)) {
            continue;
        }
        if (flag("--no-name", &no_name)) {
            c.read_name = false;
            continue;
        }
        if (flag("--no-resume", &no_resume)) {
            c.dr = 0;
            continue;
        }
        if (!takes_value(arg)) {
            *error = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            *error = "option " + arg + " needs a value";
            return false;
        }
        const std::string v = argv[++i];
        long n = 0;
        auto bad = [&](const char* range) {
            *error = "bad " + arg + " '" + v + "' (" + range + ")";
            return false;
        };
        if (arg == "--listen") a->listen = v;
        else if (arg == "--port-file") a->port_file = v;
        else if (arg == "--report") a->report = v;
        else if (arg == "--name") c.name = v;
        else if (arg == "--dir") c.dir = v;
        else if (arg == "--as") c.store_as = v;
        else if (arg == "--window") {
            if (!number(v, 0, 8, &n)) return bad("0..8");
            c.ws = c.wr = static_cast<std::uint8_t>(n);
        } else if (arg == "--ws" || arg == "--wr") {
            if (!number(v, 0, 8, &n)) return bad("0..8");
            (arg == "--ws" ? c.ws : c.wr) = static_cast<std::uint8_t>(n);
        } else if (arg == "--block") {
            if (!number(v, 1, 8, &n)) return bad("1..8");
            c.bs = static_cast<std::uint8_t>(n);
        } else if (arg == "--check") {
            if (v != "crc" && v != "checksum") return bad("crc or checksum");
            c.cm = v == "crc" ? 1 : 0;
        } else if (arg == "--quote-level") {
            if (!number(v, 0, 3, &n)) return bad("0..3");
            c.quote_level = static_cast<std::uint8_t>(n);
        } else if (arg == "--quote-set") {
            if (!quote_set(v, &c.quote_set)) return bad("16 hex digits");
        } else if (arg == "--timeout") {
            if (!number(v, 1, 600000, &n)) return bad("1..600000");
            c.timeout_ms = static_cast<int>(n);
        } else if (arg == "--linger") {
            if (!number(v, 0, 600000, &n)) return bad("0..600000");
            c.linger_ms = static_cast<int>(n);
        } else if (arg == "--retries") {
            if (!number(v, 1, 100, &n)) return bad("1..100");
            c.retries = static_cast<int>(n);
        } else if (arg == "--corrupt" || arg == "--duplicate" || arg == "--nak" || arg == "--fail-at") {
            if (!number(v, 1, 1000000, &n)) return bad("a data packet number from 1");
            int* target = arg == "--corrupt" ? &c.corrupt : arg == "--duplicate" ? &c.duplicate
                          : arg == "--nak"   ? &c.nak     : &c.fail_at;
            *target = static_cast<int>(n);
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    std::string error;
    if (!parse(argc, argv, &a, &error)) {
        std::fprintf(stderr, "bplus_host: %s (bplus_host --help for usage)\n", error.c_str());
        return kExitUsage;
    }
    if (a.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (a.config.direction == bplus_host::Direction::Download) {
        std::ifstream probe(a.config.file, std::ios::binary);
        if (!probe) {
            std::fprintf(stderr, "bplus_host: cannot read '%s'\n", a.config.file.c_str());
            return kExitUsage;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    FdLine line;
    if (!a.listen.empty()) {
        const int s = accept_one(a.listen, a.port_file, &error);
        if (s < 0) {
            std::fprintf(stderr, "bplus_host: %s\n", error.c_str());
            return kExitLine;
        }
        line.in = line.out = s;
    }
    bplus_host::Report report;
    {
        RawTerminal raw(line.in);
        const bplus_host::Link link{&line, fd_get, fd_put};
        report = bplus_host::run(a.config, link);
        // What we wrote reaches the line before the terminal's settings
        // change back (and before a pseudo-terminal's other side sees us go).
        if (::isatty(line.out)) (void)::tcdrain(line.out);
    }
    if (line.in != 0) ::close(line.in);
    const std::string summary = bplus_host::describe(report);
    if (!a.report.empty()) std::ofstream(a.report) << summary << "\n";
    if (!report.ok) {
        std::fprintf(stderr, "bplus_host: session failed: %s\n", report.reason.c_str());
        return kExitFailed;
    }
    return 0;
}
