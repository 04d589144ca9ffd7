// What a user's `xfer` process costs: ZMODEM with lrzsz over `exec:` lines,
// both directions.
//
//   paced    1 MB random at the true 115200 bit/s: the CPU of the xfer
//            process alone as a share of one core (the line is busy
//            throughout), and with the lrzsz program it runs on the line;
//   unpaced  16 MB random at UART clock x4096: throughput, and lrzsz's own
//            sz -> rz in the same run, with the ratio of ours to theirs:
//            over one pseudo-terminal (sz on its terminal side, rz on its
//            controlling side: the kind of line an exec: line gives the
//            peer, with no copying loop between) and over a pipe pair.
//
// Usage: line_cpu_bench [paced|unpaced|all]. LINE_BENCH_PACED_KB and
// LINE_BENCH_UNPACED_MB shorten a run.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using bench::write_file;
using bench::read_file;
using bench::now_seconds;

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

std::string random_data(std::size_t n) { return bench::random_data(n, 777); }

std::string temp_dir() { return bench::temp_dir("linebench"); }

std::string xfer_path() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("./x");
    dir.erase(dir.rfind('/') + 1);
    return dir + "../xfer";
}

struct Run {
    bool ok = false;
    double wall = 0;
    double cpu = 0;       // user + system of the process and its children
    double self_cpu = 0;  // ...of the process alone
};

// User + system seconds of an exited, not yet reaped process: itself, and
// the children it waited for.
void zombie_cpu(pid_t pid, double* self, double* children) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos) return;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    *self = (utime + stime) / tick;
    *children = (cutime + cstime) / tick;
}

// Runs argv with output to /dev/null and returns its wall and CPU time.
Run run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    Run r;
    pid_t pid = -1;
    const double t0 = now_seconds();
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    }
    r.wall = now_seconds() - t0;
    double children = 0;
    zombie_cpu(pid, &r.self_cpu, &children);
    r.cpu = r.self_cpu + children;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// One xfer transfer with lrzsz; true when byte-exact.
Run xfer_case(bool send, std::size_t bytes, int clock) {
    const std::string ours = temp_dir(), theirs = temp_dir();
    const std::string data = random_data(bytes);
    write_file((send ? ours : theirs) + "/bench.bin", data);
    std::vector<std::string> args{xfer_path(), send ? "send" : "receive", "--protocol", "zmodem", "--clock",
                                  std::to_string(clock), "--line"};
    if (send) {
        args.push_back("exec:cd '" + theirs + "' && exec rz -q -y");
        args.push_back(ours + "/bench.bin");
    } else {
        args.push_back("exec:cd '" + theirs + "' && exec sz -q bench.bin");
        args.push_back("--dir");
        args.push_back(ours);
    }
    Run r = run_process(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.ok = r.ok && read_file((send ? theirs : ours) + "/bench.bin") == data;
    const std::string cmd = "rm -rf '" + ours + "' '" + theirs + "'";
    if (std::system(cmd.c_str()) != 0) std::printf("cleanup failed\n");
    return r;
}

// Starts argv in dir with stdin and stdout on fd.
pid_t spawn_on(const std::vector<std::string>& args, const std::string& dir, int fd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_adddup2(&fa, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// sz -> rz over one raw pseudo-terminal: sz on the terminal side, rz on
// the controlling side.
Run lrzsz_pty(std::size_t bytes) {
    const std::string dir = temp_dir();
    const std::string data = random_data(bytes);
    Run r;
    if (std::system(("mkdir -p '" + dir + "/a' '" + dir + "/b'").c_str()) != 0) return r;
    write_file(dir + "/a/bench.bin", data);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios t{};
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        (void)tcsetattr(slave, TCSANOW, &t);
    }
    const double t0 = now_seconds();
    const pid_t rz = slave >= 0 ? spawn_on({"rz", "-q", "-y"}, dir + "/b", master) : -1;
    const pid_t sz = rz > 0 ? spawn_on({"sz", "-q", "bench.bin"}, dir + "/a", slave) : -1;
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    int status = 0;
    bool ok = rz > 0 && sz > 0;
    for (const pid_t pid : {sz, rz}) {
        if (pid <= 0) continue;
        while (waitpid(pid, &status, 0) < 0) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    r.wall = now_seconds() - t0;
    r.ok = ok && read_file(dir + "/b/bench.bin") == data;
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::printf("cleanup failed\n");
    return r;
}

// sz -> rz joined by two named pipes: lrzsz's own speed on this machine, the
// reference for the unpaced figures.
Run lrzsz_pair(std::size_t bytes) {
    const std::string dir = temp_dir();
    const std::string data = random_data(bytes);
    write_file(dir + "/bench.bin", data);
    const std::string setup = "cd '" + dir + "' && mkdir -p a b && mv bench.bin a/ && mkfifo p1 p2";
    Run r;
    if (std::system(setup.c_str()) != 0) return r;
    const std::string run = "cd '" + dir + "/b' && (rz -q -y < ../p1 > ../p2 &) ; cd '" + dir +
                            "/a' && sz -q bench.bin > ../p1 < ../p2";
    r = run_process({"/bin/sh", "-c", run});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.ok = read_file(dir + "/b/bench.bin") == data;
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::printf("cleanup failed\n");
    return r;
}

void paced() {
    const std::size_t bytes = env_size("LINE_BENCH_PACED_KB", 1024) * 1024;
    for (bool send : {true, false}) {
        const Run r = xfer_case(send, bytes, 1);
        std::printf("%-26s %s %zu KB at 115200 bit/s: %7.1f s, line %.3f of capacity, CPU of xfer %.2f %% "
                    "of one core (%.2f %% with %s)\n",
                    send ? "our sender -> rz" : "sz -> our receiver", r.ok ? "ok  " : "FAIL", bytes / 1024, r.wall,
                    static_cast<double>(bytes) / r.wall / 11520.0, 100.0 * r.self_cpu / r.wall,
                    100.0 * r.cpu / r.wall, send ? "rz" : "sz");
        std::fflush(stdout);
    }
}

void unpaced() {
    const std::size_t bytes = env_size("LINE_BENCH_UNPACED_MB", 16) << 20;
    const Run pty = lrzsz_pty(bytes), pipes = lrzsz_pair(bytes);
    const double pty_rate = static_cast<double>(bytes) / pty.wall;
    const double pipe_rate = static_cast<double>(bytes) / pipes.wall;
    std::printf("%-26s %s %zu MB: %7.2f s, %6.2f MB/s\n", "lrzsz sz -> rz (one pty)", pty.ok ? "ok  " : "FAIL",
                bytes >> 20, pty.wall, pty_rate / 1e6);
    std::printf("%-26s %s %zu MB: %7.2f s, %6.2f MB/s\n", "lrzsz sz -> rz (pipe pair)", pipes.ok ? "ok  " : "FAIL",
                bytes >> 20, pipes.wall, pipe_rate / 1e6);
    for (bool send : {true, false}) {
        const Run r = xfer_case(send, bytes, 4096);
        const double rate = static_cast<double>(bytes) / r.wall;
        std::printf("%-26s %s %zu MB at x4096: %7.2f s, %6.2f MB/s, %.3f x lrzsz on a pty (%.3f x on pipes), "
                    "CPU %.0f %%\n",
                    send ? "our sender -> rz" : "sz -> our receiver", r.ok ? "ok  " : "FAIL", bytes >> 20, r.wall,
                    rate / 1e6, rate / pty_rate, rate / pipe_rate, 100.0 * r.cpu / r.wall);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    if (mode == "unpaced" || mode == "all") unpaced();
    if (mode == "paced" || mode == "all") paced();
    return 0;
}
