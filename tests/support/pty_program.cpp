// Pseudo-terminal program runner for tests.
#include "support/pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace test_support {

namespace {
using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, since a negative time-out would make poll wait forever. A remainder under one
    // millisecond counts as expired.
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

PtyProgram::~PtyProgram() {
    // The guard matters because kill with -1 would signal every process it may reach; pid_ is -1
    // before a start and after a reaped exit.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

bool PtyProgram::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
    // The argument and environment arrays are finished before the fork, so the child has nothing
    // to allocate. They hold pointers into argv and envs, which must not change afterwards.
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Only a session leader can take a controlling terminal, so setsid has to come before
        // TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        // A slave descriptor of 0 to 2 is itself one of the standard streams and must stay open.
        if (slave_ > 2) close(slave_);
        close(master_);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool PtyProgram::read_until(const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Searches everything collected since the start, so text that came earlier matches at once and
    // text split across two reads is still found.
    while (output_.find(text) == std::string::npos) {
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{master_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

// The limit applies to each wait for more output, not to the whole call; a pause of ms ends it.
void PtyProgram::drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

bool PtyProgram::type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

int PtyProgram::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the id may be reused, so the destructor must not signal it.
            pid_ = -1;
            drain(50);  // collect what is left
            return status;
        }
        if (ms_left(deadline) == 0) return -1;
        // Emptying the terminal while waiting keeps a program with much to print from blocking on
        // a full buffer and never ending.
        drain(20);
    }
}

bool PtyProgram::modes(struct termios* out) const { return tcgetattr(slave_, out) == 0; }

}  // namespace test_support
