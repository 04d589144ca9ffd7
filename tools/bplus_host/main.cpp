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
#include <vector>

#include "app/version.h"
#include "tools/bplus_host/host.h"
#include "tools/command_line.h"

namespace {

// Puts one host session on a pair of file descriptors and turns its outcome into an exit status.
// main lets parse fill an Args through take_option, checks the input file, picks standard input
// and output or one accepted TCP socket, and hands fd_get and fd_put to bplus_host::run with an
// FdLine as their shared context. The line has to be open, and a terminal on it raw, before run
// starts; the terminal gets its settings back only after the last output has drained. Standard
// output may carry the session itself, so messages about the line or the session go to standard
// error.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = command_line::EXIT_USAGE;
// Kept apart from kExitFailed so that a script can tell a line that did not open, where no session
// was run, from a session that ran and failed.
constexpr int kExitLine = 3;
constexpr std::size_t kReadChunk = 4096;

// The option names, ranges and defaults here are plain text that nothing checks against the code.
// A new option needs an entry here, a Key, a row in kOptions and a case in take_option.
const char* kHelp = R"(usage:
  bplus_host send FILE   [options]   the host sends FILE (the terminal downloads)
  bplus_host receive     [options]   the host takes a file (the terminal uploads)
  bplus_host --help | --version

The host's half of a B Plus session: ENQ, the transport parameters ("+"),
then TD (send, with resume when the terminal asks with Tr) or TU (receive),
and TC. For receive the terminal first types the file's name and CR.
Options take their value as the next argument or after "=" (--window=3).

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
  --fail-stage STAGE    send: break off with a failure packet before-header
                        (before TD), after-header (before the data) or at-end
                        (in place of TC)
  --info-size TEXT      send: a TI packet announcing TEXT as the file's size
  --oversize K          send: data packet K carries 1200 bytes beyond its block

Exit status: 0 the session completed, 1 it failed (the reason is printed),
2 bad command line, 3 the line could not be opened.
)";

// ---- the line ---------------------------------------------------------------------

struct FdLine {
    // The defaults are standard input and output; main sets both to the same socket when it
    // listens.
    int in = 0, out = 1;
    unsigned char buf[kReadChunk];
    // Bytes at..have-1 of buf are read but not yet handed out. The two being equal means the
    // buffer is empty and the next fd_get has to wait on the descriptor.
    std::size_t have = 0, at = 0;
    // Set at the first end of file or read error and not cleared again, so later calls report the
    // closed line at once instead of polling a dead descriptor.
    bool closed = false;
};

// Hands out one byte per call but reads in chunks of up to 4096. If a read brings 5 bytes, this
// call returns the first and sets at to 1, and the next four calls are served from buf without a
// system call or a wait.
int fd_get(void* ctx, int timeout_ms) {
    auto* l = static_cast<FdLine*>(ctx);
    // Buffered bytes come before the closed test and before any waiting, so the time-out applies
    // only when nothing is left in the buffer.
    if (l->at < l->have) return l->buf[l->at++];
    if (l->closed) return bplus_host::LINK_CLOSED;
    pollfd p{l->in, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return bplus_host::LINK_TIMEOUT;
        // The poll result is not looked at further. A hang-up also wakes poll, and the read below
        // then returns 0 or an error, which is how the end of the line is noticed.
        break;
    }
    // On a terminal, pipe or socket read returns what has arrived and does not wait for a full
    // buffer, so a lone byte is passed on at once.
    const ssize_t n = ::read(l->in, l->buf, sizeof l->buf);
    if (n <= 0) {
        l->closed = true;
        return bplus_host::LINK_CLOSED;
    }
    l->have = static_cast<std::size_t>(n);
    // Byte 0 is returned right here, so the buffered rest starts at 1.
    l->at = 1;
    return l->buf[0];
}

// Returns true only when all n bytes have been taken by the descriptor. A pipe or socket may
// accept part of a packet, so the loop moves data and n on by what was written: of 1000 bytes with
// 600 taken, the next write offers the remaining 400.
bool fd_put(void* ctx, const std::uint8_t* data, std::size_t n) {
    auto* l = static_cast<FdLine*>(ctx);
    while (n > 0) {
        const ssize_t w = ::write(l->out, data, n);
        if (w < 0 && errno == EINTR) continue;
        // A line whose other side has gone ends up here as a write error, because main ignores
        // SIGPIPE. Without that the signal would end the program before any report was written.
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A terminal device on standard input is raw for the session and restored
// afterwards.
struct RawTerminal {
    // True only once raw mode has really been set. The destructor goes by it, so a socket, a pipe
    // or a terminal that refused the change is left alone.
    bool active = false;
    termios saved{};
    explicit RawTerminal(int fd) : fd_(fd) {
        // For anything but a terminal the constructor stops here, which lets main create this
        // object for every kind of line.
        if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return;
        // The raw settings are made from a copy, so saved keeps what the destructor has to put
        // back.
        termios raw = saved;
        ::cfmakeraw(&raw);
        active = ::tcsetattr(fd, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        // TCSADRAIN lets output already written go out under the raw settings before the old ones
        // return; with them, output processing could alter bytes still queued.
        if (active) (void)::tcsetattr(fd_, TCSADRAIN, &saved);
    }
    // A copy would restore the terminal a second time, possibly in the middle of the session, so
    // there are none.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
};

// Listens on [ADDR:]PORT and accepts one connection; -1 with *error.
int accept_one(const std::string& where, const std::string& port_file, std::string* error) {
    // Without an address the listener is on loopback only, so other machines can reach it only
    // when an address is given.
    std::string addr = "127.0.0.1", port = where;
    if (const auto colon = where.rfind(':'); colon != std::string::npos) {
        addr = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    // inet_pton takes dotted IPv4 addresses only; a host name such as "localhost" is reported as a
    // bad address.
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
    // len tells getsockname how much room there is. The call overwrites a with the bound address,
    // which is where the real port comes from when port 0 was asked for.
    socklen_t len = sizeof a;
    (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // This happens after listen, so whoever reads the port from the file can connect at once, even
    // before accept is reached.
    if (!port_file.empty()) {
        // Written under another name and then renamed, so a script waiting for the file does not
        // find it there but still empty.
        const std::string tmp = port_file + ".tmp";
        // The stream is a temporary that is closed at the end of this statement, so the text is in
        // the file before the rename.
        std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
        (void)std::rename(tmp.c_str(), port_file.c_str());
    }
    // Waits without a time-out. The listening socket is closed right after, so one run serves one
    // connection.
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
    // Starts with the defaults of Config; take_option overwrites only what the command line names,
    // and parse adds the direction and the file.
    bplus_host::Config config;
    std::string listen, port_file, report;
    bool help = false, version = false;
};

// Accepts a decimal number only if the whole text is used and lies in lo..hi. "12x" fails because
// end stops at the x, and a value too big for long fails through errno, which is why errno is
// cleared first. *out is left alone on failure.
bool number(const std::string& text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool quote_set(const std::string& hex, std::array<std::uint8_t, 8>* out) {
    // With the length fixed at 16, the eight substr calls below stay inside the text.
    if (hex.size() != 16) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        char* end = nullptr;
        // Two digits make one byte, in the order written: characters 0 and 1 become byte 0,
        // characters 14 and 15 byte 7.
        const std::string pair = hex.substr(2 * i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        (*out)[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// The codes start at 0x101 because command_line::parse also offers keys below 0x100 as short
// option letters, and 0x100 is KEY_VERSION. Options listed here therefore exist in their long form
// only.
enum Key : int {
    KEY_LISTEN = 0x101, KEY_PORT_FILE, KEY_REPORT, KEY_NAME, KEY_DIR, KEY_AS, KEY_NO_NAME, KEY_WINDOW,
    KEY_WS, KEY_WR, KEY_BLOCK, KEY_CHECK, KEY_QUOTE_LEVEL, KEY_QUOTE_SET, KEY_NO_RESUME, KEY_CLASSIC,
    KEY_INFO, KEY_REFUSE_RESUME, KEY_ENQ_HIGH, KEY_TIMEOUT, KEY_LINGER, KEY_RETRIES, KEY_CORRUPT,
    KEY_DUPLICATE, KEY_NAK, KEY_FAIL_AT, KEY_FAIL_STAGE, KEY_INFO_SIZE, KEY_OVERSIZE,
};

// The flag says whether the option takes a value. getopt_long also accepts unique abbreviations,
// so a new name can make a short form that used to work ambiguous.
const std::vector<command_line::Option> kOptions = {
    {"help", false, command_line::KEY_HELP}, {"version", false, command_line::KEY_VERSION},
    {"listen", true, KEY_LISTEN},          {"port-file", true, KEY_PORT_FILE},
    {"report", true, KEY_REPORT},          {"name", true, KEY_NAME},
    {"dir", true, KEY_DIR},                {"as", true, KEY_AS},
    {"no-name", false, KEY_NO_NAME},       {"window", true, KEY_WINDOW},
    {"ws", true, KEY_WS},                  {"wr", true, KEY_WR},
    {"block", true, KEY_BLOCK},            {"check", true, KEY_CHECK},
    {"quote-level", true, KEY_QUOTE_LEVEL}, {"quote-set", true, KEY_QUOTE_SET},
    {"no-resume", false, KEY_NO_RESUME},   {"classic", false, KEY_CLASSIC},
    {"info", false, KEY_INFO},             {"refuse-resume", false, KEY_REFUSE_RESUME},
    {"enq-high", false, KEY_ENQ_HIGH},     {"timeout", true, KEY_TIMEOUT},
    {"linger", true, KEY_LINGER},          {"retries", true, KEY_RETRIES},
    {"corrupt", true, KEY_CORRUPT},        {"duplicate", true, KEY_DUPLICATE},
    {"nak", true, KEY_NAK},                {"fail-at", true, KEY_FAIL_AT},
    {"fail-stage", true, KEY_FAIL_STAGE},  {"info-size", true, KEY_INFO_SIZE},
    {"oversize", true, KEY_OVERSIZE},
};

// One option into *a: "" or what is wrong with its value.
std::string take_option(int key, const std::string& v, Args* a) {
    bplus_host::Config& c = a->config;
    long n = 0;
    // Looked up from the key, so a message shows the full option name even when the user typed an
    // abbreviation.
    const std::string name = command_line::option_name(kOptions, key);
    // Builds the message for a value out of range: "--window 9" gives "bad --window '9' (0..8)".
    auto bad = [&](const char* range) { return "bad " + name + " '" + v + "' (" + range + ")"; };
    auto window = [&](std::uint8_t* target) {
        if (!number(v, 0, 8, &n)) return bad("0..8");
        *target = static_cast<std::uint8_t>(n);
        return std::string();
    };
    // Packet numbers start at 1 because 0 in these Config fields stands for a fault that is not
    // made.
    auto packet = [&](int* target) {
        if (!number(v, 1, 1000000, &n)) return bad("a data packet number from 1");
        *target = static_cast<int>(n);
        return std::string();
    };
    // The lower bound differs by option: a linger of 0 means not at all, while a time-out needs at
    // least 1 ms. The upper bound is ten minutes.
    auto millis = [&](int lo, int* target) {
        if (!number(v, lo, 600000, &n)) return bad(lo == 0 ? "0..600000" : "1..600000");
        *target = static_cast<int>(n);
        return std::string();
    };
    switch (key) {
    case command_line::KEY_HELP: a->help = true; break;
    case command_line::KEY_VERSION: a->version = true; break;
    case KEY_LISTEN: a->listen = v; break;
    case KEY_PORT_FILE: a->port_file = v; break;
    case KEY_REPORT: a->report = v; break;
    case KEY_NAME: c.name = v; break;
    case KEY_DIR: c.dir = v; break;
    case KEY_AS: c.store_as = v; break;
    case KEY_NO_NAME: c.read_name = false; break;
    // Sets both windows. Options are handled in the order given, so "--window 4 --wr 2" ends with
    // ws 4 and wr 2, but "--wr 2 --window 4" ends with 4 for both.
    case KEY_WINDOW: {
        const std::string why = window(&c.ws);
        c.wr = c.ws;
        return why;
    }
    case KEY_WS: return window(&c.ws);
    case KEY_WR: return window(&c.wr);
    case KEY_BLOCK:
        if (!number(v, 1, 8, &n)) return bad("1..8");
        c.bs = static_cast<std::uint8_t>(n);
        break;
    case KEY_CHECK:
        if (v != "crc" && v != "checksum") return bad("crc or checksum");
        c.cm = v == "crc" ? 1 : 0;
        break;
    case KEY_QUOTE_LEVEL:
        if (!number(v, 0, 3, &n)) return bad("0..3");
        c.quote_level = static_cast<std::uint8_t>(n);
        break;
    case KEY_QUOTE_SET:
        if (!quote_set(v, &c.quote_set)) return bad("16 hex digits");
        break;
    // Only the offer changes here; --refuse-resume is the separate case where a resume request is
    // answered with Tf.
    case KEY_NO_RESUME: c.dr = 0; break;
    case KEY_CLASSIC: c.classic = true; break;
    case KEY_INFO: c.send_info = true; break;
    case KEY_REFUSE_RESUME: c.refuse_resume = true; break;
    case KEY_ENQ_HIGH: c.enq_high = true; break;
    case KEY_TIMEOUT: return millis(1, &c.timeout_ms);
    case KEY_LINGER: return millis(0, &c.linger_ms);
    case KEY_RETRIES:
        if (!number(v, 1, 100, &n)) return bad("1..100");
        c.retries = static_cast<int>(n);
        break;
    case KEY_CORRUPT: return packet(&c.corrupt);
    case KEY_DUPLICATE: return packet(&c.duplicate);
    case KEY_NAK: return packet(&c.nak);
    case KEY_FAIL_AT: return packet(&c.fail_at);
    case KEY_FAIL_STAGE:
        if (v == "before-header") c.fail_stage = bplus_host::FailStage::BeforeHeader;
        else if (v == "after-header") c.fail_stage = bplus_host::FailStage::AfterHeader;
        else if (v == "at-end") c.fail_stage = bplus_host::FailStage::AtEnd;
        else return bad("before-header, after-header or at-end");
        break;
    case KEY_INFO_SIZE:
        if (v.empty()) return bad("a text");
        c.info_size = v;
        break;
    case KEY_OVERSIZE: return packet(&c.oversize);
    default: return "unknown option";
    }
    return "";
}

bool parse(int argc, char** argv, Args* a, std::string* error) {
    std::vector<std::string> operands;
    // A switch without a value arrives with a null pointer, which must not reach the std::string
    // parameter of take_option, hence the replacement.
    const auto take = [a](int key, const char* value) { return take_option(key, value ? value : "", a); };
    // Options may stand before or after the command, since parsing does not stop at the first
    // operand: "send FILE --window 3" and "--window 3 send FILE" give the same result.
    if (!command_line::parse(argc, argv, kOptions, take, &operands, error)) return false;
    // Help and version need no command, so they leave before the operands are checked.
    if (a->help || a->version) return true;
    if (operands.empty()) {
        *error = "no command given (send, receive or --help)";
        return false;
    }
    const std::string command = operands[0];
    bplus_host::Config& c = a->config;
    if (command == "send") {
        c.direction = bplus_host::Direction::Download;
        if (operands.size() < 2) {
            *error = "send needs a FILE";
            return false;
        }
        c.file = operands[1];
        // The command and its file are removed, so whatever is still in operands below is one
        // argument too many. For receive only the command itself goes.
        operands.erase(operands.begin(), operands.begin() + 2);
    } else if (command == "receive") {
        c.direction = bplus_host::Direction::Upload;
        operands.erase(operands.begin());
    } else {
        *error = "unknown command '" + command + "' (send, receive or --help)";
        return false;
    }
    if (!operands.empty()) {
        *error = "unexpected argument '" + operands.front() + "'";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    std::string error;
    if (!parse(argc, argv, &a, &error)) return command_line::complain("bplus_host", error);
    if (a.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (a.version) {
        command_line::print_version("bplus_host", caravel_version());
        return 0;
    }
    if (a.config.direction == bplus_host::Direction::Download) {
        // Opened only to see that it can be read. Doing it before the line is opened reports a
        // wrong name at once, instead of after a terminal has connected.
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
        // A socket carries both directions, so fd_get and fd_put share one descriptor.
        line.in = line.out = s;
    }
    bplus_host::Report report;
    {
        // Lives until the end of this block, so the terminal is restored after run has returned
        // and the output has drained, and before the descriptor is closed.
        RawTerminal raw(line.in);
        const bplus_host::Link link{&line, fd_get, fd_put};
        report = bplus_host::run(a.config, link);
        // What we wrote reaches the line before the terminal's settings
        // change back (and before a pseudo-terminal's other side sees us go).
        if (::isatty(line.out)) (void)::tcdrain(line.out);
    }
    // Descriptor 0 is standard input and stays open; any other value is the accepted socket.
    if (line.in != 0) ::close(line.in);
    const std::string summary = bplus_host::describe(report);
    // Written before the result is tested, so a failed session leaves its report line too.
    if (!a.report.empty()) std::ofstream(a.report) << summary << "\n";
    if (!report.ok) {
        std::fprintf(stderr, "bplus_host: session failed: %s\n", report.reason.c_str());
        return kExitFailed;
    }
    return 0;
}
