// Kermit throughput against G-Kermit and C-Kermit on a pseudo-terminal line
// with our UART at the true 115200 bit/s, 1 MB of random bytes, both
// directions.
//
// Kermit as built here sends one packet of at most 94 characters and waits
// for its acknowledgement, so every packet costs a turnaround. The figure
// that matters is therefore not the efficiency alone (payload bytes/s over
// the line's 11 520 bytes/s) but how close it comes to what that design
// allows on this line with this peer: payload per packet over the wire
// bytes of a data packet and its ACK plus the peer's measured turnaround
// (the line idle between our last character and the peer's first). The
// rest of the gap is our own turnaround, which the goal (within 5 %)
// bounds. The peers' own figures with long packets between their own
// programs on a line paced the same way are printed beside for reference.
//
// Usage: kermit_bench [case...]   (tx-gkermit, rx-gkermit, tx-ckermit,
// rx-ckermit; default all). KBENCH_SIZE overrides the file size in bytes.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "caravel.h"
#include "uart/uart8250.h"
#include "vpc/machine/machine.h"

namespace {

using bench::read_file;

const std::size_t kSize = std::getenv("KBENCH_SIZE") ? std::strtoul(std::getenv("KBENCH_SIZE"), nullptr, 10)
                                                     : 1024 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
constexpr double kGkermitOwn = 0.776;  // G-Kermit to G-Kermit, long packets
constexpr double kCkermitOwn = 0.861;  // C-Kermit to C-Kermit, long packets

struct Case {
    const char* name;
    bool tx;            // our sender
    const char* peer;   // the peer's command (a sender gets the file name after it)
    double reference;
};
constexpr Case kCases[] = {
    {"tx-gkermit", true, "gkermit -i -q -r", kGkermitOwn},
    {"rx-gkermit", false, "gkermit -i -q -P -s", kGkermitOwn},
    {"tx-ckermit", true, "kermit -Y -i -r", kCkermitOwn},
    {"rx-ckermit", false, "kermit -Y -i -P -s", kCkermitOwn},
};

// ---- the line's timeline, recorded at our port's operations ------------------------
struct Send {
    std::uint64_t t;
    std::size_t length;
};
struct Read {
    std::uint64_t t;
};
std::vector<Send> g_sends;
std::vector<Read> g_reads;
op_read_fn g_read = nullptr;
op_puts_fn g_puts = nullptr;

std::int16_t timed_read(hPORT port) {
    g_reads.push_back({vpc::now_ns()});
    return g_read(port);
}
std::int16_t timed_puts(hPORT port, const char* s) {
    g_sends.push_back({vpc::now_ns(), std::char_traits<char>::length(s)});
    return g_puts(port, s);
}

struct Timeline {
    double peer_turnaround_s = 0;  // mean: our last character on the line to the peer's first
    double our_turnaround_s = 0;   // mean: the peer's last character to our next packet
    double peer_stretch_s = 0;     // mean: how much longer the peer's packet took than its wire time
    double cycle_s = 0;            // mean: one exchange, our packet to our next
    double ours_bytes = 0;         // mean wire bytes of our packets
    double theirs_bytes = 0;       // mean wire bytes of the peer's packets
    std::size_t cycles = 0;
};

// Each exchange: our packet (a send), then the peer's answer (the reads up
// to our next send). Uses the steady middle of the transfer.
Timeline analyse() {
    Timeline tl;
    const double char_s = 1.0 / kLineBytesPerSecond;
    std::size_t r = 0;
    double peer = 0, ours = 0, out = 0, in = 0, stretch = 0, cycle = 0;
    const std::size_t first = g_sends.size() / 10, last = g_sends.size() - g_sends.size() / 10;
    for (std::size_t i = 0; i + 1 < g_sends.size(); ++i) {
        const Send& s = g_sends[i];
        const Send& next = g_sends[i + 1];
        while (r < g_reads.size() && g_reads[r].t < s.t) ++r;
        std::size_t k = r;
        while (k < g_reads.size() && g_reads[k].t < next.t) ++k;
        if (k == r || i < first || i >= last) {
            r = k;
            continue;
        }
        const double sent_end = static_cast<double>(s.t) / 1e9 + static_cast<double>(s.length) * char_s;
        const double first_in = static_cast<double>(g_reads[r].t) / 1e9 - char_s;
        peer += first_in - sent_end;
        ours += static_cast<double>(next.t - g_reads[k - 1].t) / 1e9;
        cycle += static_cast<double>(next.t - s.t) / 1e9;
        stretch += static_cast<double>(g_reads[k - 1].t - g_reads[r].t) / 1e9 - static_cast<double>(k - r - 1) * char_s;
        out += static_cast<double>(s.length);
        in += static_cast<double>(k - r);
        ++tl.cycles;
        r = k;
    }
    if (tl.cycles != 0) {
        const auto n = static_cast<double>(tl.cycles);
        tl.peer_turnaround_s = peer / n;
        tl.our_turnaround_s = ours / n;
        tl.peer_stretch_s = stretch / n;
        tl.cycle_s = cycle / n;
        tl.ours_bytes = out / n;
        tl.theirs_bytes = in / n;
    }
    return tl;
}

std::string random_data(std::size_t n) { return bench::random_data(n, 12345); }

std::string temp_dir() { return bench::temp_dir("kbench"); }

void run_case(const Case& c) {
    const std::string data = random_data(kSize);
    const std::string ours = temp_dir(), theirs = temp_dir();
    std::ofstream((c.tx ? ours : theirs) + "/bench.bin", std::ios::binary) << data;

    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    std::string error;
    const std::string peer = c.tx ? c.peer : std::string(c.peer) + " bench.bin";
    auto line = vpc::make_backend("exec:cd '" + theirs + "' && exec " + peer, &error);
    vpc::UartConfig cfg;
    if (!line || !vpc::attach_uart(cfg, std::move(line), &error)) {
        std::printf("%s: %s\n", c.name, error.c_str());
        return;
    }
    hPORT port = u8250_init(cfg.base, 115200, 8, 0, 1);
    (void)install_ipr(port, IPR_RX, nullptr, 8192);
    (void)install_ipr(port, IPR_TX, nullptr, 8192);
    (void)install_isr(port, static_cast<std::int16_t>(cfg.irq), nullptr);
    g_sends.clear();
    g_reads.clear();
    g_sends.reserve(40000);
    g_reads.reserve(2 * kSize);
    g_read = port->op_read;
    g_puts = port->op_puts;
    port->op_read = timed_read;
    port->op_puts = timed_puts;

    const std::uint64_t t0 = vpc::now_ns();
    std::int16_t r;
    if (c.tx) {
        (void)fqueue(0, (ours + "/bench.bin").c_str());
        r = fsend(port, 0, XFER_PROTO_KERMIT, 8192, nullptr);
    } else {
        char old[PATH_MAX];
        if (getcwd(old, sizeof old) == nullptr) old[0] = '\0';
        if (chdir(ours.c_str()) != 0) return;
        r = freceive(port, XFER_PROTO_KERMIT, 8192, nullptr);
        if (chdir(old) != 0) return;
    }
    const double seconds = static_cast<double>(vpc::now_ns() - t0) / 1e9;
    port->op_read = g_read;
    port->op_puts = g_puts;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool ok = r == 0 && read_file((c.tx ? theirs : ours) + "/bench.bin") == data;

    const Timeline tl = analyse();
    const double efficiency = static_cast<double>(kSize) / seconds / kLineBytesPerSecond;
    // Per exchange: a data packet one way, an ACK the other.
    const double data_bytes = c.tx ? tl.ours_bytes : tl.theirs_bytes;
    const double ack_bytes = c.tx ? tl.theirs_bytes : tl.ours_bytes;
    const double payload = static_cast<double>(kSize) / static_cast<double>(g_sends.size());
    const double allowed = payload / (data_bytes + ack_bytes + tl.peer_turnaround_s * kLineBytesPerSecond);
    // The same over the steady middle of the file: one packet's payload per
    // exchange (without the peer's start and the session's first and last
    // exchanges).
    const double steady = payload / tl.cycle_s / kLineBytesPerSecond;
    std::printf("%-11s %s %6.1f s %6.0f bytes/s  efficiency %.3f  allowed %.3f  ratio %.3f  steady %.3f ratio %.3f\n"
                "            packet %.1f + ACK %.1f bytes, turnaround peer %.2f ms, ours %.2f ms, peer's packet "
                "%+.2f ms on its wire time; the peer with itself, long packets: %.3f\n",
                c.name, ok ? "ok  " : "FAIL", seconds, static_cast<double>(kSize) / seconds, efficiency, allowed,
                efficiency / allowed, steady, steady / allowed, data_bytes, ack_bytes, tl.peer_turnaround_s * 1e3,
                tl.our_turnaround_s * 1e3, tl.peer_stretch_s * 1e3, c.reference);
    if (!ok) std::printf("  result %d, xfer_result %d\n", r, port->xfer_result);
    std::fflush(stdout);
    (void)deinit_port(port, 0);
    vpc::detach_uart(cfg.base);
    const std::string cmd = "rm -rf '" + ours + "' '" + theirs + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cleanup failed\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("Kermit benchmark: %zu KB random, 94-character packets, stop-and-wait; line capacity "
                "11520 bytes/s at 115200 bit/s (8N1)\n",
                kSize / 1024);
    for (const Case& c : kCases) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::string(argv[i]) == c.name;
        if (wanted) run_case(c);
    }
    return 0;
}
