// "tty:PATH": a host serial device or pseudo-terminal.
//
// The device is opened in raw mode with CLOCAL (opening never waits for a
// carrier and a carrier drop never hangs it up: the UART reads DCD like any
// other input). The line format, DTR, RTS and break the UART programs are
// applied to it in order with the data; failures are ignored, since a
// pseudo-terminal has no modem lines and no break. CTS, DSR, DCD and RI are
// read with TIOCMGET every few milliseconds; a device where that fails (a
// pseudo-terminal) reads CTS, DSR and DCD on. The device's own settings are
// put back when the backend ends.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "vpc/lines/line_backends.h"
#include "vpc/lines/fd_pump.h"

namespace vpc {

namespace {

// Real-time period of the modem-status poll.
constexpr int MODEM_POLL_MS = 10;
constexpr std::size_t TTY_RX_QUEUE = 1 << 20;
constexpr std::size_t TTY_TX_QUEUE = 1 << 16;

struct SpeedCode {
    std::uint32_t bps;
    speed_t code;
};

constexpr SpeedCode SPEEDS[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The standard host speed nearest (by ratio) to what the UART programs.
speed_t speed_code(std::uint32_t bps) {
    if (bps == 0) bps = 1;
    const SpeedCode* best = &SPEEDS[0];
    double best_distance = INFINITY;
    for (const SpeedCode& s : SPEEDS) {
        double distance = std::fabs(std::log(static_cast<double>(s.bps) / bps));
        if (distance < best_distance) {
            best_distance = distance;
            best = &s;
        }
    }
    return best->code;
}

tcflag_t size_flag(std::uint8_t data_bits) {
    switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t parity_flags(char parity) {
    switch (parity) {
    case 'O': return PARENB | PARODD;
    case 'E': return PARENB;
    case 'M': return PARENB | CMSPAR | PARODD;
    case 'S': return PARENB | CMSPAR;
    default: return 0;
    }
}

class TtyBackend final : public FdBackend {
public:
    TtyBackend(int fd, const termios& saved)
        : FdBackend(TTY_RX_QUEUE, TTY_TX_QUEUE), fd_(fd), saved_(saved) {
        has_modem_lines_ = read_modem_lines(&lines_);
        set_inputs(has_modem_lines_ ? lines_ : ModemInputs{});
        attach_data(fd_, false);
    }
    ~TtyBackend() override {
        stop();
        tcsetattr(fd_, TCSANOW, &saved_);
        close(fd_);
    }
    const char* kind() const override { return "tty"; }

protected:
    // Stopping puts the device's own settings back: the program's exit
    // list stops every line without destroying it (a termination signal
    // would otherwise leave the device raw).
    void on_stopped() override { tcsetattr(fd_, TCSANOW, &saved_); }

    void apply_control(const LineControl& control) override {
        switch (control.kind) {
        case LineControl::Kind::format: apply_format(control.format); break;
        case LineControl::Kind::outputs: apply_outputs(control.dtr, control.rts); break;
        case LineControl::Kind::brk: apply_break(control.brk); break;
        }
    }

    int timer_ms() override {
        if (!has_modem_lines_) return -1;
        auto left = next_poll_ - std::chrono::steady_clock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms < 0 ? 0 : static_cast<int>(ms);
    }

    void on_timer() override {
        auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) return;
        next_poll_ = now + std::chrono::milliseconds(MODEM_POLL_MS);
        ModemInputs in;
        if (read_modem_lines(&in)) set_inputs(in);
    }

    // The far side of a pseudo-terminal went away (a real port does not end
    // this way under CLOCAL): the device is gone, its inputs read off.
    void on_data_closed() override {
        has_modem_lines_ = false;
        detach_data();
        set_inputs_after_drain({.cts = false, .dsr = false, .dcd = false, .ri = false});
    }

private:
    bool read_modem_lines(ModemInputs* in) {
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return false;
        in->cts = (bits & TIOCM_CTS) != 0;
        in->dsr = (bits & TIOCM_DSR) != 0;
        in->dcd = (bits & TIOCM_CAR) != 0;
        in->ri = (bits & TIOCM_RNG) != 0;
        return true;
    }

    // A pseudo-terminal keeps the speed and stop bits but forces CS8 and
    // clears PARENB; nothing else is lost.
    void apply_format(const LineFormat& format) {
        termios t;
        if (tcgetattr(fd_, &t) != 0) return;
        format_to_termios(format, &t);
        tcsetattr(fd_, TCSANOW, &t);
    }

    void apply_outputs(bool dtr, bool rts) {
        int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
        if (set) ioctl(fd_, TIOCMBIS, &set);
        if (clear) ioctl(fd_, TIOCMBIC, &clear);
    }

    // The characters sent before the break have left the UART; let the
    // device send them before the line goes to spacing.
    void apply_break(bool on) {
        if (on) {
            if (has_modem_lines_) tcdrain(fd_);
            ioctl(fd_, TIOCSBRK);
        } else {
            ioctl(fd_, TIOCCBRK);
        }
    }

    int fd_;
    termios saved_;
    bool has_modem_lines_ = false;
    ModemInputs lines_;
    std::chrono::steady_clock::time_point next_poll_{};
};

}  // namespace

void format_to_termios(const LineFormat& format, termios* t) {
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t->c_cflag |= size_flag(format.data_bits) | parity_flags(format.parity);
    // 1.5 stop bits exist only with 5 data bits, where CSTOPB gives them.
    if (format.stop_bits_x2 > 2) t->c_cflag |= CSTOPB;
    speed_t speed = speed_code(format.bits_per_second);
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

bool check_tty_path(const std::string& path, std::string* error) {
    if (!path.empty()) return true;
    *error = "no device path given";
    return false;
}

std::unique_ptr<Backend> make_tty_backend(const std::string& path, std::string* error) {
    if (!check_tty_path(path, error)) return nullptr;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    termios saved;
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
        close(fd);
        *error = path + " is not a terminal device";
        return nullptr;
    }
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        *error = "cannot set " + path + " to raw mode: " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<TtyBackend>(fd, saved);
}

}  // namespace vpc
