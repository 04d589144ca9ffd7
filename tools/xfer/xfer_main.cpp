// `xfer`: file transfer over one line of the virtual PC through the
// library's transfer front end (fqueue/fsend, freceive).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/version.h"
#include "app/xfer_progress.h"
#include "chario/chario.h"
#include "port/port.h"
#include "tools/command_line.h"
#include "tools/xfer/xfer_tool.h"
#include "uart/uart8250.h"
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
    case XFER_FILE_NAME:
        // The bar shows the file's own name, without its directories.
        g_bar.file = value != 0 ? reinterpret_cast<const char*>(value) : "";
        if (const auto slash = g_bar.file.find_last_of("/\\"); slash != std::string::npos) {
            g_bar.file.erase(0, slash + 1);
        }
        g_bar.total = (port->xfer != nullptr && port->xfer->buffer != nullptr && port->xfer->head != nullptr)
                          ? port->xfer->status.st_size
                          : 0;
        g_bar.bytes = 0;
        g_bar.started_ns = vpc::now_ns();
        break;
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

std::int16_t show_progress(hPORT port, std::int16_t code, std::intptr_t value) {
    if (g_quiet) return 0;
    if (g_bar.enabled) {
        bar_event(port, code, value);
        return 0;
    }
    line_event(code, value);
    return 0;
}

// ---- the line -------------------------------------------------------------------

double clock_multiple(const Options& o) {
    if (o.clock > 0) return o.clock;
    if (const char* env = std::getenv("CARAVEL_COM1_CLOCK"); env != nullptr) {
        const double v = std::strtod(env, nullptr);
        if (v >= 1) return v;
    }
    return 1;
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
    std::int16_t result = 0;
    if (std::string why; !apply_bplus_options(port, o, &why)) return complain(kExitUsage, why);
    if (o.command == Command::Send) {
        for (const std::string& f : o.files) {
            const std::int16_t rc = fqueue(0, f.c_str());
            if (rc == ERR_NAME_TOO_LONG) return complain(kExitUsage, "file name too long: " + f);
            if (rc != 0) return complain(kExitUsage, "cannot queue '" + f + "'");
        }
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
        if (is_bplus(o.protocol)) {
            if (const std::int16_t rc = wait_for_host_enq(port); rc != 0) {
                return complain(kExitFailed, "transfer failed: " + outcome_words(rc));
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
        std::puts("xfer: transfer completed");
        return 0;
    }
    return complain(kExitFailed, "transfer failed: " + outcome_words(outcome != 0 ? outcome : result));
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

    vpc::MachineConfig config;
    config.console_keyboard = true;
    config.trap_signals = true;
    vpc::Machine machine(config);

    std::string error;
    std::unique_ptr<vpc::Backend> backend = vpc::make_backend(o.line, &error);
    if (backend == nullptr) return complain(kExitLine, "bad line description '" + o.line + "': " + error);
    if (!xfer_engine_built(o.protocol)) {
        return complain(kExitUsage, "protocol '" + o.protocol_name + "' is not built into this program");
    }
    vpc::UartConfig uart;
    uart.base = kUartBase;
    uart.irq = kUartIrq;
    uart.clock_multiple = clock_multiple(o);
    if (!vpc::attach_uart(uart, std::move(backend), &error)) {
        return complain(kExitLine, "cannot attach the line: " + error);
    }
    hPORT port = u8250_init(kUartBase, o.speed, o.data_bits, o.parity, o.stop_bits);
    if (port == nullptr) return complain(kExitLine, "cannot open the UART at 0x3F8");
    (void)install_ipr(port, IPR_RX, nullptr, kRingSize);
    (void)install_ipr(port, IPR_TX, nullptr, kRingSize);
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
