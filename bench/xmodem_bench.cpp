// XMODEM-1K and YMODEM throughput against lrzsz on pseudo-terminal lines
// with our UART at the real 115200 bit/s, for 1 MB of random bytes: our
// XMODEM-1K sender to rx and sx -k to our receiver, our YMODEM sender to rb
// and sb -k to our receiver; and, for the comparison in the same run,
// lrzsz between its own programs (sx -k to rx, sb -k to rb) through two of
// our UARTs, relayed byte by byte, so that its line is paced the same way.
//
// Usage: xmodem_bench [case]   (case: x-tx, x-rx, y-tx, y-rx, x-lrzsz,
// y-lrzsz; default all). XBENCH_SIZE overrides the file size (bytes) for a
// quick run. Efficiency is payload bytes/s over the line's capacity of
// 11 520 bytes/s (8N1 at 115200 bit/s).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "caravel.h"
#include "uart/uart8250.h"
#include "vpc/machine/machine.h"

namespace {

using bench::write_file;
using bench::read_file;
using bench::cpu_seconds;
using bench::now_seconds;

const std::size_t kSize = std::getenv("XBENCH_SIZE") ? std::strtoul(std::getenv("XBENCH_SIZE"), nullptr, 10)
                                                     : 1024 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
constexpr std::uint16_t kBaseA = 0x3F8;
constexpr int kIrqA = 4;
constexpr std::uint16_t kBaseB = 0x2F8;
constexpr int kIrqB = 3;

std::string bench_data(std::size_t n) {
    std::mt19937 rng(2024);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

std::string temp_dir() { return bench::temp_dir("xbench"); }

void remove_dirs(const std::string& a, const std::string& b) {
    const std::string cmd = "rm -rf '" + a + "' '" + b + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cleanup failed\n");
}

// A UART whose line runs `peer` in `dir`; the peer's exit status lands in
// dir/.rc. nullptr when the line cannot be made.
hPORT open_peer_line(std::uint16_t base, int irq, const std::string& dir, const std::string& peer) {
    std::string error;
    auto line = vpc::make_backend("exec:cd '" + dir + "' && { " + peer + "; echo $? > .rc; }", &error);
    vpc::UartConfig cfg;
    cfg.base = base;
    cfg.irq = irq;
    if (!line || !vpc::attach_uart(cfg, std::move(line), &error)) {
        std::printf("line: %s\n", error.c_str());
        return nullptr;
    }
    hPORT p = u8250_init(base, 115200, 8, 0, 1);
    if (p == nullptr) return nullptr;
    (void)install_ipr(p, IPR_RX, nullptr, 8192);
    (void)install_ipr(p, IPR_TX, nullptr, 8192);
    (void)install_isr(p, static_cast<std::int16_t>(irq), nullptr);
    return p;
}

void close_line(hPORT port, std::uint16_t base) {
    if (port != nullptr) (void)deinit_port(port, 0);
    vpc::detach_uart(base);
}

void report(const char* what, std::size_t bytes, double seconds, double cpu, bool ok) {
    const double rate = static_cast<double>(bytes) / seconds;
    std::printf("%-36s %s  %7.2f s  %8.0f bytes/s  efficiency %.3f  cpu %.3f s/MB\n", what, ok ? "ok  " : "FAIL",
                seconds, rate, rate / kLineBytesPerSecond, cpu / (static_cast<double>(bytes) / (1024.0 * 1024.0)));
    std::fflush(stdout);
}

struct PeerCase {
    const char* name;
    const char* label;
    bool ours_send;
    std::int16_t protocol;
    const char* peer;  // the file's name follows where the peer needs it
    bool peer_takes_name;
};

const PeerCase kPeerCases[] = {
    {"x-tx", "our XMODEM-1K sender -> rx -c", true, XFER_PROTO_XMODEM_1K, "rx -q -c", true},
    {"x-rx", "sx -k -> our XMODEM-1K receiver", false, XFER_PROTO_XMODEM_1K, "sx -q -k", true},
    {"y-tx", "our YMODEM sender -> rb", true, XFER_PROTO_YMODEM, "rb -q -y", false},
    {"y-rx", "sb -k -> our YMODEM receiver", false, XFER_PROTO_YMODEM, "sb -q -k", true},
};

// One transfer between our engine and lrzsz.
void peer_case(const PeerCase& c, const std::string& data) {
    const std::string ours = temp_dir(), theirs = temp_dir();
    const std::string name = "bench.bin";
    write_file((c.ours_send ? ours : theirs) + "/" + name, data);
    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    const std::string peer = std::string(c.peer) + (c.peer_takes_name ? " " + name : "");
    hPORT port = open_peer_line(kBaseA, kIrqA, theirs, peer);
    if (port == nullptr) return;
    char old[PATH_MAX];
    if (getcwd(old, sizeof old) == nullptr) old[0] = '\0';
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t r = -1;
    if (c.ours_send) {
        (void)fqueue(0, (ours + "/" + name).c_str());
        r = fsend(port, 0, c.protocol, 8192, nullptr);
    } else if (chdir(ours.c_str()) == 0) {
        // XMODEM carries no name; YMODEM's comes in block 0.
        if (c.protocol != XFER_PROTO_YMODEM) {
            (void)xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(name.c_str()));
        }
        r = freceive(port, c.protocol, 8192, nullptr);
        if (chdir(old) != 0) return;
    }
    const double t1 = now_seconds(), c1 = cpu_seconds();
    // Give the peer a moment to close its file before comparing.
    for (int i = 0; i < 50 && !file_exists(theirs + "/.rc"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string got = read_file((c.ours_send ? theirs : ours) + "/" + name);
    const bool ok = r == 0 && got.size() >= data.size() && got.compare(0, data.size(), data) == 0;
    if (!ok) std::printf("  result %d, xfer_result %d, %zu bytes\n", r, port->xfer_result, got.size());
    report(c.label, data.size(), t1 - t0, c1 - c0, ok);
    close_line(port, kBaseA);
    remove_dirs(ours, theirs);
}

// lrzsz to lrzsz through two of our UARTs: what one line receives the
// other sends, until both programs have ended.
void lrzsz_case(const char* label, const std::string& sender, const std::string& receiver, const std::string& data) {
    const std::string from = temp_dir(), to = temp_dir();
    write_file(from + "/bench.bin", data);
    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    hPORT a = open_peer_line(kBaseA, kIrqA, from, sender + " bench.bin");
    hPORT b = open_peer_line(kBaseB, kIrqB, to, receiver);
    if (a == nullptr || b == nullptr) return;
    const double c0 = cpu_seconds(), t0 = now_seconds();
    const double give_up = t0 + 10.0 + 3.0 * static_cast<double>(data.size()) / kLineBytesPerSecond;
    double t1 = 0;
    while (now_seconds() < give_up) {
        bool moved = false;
        for (auto [in, out] : {std::pair{a, b}, std::pair{b, a}}) {
            while (c_rxcount(in) > 0) {
                (void)c_putc_(out, c_inchar(in));
                moved = true;
            }
        }
        if (file_exists(from + "/.rc") && file_exists(to + "/.rc")) {
            t1 = now_seconds();
            break;
        }
        if (!moved) pc_idle();
    }
    const double c1 = cpu_seconds();
    if (t1 == 0) t1 = now_seconds();
    const std::string got = read_file(to + "/bench.bin");
    const bool ok = got.size() >= data.size() && got.compare(0, data.size(), data) == 0;
    report(label, data.size(), t1 - t0, c1 - c0, ok);
    close_line(a, kBaseA);
    close_line(b, kBaseB);
    remove_dirs(from, to);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "--help" || only == "-h") {
        std::printf("usage: xmodem_bench [x-tx|x-rx|y-tx|y-rx|x-lrzsz|y-lrzsz]\n");
        return 0;
    }
    std::printf("XMODEM/YMODEM benchmark: %zu bytes of random data, line capacity 11520 bytes/s "
                "at 115200 bit/s (8N1)\n",
                kSize);
    const std::string data = bench_data(kSize);
    for (const PeerCase& c : kPeerCases) {
        if (only.empty() || only == c.name) peer_case(c, data);
    }
    if (only.empty() || only == "x-lrzsz") lrzsz_case("sx -k -> rx -c (lrzsz alone)", "sx -q -k", "rx -q -c bench.bin", data);
    if (only.empty() || only == "y-lrzsz") lrzsz_case("sb -k -> rb (lrzsz alone)", "sb -q -k", "rb -q -y", data);
    return 0;
}
