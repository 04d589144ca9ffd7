// ASCII throughput: our sender into `cat > FILE` and our capture of
// `cat FILE` on a pseudo-terminal line with our UART at the real 115200
// bit/s; then our sender into our capture on the in-process null-modem pair
// at rising UART clock multiples, up to the highest at which the capture
// (no flow control) still keeps every byte; with the host CPU used per MB.
//
// Usage: ascii_bench [peer|pair|all]. ABENCH_SIZE overrides the text size
// (bytes; default 256 KB). Efficiency is payload bytes/s over the line's
// capacity of 11 520 bytes/s (8N1 at 115200 bit/s) times the clock multiple.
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
#include "vpc/machine/machine.h"

namespace {

using bench::write_file;
using bench::read_file;
using bench::cpu_seconds;
using bench::now_seconds;

const std::size_t kSize =
    std::getenv("ABENCH_SIZE") ? std::strtoul(std::getenv("ABENCH_SIZE"), nullptr, 10) : 256 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
constexpr std::uint16_t kQuietMs = 500;  // ends the capture; taken off its time

std::string text_data(std::size_t n) {
    static const char* const words[] = {"order", "update", "line", "caravel", "archive", "host",
                                        "modem", "the", "a", "of", "file"};
    std::mt19937 rng(54321);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 11];
        s += (rng() % 9 == 0) ? "\r\n" : " ";
    }
    s.resize(n);
    return s;
}

std::string temp_dir() { return bench::temp_dir("abench"); }

hPORT open_port(std::uint16_t base, int irq) {
    hPORT p = u8250_init(base, 115200, 8, 0, 1);
    if (p == nullptr) return nullptr;
    (void)install_ipr(p, IPR_RX, nullptr, 8192);
    (void)install_ipr(p, IPR_TX, nullptr, 8192);
    (void)install_isr(p, static_cast<std::int16_t>(irq), nullptr);
    return p;
}

void report(const char* what, std::size_t bytes, double seconds, double cpu, bool ok, double capacity) {
    const double rate = static_cast<double>(bytes) / seconds;
    std::printf("%-40s %s  %7.2f s  %9.0f bytes/s  efficiency %.3f  cpu %.3f s/MB\n", what, ok ? "ok  " : "FAIL",
                seconds, rate, rate / capacity, cpu / (static_cast<double>(bytes) / (1024.0 * 1024.0)));
    std::fflush(stdout);
}

// A capture into `dir`/cap.txt with the quiet time above; freceive's result.
std::int16_t capture_into(hPORT port, const std::string& dir) {
    (void)ascii_set(port, XPARM_TIMEOUT, kQuietMs);
    const std::string name = dir + "/cap.txt";
    (void)ascii_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(name.c_str()));
    return freceive(port, XFER_PROTO_ASCII, 8192, nullptr);
}

// One direction against cat at the real line speed.
void peer_case(bool send) {
    const std::string data = text_data(kSize);
    const std::string dir = temp_dir();
    write_file(dir + "/src.txt", data);
    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    std::string error;
    const std::string peer = send ? "cat > '" + dir + "/got.txt'" : "cat '" + dir + "/src.txt'; sleep 600";
    auto line = vpc::make_backend("exec:" + peer, &error);
    vpc::UartConfig cfg;
    if (!line || !vpc::attach_uart(cfg, std::move(line), &error)) {
        std::printf("peer: %s\n", error.c_str());
        return;
    }
    hPORT port = open_port(cfg.base, cfg.irq);
    kbd_clear_ = 1;
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t r;
    if (send) {
        (void)fqueue(0, (dir + "/src.txt").c_str());
        r = fsend(port, 0, XFER_PROTO_ASCII, 8192, nullptr);
    } else {
        r = capture_into(port, dir);
    }
    double t1 = now_seconds();
    const double c1 = cpu_seconds();
    if (!send) t1 -= kQuietMs / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // cat writes its last bytes
    const bool ok = r == 0 && read_file(dir + (send ? "/got.txt" : "/cap.txt")) == data;
    if (!ok) std::printf("  result %d, xfer_result %d\n", r, port->xfer_result);
    const std::string label = std::string(send ? "our sender -> cat, " : "cat -> our capture, ") +
                              std::to_string(kSize / 1024) + " KB text";
    report(label.c_str(), data.size(), t1 - t0, c1 - c0, ok, kLineBytesPerSecond);
    (void)deinit_port(port, 0);
    vpc::detach_uart(cfg.base);
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::printf("cleanup failed\n");
}

// Our sender into our capture at one clock multiple; true when every byte
// arrived.
bool pair_run(double multiple, const std::string& data) {
    const std::string dir = temp_dir();
    write_file(dir + "/src.txt", data);
    vpc::Machine machine{};
    auto [a, b] = vpc::make_null_modem();
    std::string error;
    vpc::UartConfig ca{0x3F8, 4, multiple};
    vpc::UartConfig cb{0x2F8, 3, multiple};
    if (!vpc::attach_uart(ca, std::move(a), &error) || !vpc::attach_uart(cb, std::move(b), &error)) {
        std::printf("pair: %s\n", error.c_str());
        return false;
    }
    hPORT s = open_port(0x3F8, 4), r = open_port(0x2F8, 3);
    kbd_clear_ = 1;
    (void)fqueue(0, (dir + "/src.txt").c_str());
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t sent = -1;
    std::thread tx([&] { sent = fsend(s, 0, XFER_PROTO_ASCII, 8192, nullptr); });
    const std::int16_t got = capture_into(r, dir);
    tx.join();
    const double t1 = now_seconds() - kQuietMs / 1000.0, c1 = cpu_seconds();
    const bool exact = sent == 0 && got == 0 && read_file(dir + "/cap.txt") == data;
    char label[80];
    std::snprintf(label, sizeof label, "ours -> ours, x%.0f clock, %zu KB text", multiple, kSize / 1024);
    report(label, data.size(), t1 - t0, c1 - c0, exact, kLineBytesPerSecond * multiple);
    (void)deinit_port(s, 0);
    (void)deinit_port(r, 0);
    vpc::detach_uart(0x3F8);
    vpc::detach_uart(0x2F8);
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::printf("cleanup failed\n");
    return exact;
}

void pair_cases() {
    const std::string data = text_data(kSize);
    double best = 0;
    for (double m : {16.0, 32.0, 64.0, 128.0, 256.0, 512.0}) {
        if (!pair_run(m, data)) break;
        best = m;
    }
    std::printf("highest lossless clock multiple without flow control: x%.0f\n", best);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    std::printf("ASCII benchmark: line capacity 11520 bytes/s at 115200 bit/s (8N1)\n");
    if (mode == "peer" || mode == "all") {
        peer_case(true);
        peer_case(false);
    }
    if (mode == "pair" || mode == "all") pair_cases();
    return 0;
}
