// "exec:COMMAND": a peer program on a pseudo-terminal of its own.
//
// COMMAND runs through /bin/sh -c in a new session whose controlling
// terminal is a new pseudo-terminal in raw mode; its standard input and
// output are on that terminal, its standard error stays the caller's, so a
// peer's diagnostics reach the user and never mix into the line (a command
// that wants them on the line says 2>&1). CTS and DSR read on; DCD is on
// while the command runs and drops when it has ended and the UART has taken
// everything it wrote.
//
// Lifecycle of the peer:
//   running   -- child exits (pidfd readable, on_poll_fd) -->  finishing
//   finishing -- master read dry, own slave closed (try_finish) --> ended
//   any       -- stop(): SIGHUP to the process group, SIGKILL after a grace
//                period, reaped (on_stopped)
// The master is read ahead as far as the line carries in a few hundred
// milliseconds at the UART's rate (the whole queue on an unpaced line):
// what the peer has written beyond that waits in the pseudo-terminal and
// in the peer, as a sender's data in flight waits in its own buffers on a
// real line (the preload library keeps a flush of that output from losing
// it). The backend holds its own descriptor of the slave until it has
// read everything: when the last slave descriptor closes, reads on the
// master fail with EIO and what is still queued there is lost.
//
// The child is started with posix_spawn (no code of ours runs between fork
// and exec in this multi-threaded process): it makes the new session, and
// the slave, opened there without O_NOCTTY, becomes its controlling terminal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vpc/lines/line_backends.h"
#include "vpc/lines/fd_pump.h"

extern char** environ;

namespace vpc {

namespace {

constexpr std::size_t EXEC_RX_QUEUE = 64u << 10;
constexpr std::size_t EXEC_TX_QUEUE = 1u << 16;
// Real time a peer gets to end after SIGHUP before it is killed.
constexpr auto HANGUP_GRACE = std::chrono::milliseconds(500);
// Poll period while waiting without a pidfd, or for room to finish reading.
constexpr int EXEC_POLL_MS = 10;

constexpr ModemInputs PEER_RUNNING{.cts = true, .dsr = true, .dcd = true, .ri = false};
constexpr ModemInputs PEER_ENDED{.cts = true, .dsr = true, .dcd = false, .ri = false};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
};

bool open_pty(Pty* pty, std::string* error) {
    pty->master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty->master < 0) {
        *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 ||
        ptsname_r(pty->master, name, sizeof name) != 0) {
        *error = std::string("cannot set up a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    pty->slave_path = name;
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (pty->slave < 0 || tcgetattr(pty->slave, &t) != 0) {
        *error = "cannot open " + pty->slave_path + ": " + std::strerror(errno);
        return false;
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(pty->slave, TCSANOW, &t);
    return true;
}

void close_pty(Pty* pty) {
    if (pty->slave >= 0) close(pty->slave);
    if (pty->master >= 0) close(pty->master);
    pty->slave = pty->master = -1;
}

// The preload library that keeps a peer's last output (vpc/lines/pty_shim.cc):
// next to the running program, in ../lib or the installed library folder
// from it, under the configured install prefix, or where the build put it. "" when there is none (the peer then runs without it).
std::string find_pty_shim() {
    const std::string name = "libcaravel_pty_shim.so";
    std::vector<std::string> candidates;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<std::size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        candidates.push_back(dir + name);
        candidates.push_back(dir + "../lib/" + name);
#ifdef CARAVEL_PTY_SHIM_FROM_BIN
        candidates.push_back(dir + CARAVEL_PTY_SHIM_FROM_BIN + "/" + name);
#endif
    }
#ifdef CARAVEL_PTY_SHIM_INSTALLED
    candidates.push_back(CARAVEL_PTY_SHIM_INSTALLED);
#endif
#ifdef CARAVEL_PTY_SHIM
    candidates.push_back(CARAVEL_PTY_SHIM);
#endif
    for (const std::string& path : candidates) {
        // LD_PRELOAD separates entries with spaces and colons.
        if (path.find_first_of(" :") == std::string::npos && access(path.c_str(), R_OK) == 0) return path;
    }
    return "";
}

// The caller's environment with the preload library added to LD_PRELOAD.
std::vector<std::string> peer_environment() {
    static const std::string shim = find_pty_shim();
    const std::string key = "LD_PRELOAD=";
    std::vector<std::string> env;
    bool preload_seen = false;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (!shim.empty() && entry.compare(0, key.size(), key) == 0) {
            std::string rest = entry.substr(key.size());
            entry = key + shim + (rest.empty() ? "" : ":" + rest);
            preload_seen = true;
        }
        env.push_back(entry);
    }
    if (!shim.empty() && !preload_seen) env.push_back(key + shim);
    return env;
}

// Starts /bin/sh -c command in a new session on the slave. -1 with *error
// when it cannot be started.
pid_t spawn_peer(const std::string& command, const std::string& slave_path, std::string* error) {
    std::vector<std::string> env = peer_environment();
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string shell = "/bin/sh", dash_c = "-c", cmd = command;
    char* argv[] = {shell.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = std::string("cannot start /bin/sh: ") + std::strerror(rc);
        return -1;
    }
    return pid;
}

class ExecBackend final : public FdBackend {
public:
    ExecBackend(const Pty& pty, pid_t pid)
        : FdBackend(EXEC_RX_QUEUE, EXEC_TX_QUEUE), pty_(pty), pid_(pid), pidfd_(open_pidfd(pid)) {
        rx_follows_rate_ = true;
        set_inputs(PEER_RUNNING);
        attach_data(pty_.master, false);
    }
    ~ExecBackend() override {
        stop();
        if (pidfd_ >= 0) close(pidfd_);
        close_pty(&pty_);
    }
    const char* kind() const override { return "exec"; }

protected:
    void add_poll_fds(std::vector<pollfd>& fds) override {
        if (!reaped_ && pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
    }
    void on_poll_fd(const pollfd&) override { try_reap(); }

    int timer_ms() override {
        bool waiting_without_pidfd = !reaped_ && pidfd_ < 0;
        bool finishing = reaped_ && pty_.slave >= 0;
        return waiting_without_pidfd || finishing ? EXEC_POLL_MS : -1;
    }
    void on_timer() override {
        if (!reaped_) try_reap();
        try_finish();
    }

    // EIO on the master: every slave descriptor is closed (only possible
    // after ours); nothing more will come.
    void on_data_closed() override { detach_data(); }

    // The grace is for the whole process group: a shell that dies of the
    // hang-up at once can leave the program it ran behind, and one stuck in
    // its own SIGHUP handler (sx deadlocked in exit() there) would go on
    // holding our terminal and whatever descriptors it inherited.
    void on_stopped() override {
        if (reaped_) return;
        hang_up(SIGHUP);
        auto deadline = std::chrono::steady_clock::now() + HANGUP_GRACE;
        while ((!try_wait() || group_alive()) && std::chrono::steady_clock::now() < deadline) {
            wait_exit_briefly();
        }
        if (group_alive()) kill(-pid_, SIGKILL);
        if (!reaped_) {
            hang_up(SIGKILL);
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }

private:
    // ECHILD: the child is gone already (reaped elsewhere, or SIGCHLD is
    // ignored and the kernel reaped it).
    bool try_wait() {
        if (reaped_) return true;
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
        return reaped_;
    }

    void try_reap() {
        if (!try_wait()) return;
        // The peer is gone: what the UART sends from now on has no reader.
        set_tx_discard(true);
        try_finish();
    }

    // Once the master has nothing more right now, everything the peer wrote
    // is in the queue: give up our slave and let DCD drop behind the data.
    void try_finish() {
        if (!reaped_ || pty_.slave < 0) return;
        if (!read_available()) return;  // queue full: again when there is room
        close(pty_.slave);
        pty_.slave = -1;
        set_inputs_after_drain(PEER_ENDED);
    }

    // A process of the peer's group still exists. (The group's id stays
    // ours while it does: no new process can take it.)
    bool group_alive() const { return kill(-pid_, 0) == 0; }

    void hang_up(int sig) {
        kill(-pid_, sig);
        kill(pid_, sig);
    }

    void wait_exit_briefly() {
        if (pidfd_ >= 0 && !reaped_) {  // an ended leader's pidfd stays readable
            pollfd p{pidfd_, POLLIN, 0};
            poll(&p, 1, EXEC_POLL_MS);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(EXEC_POLL_MS));
        }
    }

    Pty pty_;
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
};

}  // namespace

bool check_exec_command(const std::string& command, std::string* error) {
    if (command.find_first_not_of(" \t") != std::string::npos) return true;
    *error = "no command given";
    return false;
}

std::unique_ptr<Backend> make_exec_backend(const std::string& command, std::string* error) {
    if (!check_exec_command(command, error)) return nullptr;
    Pty pty;
    if (!open_pty(&pty, error)) {
        close_pty(&pty);
        return nullptr;
    }
    pid_t pid = spawn_peer(command, pty.slave_path, error);
    if (pid < 0) {
        close_pty(&pty);
        return nullptr;
    }
    return std::make_unique<ExecBackend>(pty, pid);
}

}  // namespace vpc
