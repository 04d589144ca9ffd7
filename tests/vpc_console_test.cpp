// The console keyboard: keys typed on the controlling terminal, Esc on its
// own and in sequences, and the terminal's settings put back afterwards.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>


#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

void type(int master, const char* text, std::size_t n) {
    if (::write(master, text, n) != static_cast<ssize_t>(n)) std::_Exit(20);
}

// Runs in the death-test child: standard input becomes a pseudo-terminal.
int console_session() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 10;
    if (dup2(slave, STDIN_FILENO) < 0) return 10;
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    {
        vpc::MachineConfig cfg;
        cfg.console_keyboard = true;
        cfg.time_scale = 1;
        vpc::Machine m(cfg);
        termios raw{};
        tcgetattr(STDIN_FILENO, &raw);
        if (raw.c_lflag & (ECHO | ICANON)) return 11;
        type(master, "a\x1b[A", 4);
        if (pc_bios_keybrd(0x10) != 0x1E61) return 12;
        if (pc_bios_keybrd(0x10) != 0x48E0) return 13;
        type(master, "\x1b", 1);
        if (pc_bios_keybrd(0) != vpc::KEY_ESC) return 14;
        type(master, "\r", 1);
        if (pc_bios_keybrd(0) != 0x1C0D) return 15;
    }
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) return 16;
    return 0;
}

TEST(ConsoleDeathTest, TypedKeysAndTheTerminalPutBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(console_session()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
