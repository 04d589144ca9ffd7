// `xfer --line stdio`: the tool as the external protocol program of other
// programs. socat joins its standard input and output to lrzsz and
// G-Kermit; picocom, driven through tmux as a person would, runs it as its
// send and receive command on a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/host_programs.h"
#include "support/lrzsz.h"
#include "xfer/xfer.h"

namespace {

// Sizes of the files moved: smaller where the sanitizers slow everything.
constexpr std::size_t kFileBytes = lrzsz::sanitized() ? 20000 : 100000;
constexpr int kRunMs = 60000;
// UART clock multiple: under the sanitizers a receiver at 16 times the
// line's speed falls behind the peer's stream and recovers only after the
// peer's time-out.
constexpr const char* kClock = lrzsz::sanitized() ? "4" : "16";
using apptest::file_holds;
using apptest::occurrences;
using apptest::output_of;
using apptest::program_path;
using apptest::wait_until;

bool installed(const std::string& program) { return !program_path(program).empty(); }

// The tool's command line for a stdio line, fast UART clock.
std::string xfer_command(const std::string& rest) {
    return apptest::binary("xfer") + " " + rest + " --line stdio --clock " + kClock;
}

class XferStdio : public ::testing::Test {
protected:
    void SetUp() override { dir_ = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir_); }
    std::string dir_;
};

// ---- socat ----------------------------------------------------------------------
struct StdioPeer {
    const char* protocol;
    std::int16_t number;
    const char* receiver;  // peer command receiving into its directory
    const char* sender;    // peer command sending the file named after it
};
constexpr StdioPeer kStdioPeers[] = {
    {"zmodem", XFER_PROTO_ZMODEM, "rz -q -y", "sz -q"},
    {"kermit", XFER_PROTO_KERMIT, "gkermit -i -q -r", "gkermit -i -q -P -s"},
};
void PrintTo(const StdioPeer& p, std::ostream* os) { *os << p.protocol; }

class XferStdioSocat : public XferStdio, public ::testing::WithParamInterface<StdioPeer> {
protected:
    // socat joins `near` (the tool, run in near/) and `far` (the peer, run
    // in far/); both are shell scripts so that no socat address holds more
    // than a file name. The tool's standard error goes to near.log.
    int join(const std::string& near, const std::string& far) {
        apptest::write_file(dir_ + "/near.sh", "cd " + dir_ + "/near && exec " + near + " 2>" + dir_ + "/near.log\n");
        apptest::write_file(dir_ + "/far.sh", "cd " + dir_ + "/far && exec " + far + "\n");
        apptest::SpawnOptions run;
        run.argv = {program_path("socat"), "SYSTEM:sh near.sh", "SYSTEM:sh far.sh"};
        run.cwd = dir_;
        run.out_file = dir_ + "/socat.log";
        return apptest::wait_exit(apptest::spawn(run), kRunMs);
    }
};

TEST_P(XferStdioSocat, MovesAFileBothWays) {
    const StdioPeer& p = GetParam();
    if (!xfer_engine_built(p.number)) GTEST_SKIP() << p.protocol << " is not built in";
    ASSERT_TRUE(installed("socat")) << "socat is not installed (scripts/test.sh installs it)";
    const std::string data = apptest::random_bytes(kFileBytes, 21);
    apptest::write_file(dir_ + "/up.bin", data);
    std::filesystem::create_directories(dir_ + "/near");
    std::filesystem::create_directories(dir_ + "/far");

    EXPECT_EQ(join(xfer_command(std::string("send --protocol ") + p.protocol + " " + dir_ + "/up.bin"), p.receiver), 0)
        << apptest::read_file(dir_ + "/near.log");
    EXPECT_TRUE(file_holds(dir_ + "/far/up.bin", data));
    // Everything the tool printed went to standard error, not on the wire.
    std::string log = apptest::read_file(dir_ + "/near.log");
    EXPECT_NE(log.find("xfer: transfer completed\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;

    apptest::write_file(dir_ + "/far/down.bin", data);
    EXPECT_EQ(join(xfer_command(std::string("receive --protocol ") + p.protocol), std::string(p.sender) + " down.bin"), 0)
        << apptest::read_file(dir_ + "/near.log");
    EXPECT_TRUE(file_holds(dir_ + "/near/down.bin", data));
    log = apptest::read_file(dir_ + "/near.log");
    EXPECT_NE(log.find("xfer: transfer completed\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Peers, XferStdioSocat, ::testing::ValuesIn(kStdioPeers),
                         [](const ::testing::TestParamInfo<StdioPeer>& row) { return std::string(row.param.protocol); });

// ---- picocom --------------------------------------------------------------------
// A person at picocom on a serial port (a pseudo-terminal whose far end runs
// rz, then sz) sends a file with C-a C-s and receives one with C-a C-r;
// picocom runs xfer for both with the port as its standard input and output.
class Tmux {
public:
    explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock") {}
    ~Tmux() { (void)std::system(("tmux -S " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }
    bool start(const std::string& cwd, const std::string& command) {
        return std::system(("tmux -f /dev/null -S " + socket_ + " new-session -d -x 160 -y 50 -c " + cwd + " '" +
                            command + "'").c_str()) == 0;
    }
    void keys(const std::string& keys) {
        (void)std::system(("tmux -S " + socket_ + " send-keys " + keys).c_str());
    }
    // The pane's whole text, history included.
    std::string screen() { return output_of("tmux -S " + socket_ + " capture-pane -p -S - 2>/dev/null"); }
    bool shows(const std::string& text, std::size_t times, int timeout_ms) {
        return wait_until([&] { return occurrences(screen(), text) >= times; }, timeout_ms);
    }

private:
    std::string socket_;
};

TEST_F(XferStdio, PicocomSendsAndReceivesThroughXfer) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    for (const char* program : {"socat", "picocom", "tmux"}) {
        ASSERT_TRUE(installed(program)) << program << " is not installed (scripts/test.sh installs it)";
    }
    const std::string up = apptest::random_bytes(kFileBytes, 31);
    const std::string down = apptest::random_bytes(kFileBytes / 2, 32);
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/far");
    apptest::write_file(dir_ + "/home/up.bin", up);
    apptest::write_file(dir_ + "/far/down.bin", down);

    // The serial port: a pseudo-terminal whose other end runs the peers.
    apptest::write_file(dir_ + "/far.sh", "rz -q -y && sz -q down.bin; sleep 60\n");
    apptest::SpawnOptions far;
    far.argv = {program_path("socat"), "PTY,raw,echo=0,link=" + dir_ + "/port", "SYSTEM:sh ../far.sh,pty,raw,echo=0"};
    far.cwd = dir_ + "/far";
    far.out_file = dir_ + "/far.log";
    far.new_session = true;  // its process group ends with the test
    const pid_t far_pid = apptest::spawn(far);
    ASSERT_TRUE(wait_until([&] { return apptest::file_exists(dir_ + "/port"); }, 10000));

    apptest::write_file(dir_ + "/picocom.sh",
                        "exec picocom --send-cmd \"" + xfer_command("send --protocol zmodem") +
                            "\" --receive-cmd \"" + xfer_command("receive --protocol zmodem") + "\" " + dir_ +
                            "/port\n");
    Tmux tmux(dir_);
    ASSERT_TRUE(tmux.start(dir_ + "/home", "sh " + dir_ + "/picocom.sh"));
    ASSERT_TRUE(tmux.shows("Terminal ready", 1, 10000)) << tmux.screen();

    tmux.keys("C-a C-s");
    ASSERT_TRUE(tmux.shows("*** file:", 1, 10000)) << tmux.screen();
    tmux.keys("up.bin Enter");
    EXPECT_TRUE(tmux.shows("*** exit status: 0 ***", 1, kRunMs)) << tmux.screen();
    EXPECT_TRUE(file_holds(dir_ + "/far/up.bin", up));

    tmux.keys("C-a C-r");
    ASSERT_TRUE(tmux.shows("*** file:", 2, 10000)) << tmux.screen();
    tmux.keys("Enter");
    EXPECT_TRUE(tmux.shows("*** exit status: 0 ***", 2, kRunMs)) << tmux.screen();
    EXPECT_TRUE(file_holds(dir_ + "/home/down.bin", down));
    // xfer's progress appeared on picocom's terminal, not on the port.
    EXPECT_EQ(occurrences(tmux.screen(), "xfer: transfer completed"), 2u) << tmux.screen();

    ::kill(-far_pid, SIGKILL);
    apptest::kill_and_reap(far_pid);
}

}  // namespace
