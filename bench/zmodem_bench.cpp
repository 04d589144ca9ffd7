// ZMODEM throughput: our sender to rz and sz to our receiver on a
// pseudo-terminal line with our UART at the real 115200 bit/s, for 2 MB of
// random bytes and 2 MB of text; then our sender to our receiver on the
// in-process null-modem pair at rising UART clock multiples (x16 to x4096), up to the
// highest that stays error-free, without flow control and with RTS/CTS, the
// two ends on one virtual PC and on two (one per end, as two PCs on a
// null-modem cable); with the host CPU used per MB.
//
// Usage: zmodem_bench [peer|pair|all] [case] [pcs]   (case: tx-random,
// tx-text, rx-random, rx-text; default all; for pair: a clock multiple,
// which runs that one alone; pcs: 1 or 2 runs only the pair on that many
// machines). Efficiency is payload bytes/s over the line's capacity
// of 11 520 bytes/s (8N1 at 115200 bit/s) times the clock multiple.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "caravel.h"
#include "uart/uart8250.h"
#include "support/zmodem_receive.h"
#include "vpc/machine/machine.h"

namespace {

using bench::write_file;
using bench::read_file;
using bench::cpu_seconds;
using bench::now_seconds;

// ZBENCH_SIZE overrides the file size (bytes) for a quick run.
const std::size_t kSize = std::getenv("ZBENCH_SIZE") ? std::strtoul(std::getenv("ZBENCH_SIZE"), nullptr, 10)
                                                     : 2 * 1024 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
// What our sender to our receiver on the null-modem pair should move at
// the highest error-free clock multiple.
constexpr double kPairTarget = 10e6;

std::string random_data(std::size_t n) { return bench::random_data(n, 12345); }

std::string text_data(std::size_t n) {
    static const char* const words[] = {"order", "update", "line", "caravel", "archive", "host",
                                        "modem", "the", "a", "of", "@", "file"};
    std::mt19937 rng(54321);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 12];
        s += (rng() % 9 == 0) ? "\r\n" : " ";
    }
    s.resize(n);
    return s;
}

std::string temp_dir() { return bench::temp_dir("zbench"); }

// XL_FLOW 0x20 on both sides, as `xfer --flow rts` sets it: obey CTS,
// throttle the remote with RTS.
constexpr std::intptr_t kFlowRts = 0x20;

// With rts_cts the modem-status routine is installed too, as `xfer --flow
// rts` does: only it sees CTS change while the transmitter runs on interrupts.
hPORT open_port(std::uint16_t base, int irq, bool rts_cts = false) {
    hPORT p = u8250_init(base, 115200, 8, 0, 1);
    if (p == nullptr) return nullptr;
    (void)install_ipr(p, IPR_RX, nullptr, 8192);
    (void)install_ipr(p, IPR_TX, nullptr, 8192);
    if (rts_cts) (void)install_ipr(p, IPR_MODEM, nullptr, 0);
    (void)install_isr(p, static_cast<std::int16_t>(irq), nullptr);
    if (rts_cts) {
        (void)set_rx_xlat(p, XL_FLOW, kFlowRts);
        (void)set_tx_xlat(p, XL_FLOW, kFlowRts);
    }
    return p;
}

std::atomic<int> g_resyncs{0};
std::int16_t count_resyncs(hPORT, std::int16_t code, std::intptr_t) {
    if (code == XFER_CALIBRATING) ++g_resyncs;
    return 0;
}

void report(const char* what, std::size_t bytes, double seconds, double cpu, bool ok,
            double capacity, const char* extra = "") {
    const double rate = static_cast<double>(bytes) / seconds;
    std::printf("%-34s %s  %7.2f s  %9.0f bytes/s  efficiency %.3f  cpu %.3f s/MB%s\n", what,
                ok ? "ok  " : "FAIL", seconds, rate, rate / capacity,
                cpu / (static_cast<double>(bytes) / (1024.0 * 1024.0)), extra);
    std::fflush(stdout);
}

// Context switches of this process so far, voluntary and forced (every
// thread's): on the pair, mostly hand-offs between its two foregrounds.
long context_switches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One transfer with lrzsz at the real line speed.
void peer_case(const std::string& which) {
    const bool tx = which.rfind("tx-", 0) == 0;
    const bool text = which.find("text") != std::string::npos;
    const std::string data = text ? text_data(kSize) : random_data(kSize);
    const std::string ours = temp_dir(), theirs = temp_dir();
    const std::string name = text ? "bench.txt" : "bench.bin";
    write_file((tx ? ours : theirs) + "/" + name, data);

    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    std::string error;
    const std::string peer = tx ? "rz -q -y" : "sz -q " + name;
    auto line = vpc::make_backend("exec:cd '" + theirs + "' && exec " + peer, &error);
    if (!line) {
        std::printf("%s: %s\n", which.c_str(), error.c_str());
        return;
    }
    vpc::UartConfig cfg;
    if (!vpc::attach_uart(cfg, std::move(line), &error)) {
        std::printf("%s: %s\n", which.c_str(), error.c_str());
        return;
    }
    hPORT port = open_port(cfg.base, cfg.irq);
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t r;
    if (tx) {
        (void)fqueue(0, (ours + "/" + name).c_str());
        r = fsend(port, 0, XFER_PROTO_ZMODEM, 8192, nullptr);
    } else {
        char old[PATH_MAX];
        if (getcwd(old, sizeof old) == nullptr) old[0] = '\0';
        if (chdir(ours.c_str()) != 0) return;
        r = xfer_support::zmodem_receive_direct(port);
        if (chdir(old) != 0) return;
    }
    const double t1 = now_seconds(), c1 = cpu_seconds();
    // Give the peer a moment to close its file before comparing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool ok = r == 0 && read_file((tx ? theirs : ours) + "/" + name) == data;
    if (!ok) std::printf("  result %d, xfer_result %d\n", r, port->xfer_result);
    const std::string label = std::string(tx ? "our sender -> rz, " : "sz -> our receiver, ") +
                              std::to_string(kSize / 1024) + (text ? " KB text" : " KB random");
    report(label.c_str(), data.size(), t1 - t0, c1 - c0, ok, kLineBytesPerSecond);
    (void)deinit_port(port, 0);
    vpc::detach_uart(cfg.base);
    std::string cmd = "rm -rf '" + ours + "' '" + theirs + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cleanup failed\n");
}

// Interrupts delivered so far on both machines.
std::uint64_t pair_interrupts(vpc::Machine& sending, vpc::Machine& receiving) {
    std::uint64_t n = 0;
    for (vpc::Machine* m : {&sending, &receiving}) {
        vpc::MachineBinding on(*m);
        n += vpc::interrupts_delivered();
    }
    return n;
}

// Our sender to our receiver at one clock multiple, with or without RTS/CTS
// flow control (what a user with a null-modem cable at high speed sets),
// both ends on one machine or each on its own; true when it completed
// byte-exact without a single resynchronisation, with its payload bytes/s
// in *rate.
bool pair_run(double multiple, const std::string& data, bool rts_cts, bool two_machines, bool print,
              double* rate = nullptr) {
    const std::string src = temp_dir(), dst = temp_dir();
    write_file(src + "/pair.bin", data);
    vpc::Machine machine{};
    std::unique_ptr<vpc::Machine> second;
    if (two_machines) second = std::make_unique<vpc::Machine>();
    vpc::Machine& receiving = second ? *second : machine;
    auto [a, b] = vpc::make_null_modem();
    std::string error;
    vpc::UartConfig ca{0x3F8, 4, multiple};
    vpc::UartConfig cb{0x2F8, 3, multiple};
    bool attached = vpc::attach_uart(ca, std::move(a), &error);
    hPORT s = open_port(0x3F8, 4, rts_cts), r = nullptr;
    {
        vpc::MachineBinding on(receiving);
        attached = attached && vpc::attach_uart(cb, std::move(b), &error);
        r = open_port(0x2F8, 3, rts_cts);
    }
    if (!attached) {
        std::printf("pair: %s\n", error.c_str());
        return false;
    }
    kbd_clear_ = 1;
    (void)fqueue(0, (src + "/pair.bin").c_str());
    char old[PATH_MAX];
    if (getcwd(old, sizeof old) == nullptr) old[0] = '\0';
    if (chdir(dst.c_str()) != 0) return false;
    g_resyncs = 0;
    const std::uint64_t irq0 = pair_interrupts(machine, receiving);
    const long sw0 = context_switches();
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t sent = -1;
    double sender_cpu = 0, receiver_cpu = 0;  // each program's own thread
    std::thread tx([&] {
        const double c = thread_cpu_seconds();
        sent = fsend(s, 0, XFER_PROTO_ZMODEM, 8192, count_resyncs);
        sender_cpu = thread_cpu_seconds() - c;
    });
    std::int16_t got = -1;
    {
        vpc::MachineBinding on(receiving);
        const double c = thread_cpu_seconds();
        got = xfer_support::zmodem_receive_direct(r);
        receiver_cpu = thread_cpu_seconds() - c;
    }
    tx.join();
    const double t1 = now_seconds(), c1 = cpu_seconds();
    const double kb = static_cast<double>(data.size()) / 1024.0;
    const double irq_per_kb = static_cast<double>(pair_interrupts(machine, receiving) - irq0) / kb;
    const double sw_per_kb = static_cast<double>(context_switches() - sw0) / kb;
    if (chdir(old) != 0) return false;
    const bool exact = sent == 0 && got == 0 && read_file(dst + "/pair.bin") == data;
    const bool clean = exact && g_resyncs <= 1;  // the first ZRPOS starts the data
    if (rate) *rate = static_cast<double>(data.size()) / (t1 - t0);
    if (print && !clean) {
        std::printf("  sent %d, received %d, exact %d, repositionings %d\n", sent, got,
                    exact ? 1 : 0, g_resyncs.load());
    }
    if (print) {
        char label[80];
        std::snprintf(label, sizeof label, "ours -> ours, %s, x%.0f, %s, %zu KB", two_machines ? "2 PCs" : "1 PC",
                      multiple, rts_cts ? "rts/cts" : "no flow", data.size() / 1024);
        char extra[128];
        std::snprintf(extra, sizeof extra, "  %.1f irq/KB  %.1f switches/KB  busy: sender %.0f %%, receiver %.0f %%",
                      irq_per_kb, sw_per_kb, 100 * sender_cpu / (t1 - t0), 100 * receiver_cpu / (t1 - t0));
        report(label, data.size(), t1 - t0, c1 - c0, clean, kLineBytesPerSecond * multiple, extra);
    }
    (void)deinit_port(s, 0);
    vpc::detach_uart(0x3F8);
    {
        vpc::MachineBinding on(receiving);
        (void)deinit_port(r, 0);
        vpc::detach_uart(0x2F8);
    }
    std::string cmd = "rm -rf '" + src + "' '" + dst + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cleanup failed\n");
    return clean;
}

// The ladder of clock multiples without flow control and with RTS/CTS, on
// one machine and on two; a multiple given alone runs just that one, each
// way.
void pair_cases(const std::string& only, int pcs) {
    const std::string data = random_data(kSize);
    for (bool two_machines : {false, true}) {
        if (pcs != 0 && pcs != (two_machines ? 2 : 1)) continue;
        for (bool rts_cts : {false, true}) {
            if (!only.empty()) {
                (void)pair_run(std::strtod(only.c_str(), nullptr), data, rts_cts, two_machines, true);
                continue;
            }
            double best = 0, best_rate = 0;
            for (double m : {16.0, 32.0, 64.0, 128.0, 256.0, 512.0, 1024.0, 2048.0, 4096.0}) {
                double rate = 0;
                if (!pair_run(m, data, rts_cts, two_machines, true, &rate)) break;
                best = m;
                best_rate = rate;
            }
            std::printf("highest error-free clock multiple, %s, %s: x%.0f, %.2f MB/s (%.2f of %.0f MB/s)\n",
                        two_machines ? "2 PCs" : "1 PC", rts_cts ? "with rts/cts" : "without flow control", best,
                        best_rate / 1e6, best_rate / kPairTarget, kPairTarget / 1e6);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    const std::string only = argc > 2 ? argv[2] : "";
    const int pcs = argc > 3 ? std::atoi(argv[3]) : 0;
    std::printf("ZMODEM benchmark: line capacity 11520 bytes/s at 115200 bit/s (8N1)\n");
    if (mode == "peer" || mode == "all") {
        for (const char* c : {"tx-random", "tx-text", "rx-random", "rx-text"}) {
            if (only.empty() || only == c) peer_case(c);
        }
    }
    if (mode == "pair" || mode == "all") pair_cases(mode == "pair" ? only : "", pcs);
    return 0;
}
