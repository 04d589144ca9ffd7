// `xfer`: file transfer over one line of the virtual PC through the
// library's transfer front end (fqueue/fsend, freceive).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/version.h"
#include "app/xfer_progress.h"
#include "chario/chario.h"
#include "port/port.h"
#include "tools/command_line.h"
#include "tools/xfer/xfer_tool.h"
#include "uart/uart8250.h"
#include "vpc/lines/line_backends.h"
#include "vpc/machine/machine.h"
#include "xfer/xfer.h"

namespace {

using namespace xfer_tool;

constexpr std::uint16_t kUartBase = 0x3F8;
constexpr int kUartIrq = 4;
constexpr std::uint16_t kRingSize = 8192;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLine = 3;
constexpr std::uint32_t kCarrierPollMs = 50;

int complain(int status, const std::string& why) {
    std::fprintf(stderr, "xfer: %s\n", why.c_str());
    return status;
}

// ---- progress -----------------------------------------------------------------
// On a terminal: one line redrawn in place with the file, bytes, rate and
// percentage; other events print their text above it. Elsewhere: the
// application's event lines unchanged.
struct Bar {
    bool enabled = false;
    std::string file;
    std::int64_t total = 0;          // file size when known
    std::int64_t bytes = 0;
    std::uint64_t started_ns = 0;
    bool drawn = false;
};
Bar g_bar;

void draw_bar() {
    const double seconds = static_cast<double>(vpc::now_ns() - g_bar.started_ns) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(g_bar.bytes) / seconds : 0;
    char line[160];
    int n = std::snprintf(line, sizeof line, "\r%-24.24s %10lld bytes %9.1f B/s", g_bar.file.c_str(),
                          static_cast<long long>(g_bar.bytes), rate);
    if (g_bar.total > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof line) {
        const std::int64_t pct = std::min<std::int64_t>(100, g_bar.bytes * 100 / g_bar.total);
        char bar[21];
        for (int i = 0; i < 20; ++i) bar[i] = i < pct / 5 ? '#' : '.';
        bar[20] = '\0';
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %3lld%% [%s]",
                      static_cast<long long>(pct), bar);
    }
    std::fputs(line, stdout);
    std::fputs("\033[K", stdout);
    std::fflush(stdout);
    g_bar.drawn = true;
}

void bar_event(hPORT port, std::int16_t code, std::intptr_t value) {
    switch (code) {
    case XFER_FILE_NAME: {
        // The bar shows the file's own name, without its directories, and
        // nothing of it reaches the terminal as a control character.
        std::string name = value != 0 ? reinterpret_cast<const char*>(value) : "";
        if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
        char shown[XFER_PROGRESS_TEXT];
        (void)xfer_escape_text(name.c_str(), shown, sizeof shown);
        g_bar.file = shown;
        g_bar.total = (port->xfer != nullptr && port->xfer->buffer != nullptr && port->xfer->head != nullptr)
                          ? port->xfer->status.st_size
                          : 0;
        g_bar.bytes = 0;
        g_bar.started_ns = vpc::now_ns();
        break;
    }
    case XFER_FILE_SIZE:
        g_bar.total = static_cast<std::int32_t>(value);
        break;
    case XFER_BYTES:
    case XFER_RX_BYTES:
    case XFER_TX_BYTES:
        g_bar.bytes = static_cast<std::int32_t>(value);
        draw_bar();
        return;
    default:
        break;
    }
    char text[XFER_PROGRESS_TEXT] = {};
    if (!xfer_progress_text(code, value, text, sizeof text) || text[0] == '\0') return;
    if (g_bar.drawn) std::fputs("\r\033[K", stdout);
    std::fputs(text, stdout);
    if (text[std::strlen(text) - 1] != '\n') std::fputc('\n', stdout);
    if (g_bar.drawn) draw_bar();
    std::fflush(stdout);
}

// ---- events as lines -------------------------------------------------------------
// Not on a terminal (a pipe, a log file): one line per event, never a
// carriage return. Byte counts come at most every kCountLineInterval of
// real time; the last one held back is printed before the next event and at
// the end, so the final count is always there.
constexpr auto kCountLineInterval = std::chrono::milliseconds(250);

struct CountLine {
    bool pending = false;
    std::int16_t code = 0;
    std::intptr_t value = 0;
    bool printed_any = false;
    std::chrono::steady_clock::time_point last{};
};
CountLine g_count;

void print_event_line(std::int16_t code, std::intptr_t value) {
    char text[XFER_PROGRESS_TEXT] = {};
    if (!xfer_progress_text(code, value, text, sizeof text) || text[0] == '\0') return;
    const std::size_t len = std::strlen(text);
    std::fputs(text, stdout);
    if (text[len - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

void flush_count_line() {
    if (!g_count.pending) return;
    g_count.pending = false;
    g_count.printed_any = true;
    g_count.last = std::chrono::steady_clock::now();
    print_event_line(g_count.code, g_count.value);
}

void line_event(std::int16_t code, std::intptr_t value) {
    if (code == XFER_BYTES || code == XFER_RX_BYTES || code == XFER_TX_BYTES) {
        g_count.pending = true;
        g_count.code = code;
        g_count.value = value;
        if (!g_count.printed_any || std::chrono::steady_clock::now() - g_count.last >= kCountLineInterval) {
            flush_count_line();
        }
        return;
    }
    flush_count_line();
    print_event_line(code, value);
}

bool g_quiet = false;
// An engine announced a file it takes (receive).
bool g_file_named = false;
// An engine reported the remote's cancel: an engine whose outcome is then
// only -1 (the XMODEM sender's) is still told as cancelled by the remote.
bool g_remote_cancelled = false;

std::int16_t show_progress(hPORT port, std::int16_t code, std::intptr_t value) {
    if (code == XFER_FILE_NAME && value != 0) g_file_named = true;
    if (code == XFER_REMOTE_CANCEL) g_remote_cancelled = true;
    if (g_quiet) return 0;
    if (g_bar.enabled) {
        bar_event(port, code, value);
        return 0;
    }
    line_event(code, value);
    return 0;
}

// ---- the line -------------------------------------------------------------------

constexpr const char* kClockVariable = "CARAVEL_COM1_CLOCK";
constexpr const char* kFaultsVariable = "CARAVEL_COM1_FAULTS";

// --clock, else CARAVEL_COM1_CLOCK, else 1. false with the reason when the
// variable is used and bad.
bool clock_multiple(const Options& o, double* multiple, std::string* error) {
    *multiple = 1;
    if (o.clock > 0) {
        *multiple = o.clock;
        return true;
    }
    return vpc::clock_multiple_setting(kClockVariable, multiple, error);
}

// A listen: line tells which TCP port it took (listen:0 takes any free
// one): on standard error, and in --port-file when given.
bool announce_port(const Options& o, std::uint16_t port) {
    std::fprintf(stderr, "xfer: listening on port %u\n", static_cast<unsigned>(port));
    if (o.port_file.empty()) return true;
    std::FILE* f = std::fopen(o.port_file.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fprintf(f, "%u\n", static_cast<unsigned>(port)) > 0;
    return std::fclose(f) == 0 && written;
}

// ---- the carrier ------------------------------------------------------------------
// What the carrier (DCD) going off means on each kind of line, for the words.
const char* carrier_meaning(const char* kind) {
    struct Meaning {
        const char* kind;
        const char* words;
    };
    static constexpr Meaning kMeanings[] = {
        {"exec", "the peer program has ended"},      {"tcp", "the connection is closed"},
        {"listen", "the connection is closed"},      {"rfc2217", "the remote port's DCD is off"},
        {"stdio", "the other end has closed"},       {"modem", "the modem has no connection"},
        {"tty", "the device's DCD is off"},          {"none", "nothing is plugged into the line"},
    };
    for (const Meaning& m : kMeanings) {
        if (std::strcmp(m.kind, kind) == 0) return m.words;
    }
    return "DCD is off";
}

const char* line_kind() {
    const vpc::Backend* line = vpc::uart_backend(kUartBase);
    return line != nullptr ? line->kind() : "";
}

// The transfer needs the carrier: watched from here on (every wait and put
// of the engines ends with RX_NO_CARRIER when it drops), and there before
// the transfer starts. A listen: line waits for its connection; Esc gives up.
// A text capture is the exception: it ends when the line falls quiet, and a
// peer that ends after its text is its usual end. false with the reason.
bool carrier_up(const Options& o, hPORT port, std::string* why) {
    if (o.ignore_carrier || (o.protocol == XFER_PROTO_ASCII && o.command == Command::Receive)) return true;
    (void)set_rx_xlat(port, XL_CARRIER, 1);
    const bool listening = std::strcmp(line_kind(), "listen") == 0;
    while (listening && get_dcd(port) == 0) {
        if (is_key(port->xl.abort_key) != 0) {
            *why = "cancelled from the keyboard while waiting for a connection";
            return false;
        }
        ms_pause(kCarrierPollMs);
    }
    if (get_dcd(port) != 0) return true;
    *why = std::string("no carrier on the line (") + carrier_meaning(line_kind()) +
           "); --ignore-carrier transfers without it";
    return false;
}

// A failed transfer's outcome in words; a lost carrier says what it means
// on this line.
std::string failure_words(std::int16_t cause) {
    std::string words = outcome_words(cause);
    if (cause == RX_NO_CARRIER) words += std::string(" (") + carrier_meaning(line_kind()) + ")";
    return words;
}

// ---- what a receive left in --dir ----------------------------------------------------
// Each regular file's inode and status-change time: a file a transfer wrote
// (or whose date it set) is new or has a new status-change time.
using DirState = std::map<std::string, std::pair<ino_t, std::int64_t>>;

DirState dir_state() {
    DirState state;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(".", ec)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        state[e.path().filename().string()] = {
            st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
    return state;
}

bool dir_changed(const DirState& before, const DirState& after) {
    for (const auto& [name, id] : after) {
        const auto it = before.find(name);
        if (it == before.end() || it->second != id) return true;
    }
    return false;
}

// Lets the transmit ring and the UART empty before the port closes, so the
// last bytes of a session reach the remote; then gives a peer program on an
// exec: line a moment to finish its own work (its carrier drops when it has
// ended), since closing the line hangs it up. Bounded: a line held off for
// good does not hold the program.
void finish_line(hPORT port) {
    constexpr std::uint32_t kDrainMs = 5000;
    constexpr std::uint32_t kPeerExitMs = 3000;
    std::uint32_t start = GETTICKCOUNT();
    while (port->tx_ring.buf != nullptr && port->tx_ring.head.load() != port->tx_ring.tail.load() &&
           GETTICKCOUNT() - start < kDrainMs) {
        ms_pause(10);
    }
    ms_pause(100);
    const vpc::Backend* line = vpc::uart_backend(kUartBase);
    if (line == nullptr || std::strcmp(line->kind(), "exec") != 0) return;
    start = GETTICKCOUNT();
    while (get_dcd(port) != 0 && GETTICKCOUNT() - start < kPeerExitMs) ms_pause(20);
}

int run_transfer(const Options& o, hPORT port) {
    const DirState before = o.command == Command::Receive ? dir_state() : DirState{};
    std::int16_t result = 0;
    if (std::string why; !apply_bplus_options(port, o, &why)) return complain(kExitUsage, why);
    if (o.command == Command::Send) {
        for (const std::string& f : o.files) {
            const std::int16_t rc = fqueue(0, f.c_str());
            if (rc == ERR_NAME_TOO_LONG) return complain(kExitUsage, "file name too long: " + f);
            if (rc != 0) return complain(kExitUsage, "cannot queue '" + f + "'");
        }
        if (std::string why; !carrier_up(o, port, &why)) return complain(kExitFailed, why);
        result = fsend(port, 0, o.protocol, o.buffer, show_progress);
    } else {
        if (!o.as.empty() &&
            xfer_engine_set(port, o.protocol, XPARM_FILENAME,
                            reinterpret_cast<std::intptr_t>(o.as.c_str())) != 0) {
            return complain(kExitUsage, "--as is not supported by " + o.protocol_name);
        }
        if (o.protect && xfer_engine_set(port, o.protocol, XPARM_PROTECT_FILES, 1) != 0) {
            return complain(kExitUsage, "--protect is not supported by " + o.protocol_name);
        }
        if (std::string why; !carrier_up(o, port, &why)) return complain(kExitFailed, why);
        if (is_bplus(o.protocol)) {
            if (const std::int16_t rc = wait_for_host_enq(port); rc != 0) {
                return complain(kExitFailed, "transfer failed: " + failure_words(rc));
            }
        }
        result = freceive(port, o.protocol, o.buffer, show_progress);
    }
    finish_line(port);
    flush_count_line();
    if (g_bar.drawn) std::fputc('\n', stdout);
    std::fflush(stdout);
    const std::int16_t outcome = port->xfer_result;
    if (result == 0 && outcome == 0) {
        // A receive succeeds only when a file arrived: an engine announced
        // one, or --dir holds a file the session wrote.
        if (o.command == Command::Receive && !g_file_named && !dir_changed(before, dir_state())) {
            return complain(kExitFailed,
                            "transfer failed: no file was received (the sender offered none, or none was taken)");
        }
        std::puts("xfer: transfer completed");
        return 0;
    }
    std::int16_t cause = outcome != 0 ? outcome : result;
    if (cause == -1 && g_remote_cancelled) cause = XFER_REMOTE_CANCEL;
    return complain(kExitFailed, "transfer failed: " + failure_words(cause));
}

int run(const Options& o) {
    for (const std::string& f : o.files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec)) {
            return complain(kExitUsage, "cannot read '" + f + "': no such file");
        }
        if (FILE* probe = std::fopen(f.c_str(), "rb"); probe != nullptr) {
            std::fclose(probe);
        } else {
            return complain(kExitUsage, "cannot read '" + f + "': permission denied");
        }
    }
    if (o.command == Command::Receive) {
        std::error_code ec;
        if (!std::filesystem::is_directory(o.dir, ec)) {
            return complain(kExitUsage, "--dir '" + o.dir + "' is not a directory");
        }
    }

    std::string error;
    double scale = 1;
    double multiple = 1;
    vpc::LineFaultSetting faults;
    if (!vpc::time_scale_setting(&scale, &error) || !clock_multiple(o, &multiple, &error) ||
        !vpc::line_faults_setting(kFaultsVariable, &faults, &error)) {
        return complain(kExitUsage, error);
    }
    vpc::MachineConfig config;
    config.console_keyboard = true;
    config.trap_signals = true;
    vpc::Machine machine(config);

    std::unique_ptr<vpc::Backend> backend = vpc::make_backend(o.line, &error);
    if (backend == nullptr) return complain(kExitLine, "bad line description '" + o.line + "': " + error);
    if (!xfer_engine_built(o.protocol)) {
        return complain(kExitUsage, "protocol '" + o.protocol_name + "' is not built into this program");
    }
    if (const std::uint16_t listening = vpc::listen_port(*backend); listening != 0) {
        if (!announce_port(o, listening)) return complain(kExitUsage, "cannot write --port-file '" + o.port_file + "'");
    }
    backend = vpc::with_line_faults(std::move(backend), faults);
    vpc::UartConfig uart;
    uart.base = kUartBase;
    uart.irq = kUartIrq;
    uart.clock_multiple = multiple;
    if (!vpc::attach_uart(uart, std::move(backend), &error)) {
        return complain(kExitLine, "cannot attach the line: " + error);
    }
    hPORT port = u8250_init(kUartBase, o.speed, o.data_bits, o.parity, o.stop_bits);
    if (port == nullptr) return complain(kExitLine, "cannot open the UART at 0x3F8");
    (void)install_ipr(port, IPR_RX, nullptr, kRingSize);
    (void)install_ipr(port, IPR_TX, nullptr, kRingSize);
    // With the transmitter driven by interrupts only the modem-status
    // routine sees CTS change: without it a CTS that drops once the
    // transfer runs would never hold our output.
    if (o.flow == Flow::RtsCts) (void)install_ipr(port, IPR_MODEM, nullptr, 0);
    (void)install_isr(port, kUartIrq, nullptr);

    // Received files land in --dir: every name the engines open is relative
    // to it (they strip directories from the names senders give).
    if (o.command == Command::Receive && ::chdir(o.dir.c_str()) != 0) {
        (void)deinit_port(port, 0);
        return complain(kExitUsage, "cannot enter --dir '" + o.dir + "'");
    }
    if (!apply_line_text_options(port, o, &error)) {
        (void)deinit_port(port, 0);
        return complain(kExitUsage, error);
    }
    // Standard output as it is now: a stdio line has pointed it at
    // standard error.
    g_bar.enabled = ::isatty(STDOUT_FILENO) != 0;
    g_quiet = o.quiet;
    const int status = run_transfer(o, port);
    (void)deinit_port(port, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) return command_line::complain("xfer", error);
    if (options.command == Command::Help) {
        std::fputs(help_text(), stdout);
        return 0;
    }
    if (options.command == Command::Version) {
        command_line::print_version("xfer", caravel_version());
        return 0;
    }
    return run(options);
}
