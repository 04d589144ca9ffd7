// The abort key typed on a real terminal: this executable runs itself on a
// pseudo-terminal (the disabled child test below, run there with CHARIO_PTY_CHILD set),
// which opens a machine with the console keyboard and waits with c_waitc;
// the parent types Esc and checks the result and that the terminal's modes
// are back afterwards.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "chario_fake_port.h"
#include "support/pty_program.h"

using namespace chario_test;

namespace {

constexpr const char* CHILD_ENV = "CHARIO_PTY_CHILD";

TEST(PtyChild, DISABLED_WaitsForTheAbortKey) {
    if (std::getenv(CHILD_ENV) == nullptr) GTEST_SKIP() << "runs only on the pseudo-terminal";
    FakeLine line;
    g_line = &line;
    std::int16_t r = 0;
    {
        vpc::MachineConfig cfg;
        cfg.console_keyboard = true;
        vpc::Machine machine(cfg);
        hPORT port = port_alloc();
        ASSERT_NE(port, nullptr);
        wire_fake_receive(port, line);
        conouts("LINE1\nLINE2\n");
        std::printf("CHILD READY\n");
        std::fflush(stdout);
        r = c_waitc(port, -1, 20000);
        port->rx_ring.buf = nullptr;
        port_free(port);
    }
    std::printf("CHILD RESULT %d\n", r);
    std::fflush(stdout);
    g_line = nullptr;
}

TEST(ChariPty, EscOnTheConsoleAbortsTheWaitAndTheTerminalIsRestored) {
    if (std::getenv(CHILD_ENV) != nullptr) GTEST_SKIP();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    test_support::PtyProgram prog;
    ASSERT_TRUE(prog.start({self, "--gtest_also_run_disabled_tests", "--gtest_filter=PtyChild.DISABLED_WaitsForTheAbortKey"}, {std::string(CHILD_ENV) + "=1"}));
    termios before{};
    ASSERT_TRUE(prog.modes(&before));
    ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh terminal is in line mode";

    ASSERT_TRUE(prog.read_until("CHILD READY", 30000)) << prog.output();
    EXPECT_NE(prog.output().find("LINE1\r\nLINE2\r\n"), std::string::npos)
        << "an LF written by conoutc moves to the start of the next line: " << prog.output();
    termios during{};
    ASSERT_TRUE(prog.modes(&during));
    EXPECT_FALSE(during.c_lflag & ICANON) << "raw while the machine exists";
    EXPECT_FALSE(during.c_lflag & ECHO) << "and silent";

    ASSERT_TRUE(prog.type("\x1b"));
    ASSERT_TRUE(prog.read_until("CHILD RESULT", 30000)) << prog.output();
    EXPECT_NE(prog.output().find("CHILD RESULT -105"), std::string::npos) << prog.output();
    const int status = prog.wait_exit(30000);
    EXPECT_EQ(status, 0) << prog.output();

    termios after{};
    ASSERT_TRUE(prog.modes(&after));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

}  // namespace
