// B Plus throughput: our terminal engine against the bplus_host tool on a
// pseudo-terminal line (exec:) with our UART at the true 115200 bit/s,
// 1 MB of random bytes, downloads and uploads, with no window (WS 0: one
// packet, then its acknowledgement) and with the largest window (8 ahead).
//
// Usage: bplus_bench [down|up|all]. BPLUS_BENCH_SIZE (bytes) sets the file
// size for a quick run. Efficiency is payload bytes/s over the line's
// capacity of 11 520 bytes/s (8N1). Beside it: what the line carried for
// each payload byte (quoting and packet framing), and the share of the
// line's time that carried nothing (waiting for acknowledgements, the
// session's start and end).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "bplus/bplus.h"
#include "caravel.h"
#include "uart/uart8250.h"
#include "vpc/machine/machine.h"

namespace {

using bench::write_file;
using bench::read_file;
using bench::cpu_seconds;
using bench::now_seconds;

const std::size_t kSize = std::getenv("BPLUS_BENCH_SIZE") != nullptr
                              ? std::strtoul(std::getenv("BPLUS_BENCH_SIZE"), nullptr, 10)
                              : 1024 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kFraming = 7;  // DLE "B" seq type, ETX, two CRC bytes
constexpr std::uint32_t kEnqWaitMs = 20000;

std::string bench_data(std::size_t n) {
    std::mt19937 rng(4242);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string temp_dir() { return bench::temp_dir("bpbench"); }

// The host tool sits beside the bench directory in the build tree.
std::string host_tool() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "bplus_host").string();
}

// What the line must carry for the payload: the data with DLE and ETX
// quoted (the host's and our quote set are empty) and each packet's frame.
std::size_t wire_bytes(const std::string& data) {
    std::size_t n = data.size();
    for (unsigned char c : data) n += c == BP_DLE || c == BP_ETX;
    return n + (data.size() / kBlock + 1) * kFraming;
}

hPORT open_port() {
    hPORT p = u8250_init(0x3F8, 115200, 8, 0, 1);
    if (p == nullptr) return nullptr;
    (void)install_ipr(p, IPR_RX, nullptr, 8192);
    (void)install_ipr(p, IPR_TX, nullptr, 8192);
    (void)install_isr(p, 4, nullptr);
    return p;
}

// The host starts a download with ENQ, which freceive answers.
bool wait_enq(hPORT port) {
    const std::uint32_t start = GETTICKCOUNT();
    while (GETTICKCOUNT() - start < kEnqWaitMs) {
        const std::int16_t c = c_waitc(port, -1, 1000);
        if (c >= 0 && (c & 0x7F) == BP_ENQ) return true;
    }
    return false;
}

void run_case(bool download, int window, const std::string& data) {
    const std::string ours = temp_dir(), theirs = temp_dir();
    write_file((download ? theirs : ours) + "/bench.bin", data);
    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    const std::string w = std::to_string(window);
    const std::string host = "'" + host_tool() + "' " + (download ? "send bench.bin" : "receive") +
                             " --window " + w + " --block 8 --check crc --timeout 20000";
    std::string error;
    auto line = vpc::make_backend("exec:cd '" + theirs + "' && exec " + host, &error);
    vpc::UartConfig cfg;
    if (!line || !vpc::attach_uart(cfg, std::move(line), &error)) {
        std::printf("%s\n", error.c_str());
        return;
    }
    hPORT port = open_port();
    (void)b_set(port, XPARM_BP_SEND_WINDOW, window);
    (void)b_set(port, XPARM_WINDOW, window);
    kbd_clear_ = 1;
    const double c0 = cpu_seconds(), t0 = now_seconds();
    std::int16_t r = -1;
    if (download) {
        const std::filesystem::path here = std::filesystem::current_path();
        if (chdir(ours.c_str()) == 0 && wait_enq(port)) r = freceive(port, XFER_PROTO_BPLUS_2, 8192, nullptr);
        std::filesystem::current_path(here);
    } else {
        (void)fqueue(0, (ours + "/bench.bin").c_str());
        r = fsend(port, 0, XFER_PROTO_BPLUS_2, 8192, nullptr);
    }
    const double seconds = now_seconds() - t0, cpu = cpu_seconds() - c0;
    const std::int16_t outcome = port->xfer_result;
    (void)deinit_port(port, 0);
    vpc::detach_uart(cfg.base);
    const bool ok = r == 0 && outcome == 0 && read_file((download ? ours : theirs) + "/bench.bin") == data;
    const double rate = static_cast<double>(data.size()) / seconds;
    const double per_byte = static_cast<double>(wire_bytes(data)) / static_cast<double>(data.size());
    const double idle = 1.0 - static_cast<double>(wire_bytes(data)) / (seconds * kLineBytesPerSecond);
    std::printf("%-8s WS %d  %s  %7.2f s  %7.0f bytes/s  efficiency %.3f  line bytes/payload %.4f  "
                "idle line %.3f  cpu %.3f s/MB\n",
                download ? "download" : "upload", window, ok ? "ok  " : "FAIL", seconds, rate,
                rate / kLineBytesPerSecond, per_byte, idle,
                cpu / (static_cast<double>(data.size()) / (1024.0 * 1024.0)));
    if (!ok) std::printf("  result %d, xfer_result %d\n", r, outcome);
    std::fflush(stdout);
    std::filesystem::remove_all(ours);
    std::filesystem::remove_all(theirs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    const std::string data = bench_data(kSize);
    std::printf("B Plus benchmark: %zu bytes random, 1024-byte blocks, CRC-16, against bplus_host on exec:;\n"
                "line capacity 11520 bytes/s at 115200 bit/s (8N1)\n",
                data.size());
    for (bool download : {true, false}) {
        if (mode != "all" && mode != (download ? "down" : "up")) continue;
        for (int window : {0, static_cast<int>(BP_MAX_SEND_AHEAD)}) run_case(download, window, data);
    }
    return 0;
}
