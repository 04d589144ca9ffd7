// "stdio": the process's own standard input and output are the wire.
//
// This is how a program runs as the external protocol program of a terminal
// program (minicom, picocom, screen run it with standard input and output
// on the serial port they hold), over ssh, or under socat. The backend reads
// standard input and writes standard output through descriptors of its own;
// the process's standard output is pointed at standard error meanwhile, so
// that nothing the program prints can land on the wire, and the console
// keyboard stops reading standard input.
//
// When standard input or output is a terminal it is put in raw mode for
// data (no echo, no line editing, no signals, no character translation)
// while the line exists; its speed and character format stay what the
// terminal program set, since that program owns the port. Everything is put
// back when the line ends, at exit and on a fatal signal: terminal settings,
// descriptor flags and the standard output descriptor.
//
// The line format, DTR, RTS and break the UART programs do not cross (a
// pipe has none of them). CTS, DSR and DCD are on until standard input ends
// or the reader of standard output goes away; they drop behind the data
// received before.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vpc/lines/fd_pump.h"
#include "vpc/lines/line_backends.h"
#include "vpc/machine/internal.h"

namespace vpc {

namespace {

constexpr std::size_t STDIO_RX_QUEUE = 1u << 20;
constexpr std::size_t STDIO_TX_QUEUE = 1u << 16;

constexpr ModemInputs CONNECTED{.cts = true, .dsr = true, .dcd = true, .ri = false};
constexpr ModemInputs ENDED{.cts = false, .dsr = false, .dcd = false, .ri = false};

constexpr int SAVED_FDS = 2;  // standard input, standard output

// What the line changed, kept where the exit list and a signal handler can
// put it back (plain data, async-signal-safe calls only).
struct SavedState {
    int flags[SAVED_FDS] = {-1, -1};   // F_GETFL of fds 0 and 1, or -1
    bool tty_saved[SAVED_FDS] = {};
    termios tty[SAVED_FDS] = {};
    int stdout_copy = -1;              // the real standard output while fd 1 points at stderr
    struct sigaction old_pipe {};
    bool pipe_ignored = false;
};

SavedState g_saved;
std::atomic<bool> g_in_use{false};   // one stdio line per process
std::atomic<bool> g_changed{false};  // g_saved holds something to put back
bool g_atexit_registered = false;
struct sigaction g_old_term {}, g_old_hup {}, g_old_int {};
bool g_handlers_installed = false;

// Puts back everything the line changed. Async-signal-safe; runs once.
void restore_stdio() {
    if (!g_changed.exchange(false)) return;
    if (g_saved.stdout_copy >= 0) {
        dup2(g_saved.stdout_copy, STDOUT_FILENO);
        close(g_saved.stdout_copy);
        g_saved.stdout_copy = -1;
    }
    for (int fd = SAVED_FDS - 1; fd >= 0; --fd) {
        if (g_saved.tty_saved[fd]) tcsetattr(fd, TCSANOW, &g_saved.tty[fd]);
        if (g_saved.flags[fd] >= 0) fcntl(fd, F_SETFL, g_saved.flags[fd]);
    }
    if (g_saved.pipe_ignored) sigaction(SIGPIPE, &g_saved.old_pipe, nullptr);
}

// At exit: what the program printed still goes to standard error.
void restore_stdio_at_exit() {
    std::fflush(stdout);
    restore_stdio();
}

void restore_and_reraise(int sig) {
    restore_stdio();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A fatal signal that nobody handles still puts the terminal back.
void install_fatal_handler(int sig, struct sigaction* old) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    *old = current;
    if (current.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = restore_and_reraise;
    sigaction(sig, &sa, nullptr);
}

void remove_fatal_handler(int sig, const struct sigaction& old) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    if (current.sa_handler == restore_and_reraise) sigaction(sig, &old, nullptr);
}

// Raw mode for data; the character size, parity and speed stay.
void make_raw(termios* t) {
    t->c_iflag &= static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY));
    t->c_oflag &= static_cast<tcflag_t>(~OPOST);
    t->c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

class StdioBackend final : public FdBackend {
public:
    StdioBackend(int in_fd, int out_fd)
        : FdBackend(STDIO_RX_QUEUE, STDIO_TX_QUEUE), in_fd_(in_fd), out_fd_(out_fd) {
        set_inputs(CONNECTED);
        attach_data_pair(in_fd_, out_fd_, is_socket(out_fd_));
    }
    ~StdioBackend() override {
        stop();
        if (in_fd_ >= 0) close(in_fd_);
        if (out_fd_ >= 0) close(out_fd_);
        std::fflush(stdout);
        restore_stdio();
        if (g_handlers_installed) {
            remove_fatal_handler(SIGTERM, g_old_term);
            remove_fatal_handler(SIGHUP, g_old_hup);
            remove_fatal_handler(SIGINT, g_old_int);
            g_handlers_installed = false;
        }
        g_in_use.store(false);
    }
    const char* kind() const override { return "stdio"; }

protected:
    void on_data_closed() override {
        detach_data();
        set_inputs_after_drain(ENDED);
    }

private:
    int in_fd_;
    int out_fd_;
};

// Takes over fds 0 and 1 for the wire. false with *error when they cannot
// be had; nothing stays changed then.
bool take_stdio(int* in_fd, int* out_fd, std::string* error) {
    *in_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    *out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (*in_fd < 0 || *out_fd < 0) {
        *error = std::string("cannot use standard input and output: ") + std::strerror(errno);
        if (*in_fd >= 0) close(*in_fd);
        if (*out_fd >= 0) close(*out_fd);
        return false;
    }
    g_saved = SavedState{};
    g_saved.flags[0] = fcntl(*in_fd, F_GETFL);
    g_saved.flags[1] = fcntl(*out_fd, F_GETFL);
    const int fds[SAVED_FDS] = {*in_fd, *out_fd};
    for (int i = 0; i < SAVED_FDS; ++i) {
        termios t;
        if (isatty(fds[i]) && tcgetattr(fds[i], &t) == 0) {
            g_saved.tty[i] = t;
            g_saved.tty_saved[i] = true;
        }
    }
    // The exit list may run after a standard output redirected elsewhere.
    std::fflush(stdout);
    g_saved.stdout_copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    g_changed.store(true);
    if (!g_atexit_registered) {
        std::atexit(restore_stdio_at_exit);
        g_atexit_registered = true;
    }
    install_fatal_handler(SIGTERM, &g_old_term);
    install_fatal_handler(SIGHUP, &g_old_hup);
    install_fatal_handler(SIGINT, &g_old_int);
    g_handlers_installed = true;

    // A write to a pipe whose reader has gone fails (the line ends) instead
    // of killing the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    g_saved.pipe_ignored = sigaction(SIGPIPE, &ignore, &g_saved.old_pipe) == 0;

    for (int i = 0; i < SAVED_FDS; ++i) {
        if (g_saved.flags[i] >= 0) fcntl(fds[i], F_SETFL, g_saved.flags[i] | O_NONBLOCK);
        if (g_saved.tty_saved[i]) {
            termios raw = g_saved.tty[i];
            make_raw(&raw);
            tcsetattr(fds[i], TCSANOW, &raw);
        }
    }
    // What the program prints goes to standard error from now on.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return true;
}

}  // namespace

bool check_stdio_argument(const std::string& argument, std::string* error) {
    if (argument.empty()) return true;
    *error = "stdio takes no argument";
    return false;
}

std::unique_ptr<Backend> make_stdio_backend(const std::string& argument, std::string* error) {
    if (!check_stdio_argument(argument, error)) return nullptr;
    if (g_in_use.exchange(true)) {
        *error = "standard input and output already carry a line";
        return nullptr;
    }
    console_yield_stdin();
    int in_fd = -1, out_fd = -1;
    if (!take_stdio(&in_fd, &out_fd, error)) {
        g_in_use.store(false);
        return nullptr;
    }
    return std::make_unique<StdioBackend>(in_fd, out_fd);
}

}  // namespace vpc
