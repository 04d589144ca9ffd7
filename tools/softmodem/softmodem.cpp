// softmodem: the built-in Hayes soft modem served on a pseudo-terminal (or a
// serial device), the way tcpser does, so that any terminal program —
// caravel with CARAVEL_COM1=tty:<path>, minicom, a DOS emulator — can dial
// TCP hosts with AT commands.
//
//   softmodem [--telnet] [--ignore-dtr] [--connect SECONDS] [--phonebook FILE]
//             [--link PATH] [--tty DEVICE] [--speed BPS] [--time-scale X]
//
// A dial takes --connect seconds to CONNECT (default 17, as a real call;
// 0 connects at once), like the line description's connect= option.
// Without --tty it opens a new pseudo-terminal and prints one line,
// "softmodem: <slave path>", on standard output; --link also makes PATH a
// symbolic link to it. The speed shown in CONNECT is what the other side
// programs on the terminal (or --speed). With --tty, the DTE's DTR is read
// from the device's DSR and the modem's carrier is put on its DTR, as a
// null-modem cable wires them. --time-scale (default CARAVEL_TIME_SCALE)
// makes the modem's timers run that many times faster, to match a caravel
// run with the same time scale.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/version.h"
#include "tools/command_line.h"
#include "vpc/softmodem/softmodem.h"

namespace {

std::atomic<bool> g_stop{false};
double g_scale = 1;
const auto g_start = std::chrono::steady_clock::now();

std::uint64_t scaled_clock() {
    const auto real = std::chrono::steady_clock::now() - g_start;
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
    return static_cast<std::uint64_t>(ns * g_scale);
}
double clock_scale() { return g_scale; }

void on_signal(int) { g_stop = true; }

// Wakes the main loop when the modem has bytes for the terminal.
struct Wakeup : vpc::LineEvents {
    explicit Wakeup(int fd) : fd(fd) {}
    void rx_ready() override { poke(); }
    void tx_ready() override { poke(); }
    void inputs_changed() override { poke(); }
    void poke() {
        const std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
    int fd;
};

struct Args {
    vpc::SoftModemOptions modem;
    std::string link;
    std::string tty;
    std::uint32_t speed = 0;
};

constexpr const char* kHelp =
    "usage: softmodem [--telnet] [--ignore-dtr] [--connect SECONDS] [--phonebook FILE]\n"
    "                 [--link PATH] [--tty DEVICE] [--speed BPS] [--time-scale X]\n"
    "       softmodem --help | --version\n"
    "\n"
    "Serves the soft modem on a new pseudo-terminal (its path is printed as\n"
    "\"softmodem: PATH\") or on --tty DEVICE. Options take their value as the\n"
    "next argument or after \"=\".\n"
    "  --telnet           the hosts speak telnet\n"
    "  --ignore-dtr       dropping DTR never hangs up\n"
    "  --connect SECONDS  time from the dial to CONNECT (default 17, a real call:\n"
    "                     dial tone, digits, two rings, carrier training; 0\n"
    "                     connects at once)\n"
    "  --phonebook FILE   \"<number> <host>:<port>\" lines (default CARAVEL_PHONEBOOK)\n"
    "  --link PATH        also make PATH a symbolic link to the pseudo-terminal\n"
    "  --tty DEVICE       serve a serial device instead (DTR read from its DSR)\n"
    "  --speed BPS        the speed shown in CONNECT (default: the terminal's)\n"
    "  --time-scale X     the modem's timers run X times faster (default\n"
    "                     CARAVEL_TIME_SCALE)\n"
    "Exit status: 0 after SIGTERM, SIGINT or SIGHUP; 1 when the terminal or\n"
    "device cannot be opened; 2 for a bad command line.\n";

enum Key : int {
    KEY_TELNET = 0x101, KEY_IGNORE_DTR, KEY_CONNECT, KEY_PHONEBOOK, KEY_LINK, KEY_TTY, KEY_SPEED, KEY_TIME_SCALE,
};

// One option into *a: "" or what is wrong with its value.
std::string take_option(int key, const std::string& value, Args* a, bool* help, bool* version) {
    char* end = nullptr;
    switch (key) {
    case command_line::KEY_HELP: *help = true; break;
    case command_line::KEY_VERSION: *version = true; break;
    case KEY_TELNET: a->modem.telnet = true; break;
    case KEY_IGNORE_DTR: a->modem.ignore_dtr = true; break;
    case KEY_CONNECT: {
        // Read as the line description's connect= option is.
        vpc::SoftModemOptions parsed;
        std::string error;
        if (!vpc::parse_softmodem_options("connect=" + value, &parsed, &error)) return "bad --connect '" + value + "' (seconds from 0 to 255)";
        a->modem.connect_ms = parsed.connect_ms;
        break;
    }
    case KEY_PHONEBOOK: a->modem.phonebook = value; break;
    case KEY_LINK: a->link = value; break;
    case KEY_TTY: a->tty = value; break;
    case KEY_SPEED: {
        const unsigned long bps = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || bps < 50 || bps > 4000000) {
            return "bad --speed '" + value + "' (50..4000000)";
        }
        a->speed = static_cast<std::uint32_t>(bps);
        break;
    }
    case KEY_TIME_SCALE:
        g_scale = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(g_scale > 0)) return "bad --time-scale '" + value + "' (a positive factor)";
        break;
    default: return "unknown option";
    }
    return "";
}

// The command line; exits for --help, --version and mistakes.
Args parse_args(int argc, char** argv) {
    Args a;
    std::string error;
    if (!vpc::parse_softmodem_options("", &a.modem, &error)) std::exit(command_line::complain("softmodem", error));
    if (const char* s = std::getenv("CARAVEL_TIME_SCALE")) g_scale = std::atof(s);
    const std::vector<command_line::Option> options = {
        {"help", false, command_line::KEY_HELP}, {"version", false, command_line::KEY_VERSION},
        {"telnet", false, KEY_TELNET},           {"ignore-dtr", false, KEY_IGNORE_DTR},
        {"connect", true, KEY_CONNECT},          {"phonebook", true, KEY_PHONEBOOK},      {"link", true, KEY_LINK},
        {"tty", true, KEY_TTY},                  {"speed", true, KEY_SPEED},
        {"time-scale", true, KEY_TIME_SCALE},
    };
    bool help = false, version = false;
    std::vector<std::string> operands;
    const auto take = [&](int key, const char* value) {
        return take_option(key, value ? value : "", &a, &help, &version);
    };
    if (!command_line::parse(argc, argv, options, take, &operands, &error)) {
        std::exit(command_line::complain("softmodem", error));
    }
    if (help) {
        std::fputs(kHelp, stdout);
        std::exit(0);
    }
    if (version) {
        command_line::print_version("softmodem", caravel_version());
        std::exit(0);
    }
    if (!operands.empty()) std::exit(command_line::complain("softmodem", "unexpected argument '" + operands.front() + "'"));
    if (!(g_scale > 0)) g_scale = 1;
    return a;
}

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

std::uint32_t termios_speed(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return 0;
    struct SpeedName {
        speed_t code;
        std::uint32_t bps;
    };
    static const SpeedName speeds[] = {
        {B300, 300},     {B600, 600},     {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
        {B9600, 9600},   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400},
    };
    const speed_t code = cfgetospeed(&t);
    for (const SpeedName& s : speeds) {
        if (s.code == code) return s.bps;
    }
    return 0;
}

// The line the modem serves: the pty master (with our own slave
// descriptor kept open, so the master never reads EIO between clients) or
// a serial device.
struct Line {
    int fd = -1;
    int slave = -1;  // pty only: for its termios and to keep it open
    bool has_modem_lines = false;
    std::string path;
};

bool open_line(const Args& a, Line* line) {
    if (!a.tty.empty()) {
        line->fd = open(a.tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line->fd < 0) {
            std::fprintf(stderr, "softmodem: cannot open %s: %s\n", a.tty.c_str(), std::strerror(errno));
            return false;
        }
        make_raw(line->fd);
        int bits = 0;
        line->has_modem_lines = ioctl(line->fd, TIOCMGET, &bits) == 0;
        line->path = a.tty;
        return true;
    }
    line->fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->fd < 0 || grantpt(line->fd) != 0 || unlockpt(line->fd) != 0) {
        std::fprintf(stderr, "softmodem: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char* name = ptsname(line->fd);
    if (!name) return false;
    line->path = name;
    line->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->slave >= 0) make_raw(line->slave);
    fcntl(line->fd, F_SETFL, fcntl(line->fd, F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    args.modem.clock_ns = scaled_clock;
    args.modem.clock_scale = clock_scale;
    Line line;
    if (!open_line(args, &line)) return 1;
    if (!args.link.empty()) {
        unlink(args.link.c_str());
        if (symlink(line.path.c_str(), args.link.c_str()) != 0) {
            std::fprintf(stderr, "softmodem: cannot link %s: %s\n", args.link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::printf("softmodem: %s\n", line.path.c_str());
    std::fflush(stdout);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Wakeup wakeup(wake_fd);
    std::unique_ptr<vpc::Backend> modem = vpc::make_softmodem(args.modem);
    modem->start(&wakeup);
    vpc::LineFormat format;
    std::uint32_t shown_speed = 0;
    bool dtr = true;
    bool dcd_out = false;
    std::deque<std::uint8_t> to_line;

    while (!g_stop) {
        // The speed the other side set, for CONNECT.
        std::uint32_t speed = args.speed ? args.speed : termios_speed(line.slave >= 0 ? line.slave : line.fd);
        if (speed == 0) speed = 9600;
        if (speed != shown_speed) {
            shown_speed = format.bits_per_second = format.nominal_bps = speed;
            modem->set_format(format);
        }
        if (line.has_modem_lines) {
            int bits = 0;
            if (ioctl(line.fd, TIOCMGET, &bits) == 0 && ((bits & TIOCM_DSR) != 0) != dtr) {
                dtr = !dtr;
                modem->set_outputs(dtr, true);
            }
            const bool dcd = modem->inputs().dcd;
            if (dcd != dcd_out) {
                int dtr_bit = TIOCM_DTR;
                ioctl(line.fd, dcd ? TIOCMBIS : TIOCMBIC, &dtr_bit);
                dcd_out = dcd;
            }
        }
        for (int b; to_line.size() < 65536 && (b = modem->rx_pop(nullptr)) >= 0;) {
            to_line.push_back(static_cast<std::uint8_t>(b));
        }
        while (!to_line.empty()) {
            std::uint8_t chunk[1024];
            std::size_t n = 0;
            for (; n < sizeof chunk && n < to_line.size(); ++n) chunk[n] = to_line[n];
            const ssize_t w = write(line.fd, chunk, n);
            if (w <= 0) break;
            to_line.erase(to_line.begin(), to_line.begin() + w);
        }
        const std::size_t room = modem->tx_room();
        pollfd fds[2] = {{wake_fd, POLLIN, 0},
                         {line.fd, static_cast<short>((room ? POLLIN : 0) | (to_line.empty() ? 0 : POLLOUT)), 0}};
        poll(fds, 2, 10);
        if (fds[0].revents & POLLIN) {
            std::uint64_t v = 0;
            (void)!read(wake_fd, &v, sizeof v);
        }
        if (room && (fds[1].revents & POLLIN)) {
            std::uint8_t buf[1024];
            const ssize_t n = read(line.fd, buf, std::min(room, sizeof buf));
            if (n > 0) modem->tx_write(buf, static_cast<std::size_t>(n));
        }
    }
    modem->stop();
    if (!args.link.empty()) unlink(args.link.c_str());
    return 0;
}
