// How the programs end: a termination signal on a terminal, and Ctrl-Break
// reaching INT 23h. Every way out gives the documented status, puts the
// terminal and the UART back and leaves no line peer running, even one
// that ignores the hang-up signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "caravel.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/pty_program.h"
#include "vpc/machine/machine.h"

namespace {

// A line peer that ignores SIGHUP and writes its process id to `pid_file`;
// with a `ready_file`, it writes that once the program's first byte has
// come (its port is open and the transfer under way).
std::string stubborn_peer(const std::string& pid_file, const std::string& ready_file = "") {
    const std::string ready = ready_file.empty() ? "" : "head -c 1 > /dev/null; echo > " + ready_file + "; ";
    return "exec:trap '' HUP; echo $$ > " + pid_file + "; " + ready + "while :; do sleep 1; done";
}

pid_t read_pid(const std::string& pid_file) {
    const std::string text = apptest::wait_for_file(pid_file, 20000);
    return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

// True once no process `pid` is left (bounded wait).
bool gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The part after `label` of the report line that starts with it (see
// CARAVEL_EXIT_REPORT): the UART's registers, the 8259 masks, the vectors.
std::string report_line(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label + " ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + label.size() + 1;
    return report.substr(from, report.find('\n', from) - from);
}

struct SignalRow {
    const char* label;
    bool caravel;  // else xfer
    int sig;
    // SIGINT is Ctrl-Break, which the Ctrl-Break guard of an open port holds
    // off (as under DOS): the program goes on, and SIGTERM then ends it.
    bool held_off = false;
};

void PrintTo(const SignalRow& r, std::ostream* os) { *os << r.label; }

class ExitPaths : public ::testing::TestWithParam<SignalRow> {
protected:
    void SetUp() override { dir = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir); }
    std::string dir;
};

TEST_P(ExitPaths, SignalOnATerminalEndsWith128PlusTheSignal) {
    const SignalRow& row = GetParam();
    const std::string pid_file = dir + "/peer.pid";
    std::vector<std::string> argv;
    std::vector<std::string> env;
    if (row.caravel) {
        apptest::write_file(dir + "/ORDER.TXT", std::string(200, 'o'));
        argv = {"/bin/sh", "-c",
                "cd " + dir + " && exec " + apptest::binary("caravel") + " 1 4 9600 555 Ada Lovelace pw ORDER.TXT 1"};
        env = {"CARAVEL_COM1=" + stubborn_peer(pid_file), "CARAVEL_EXIT_REPORT=" + dir + "/report.txt"};
    } else {
        argv = {apptest::binary("xfer"), "receive", "--line", stubborn_peer(pid_file, dir + "/ready"),
                "--protocol", "zmodem", "--dir", dir};
    }
    test_support::PtyProgram tty;
    ASSERT_TRUE(tty.start(argv, env));
    const pid_t peer = read_pid(pid_file);
    ASSERT_GT(peer, 0) << tty.output();
    // The signal comes mid-session: with the port open (before, Ctrl-Break
    // ends the program through INT 23h with status 3).
    if (row.caravel) {
        ASSERT_TRUE(tty.read_until("Initializing modem", 20000)) << tty.output();
    } else {
        ASSERT_FALSE(apptest::wait_for_file(dir + "/ready", 20000).empty()) << tty.output();
    }
    termios modes{};
    ASSERT_TRUE(tty.modes(&modes));
    EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), 0u) << "the program runs with its terminal raw";

    // To the program's thread. ThreadSanitizer's runtime can hold a
    // delivered signal back for good (about one caravel run in twelve
    // under load, never in the other builds): there the signal is sent
    // again, at most three times, while the program has not ended.
    const int sends = lrzsz::thread_sanitized() ? 3 : 1;
    int status = -1;
    int ending = row.sig;
    if (row.held_off) {
        ASSERT_EQ(::syscall(SYS_tgkill, tty.pid(), tty.pid(), row.sig), 0);
        EXPECT_EQ(tty.wait_exit(1000), -1) << "Ctrl-Break ended the program through its guard";
        ending = SIGTERM;
    }
    for (int sent = 0; sent < sends && status == -1; ++sent) {
        ASSERT_EQ(::syscall(SYS_tgkill, tty.pid(), tty.pid(), ending), 0);
        status = tty.wait_exit(20000 / sends);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << tty.output();
    EXPECT_EQ(WEXITSTATUS(status), 128 + ending) << tty.output();
    ASSERT_TRUE(tty.modes(&modes));
    EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "terminal put back";
    EXPECT_TRUE(gone(peer)) << "the line's peer outlived the program";
    if (row.caravel) {
        const std::string report = apptest::read_file(dir + "/report.txt");
        EXPECT_EQ(report_line(report, "after"), report_line(report, "before")) << report;
        EXPECT_NE(report_line(report, "open"), report_line(report, "before")) << report;
    }
}

const SignalRow kSignals[] = {
    {"xfer_SIGTERM", false, SIGTERM},
    {"xfer_SIGHUP", false, SIGHUP},
    {"xfer_SIGINT", false, SIGINT, true},
    {"caravel_SIGTERM", true, SIGTERM},
    {"caravel_SIGHUP", true, SIGHUP},
    {"caravel_SIGINT", true, SIGINT, true},
};
INSTANTIATE_TEST_SUITE_P(Programs, ExitPaths, ::testing::ValuesIn(kSignals),
                         [](const auto& row) { return std::string(row.param.label); });

// A termination signal mid-session on a tty: line (a pseudo-terminal the
// test holds the other end of, as a modem or a host on a serial port
// would be): the status says the signal, the device's own settings are put
// back, and caravel (on a terminal of its own) puts its console and the
// UART back as well.
struct TtyLineRow {
    const char* label;
    bool caravel;  // else xfer
    int sig;
};
void PrintTo(const TtyLineRow& r, std::ostream* os) { *os << r.label; }

// A pseudo-terminal pair: the slave is the device a tty: line opens.
struct Device {
    int master = -1;
    int slave = -1;  // kept open: the device's settings stay readable
    std::string path;
    Device() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        path = ::ptsname(master);
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Device() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    // Waits (bounded) for the program to put the device in raw mode.
    bool raw() const {
        termios during{};
        for (int i = 0; i < 2000 && ::tcgetattr(slave, &during) == 0 && (during.c_lflag & ICANON) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return (during.c_lflag & ICANON) == 0;
    }
    // What the program sends until `text` has come (bounded: less on a
    // time-out). An empty `text` takes whatever comes first.
    std::string read_until(const std::string& text) const {
        std::string got;
        pollfd p{master, POLLIN, 0};
        char buf[256];
        while (::poll(&p, 1, 20000) == 1) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find(text) != std::string::npos) break;
        }
        return got;
    }
    // The modem's side of the line: its answers.
    bool say(const std::string& text) const {
        return ::write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
};

class ExitPathsTtyLine : public ::testing::TestWithParam<TtyLineRow> {
protected:
    void SetUp() override { dir = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir); }
    std::string dir;
};

TEST_P(ExitPathsTtyLine, SignalPutsTheDeviceSettingsBack) {
    const TtyLineRow& row = GetParam();
    Device device;
    ASSERT_GE(device.slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(device.slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    const std::string line = "tty:" + device.path;

    int status = -1;
    if (row.caravel) {
        apptest::write_file(dir + "/ORDER.TXT", std::string(200, 'o'));
        test_support::PtyProgram console;
        ASSERT_TRUE(console.start({"/bin/sh", "-c",
                                   "cd " + dir + " && exec " + apptest::binary("caravel") +
                                       " 1 4 9600 555 Ada Lovelace pw ORDER.TXT 1"},
                                  {"CARAVEL_COM1=" + line, "CARAVEL_EXIT_REPORT=" + dir + "/report.txt",
                                   "CARAVEL_TIME_SCALE=10"}));
        // A scripted modem on the device: its reset is answered, and the
        // signal comes while caravel dials.
        ASSERT_TRUE(console.read_until("Initializing modem", 20000)) << console.output();
        ASSERT_TRUE(device.raw()) << console.output();
        for (const char* command : {"H0\r", "ATX3\r"}) {
            const std::string sent = device.read_until(command);
            ASSERT_NE(sent.find(command), std::string::npos) << sent << "\n" << console.output();
            ASSERT_TRUE(device.say("OK\r\n"));
        }
        const std::string dial = device.read_until("ATDT555");
        ASSERT_NE(dial.find("ATDT555"), std::string::npos) << dial << "\n" << console.output();
        ASSERT_TRUE(console.read_until("Dialing", 20000)) << console.output();
        termios modes{};
        ASSERT_TRUE(console.modes(&modes));
        EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), 0u) << "caravel runs with its console raw";
        // As in SignalOnATerminalEndsWith128PlusTheSignal: ThreadSanitizer's
        // runtime can hold a delivered signal back, so there it goes again.
        const int sends = lrzsz::thread_sanitized() ? 3 : 1;
        for (int sent = 0; sent < sends && status == -1; ++sent) {
            ASSERT_EQ(::syscall(SYS_tgkill, console.pid(), console.pid(), row.sig), 0);
            status = console.wait_exit(20000 / sends);
        }
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << console.output();
        EXPECT_EQ(WEXITSTATUS(status), 128 + row.sig) << console.output();
        ASSERT_TRUE(console.modes(&modes));
        EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "console put back";
        const std::string report = apptest::read_file(dir + "/report.txt");
        EXPECT_EQ(report_line(report, "after"), report_line(report, "before")) << report;
        EXPECT_NE(report_line(report, "open"), report_line(report, "before")) << report;
    } else {
        apptest::SpawnOptions s;
        s.argv = {apptest::binary("xfer"), "receive", "--line", line, "--protocol", "zmodem", "--ignore-carrier",
                  "--dir", dir};
        const pid_t tool = apptest::spawn(s);
        EXPECT_TRUE(device.raw()) << "the line was not put in raw mode";
        EXPECT_FALSE(device.read_until("").empty()) << "the receiver did not start";  // its ZRINIT
        ASSERT_EQ(::kill(tool, row.sig), 0);
        status = apptest::wait_exit(tool, 20000);
        EXPECT_EQ(status, 128 + row.sig);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(device.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

const TtyLineRow kTtyLineSignals[] = {
    {"xfer_SIGTERM", false, SIGTERM},
    {"xfer_SIGHUP", false, SIGHUP},
    {"caravel_SIGTERM", true, SIGTERM},
    {"caravel_SIGHUP", true, SIGHUP},
};
INSTANTIATE_TEST_SUITE_P(Programs, ExitPathsTtyLine, ::testing::ValuesIn(kTtyLineSignals),
                         [](const auto& row) { return std::string(row.param.label); });

// Ctrl-Break (SIGINT) with no port open reaches DOS's INT 23h, which ends
// the program through the exit list: status 3, and the line's peer ends
// with it.
int break_out(const std::string& pid_file) {
    vpc::MachineConfig config;
    config.trap_signals = true;
    vpc::Machine machine(config);
    std::string error;
    auto line = vpc::make_backend(stubborn_peer(pid_file), &error);
    vpc::UartConfig uart;
    if (!line || !vpc::attach_uart(uart, std::move(line), &error)) return 10;
    if (read_pid(pid_file) <= 0) return 11;
    ::raise(SIGINT);
    for (int i = 0; i < 1000; ++i) pc_sleep(1);  // the platform calls act on the break
    return 12;
}

TEST(ExitPathsDeathTest, CtrlBreakEndsTheProgramAndItsLinePeer) {
    // Forked where it stands (no thread runs yet), so the child writes the
    // peer's id where this test reads it.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string dir = apptest::make_temp_dir();
    const std::string pid_file = dir + "/peer.pid";
    EXPECT_EXIT(std::_Exit(break_out(pid_file)), ::testing::ExitedWithCode(3), "");
    const pid_t peer = read_pid(pid_file);
    ASSERT_GT(peer, 0);
    EXPECT_TRUE(gone(peer)) << "the line's peer outlived the program";
    apptest::remove_tree(dir);
}

}  // namespace
