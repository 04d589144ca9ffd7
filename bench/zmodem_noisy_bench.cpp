// ZMODEM on noisy lines against lrzsz, at the true 115200 bit/s: our sender
// to rz, sz to our receiver, and sz to rz, each through the same line fault
// filter on the data direction (the same seed, so the same byte offsets of
// the stream are hit), for 1 MB of random bytes and 1 MB of text on a
// clean line and with bit errors of 1e-5 per byte, 512 KB with 1e-4.
//
// Our ends run on a UART of the virtual PC whose exec: line runs the peer.
// sz and rz run each on an exec: line of their own, and a relay moves the
// bytes between the two at the line's 11 520 bytes/s each way (through the
// fault filter on sz's side), so that each pair sees the same kind of line
// with the same room for data in flight: the relay gives both lines the
// format a UART gives ours, so each reads ahead as much as our receiver's
// line does, and holds what a UART holds beyond it (a batch). Each
// transfer runs in a process of its own, many at once: they are paced and
// take little CPU.
//
// One run of a noisy case is no figure: what sz still has in flight when it
// sees a ZRPOS differs from run to run, so every case runs with each of
// several seeds (the same seeds for all three pairs), and the summary gives
// each pair's mean efficiency over the seeds with its spread (lowest and
// highest), and the ratio of our mean to the mean of sz -> rz with the
// spread of the per-seed ratios.
//
// Usage: zmodem_noisy_bench [case-filter], e.g. "1e-5" or "sz -> ".
// ZNBENCH_SIZE overrides the file size, ZNBENCH_SEEDS the faults' seeds (a
// comma-separated list; 18,7,29,3,11 by default), ZNBENCH_JOBS how many
// transfers run at once (30 by default), ZNBENCH_TRACE a folder for a trace
// of each sz transfer (what crossed the line each way and when, read by
// bench/zmodem_noisy_trace.py: each error's ZRPOS and resynchronisation).
// Printed: the efficiency (payload bytes/s over 11 520) of each transfer,
// then the summary. About six minutes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "caravel.h"
#include "support/zmodem_receive.h"
#include "uart/uart8250.h"
#include "vpc/lines/line_backends.h"
#include "vpc/lines/line_faults.h"
#include "vpc/machine/machine.h"

namespace {

using bench::write_file;
using bench::read_file;
using bench::now_seconds;

const std::size_t kSize = std::getenv("ZNBENCH_SIZE") ? std::strtoul(std::getenv("ZNBENCH_SIZE"), nullptr, 10)
                                                      : 1024 * 1024;
constexpr double kLineBytesPerSecond = 11520.0;
// Each seed gives another pattern of errors: which bytes they hit decides
// how many land in data already doomed by an earlier error.
std::vector<std::uint64_t> seeds() {
    const char* env = std::getenv("ZNBENCH_SEEDS");
    std::istringstream in(env != nullptr ? env : "18,7,29,3,11");
    std::vector<std::uint64_t> out;
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    return out;
}
const int kJobs = std::getenv("ZNBENCH_JOBS") ? std::max(1, std::atoi(std::getenv("ZNBENCH_JOBS"))) : 30;
constexpr int kGiveUpSeconds = 900;
// What a UART of the virtual PC holds beyond its line's read-ahead: the
// batch its model takes from the line at once; and how far ahead of the
// wire it hands what it sends (one 16550 FIFO).
constexpr std::size_t kUartRxBatch = 256;
constexpr std::size_t kUartTxAhead = 16;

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

std::string temp_dir() { return bench::temp_dir("znbench"); }

enum class Pair { ours_to_rz, sz_to_ours, sz_to_rz };
constexpr const char* kPairNames[] = {"our sender -> rz", "sz -> our receiver", "sz -> rz"};

struct Case {
    Pair pair;
    bool text;
    double ber;
    std::uint64_t seed;
    // At 1e-4 each error costs a second of data already in flight: half the
    // file takes as long as the whole one at 1e-5, with some 60 errors a
    // run (a quarter gave too few for a steady figure).
    std::size_t size() const { return ber > 5e-5 ? kSize / 2 : kSize; }
    std::string label() const {
        char b[96];
        std::snprintf(b, sizeof b, "%s, %zu KB %s, %s", kPairNames[static_cast<int>(pair)], size() / 1024,
                      text ? "text" : "random", ber == 0 ? "clean" : (ber < 5e-5 ? "1e-5" : "1e-4"));
        return b;
    }
};

vpc::LineFaults faults_of(const Case& c) {
    vpc::LineFaults f;
    f.seed = c.seed;
    f.bit_error_rate = c.ber;
    return f;
}

std::string peer(const std::string& dir, const std::string& command) {
    return "exec:cd '" + dir + "' && { " + command + "; echo $? > .rc; }";
}

hPORT open_port(std::unique_ptr<vpc::Backend> line) {
    vpc::UartConfig cfg;
    std::string error;
    if (!line || !vpc::attach_uart(cfg, std::move(line), &error)) return nullptr;
    hPORT p = u8250_init(cfg.base, 115200, 8, 0, 1);
    if (p == nullptr) return nullptr;
    (void)install_ipr(p, IPR_RX, nullptr, 8192);
    (void)install_ipr(p, IPR_TX, nullptr, 8192);
    (void)install_isr(p, static_cast<std::int16_t>(cfg.irq), nullptr);
    return p;
}

// ---- traces (ZNBENCH_TRACE=folder) ---------------------------------------------------------

// Writes what passes each way with its time: "<seconds> <R|T> <hex bytes>"
// lines, R for what the receiving end takes from the data direction (after
// the faults), T for what it sends back. bench/zmodem_noisy_trace.py reads
// them beside the file of hit offsets that trace_hits() writes.
class Trace {
public:
    explicit Trace(const std::string& path) : f_(std::fopen(path.c_str(), "w")), t0_(now_seconds()) {}
    ~Trace() {
        if (f_ != nullptr) std::fclose(f_);
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    void log(char dir, const std::uint8_t* data, std::size_t n) {
        if (f_ == nullptr || n == 0) return;
        std::lock_guard<std::mutex> l(mx_);
        std::fprintf(f_, "%.6f %c ", now_seconds() - t0_, dir);
        for (std::size_t i = 0; i < n; ++i) std::fprintf(f_, "%02x", data[i]);
        std::fputc('\n', f_);
    }

private:
    std::mutex mx_;
    std::FILE* f_;
    double t0_;
};

// A backend that traces what passes through it.
class TracedLine final : public vpc::Backend {
public:
    TracedLine(std::unique_ptr<vpc::Backend> line, Trace* trace) : line_(std::move(line)), trace_(trace) {}
    void start(vpc::LineEvents* events) override { line_->start(events); }
    void stop() override { line_->stop(); }
    std::size_t tx_room() override { return line_->tx_room(); }
    void tx_write(const std::uint8_t* data, std::size_t n) override {
        trace_->log('T', data, n);
        line_->tx_write(data, n);
    }
    std::size_t tx_put(const std::uint8_t* data, std::size_t n) override {
        const std::size_t done = line_->tx_put(data, n);
        trace_->log('T', data, done);
        return done;
    }
    int rx_pop(std::uint8_t* errors) override {
        const int c = line_->rx_pop(errors);
        if (c >= 0) {
            const auto b = static_cast<std::uint8_t>(c);
            trace_->log('R', &b, 1);
        }
        return c;
    }
    std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) override {
        const std::size_t n = line_->rx_take(data, errors, max);
        trace_->log('R', data, n);
        return n;
    }
    void set_format(const vpc::LineFormat& format) override { line_->set_format(format); }
    void set_outputs(bool dtr, bool rts) override { line_->set_outputs(dtr, rts); }
    void set_break(bool on) override { line_->set_break(on); }
    vpc::ModemInputs inputs() override { return line_->inputs(); }
    bool inputs_posted() const override { return line_->inputs_posted(); }
    const char* kind() const override { return line_->kind(); }

private:
    std::unique_ptr<vpc::Backend> line_;
    Trace* trace_;
};

const char* trace_dir() { return std::getenv("ZNBENCH_TRACE"); }

std::string trace_name(const Case& c) {
    std::string s = c.label() + ", seed " + std::to_string(c.seed);
    for (char& ch : s) {
        if (ch == ' ' || ch == ',' || ch == '>') ch = '_';
    }
    return std::string(trace_dir()) + "/" + s;
}

// The stream offsets the case's faults hit (bit errors only: a flip leaves a
// zero byte non-zero), as far as four times the file.
void trace_hits(const Case& c) {
    std::vector<std::uint8_t> zeros(4 * c.size() + 65536, 0);
    const vpc::LineFaults f = faults_of(c);
    (void)vpc::apply_line_faults(f, 0, zeros.data(), zeros.size());
    std::FILE* out = std::fopen((trace_name(c) + ".hits").c_str(), "w");
    if (out == nullptr) return;
    for (std::size_t i = 0; i < zeros.size(); ++i) {
        if (zeros[i] != 0) std::fprintf(out, "%zu\n", i);
    }
    std::fclose(out);
}

// ---- sz -> rz: two exec: lines and a paced relay ---------------------------------------

class Doorbell final : public vpc::LineEvents {
public:
    void rx_ready() override { ring(); }
    void tx_ready() override { ring(); }
    void inputs_changed() override { ring(); }
    void wait(std::chrono::milliseconds most) {
        std::unique_lock<std::mutex> l(mx_);
        cv_.wait_for(l, most, [&] { return rung_; });
        rung_ = false;
    }

private:
    void ring() {
        std::lock_guard<std::mutex> l(mx_);
        rung_ = true;
        cv_.notify_one();
    }
    std::mutex mx_;
    std::condition_variable cv_;
    bool rung_ = false;
};

// One direction of the relay: bytes leave `from` in batches of up to
// `batch` (as the UART model takes its line's bytes: our receiver's line
// holds that much more than its backend's read-ahead) and go through the
// faults into `to` no faster than the line carries them (a credit of
// character times that an idle line does not bank beyond a few
// milliseconds).
struct Direction {
    vpc::Backend* from;
    vpc::Backend* to;
    vpc::LineFaults faults;
    std::size_t batch;
    Trace* trace;                 // or nullptr
    char trace_dir;
    std::uint64_t offset = 0;  // bytes taken from `from`
    double credit = 0;         // characters the line may carry now
    std::vector<std::uint8_t> held = {};  // taken from `from`, not yet carried
    std::size_t carried = 0;              // of held
    static constexpr double MAX_CREDIT = 64;
    void move(double dt) {
        credit = std::min(MAX_CREDIT, credit + dt * kLineBytesPerSecond);
        if (carried == held.size()) {
            std::vector<std::uint8_t> errors(batch);
            held.resize(batch);
            const std::size_t n = from->rx_take(held.data(), errors.data(), batch);
            held.resize(vpc::apply_line_faults(faults, offset, held.data(), n));
            offset += n;
            carried = 0;
        }
        const std::size_t want =
            std::min({static_cast<std::size_t>(credit), to->tx_room(), held.size() - carried});
        if (want == 0) return;
        to->tx_write(held.data() + carried, want);
        if (trace != nullptr) trace->log(trace_dir, held.data() + carried, want);
        carried += want;
        credit -= static_cast<double>(want);
    }
};

bool relay_sz_to_rz(const Case& c, const std::string& theirs_tx, const std::string& theirs_rx,
                    const std::string& name, double* seconds) {
    std::string error;
    auto sz = vpc::make_backend(peer(theirs_tx, "sz -q " + name), &error);
    auto rz = vpc::make_backend(peer(theirs_rx, "rz -q -y"), &error);
    if (!sz || !rz) {
        std::printf("%s: %s\n", c.label().c_str(), error.c_str());
        return false;
    }
    Doorbell bell;
    sz->start(&bell);
    rz->start(&bell);
    const vpc::LineFormat line{};  // 115200 bit/s 8N1, as our UART programs it
    sz->set_format(line);
    rz->set_format(line);
    std::unique_ptr<Trace> trace;
    if (trace_dir() != nullptr) trace = std::make_unique<Trace>(trace_name(c));
    Direction data{sz.get(), rz.get(), faults_of(c), kUartRxBatch, trace.get(), 'R'};
    Direction back{rz.get(), sz.get(), {}, kUartTxAhead, trace.get(), 'T'};
    const double t0 = now_seconds();
    double last = t0;
    bool ok = false;
    while (now_seconds() - t0 < kGiveUpSeconds) {
        const double t = now_seconds();
        data.move(t - last);
        back.move(t - last);
        last = t;
        if (!rz->inputs().dcd) {
            ok = true;
            break;
        }
        bell.wait(std::chrono::milliseconds(1));
    }
    *seconds = now_seconds() - t0;
    sz->stop();
    rz->stop();
    return ok;
}

// ---- one case in a child process ---------------------------------------------------------

// Runs the case; prints "seconds ok status exact" on its stdout (status:
// what the transfer returned; exact: the file arrived byte for byte).
int run_case(const Case& c) {
    const std::string data = c.text ? text_data(c.size()) : random_data(c.size());
    const std::string name = c.text ? "bench.txt" : "bench.bin";
    const std::string ours = temp_dir(), theirs = temp_dir(), theirs2 = temp_dir();
    vpc::MachineConfig mc;
    mc.time_scale = 1;
    vpc::Machine machine(mc);
    std::string error;
    double seconds = 0;
    bool ok = false;
    int status = 0;
    std::string got_path;
    std::unique_ptr<Trace> trace;
    if (trace_dir() != nullptr) {
        trace_hits(c);
        if (c.pair == Pair::sz_to_ours) trace = std::make_unique<Trace>(trace_name(c));
    }
    if (c.pair == Pair::sz_to_rz) {
        write_file(theirs + "/" + name, data);
        ok = relay_sz_to_rz(c, theirs, theirs2, name, &seconds);
        got_path = theirs2 + "/" + name;
    } else if (c.pair == Pair::ours_to_rz) {
        write_file(ours + "/" + name, data);
        auto line = vpc::with_line_faults(vpc::make_backend(peer(theirs, "rz -q -y"), &error), {{}, faults_of(c)});
        hPORT port = open_port(std::move(line));
        if (port == nullptr) return 1;
        (void)fqueue(0, (ours + "/" + name).c_str());
        const double t0 = now_seconds();
        status = fsend(port, 0, XFER_PROTO_ZMODEM, 8192, nullptr);
        ok = status == 0;
        seconds = now_seconds() - t0;
        (void)deinit_port(port, 0);
        got_path = theirs + "/" + name;
    } else {
        write_file(theirs + "/" + name, data);
        std::unique_ptr<vpc::Backend> line =
            vpc::with_line_faults(vpc::make_backend(peer(theirs, "sz -q " + name), &error), {faults_of(c), {}});
        if (trace != nullptr) line = std::make_unique<TracedLine>(std::move(line), trace.get());
        hPORT port = open_port(std::move(line));
        if (port == nullptr) return 1;
        if (chdir(ours.c_str()) != 0) return 1;
        const double t0 = now_seconds();
        status = xfer_support::zmodem_receive_direct(port);
        ok = status == 0;
        seconds = now_seconds() - t0;
        (void)deinit_port(port, 0);
        got_path = ours + "/" + name;
    }
    vpc::detach_uart(0x3F8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool exact = read_file(got_path) == data;
    ok = ok && exact;
    std::printf("%.3f %d %d %d\n", seconds, ok ? 1 : 0, status, exact ? 1 : 0);
    std::fflush(stdout);
    const std::string cmd = "rm -rf '" + ours + "' '" + theirs + "' '" + theirs2 + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    return 0;
}

struct Running {
    Case c;
    pid_t pid;
    std::string out;
};

// Mean, lowest and highest of a set of figures.
struct Spread {
    double mean = 0, low = 0, high = 0;
    std::size_t n = 0;
};

Spread spread_of(const std::vector<double>& v) {
    Spread s;
    if (v.empty()) return s;
    s.n = v.size();
    s.low = *std::min_element(v.begin(), v.end());
    s.high = *std::max_element(v.begin(), v.end());
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    return s;
}

// The efficiency of a finished case (0 for a transfer that failed), and
// for a failure what the case said of it.
double efficiency_of(const Running& r, int wait_status, std::string* why) {
    std::istringstream in(read_file(r.out));
    double seconds = 0;
    int ok = 0, status = 0, exact = 0;
    if (!(in >> seconds >> ok >> status >> exact)) {
        *why = WIFEXITED(wait_status) ? "ended with " + std::to_string(WEXITSTATUS(wait_status)) + " before its figure"
                                      : "killed by signal " + std::to_string(WTERMSIG(wait_status));
        return 0;
    }
    if (!ok) *why = "transfer status " + std::to_string(status) + (exact ? ", file exact" : ", file differs");
    return ok && seconds > 0 ? static_cast<double>(r.c.size()) / seconds / kLineBytesPerSecond : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::vector<std::uint64_t> seed_list = seeds();
    // Seed by seed, so that the three pairs of one seed run side by side.
    std::vector<Case> cases;
    for (std::uint64_t seed : seed_list) {
        for (double ber : {0.0, 1e-5, 1e-4}) {
            for (bool text : {false, true}) {
                for (Pair p : {Pair::sz_to_rz, Pair::ours_to_rz, Pair::sz_to_ours}) {
                    const Case c{p, text, ber, seed};
                    if (only.empty() || c.label().find(only) != std::string::npos) cases.push_back(c);
                }
            }
        }
    }
    std::printf("ZMODEM on noisy lines: line capacity 11520 bytes/s (115200 bit/s, 8N1),\n"
                "bit errors on the data direction, seeds");
    for (std::uint64_t seed : seed_list) std::printf(" %llu", static_cast<unsigned long long>(seed));
    std::printf("; %d transfers at once\n", kJobs);
    std::fflush(stdout);
    const std::string dir = temp_dir();
    std::vector<Running> running;
    std::map<std::pair<std::string, std::uint64_t>, double> efficiency;  // (label, seed)
    std::size_t next = 0, done = 0;
    while (done < cases.size()) {
        while (next < cases.size() && static_cast<int>(next - done) < kJobs) {
            const Case& c = cases[next];
            const std::string out = dir + "/" + std::to_string(next);
            const pid_t pid = fork();
            if (pid == 0) {
                if (std::freopen(out.c_str(), "w", stdout) == nullptr) _exit(1);
                _exit(run_case(c));
            }
            running.push_back({c, pid, out});
            ++next;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        for (const Running& r : running) {
            if (r.pid != pid) continue;
            std::string why;
            const double e = efficiency_of(r, status, &why);
            efficiency[{r.c.label(), r.c.seed}] = e;
            std::printf("seed %-4llu %-42s %s efficiency %.3f%s%s\n", static_cast<unsigned long long>(r.c.seed),
                        r.c.label().c_str(), e > 0 ? "ok  " : "FAIL", e, why.empty() ? "" : ": ", why.c_str());
            std::fflush(stdout);
        }
        ++done;
    }
    // The summary, in the order of the cases of one seed.
    std::printf("\nover %zu seeds: mean efficiency (lowest-highest); ratio of the means to sz -> rz "
                "(lowest-highest of the seeds' ratios)\n",
                seed_list.size());
    for (const Case& c : cases) {
        if (c.seed != seed_list.front()) continue;
        std::vector<double> mine, ratios;
        std::vector<double> base;
        bool failed = false;
        for (std::uint64_t seed : seed_list) {
            Case ref = c;
            ref.pair = Pair::sz_to_rz;
            const double e = efficiency[{c.label(), seed}];
            const double b = efficiency[{ref.label(), seed}];
            failed = failed || e <= 0;
            mine.push_back(e);
            base.push_back(b);
            if (e > 0 && b > 0) ratios.push_back(e / b);
        }
        const Spread m = spread_of(mine), b = spread_of(base), r = spread_of(ratios);
        char ratio[80] = "";
        if (c.pair != Pair::sz_to_rz && b.mean > 0 && !failed) {
            std::snprintf(ratio, sizeof ratio, "  %.3fx sz -> rz (%.3f-%.3f)", m.mean / b.mean, r.low, r.high);
        }
        std::printf("%-42s %s %.3f (%.3f-%.3f)%s\n", c.label().c_str(), failed ? "FAIL" : "ok  ", m.mean, m.low,
                    m.high, ratio);
    }
    const std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
