// CARAVEL as a process: whole calls against the host simulator through the
// soft modem, and the start-up checks, on a scaled clock.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace {

using namespace apptest;

// The virtual PC of caravel runs this much faster than real time in the
// calls below. The soft modem takes a real call's 17 s to CONNECT and the
// host simulator, as a real board, sends its banner once, right after it:
// after caravel's 15 s wait for BUSY has ended.
constexpr const char* CALL_SCALE = "10";
constexpr const char* PAUSE_SCALE = "60";
// For calls that transfer no file.
constexpr const char* FAST_SCALE = "30";
// For a call at 300 bit/s whose characters must keep their pace against
// the program's own (see InstantConnectionLosesABannerSentOnce).
constexpr const char* SLOW_LINE_SCALE = "15";
// The line keeps its true 9600 bit/s in virtual time (9.6 KB/s real at the
// call scale). The program sets no flow control, so a faster line would
// outrun its receive ring under the sanitizer builds, as a real modem
// faster than the PC would.
constexpr const char* UART_CLOCK = "1";

const std::string LOG_START = "Running CARAVEL On ";

std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(log.substr(pos) + "<no CR LF>");
            break;
        }
        lines.push_back(log.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

struct RunResult {
    int status = -1;
    std::string console;
    double seconds = 0;
};

class CaravelCall : public testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        order = random_bytes(1500, 11);
        write_file(dir + "/ORDER.TXT", order);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::printf("---- caravel console\n%s\n---- host\n%s\n", last.console.c_str(),
                        read_file(host.out).c_str());
        }
        remove_tree(dir);
    }

    std::vector<std::string> env(const char* scale = CALL_SCALE) const {
        return {std::string("CARAVEL_TIME_SCALE=") + scale, std::string("CARAVEL_COM1_CLOCK=") + UART_CLOCK,
                "CARAVEL_COM2_CLOCK=" + std::string(UART_CLOCK), "CARAVEL_PASSWORD=opensesame",
                "CARAVEL_PHONEBOOK=", "CARAVEL_EXIT_REPORT=" + (exit_report ? dir + "/report.txt" : "")};
    }

    std::string phone() const { return "127.0.0.1:" + std::to_string(host.port); }

    RunResult run(std::vector<std::string> args, std::vector<std::string> extra_env = {},
            const char* scale = CALL_SCALE, int limit_ms = 60000) {
        SpawnOptions s;
        s.argv = {binary("caravel")};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = env(scale);
        s.env.insert(s.env.end(), extra_env.begin(), extra_env.end());
        s.cwd = dir;
        s.out_file = dir + "/console.txt";
        auto t0 = std::chrono::steady_clock::now();
        last.status = wait_exit(spawn(s), limit_ms);
        last.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        last.console = read_file(s.out_file);
        return last;
    }

    // A standard command line through COM1's soft modem.
    RunResult call(const char* retries = "1", const char* ordfile = "ORDER.TXT", const char* scale = CALL_SCALE) {
        return run({"1", "4", "9600", phone(), "Ada", "Lovelace", "-", ordfile, retries},
                   {"CARAVEL_COM1=modem"}, scale);
    }

    std::vector<std::string> log() const { return log_lines(read_file(dir + "/ORDERS.LOG")); }

    void expect_complete_call() {
        EXPECT_EQ(last.status, 0);
        std::vector<std::string> want = {"Connected To Quorvane",
                                         "Login Successful",
                                         "Uploaded Order File: ORDER.TXT",
                                         "Ready To Download UPDATES.ZIP",
                                         "Download Successful.  Hanging Up.",
                                         "CARAVEL Completed"};
        std::vector<std::string> got = log();
        ASSERT_EQ(got.size(), 7u) << testing::PrintToString(got);
        EXPECT_EQ(got[0].rfind(LOG_START, 0), 0u) << got[0];
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
        EXPECT_TRUE(read_file(dir + "/ORDEROLD") == order) << "ORDEROLD differs";
        EXPECT_TRUE(file_exists(dir + "/ORDER.TXT"));
        EXPECT_EQ(read_file(dir + "/ORDER.TXT"), "");
        EXPECT_TRUE(read_file(dir + "/UPDATES.ZIP") == read_file(host.updates)) << "UPDATES.ZIP differs, " << read_file(dir + "/UPDATES.ZIP").size() << " bytes";
        EXPECT_TRUE(read_file(host.upload_dir + "/ORDER.TXT") == order) << "the host got a different order file";
        EXPECT_NE(last.console.find("Quorvane OnLine Magazine Order Upload Program"), std::string::npos);
        EXPECT_NE(last.console.find("Upload successful!"), std::string::npos);
        EXPECT_NE(last.console.find("Download successful!"), std::string::npos);
        EXPECT_NE(last.console.find("Program Completed"), std::string::npos);
        EXPECT_EQ(last.console.find("opensesame"), std::string::npos) << "the password was shown";
    }

    std::string dir;
    std::string order;
    HostSim host;
    RunResult last;
    // The exit report reads the UART's registers before the run, which
    // opens its line.
    bool exit_report = true;
};

TEST_F(CaravelCall, CompleteCallWithTheOwnEnginesOnTheHost) {
    ASSERT_TRUE(start_hostsim(&host, {"--name", "Ada Lovelace"}));
    call();
    expect_complete_call();
}

TEST_F(CaravelCall, CompleteCallWithLrzszOnTheHost) {
    ASSERT_TRUE(start_hostsim(&host, {"--engine", "lrzsz", "--name", "Ada Lovelace"}));
    call();
    expect_complete_call();
}

TEST_F(CaravelCall, CompleteCallThroughAPseudoTerminalServedBySoftmodem) {
    ASSERT_TRUE(start_hostsim(&host, {"--engine", "lrzsz"}));
    SpawnOptions s;
    s.argv = {binary("softmodem"), "--time-scale", CALL_SCALE};
    s.out_file = dir + "/softmodem.txt";
    pid_t modem = spawn(s);
    std::string line = wait_for_file(s.out_file, 10000);
    const std::string prefix = "softmodem: ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string path = line.substr(prefix.size(), line.find('\n') - prefix.size());
    run({"1", "4", "9600", phone(), "Ada", "Lovelace", "-", "ORDER.TXT", "1"}, {"CARAVEL_COM1=tty:" + path});
    kill_and_reap(modem);
    expect_complete_call();
}

TEST_F(CaravelCall, NoUpdatesThisWeekStillArchivesTheOrder) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    call();
    EXPECT_EQ(last.status, 0);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 6u) << testing::PrintToString(got);
    EXPECT_EQ(got[4], "No Updates This Week.  Hanging Up.");
    EXPECT_EQ(got[5], "CARAVEL Completed");
    EXPECT_TRUE(read_file(dir + "/ORDEROLD") == order) << "ORDEROLD differs";
    EXPECT_EQ(read_file(dir + "/ORDER.TXT"), "");
    EXPECT_FALSE(file_exists(dir + "/UPDATES.ZIP"));
    EXPECT_NE(last.console.find("No Updates File.  Hanging up..."), std::string::npos);
}

// Calls that fail before the host's banner leave only the start and the
// completion lines, and the order file untouched.
TEST_F(CaravelCall, BusyLineAndMissingBannerFailWithoutLogLines) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-banner"}));
    int live_port = host.port;
    struct Row {
        const char* what;
        int port;
    };
    // A port nobody listens on answers BUSY.
    HostSim closed;
    ASSERT_TRUE(start_hostsim(&closed, {"--calls", "no-banner"}));
    int dead_port = closed.port;
    kill_and_reap(closed.pid);
    closed.pid = -1;
    for (Row r : {Row{"busy", dead_port}, Row{"no banner", live_port}}) {
        SCOPED_TRACE(r.what);
        host.port = r.port;
        call();
        host.port = live_port;
        EXPECT_EQ(last.status, 1);
        std::vector<std::string> got = log();
        ASSERT_EQ(got.size(), 2u) << testing::PrintToString(got);
        EXPECT_EQ(got[1], "CARAVEL Completed");
        EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file changed";
        EXPECT_FALSE(file_exists(dir + "/ORDEROLD"));
        std::remove((dir + "/ORDERS.LOG").c_str());
    }
}

TEST_F(CaravelCall, RefusedLoginIsRetriedAfterOnePause) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "refuse"}));
    call("2", "ORDER.TXT", PAUSE_SCALE);
    EXPECT_EQ(last.status, 1);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
    EXPECT_EQ(got[1], "Connected To Quorvane");
    EXPECT_EQ(got[2], "Connected To Quorvane");
    EXPECT_TRUE(wait_for_text(host.out, "call 2: login refused", 2000));
    EXPECT_EQ(read_file(host.out).find("call 3"), std::string::npos);
    // One 300-second pause (5 s at this scale) between the two calls, none after.
    double pause = 300.0 / std::atof(PAUSE_SCALE);
    EXPECT_GE(last.seconds, pause);
    EXPECT_LT(last.seconds, 2 * pause);
    EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file changed";
}

TEST_F(CaravelCall, FailedDownloadIsRetriedAndTheOrderUploadedAgain) {
    ASSERT_TRUE(start_hostsim(&host, {"--engine", "lrzsz", "--calls", "fail-download,ok"}));
    call("2", "ORDER.TXT", PAUSE_SCALE);
    EXPECT_EQ(last.status, 0);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 12u) << testing::PrintToString(got);
    EXPECT_EQ(got[5], "Error Receiving UPDATES.ZIP!  Program aborted!");
    EXPECT_EQ(got[8], "Uploaded Order File: ORDER.TXT");
    EXPECT_EQ(got[10], "Download Successful.  Hanging Up.");
    EXPECT_TRUE(wait_for_text(host.out, "call 2: received ORDER.TXT", 2000));
    EXPECT_TRUE(read_file(dir + "/UPDATES.ZIP") == read_file(host.updates)) << "UPDATES.ZIP differs, " << read_file(dir + "/UPDATES.ZIP").size() << " bytes";
    EXPECT_TRUE(read_file(dir + "/ORDEROLD") == order) << "ORDEROLD differs";
}

TEST_F(CaravelCall, HostDroppingTheLineMidUploadFailsTheCall) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "drop"}));
    order = random_bytes(20000, 3);
    write_file(dir + "/ORDER.TXT", order);
    call();
    EXPECT_EQ(last.status, 1);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 5u) << testing::PrintToString(got);
    EXPECT_EQ(got[3], "Order File Upload Error!");
    EXPECT_NE(last.console.find("File Transfer Error!  Program aborted!"), std::string::npos);
    EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file changed";
    EXPECT_TRUE(wait_for_text(host.out, "line dropped during the upload", 2000));
}

TEST_F(CaravelCall, OrderFileOfNinetyNineBytesIsMissingAndOfOneHundredIsSent) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    order = random_bytes(99, 1);
    write_file(dir + "/ORDER.TXT", order);
    call();
    EXPECT_EQ(last.status, 2);
    EXPECT_NE(last.console.find("No Orders File Found.  Upload Cancelled.\n"), std::string::npos);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 1u) << testing::PrintToString(got);
    EXPECT_EQ(got[0].rfind(LOG_START, 0), 0u);
    EXPECT_EQ(read_file(host.out).find("call 1"), std::string::npos) << "dialled with no order file";

    order = random_bytes(100, 2);
    write_file(dir + "/ORDER.TXT", order);
    call();
    EXPECT_EQ(last.status, 0);
    EXPECT_TRUE(read_file(host.upload_dir + "/ORDER.TXT") == order) << "the host got a different order file";
    EXPECT_TRUE(read_file(dir + "/ORDEROLD") == order) << "ORDEROLD differs";
}

// A log that cannot be opened is reported and the run goes on without it;
// an archive that cannot be written leaves the order file as it was.
TEST_F(CaravelCall, OpeningFailuresAreReportedAndTheOrderFileIsKept) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    ASSERT_EQ(mkdir((dir + "/ORDERS.LOG").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/ORDEROLD").c_str(), 0755), 0);
    call();
    EXPECT_EQ(last.status, 0);  // the order was delivered
    EXPECT_NE(last.console.find("Unable to open ORDERS.LOG"), std::string::npos) << last.console;
    EXPECT_NE(last.console.find("Unable to create the archive file ORDEROLD"), std::string::npos) << last.console;
    EXPECT_NE(last.console.find("The order file ORDER.TXT is kept as it is."), std::string::npos);
    EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file was lost";
    EXPECT_TRUE(read_file(host.upload_dir + "/ORDER.TXT") == order);
}

TEST_F(CaravelCall, RetriesBelowOneOpenNothing) {
    for (const char* retries : {"0", "-1"}) {
        SCOPED_TRACE(retries);
        run({"1", "4", "9600", "555", "Ada", "Lovelace", "pw", "ORDER.TXT", retries}, {"CARAVEL_COM1=modem"});
        EXPECT_EQ(last.status, 2);
        EXPECT_EQ(last.console, "\nInvalid # Of Retries.  Enter a Number Greater Than Zero.\n");
        EXPECT_FALSE(file_exists(dir + "/ORDERS.LOG"));
        EXPECT_FALSE(file_exists(dir + "/report.txt") && read_file(dir + "/report.txt").find("open") != std::string::npos);
    }
}

// Retries below 1 stop before the port is opened, so a serial device on the
// line is never opened (no DTR or RTS raised). The test watches the device
// node of a pseudo-terminal for opens; a run that opens the port and then
// finds no order file shows that the watch sees one.
TEST_F(CaravelCall, RetriesBelowOneLeaveTheSerialDeviceUnopened) {
    exit_report = false;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
    auto opened = [watch] {
        char events[4096];
        bool any = false;
        while (read(watch, events, sizeof events) > 0) any = true;
        return any;
    };
    struct Row {
        const char* retries;
        std::size_t order_bytes;
        bool opens;
        const char* says;
    };
    const Row rows[] = {
        {"0", 1500, false, "Invalid # Of Retries."},
        {"-1", 1500, false, "Invalid # Of Retries."},
        {"1", 99, true, "No Orders File Found."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.retries);
        write_file(dir + "/ORDER.TXT", random_bytes(r.order_bytes, 4));
        run({"1", "4", "9600", "555", "Ada", "Lovelace", "pw", "ORDER.TXT", r.retries},
            {"CARAVEL_COM1=tty:" + device}, FAST_SCALE);
        EXPECT_EQ(last.status, 2);
        EXPECT_NE(last.console.find(r.says), std::string::npos) << last.console;
        EXPECT_EQ(opened(), r.opens) << "the device " << device << (r.opens ? " was not opened" : " was opened");
    }
    close(watch);
    close(master);
}

// With an instant connection (connect=0) the banner of a host that sends it
// once arrives during the 15 s wait for BUSY, and that wait's failure flush
// throws it away: the banner wait fails and nothing is logged. This is why
// the soft modem takes a real call's time by default.
//
// The flush keeps what came during the wait only when more than four
// characters were waiting at its start; at 300 bit/s the echo of the dial
// command is slow enough that none is, however late the program gets there.
TEST_F(CaravelCall, InstantConnectionLosesABannerSentOnce) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    run({"1", "4", "300", phone(), "Ada", "Lovelace", "-", "ORDER.TXT", "1"}, {"CARAVEL_COM1=modem,connect=0"},
        SLOW_LINE_SCALE);
    EXPECT_EQ(last.status, 1);
    std::vector<std::string> got = log();
    ASSERT_EQ(got.size(), 2u) << testing::PrintToString(got);
    EXPECT_EQ(got[1], "CARAVEL Completed");
    EXPECT_EQ(last.console.find("Connected!"), std::string::npos) << last.console;
    EXPECT_TRUE(wait_for_text(host.out, "call 1: no answer to the banner", 5000)) << read_file(host.out);
    EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file changed";
}

TEST_F(CaravelCall, ArgumentErrorsAreReportedBeforeAnythingIsOpened) {
    struct Row {
        std::vector<std::string> args;
        const char* text;
    };
    const Row rows[] = {
        {{"1", "4", "9600"}, "\nusage: caravel portadd irq baud phone firstname lastname pass ordfile retries\n"},
        {{"3Z8", "4", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid port address"},
        {{"1", "4", "9600", "555", "A", "B", "pw", "ABCDEOLD", "1"}, "Invalid order file name"},
        {{"0", "4", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid port address"},
        {{"9", "4", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid port address"},
        {{"FFFF", "4", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid port address"},
        {{"1", "99", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid IRQ"},
        {{"1", "-1", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid IRQ"},
        {{"1", "65535", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"}, "Invalid IRQ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        run(r.args, {"CARAVEL_COM1=modem"});
        EXPECT_EQ(last.status, 2);
        EXPECT_NE(last.console.find(r.text), std::string::npos) << last.console;
        EXPECT_FALSE(file_exists(dir + "/ORDERS.LOG"));
    }
}

// --help, and a command line without its nine arguments, say what the
// port and IRQ arguments accept and why the password is best given as "-".
TEST_F(CaravelCall, UsageNotesSayWhatTheArgumentsAccept) {
    const std::pair<std::vector<std::string>, int> rows[] = {{{"--help"}, 0}, {{"1", "4"}, 2}};
    for (const auto& [args, status] : rows) {
        SCOPED_TRACE(args.front());
        run(args);
        EXPECT_EQ(last.status, status);
        for (const char* text : {"usage: caravel portadd", "100 to FFF8", "2 to 15", "CARAVEL_PASSWORD",
                                 "process list"}) {
            EXPECT_NE(last.console.find(text), std::string::npos) << text << "\n" << last.console;
        }
    }
}

// A bad setting, and a UART the command line names where no line is
// plugged in: one line, status 2, nothing tried.
TEST_F(CaravelCall, BadSettingsAndAnAbsentUartAreOneLineAndNothingIsTried) {
    struct Row {
        std::vector<std::string> env;
        const char* text;
    };
    const Row rows[] = {
        {{"CARAVEL_COM1=bogus:thing"}, "CARAVEL_COM1=bogus:thing"},
        {{"CARAVEL_COM1=modem", "CARAVEL_TIME_SCALE=-1"}, "CARAVEL_TIME_SCALE=-1: not a time scale"},
        {{"CARAVEL_COM1=modem", "CARAVEL_TIME_SCALE=0"}, "CARAVEL_TIME_SCALE=0: not a time scale"},
        {{"CARAVEL_COM1=modem", "CARAVEL_TIME_SCALE=abc"}, "CARAVEL_TIME_SCALE=abc: not a time scale"},
        {{"CARAVEL_COM1=modem", "CARAVEL_TIME_SCALE=nan"}, "CARAVEL_TIME_SCALE=nan: not a time scale"},
        {{"CARAVEL_COM1=modem", "CARAVEL_TIME_SCALE=inf"}, "CARAVEL_TIME_SCALE=inf: not a time scale"},
        {{"CARAVEL_COM1=modem", "CARAVEL_COM1_CLOCK=1.5"}, "CARAVEL_COM1_CLOCK=1.5: not a clock multiple"},
        {{"CARAVEL_COM2=modem"}, "Unable to initialize port: no UART at 3F8"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        SpawnOptions s;
        s.argv = {binary("caravel"), "1", "4", "9600", "555", "A", "B", "pw", "ORDER.TXT", "1"};
        s.env = env();
        for (const std::string& e : r.env) {  // the row's settings replace the defaults
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(s.env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
            s.env.push_back(e);
        }
        s.cwd = dir;
        s.out_file = dir + "/console.txt";
        last.status = wait_exit(spawn(s), 20000);
        last.console = read_file(s.out_file);
        EXPECT_EQ(last.status, 2);
        EXPECT_NE(last.console.find(r.text), std::string::npos) << last.console;
        EXPECT_EQ(std::count(last.console.begin(), last.console.end(), '\n') - (last.console[0] == '\n'), 1)
            << last.console;
        EXPECT_FALSE(file_exists(dir + "/ORDERS.LOG"));
    }
}

// The password taken from CARAVEL_PASSWORD does not reach the programs the
// lines start: a peer on an exec: line sees an environment without it.
TEST_F(CaravelCall, PasswordFromTheEnvironmentIsNotPassedOnToALinePeer) {
    run({"1", "4", "9600", "555", "Ada", "Lovelace", "-", "ORDER.TXT", "1"},
        {"CARAVEL_COM1=exec:env > peer_env.txt"}, PAUSE_SCALE);
    EXPECT_EQ(last.status, 1);
    ASSERT_TRUE(file_exists(dir + "/peer_env.txt"));
    const std::string peer_env = read_file(dir + "/peer_env.txt");
    EXPECT_NE(peer_env.find("CARAVEL_COM1="), std::string::npos) << peer_env;
    EXPECT_EQ(peer_env.find("CARAVEL_PASSWORD"), std::string::npos) << peer_env;
    EXPECT_EQ(peer_env.find("opensesame"), std::string::npos) << peer_env;
}

TEST_F(CaravelCall, PortNumberTwoAndAddress2F8ReachTheSameUart) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    for (const char* portadd : {"2", "2F8"}) {
        SCOPED_TRACE(portadd);
        write_file(dir + "/ORDER.TXT", order);
        run({portadd, "3", "9600", phone(), "Ada", "Lovelace", "-", "ORDER.TXT", "1"},
            {"CARAVEL_COM1=none", "CARAVEL_COM2=modem"});
        EXPECT_EQ(last.status, 0);
        EXPECT_TRUE(read_file(dir + "/ORDEROLD") == order) << "ORDEROLD differs";
    }
    EXPECT_TRUE(wait_for_text(host.out, "call 2: no updates offered", 2000));
}

TEST_F(CaravelCall, WithoutAnyLineConfiguredTheSoftModemIsUsed) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-updates"}));
    run({"1", "4", "9600", phone(), "Ada", "Lovelace", "-", "ORDER.TXT", "1"},
        {"CARAVEL_COM1=", "CARAVEL_COM2="});
    EXPECT_EQ(last.status, 0);
    EXPECT_TRUE(read_file(host.upload_dir + "/ORDER.TXT") == order) << "the host got a different order file";
}

// The exit report holds "before", "open" and "after" lines with the UART's
// registers and the vectors; returns the line of `label` without its label.
std::string report_line(const std::string& report, const std::string& label) {
    std::size_t pos = report.find(label + " ");
    if (pos == std::string::npos) return "<no " + label + " line>";
    std::size_t end = report.find('\n', pos);
    return report.substr(pos + label.size() + 1, end - pos - label.size() - 1);
}

std::string field(const std::string& line, const std::string& name) {
    std::size_t pos = line.find(name + "=");
    if (pos == std::string::npos) return "";
    std::size_t end = line.find(' ', pos);
    return line.substr(pos + name.size() + 1, end == std::string::npos ? std::string::npos : end - pos - name.size() - 1);
}

TEST_F(CaravelCall, LineSpeedIsCappedAt9600) {
    struct Row {
        const char* baud;
        const char* divisor;
    };
    for (Row r : {Row{"19200", "000C"}, Row{"1200", "0060"}, Row{"2400", "0030"}}) {
        SCOPED_TRACE(r.baud);
        std::remove((dir + "/report.txt").c_str());
        order = random_bytes(99, 1);  // stops right after the start-up
        write_file(dir + "/ORDER.TXT", order);
        run({"1", "4", r.baud, "555", "Ada", "Lovelace", "pw", "ORDER.TXT", "1"}, {"CARAVEL_COM1=modem"});
        std::string report = read_file(dir + "/report.txt");
        EXPECT_EQ(field(report_line(report, "open"), "div"), r.divisor) << report;
        EXPECT_EQ(field(report_line(report, "open"), "lcr"), "03") << report;  // 8 data bits, no parity, 1 stop
    }
}

// Every register the driver saved is written back and every vector
// unhooked, whichever way the program ends.
TEST_F(CaravelCall, UartAndVectorsAreRestoredAtExit) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-banner"}));
    auto check = [&](const char* how) {
        SCOPED_TRACE(how);
        std::string report = read_file(dir + "/report.txt");
        std::string before = report_line(report, "before");
        std::string open = report_line(report, "open");
        std::string after = report_line(report, "after");
        EXPECT_EQ(after, before) << report;
        EXPECT_NE(field(open, "mcr"), field(before, "mcr")) << report;
        EXPECT_NE(field(open, "ier"), field(before, "ier")) << report;
        EXPECT_NE(field(open, "irqvec"), field(before, "irqvec")) << report;
        EXPECT_NE(field(open, "imr"), field(before, "imr")) << report;
        std::remove((dir + "/report.txt").c_str());
    };
    // Early return: no order file.
    write_file(dir + "/ORDER.TXT", "short");
    run({"1", "4", "2400", phone(), "Ada", "Lovelace", "pw", "ORDER.TXT", "1"}, {"CARAVEL_COM1=modem"});
    EXPECT_EQ(last.status, 2);
    check("early return");
    // Normal return: one failed call (no banner).
    write_file(dir + "/ORDER.TXT", order);
    run({"1", "4", "2400", phone(), "Ada", "Lovelace", "pw", "ORDER.TXT", "1"}, {"CARAVEL_COM1=modem"});
    EXPECT_EQ(last.status, 1);
    check("normal return");
    // SIGTERM while the program waits for the banner.
    SpawnOptions s;
    s.argv = {binary("caravel"), "1", "4", "2400", phone(), "Ada", "Lovelace", "pw", "ORDER.TXT", "1"};
    s.env = env("1");
    s.env.push_back("CARAVEL_COM1=modem");
    s.cwd = dir;
    s.out_file = dir + "/console.txt";
    pid_t pid = spawn(s);
    ASSERT_TRUE(wait_for_text(s.out_file, "Dialing Quorvane Support BBS", 20000)) << read_file(s.out_file);
    ASSERT_TRUE(wait_for_text(dir + "/report.txt", "open ", 5000));
    // The password argument is no longer visible in the process list.
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("Lovelace"), std::string::npos);
    EXPECT_EQ(cmdline.find("pw"), std::string::npos) << "password still visible";
    // To the program's thread; under ThreadSanitizer, whose runtime can hold
    // a delivered signal back for good, again (at most three times) while
    // the program has not ended.
    const int sends = lrzsz::thread_sanitized() ? 3 : 1;
    int status = -1;
    for (int sent = 0; sent < sends && status < 0; ++sent) {
        syscall(SYS_tgkill, pid, pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20000 / sends);
        while (status < 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = try_exit(pid);
        }
    }
    if (status < 0) kill_and_reap(pid);
    EXPECT_EQ(status, 128 + SIGTERM);
    check("SIGTERM");
}

TEST_F(CaravelCall, EscDuringAWaitEndsTheCall) {
    ASSERT_TRUE(start_hostsim(&host, {"--calls", "no-banner"}));
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    SpawnOptions s;
    s.argv = {binary("caravel"), "1", "4", "9600", phone(), "Ada", "Lovelace", "-", "ORDER.TXT", "1"};
    s.env = env("5");
    s.env.push_back("CARAVEL_COM1=modem");
    s.cwd = dir;
    s.out_file = dir + "/console.txt";
    s.stdio_fd = slave;
    s.new_session = true;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn(s);
    close(slave);
    // Read the terminal until the dial is under way, then press Esc every
    // 200 ms: the first ends the busy-signal wait (which goes on), the next
    // ends the banner wait, which fails the call.
    std::string screen;
    fcntl(master, F_SETFL, O_NONBLOCK);
    int status = -1;
    for (int i = 0; i < 300 && status < 0; ++i) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        if (screen.find("Dialing Quorvane") != std::string::npos && i % 2 == 0) {
            ssize_t w = write(master, "\x1b", 1);
            (void)w;
        }
        usleep(100000);
        status = try_exit(pid);
    }
    if (status < 0) status = wait_exit(pid, 1000);
    for (int i = 0; i < 20; ++i) {  // what the program wrote last
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN) break;
        else usleep(10000);
    }
    close(master);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::string> got = log();
    EXPECT_EQ(status, 1) << screen;
    EXPECT_NE(screen.find("Program Completed"), std::string::npos) << screen;
    EXPECT_EQ(got.size(), 2u) << testing::PrintToString(got);
    EXPECT_TRUE(read_file(dir + "/ORDER.TXT") == order) << "the order file changed";
    if (std::getenv("SHOW_SCREEN")) std::printf("%s\n", screen.c_str());
    // The two waits alone would take 45 s of virtual time, 9 s at this scale.
    EXPECT_LT(seconds, 9.0) << screen;
}

}  // namespace
