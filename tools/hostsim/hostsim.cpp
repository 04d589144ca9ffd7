// hostsim: a loopback TCP server that plays the Quorvane support host for
// CARAVEL. Each connection is one call: banner, graphics question, name,
// password, order-file name, the order file received by ZMODEM, the
// "Sending" offer and UPDATES.ZIP sent by ZMODEM. Modes make a call refuse
// the login, offer no updates, abort the download or drop the line.
//
// As a real board does, it sends the banner and the graphics question once,
// as soon as the call comes in, and each prompt once. A caller must
// therefore not throw away what arrives early: through a modem that takes a
// real call's time to connect the banner comes after the caller's BUSY
// wait; with an instant connection it comes during it. --repeat-ms makes
// the banner come again until answered, for callers that need that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/version.h"
#include "vpc/machine/machine.h"
#include "tools/hostsim/hostsim.h"

namespace hostsim {

// Plays the host side of a call over TCP, one call at a time. main reads the options, opens the
// listener and, unless lrzsz is chosen, starts one virtual machine that lives as long as the
// program. serve_call then takes each accepted connection through prompts, login, upload and
// download, leaving early where the mode or an error says so, and closes the socket on every path.
// The text dialogue and the ZMODEM engines use the same socket, so the dialogue must not read
// ahead. Progress lines are flushed one by one, so a script reading them through a pipe sees them
// immediately.
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("hostsim: ", stdout);
    std::vfprintf(stdout, fmt, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(ap);
}

namespace {

constexpr const char* BANNER =
    "\r\n\r\nQuorvane OnLine Magazine Support BBS\r\n"
    "Powerboard Host 2.4 - node 1\r\n\r\n"
    "Does your terminal have graphics capability (Y/N, Q = quiet)? ";
// Sent in no-banner mode in place of BANNER; it asks nothing, so a caller that waits for the
// graphics question waits in vain.
constexpr const char* NO_BANNER_TEXT = "\r\nPlease wait...\r\n";
// Bounds what a caller can make read_line store: 256 characters are accepted, and one more before
// the line end fails the read.
constexpr std::size_t MAX_LINE_LENGTH = 256;

// parse_options does not read this text, so a changed range, default or mode has to be changed
// here as well.
const char* const USAGE =
    "usage: hostsim [options]\n"
    "Plays the Quorvane support host for CARAVEL on a loopback TCP port. Each\n"
    "connection is one call: banner (\"Powerboard\"), graphics question, Name:,\n"
    "Password:, File:, the order file received by ZMODEM, then \"Sending\" and\n"
    "UPDATES.ZIP sent by ZMODEM.\n"
    "\n"
    "  --port N          TCP port to listen on (default 0: any free port)\n"
    "  --bind ADDR       address to listen on (default 127.0.0.1)\n"
    "  --port-file PATH  write the port actually bound to PATH\n"
    "  --password PW     the caller's password (default: $HOSTSIM_PASSWORD;\n"
    "                    one of the two is required; it is never printed)\n"
    "  --name \"F L\"      the caller's expected first and last name (default: any)\n"
    "  --updates FILE    the file offered as UPDATES.ZIP\n"
    "  --upload-dir DIR  where received order files are stored (default .)\n"
    "  --calls M[,M...]  what each call does; the last one repeats (default ok):\n"
    "                      ok          login, upload, download\n"
    "                      refuse      refuse the login\n"
    "                      no-updates  upload, then no download is offered\n"
    "                      fail-download  abort the download half-way\n"
    "                      drop        hang up as the upload's data starts\n"
    "                      no-banner   never show the banner\n"
    "  --engine own|lrzsz  ZMODEM by the library's own engines on a virtual PC\n"
    "                    of the host's (default) or by rz/sz from lrzsz\n"
    "  --clock N         UART clock multiple of the own engines' line (default 16)\n"
    "  --max-calls N     exit after N calls (default: serve until killed)\n"
    "  --timeout S       longest silence accepted from the caller (default 120)\n"
    "  --repeat-ms N     show the banner again every N ms until it is answered\n"
    "                    (default 0: once, as a real board does; for callers\n"
    "                    that connect at once and discard early input)\n"
    "  --help            this text\n"
    "\n"
    "Environment: HOSTSIM_PASSWORD (the password), CARAVEL_TIME_SCALE (the own\n"
    "engines' virtual clock).\n";

// The one place where modes have their spelling: parse_mode compares against it and serve_call
// logs it. The return after the switch is for a value outside the enumeration.
const char* mode_name(CallMode m) {
    switch (m) {
    case CallMode::ok: return "ok";
    case CallMode::refuse: return "refuse";
    case CallMode::no_updates: return "no-updates";
    case CallMode::fail_download: return "fail-download";
    case CallMode::drop: return "drop";
    case CallMode::no_banner: return "no-banner";
    }
    return "?";
}

// Tries the modes by comparing their printed names, so reading and printing cannot drift apart. A
// new mode must be added to this list too, or --calls will not know it.
bool parse_mode(const std::string& s, CallMode* m) {
    for (CallMode c : {CallMode::ok, CallMode::refuse, CallMode::no_updates, CallMode::fail_download,
                       CallMode::drop, CallMode::no_banner}) {
        if (s == mode_name(c)) {
            *m = c;
            return true;
        }
    }
    return false;
}

// Splits at commas and stops at the first item that is no mode. "ok,drop" gives two entries;
// spaces are not skipped, so "ok, drop" is rejected.
bool parse_calls(const std::string& list, std::vector<CallMode>* out) {
    out->clear();
    std::size_t pos = 0;
    // The comparison includes pos == size on purpose. After a trailing comma, as in "ok,", pos is
    // 3 and the size 3, so the loop runs once more and rejects the missing item instead of
    // ignoring it.
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        CallMode m;
        if (!parse_mode(item, &m)) return false;
        out->push_back(m);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return !out->empty();
}

bool parse_int(const char* s, int lo, int hi, int* out) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise look like a bad number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // end == s means there were no digits, and a character left at end means trailing text, as in
    // "80x". *out is written only when all tests pass.
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Ends the program with status 2. Being noreturn, it lets the callers carry on without an else,
// and they need not close anything first.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "hostsim: %s\n", text.c_str());
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    std::string engine = "own";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not read it
        // as an option. It must be called exactly once per option that has a value. The form
        // "--port=80" is not known here.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::printf("\n(Caravel %s)\n", caravel_version());
            // Leaves at once, so --help works without a password or an updates file.
            std::exit(0);
        } else if (a == "--port") {
            if (!parse_int(value(), 0, 65535, &o.port)) fail("--port: not a TCP port number");
        } else if (a == "--bind") {
            o.bind = value();
        } else if (a == "--port-file") {
            o.port_file = value();
        } else if (a == "--password") {
            o.password = value();
        } else if (a == "--name") {
            o.name = value();
        } else if (a == "--updates") {
            o.updates = value();
        } else if (a == "--upload-dir") {
            o.upload_dir = value();
        } else if (a == "--calls") {
            if (!parse_calls(value(), &o.calls)) fail("--calls: unknown mode in the list");
        } else if (a == "--engine") {
            engine = value();
            if (engine != "own" && engine != "lrzsz") fail("--engine: own or lrzsz");
        } else if (a == "--lrzsz") {
            // A short form of "--engine lrzsz"; of several engine options the last one counts.
            engine = "lrzsz";
        } else if (a == "--clock") {
            int c = 0;
            if (!parse_int(value(), 1, 4096, &c)) fail("--clock: a multiple from 1 to 4096");
            o.clock_multiple = c;
        } else if (a == "--max-calls") {
            if (!parse_int(value(), 0, 1000000, &o.max_calls)) fail("--max-calls: not a count");
        } else if (a == "--timeout") {
            if (!parse_int(value(), 1, 86400, &o.timeout_s)) fail("--timeout: seconds, 1 or more");
        } else if (a == "--repeat-ms") {
            // Values from 1 to 9 are refused, since they would send the banner over and over with
            // hardly a pause.
            if (!parse_int(value(), 0, 600000, &o.repeat_ms) || (o.repeat_ms > 0 && o.repeat_ms < 10))
                fail("--repeat-ms: 0 (no repeat) or 10 and more");
        } else {
            fail("unknown option " + a + " (see --help)");
        }
    }
    o.lrzsz = engine == "lrzsz";
    if (o.password.empty()) {
        // The environment is asked only when the command line gave no password. It also keeps the
        // password out of the process list.
        const char* env = std::getenv("HOSTSIM_PASSWORD");
        if (env) o.password = env;
    }
    if (o.password.empty()) fail("no password configured (--password or HOSTSIM_PASSWORD)");
    bool offers = false;
    // Only ok and fail_download reach the sending of the file, so "--calls refuse,drop" runs
    // without --updates, while one ok anywhere in the list requires it.
    for (CallMode m : o.calls) offers |= (m == CallMode::ok || m == CallMode::fail_download);
    struct stat st {};
    if (offers && (o.updates.empty() || stat(o.updates.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        fail("--updates FILE (an existing file) is needed for calls that offer the download");
    // Checked at the start, so that a wrong directory shows up here and not in the middle of a
    // caller's upload.
    if (stat(o.upload_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("--upload-dir " + o.upload_dir + ": not a directory");
    return o;
}

// Returns false once the line is gone. send may take only part of the text, so the loop goes on
// from the first byte not taken. The length comes from strlen, so this is for text and not for
// data containing zero bytes.
bool send_text(Conn& c, const char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = send(c.fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// One byte from the caller: 0..255, -1 on time-out, -2 when the line is gone.
int read_byte(Conn& c, int timeout_ms) {
    pollfd p{c.fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r == 0) return -1;
    if (r < 0) return errno == EINTR ? -1 : -2;
    std::uint8_t b;
    ssize_t n = recv(c.fd, &b, 1, 0);
    if (n == 1) return b;
    // recv gives 0 when the caller has closed its side and -1 on an error; both count as a line
    // that is gone.
    return -2;
}

// A line typed by the caller, ended by CR or LF (leading line ends of the
// previous line are skipped); false on time-out, a dropped line or a line
// longer than MAX_LINE_LENGTH. Reads one byte at a time so that nothing after the
// line is taken from the socket.
bool read_line(Conn& c, const Options& o, std::string* line) {
    line->clear();
    for (;;) {
        // The time-out starts anew with each byte: it limits the silence between characters, not
        // the time for the whole line.
        int b = read_byte(c, o.timeout_s * 1000);
        if (b < 0) return false;
        if (b == '\r' || b == '\n') {
            // Handles callers that send CR LF. In "Bob\r\n" the CR ends the line and the LF stays
            // in the socket, where the next read_line skips it. It also means that an empty line
            // cannot be entered: a bare CR is passed over and the wait goes on.
            if (line->empty()) continue;
            return true;
        }
        if (line->size() >= MAX_LINE_LENGTH) return false;
        line->push_back(static_cast<char>(b));
    }
}

// Shows `text` (again every o.repeat_ms while unanswered, when repeating)
// and waits up to the time-out for the caller's first byte: 0..255, -1 on
// time-out, -2 when the line is gone.
int show_until_answered(Conn& c, const Options& o, const char* text) {
    const int limit_ms = o.timeout_s * 1000;
    // Without repeating, one step is as long as the whole time-out, so the loop below runs once
    // and the text is shown once.
    const int step_ms = o.repeat_ms > 0 ? o.repeat_ms : limit_ms;
    // With a time-out of 1 s and a repeat of 300 ms, the text is shown at 0, 300, 600 and 900 ms.
    // The last wait is cut to 100 ms, so the total stays at 1000.
    for (int waited = 0; waited < limit_ms; waited += step_ms) {
        if ((waited == 0 || o.repeat_ms > 0) && !send_text(c, text)) return -2;
        int b = read_byte(c, std::min(step_ms, limit_ms - waited));
        // The byte is taken from the socket and only returned, so a caller that needs it must use
        // this value. A lost line (-2) leaves here as well.
        if (b != -1) return b;
    }
    return -1;
}

// Ends the call: no more output, then wait (bounded) for the caller to hang
// up so that nothing the host sent is lost to a reset.
void hang_up(Conn& c) {
    // Closes the sending direction only: the caller still receives what is queued, followed by the
    // end of the stream, and can go on sending.
    shutdown(c.fd, SHUT_WR);
    // Reads and drops what the caller still sends, because closing a socket with unread input can
    // reset the connection and destroy output on its way. Both a byte and 100 ms of silence use up
    // one of the 100 rounds, so a silent caller holds the host for about ten seconds at most.
    for (int i = 0; i < 100 && read_byte(c, 100) != -2; ++i) {
    }
    close(c.fd);
    // Marks the descriptor as closed, since its number may be given to the next connection.
    c.fd = -1;
}

// Both engines take the same arguments and give the same kinds of outcome, so serve_call need not
// know which one runs. drop asks for the line to be lost during the transfer.
XferOutcome receive_upload(Conn& c, const Options& o, bool drop) {
    return o.lrzsz ? lrzsz_receive(c, o, drop) : own_receive(c, o, drop);
}

XferOutcome send_updates(Conn& c, const Options& o, bool abort_half) {
    return o.lrzsz ? lrzsz_send(c, o, abort_half) : own_send(c, o, abort_half);
}

// The caller types a DOS path, so backslash and drive colon separate as well as the slash:
// "C:\ORDERS\WEEK.ORD" and "C:WEEK.ORD" both give "WEEK.ORD". A name without any of them comes
// back whole.
std::string base_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs one call from the first text to the closed socket. Steps come in a fixed order, and a
// failed one logs its reason and ends the call, so that later steps can rely on the earlier ones.
// The number n is used only in the log.
void serve_call(Conn& c, const Options& o, CallMode mode, int n) {
    say("call %d: connected (%s)", n, mode_name(mode));
    if (mode == CallMode::no_banner) {
        // Whatever the caller sends, the board never gets past its wait text.
        int b = show_until_answered(c, o, NO_BANNER_TEXT);
        while (b >= 0) b = read_byte(c, o.timeout_s * 1000);
        say("call %d: caller hung up", n);
        return hang_up(c);
    }
    // Any byte counts as the answer; which one is not looked at. If the caller sends "Y" and CR,
    // the Y is consumed here and the CR is skipped by read_line as a leading line end.
    if (show_until_answered(c, o, BANNER) < 0) {
        say("call %d: no answer to the banner", n);
        return hang_up(c);
    }
    std::string name, password, file;
    // The || chain keeps the order of the dialogue: a prompt goes out only after the reply before
    // it has been read, and the first failure skips the rest.
    if (!send_text(c, "\r\n\r\nName: ") || !read_line(c, o, &name) ||
        !send_text(c, "\r\nPassword: ") || !read_line(c, o, &password)) {
        say("call %d: login not completed", n);
        return hang_up(c);
    }
    // Mode refuse turns down even a correct login. The name is compared only when --name was
    // given, and the comparison is exact, including upper and lower case. The caller gets the same
    // text in all three cases.
    if (mode == CallMode::refuse || password != o.password || (!o.name.empty() && name != o.name)) {
        send_text(c, "\r\nInvalid login.  Goodbye.\r\n");
        // The log shows the name but not the password, in keeping with the promise in the usage
        // text.
        say("call %d: login refused for \"%s\"", n, name.c_str());
        return hang_up(c);
    }
    say("call %d: login accepted for \"%s\"", n, name.c_str());
    if (!send_text(c, "\r\nWelcome back.  Upload your order now.\r\nOrder File: ") ||
        !read_line(c, o, &file)) {
        say("call %d: no order-file name", n);
        return hang_up(c);
    }
    // From here until the engine returns, the socket belongs to the ZMODEM transfer. read_line has
    // taken nothing beyond the end of the file name, so the engine sees the caller's first bytes.
    XferOutcome up = receive_upload(c, o, mode == CallMode::drop);
    if (up == XferOutcome::dropped) {
        say("call %d: line dropped during the upload", n);
        // Closed directly, without the goodbye and the wait of hang_up, because this call is meant
        // to look like a lost line.
        close(c.fd);
        c.fd = -1;
        return;
    }
    if (up != XferOutcome::ok) {
        say("call %d: upload of %s failed", n, file.c_str());
        send_text(c, "\r\nUpload failed.  Goodbye.\r\n");
        return hang_up(c);
    }
    // The path is put together from the name typed at the prompt, not from what the engine stored.
    // It serves only the log line: if no such file is there, the other message is used and the
    // call goes on.
    std::string stored = o.upload_dir + "/" + base_name(file);
    struct stat st {};
    if (stat(stored.c_str(), &st) == 0)
        say("call %d: received %s (%lld bytes)", n, base_name(file).c_str(), static_cast<long long>(st.st_size));
    else
        say("call %d: upload done (file announced as %s)", n, file.c_str());
    // Tested only after the upload, so in this mode the order has still been received in full.
    if (mode == CallMode::no_updates) {
        send_text(c, "\r\nThank you.  No updates this week.  Goodbye.\r\n");
        say("call %d: no updates offered", n);
        return hang_up(c);
    }
    send_text(c, "\r\nSending UPDATES.ZIP - start your download.\r\n");
    // Only fail_download asks for the abort half-way. The goodbye below is sent whatever the
    // outcome, and then the call ends in the normal way.
    XferOutcome down = send_updates(c, o, mode == CallMode::fail_download);
    say("call %d: download %s", n, down == XferOutcome::ok ? "completed" : "failed");
    send_text(c, "\r\nGoodbye.\r\n");
    hang_up(c);
}

int listen_on(const Options& o) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Allows a restarted host to bind the same port while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.bind.c_str(), &a.sin_addr) != 1) fail("--bind: not an IPv4 address");
    // Up to about four callers can wait in the queue while a call is being served, as calls are
    // not handled in parallel.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        fail("cannot listen on " + o.bind + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
    socklen_t len = sizeof a;
    // Reads back the bound address. With --port 0 the system chose the port, and this is the only
    // way to learn it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    if (!o.port_file.empty()) {
        // Written aside and renamed once it is complete, so a test polling for the file does not
        // read it half-written. The socket is listening by then, so the port can be used as soon
        // as the file appears.
        std::string tmp = o.port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) fail("--port-file: cannot write " + o.port_file);
        std::fprintf(f, "%d\n", port);
        std::fclose(f);
        std::rename(tmp.c_str(), o.port_file.c_str());
    }
    say("listening on %s:%d (%s engines)", o.bind.c_str(), port, o.lrzsz ? "lrzsz" : "own");
    return fd;
}

}  // namespace
}  // namespace hostsim

int main(int argc, char** argv) {
    using namespace hostsim;
    // The call's own text is sent with MSG_NOSIGNAL; this covers other writes to a closed
    // connection or pipe, which then return an error instead of ending the host.
    signal(SIGPIPE, SIG_IGN);
    Options o = parse_options(argc, argv);
    int ls = listen_on(o);
    std::unique_ptr<vpc::Machine> machine;
    // Started once, after the port is open. A caller that connects in the meantime waits in the
    // listen queue.
    if (!o.lrzsz) machine = own_machine_start();
    // n is the number of the call, counted from 1; with max_calls 0 the loop has no end.
    for (int n = 1; o.max_calls == 0 || n <= o.max_calls; ++n) {
        Conn c;
        c.fd = accept(ls, nullptr, nullptr);
        if (c.fd < 0) {
            if (errno == EINTR) {
                // Cancels the ++n of the loop, so an interrupted accept uses up neither a call
                // number nor an entry of --calls.
                --n;
                continue;
            }
            fail(std::string("accept: ") + std::strerror(errno));
        }
        int one = 1;
        // Prompts and protocol replies are short; without this they could be held back until
        // earlier data has been acknowledged.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t idx = static_cast<std::size_t>(n - 1);
        // With "--calls ok,refuse", call 1 takes index 0 and call 2 index 1; call 3 has index 2,
        // past the end, and repeats refuse. back() requires a list that is not empty.
        CallMode mode = idx < o.calls.size() ? o.calls[idx] : o.calls.back();
        // Returns with the socket closed, so the loop has nothing to clean up before the next
        // accept.
        serve_call(c, o, mode, n);
    }
    close(ls);
    return 0;
}
