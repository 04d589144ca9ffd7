// The console keyboard and the break and termination signals.
//
// console_keyboard: when standard input is a terminal it is put in raw,
// no-echo mode (output processing stays on) while the machine exists, and a
// reader thread turns what is typed into BIOS key codes. Esc on its own is
// told from an escape sequence by a short pause. A typed Ctrl-C reaches
// INT 23h. The terminal's settings are put back by the machine's
// destructor, by the exit list and on SIGTERM, SIGHUP and SIGINT.
//
// trap_signals: SIGINT acts as Ctrl-Break (INT 1Bh, whose DOS default
// raises INT 23h); SIGTERM and SIGHUP end the program through the exit
// list. The handlers only set flags; the foreground acts on them at its
// next platform call, and the device thread does it after a second when
// the foreground makes no platform calls. SIGXFSZ is ignored, so that a
// file-size limit makes a write come up short, as a full disk does under
// DOS, instead of killing the program.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "vpc/machine/internal.h"

namespace vpc {



namespace {

constexpr int ESC_WAIT_MS = 50;     // an escape sequence's bytes follow within this
constexpr int READER_POLL_MS = 20;
constexpr std::uint8_t CTRL_C_CHAR = 0x03;

termios g_saved_tty{};
std::atomic<bool> g_tty_raw{false};
std::atomic<bool> g_reader_stop{false};
std::thread g_reader;
bool g_atexit_registered = false;
bool g_handlers_installed = false;
struct sigaction g_old_int {}, g_old_term {}, g_old_hup {}, g_old_xfsz {};

void restore_tty() {
    if (g_tty_raw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
}

// Console only: put the terminal back, then die of the signal as before.
void restore_and_reraise(int sig) {
    if (g_tty_raw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_break_signal(int) { g_pending.fetch_or(PENDING_BREAK); }

void on_exit_signal(int sig) {
    g_exit_signal.store(sig);
    g_pending.fetch_or(PENDING_EXIT);
}

// Codes of the keys the terminal sends as escape sequences.
std::uint16_t sequence_code(const std::string& s) {
    struct Seq {
        const char* text;
        std::uint16_t code;
    };
    static constexpr Seq SEQS[] = {
        {"[A", 0x48E0}, {"[B", 0x50E0}, {"[C", 0x4DE0}, {"[D", 0x4BE0}, {"[H", 0x47E0},
        {"[F", 0x4FE0}, {"OA", 0x48E0}, {"OB", 0x50E0}, {"OC", 0x4DE0}, {"OD", 0x4BE0},
        {"OH", 0x47E0}, {"OF", 0x4FE0}, {"[1~", 0x47E0}, {"[2~", 0x52E0}, {"[3~", 0x53E0},
        {"[4~", 0x4FE0}, {"[5~", 0x49E0}, {"[6~", 0x51E0}, {"OP", 0x3B00}, {"OQ", 0x3C00},
        {"OR", 0x3D00}, {"OS", 0x3E00}, {"[15~", 0x3F00}, {"[17~", 0x4000}, {"[18~", 0x4100},
        {"[19~", 0x4200}, {"[20~", 0x4300}, {"[21~", 0x4400},
    };
    for (const Seq& q : SEQS) {
        if (s == q.text) return q.code;
    }
    return 0;
}

void push_typed(MachineState& m, std::uint16_t code) {
    if (code == 0) return;
    key_push(code);
    (void)m;
}

bool read_byte(int timeout_ms, unsigned char* c) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return ::read(STDIN_FILENO, c, 1) == 1;
}

void reader_main(MachineState* m) {
    while (!g_reader_stop.load()) {
        unsigned char c = 0;
        if (!read_byte(READER_POLL_MS, &c)) continue;
        if (c == 0x1B) {
            // Esc alone, or the start of a sequence?
            std::string seq;
            unsigned char n = 0;
            while (seq.size() < 6 && read_byte(ESC_WAIT_MS, &n)) {
                seq.push_back(static_cast<char>(n));
                if (seq.size() >= 2 && (std::isalpha(n) || n == '~')) break;
            }
            if (seq.empty()) {
                push_typed(*m, KEY_ESC);
            } else {
                push_typed(*m, sequence_code(seq));
            }
            continue;
        }
        if (c == CTRL_C_CHAR) {
            g_pending.fetch_or(PENDING_CTRL_C);
            m->activity.ring();
            continue;
        }
        push_typed(*m, bios_code_of(static_cast<char>(c)));
    }
}

void install_handlers(bool trap) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = trap ? on_break_signal : restore_and_reraise;
    sigaction(SIGINT, &sa, &g_old_int);
    sa.sa_handler = trap ? on_exit_signal : restore_and_reraise;
    sigaction(SIGTERM, &sa, &g_old_term);
    sigaction(SIGHUP, &sa, &g_old_hup);
    sa.sa_handler = trap ? SIG_IGN : SIG_DFL;
    sigaction(SIGXFSZ, trap ? &sa : nullptr, &g_old_xfsz);
    g_handlers_installed = true;
}

}  // namespace

void console_start(MachineState& m) {
    bool console = m.config.console_keyboard && isatty(STDIN_FILENO);
    if (console && tcgetattr(STDIN_FILENO, &g_saved_tty) == 0) {
        termios raw = g_saved_tty;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | ISTRIP));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (!g_atexit_registered) {
            std::atexit(restore_tty);
            g_atexit_registered = true;
        }
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            g_tty_raw.store(true);
            g_reader_stop.store(false);
            g_reader = std::thread(reader_main, &m);
        }
    }
    if (m.config.trap_signals || g_tty_raw.load()) install_handlers(m.config.trap_signals);
}

void console_yield_stdin() {
    if (g_reader.joinable()) {
        g_reader_stop.store(true);
        g_reader.join();
    }
    restore_tty();
}

void console_stop(MachineState&) {
    console_yield_stdin();
    if (g_handlers_installed) {
        sigaction(SIGINT, &g_old_int, nullptr);
        sigaction(SIGTERM, &g_old_term, nullptr);
        sigaction(SIGHUP, &g_old_hup, nullptr);
        sigaction(SIGXFSZ, &g_old_xfsz, nullptr);
        g_handlers_installed = false;
    }
}

}  // namespace vpc
