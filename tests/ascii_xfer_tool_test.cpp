// ASCII text transfer through the `xfer` tool as a process, over real
// lines: peer programs on exec: lines (a pseudo-terminal each) and a TCP
// listener. The virtual PC's clock runs sped up, so quiet times, time-outs
// and the tool's wait for a peer to exit take a fraction of their length.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.h"
#include "support/loopback.h"
#include "support/lrzsz.h"

namespace {

constexpr int kRunMs = 60000;
const std::string kTimeScale = "CARAVEL_TIME_SCALE=10";
// Quiet time that ends a capture, in virtual ms (a tenth of it in real
// time): far longer than any pause of a peer that writes a file at once,
// and than the peer's start delay below.
const std::string kQuiet = lrzsz::sanitized() ? "20000" : "5000";
// A peer that writes text waits this long (real time) first: what reaches
// the UART before xfer has its interrupt routines in place is read away by
// the driver's interrupt enable, as on a real port opened late.
const std::string kPeerDelay = lrzsz::sanitized() ? "1" : "0.3";
// The capture's line speed. A capture has no flow control, so the receive
// routine must keep up with the line (a late one catches up at four times
// its rate): under the sanitizers, at a tenth of the nominal speed.
const std::string kCaptureSpeed = lrzsz::sanitized() ? "9600" : "115200";

struct ToolRun {
    int status = -1;
    std::string output;
};

class AsciiXferTool : public ::testing::Test {
protected:
    void SetUp() override { dir_ = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir_); }

    ToolRun run(std::vector<std::string> args, std::vector<std::string> env = {kTimeScale}) {
        apptest::SpawnOptions child;
        child.argv = {apptest::binary("xfer")};
        child.argv.insert(child.argv.end(), args.begin(), args.end());
        child.cwd = dir_;
        child.env = std::move(env);
        child.out_file = dir_ + "/.out";
        ToolRun r;
        r.status = apptest::wait_exit(apptest::spawn(child), kRunMs);
        r.output = apptest::read_file(child.out_file);
        return r;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

std::string binary_text(std::size_t n) { return lrzsz::tricky_data() + lrzsz::random_data(n, 17); }
const std::string kBinary = binary_text(lrzsz::sanitized() ? 5000 : 30000);

// ---- sending ------------------------------------------------------------------------

struct SendRow {
    const char* what;
    std::string text;
    std::vector<std::string> options;
    std::string arrives;
};
void PrintTo(const SendRow& r, std::ostream* os) { *os << r.what; }

class AsciiXferSend : public AsciiXferTool, public ::testing::WithParamInterface<SendRow> {};

// Into a peer program that stores what it reads: the file as it is, or as
// the end-of-line conversion says.
TEST_P(AsciiXferSend, IntoCatOnAPseudoTerminal) {
    const SendRow& row = GetParam();
    apptest::write_file(path("up.txt"), row.text);
    std::vector<std::string> args = {"send", "--line", "exec:cat > '" + path("got.txt") + "'", "--protocol",
                                     "ascii", "--clock", "8"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(path("up.txt"));
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(apptest::read_file(path("got.txt")) == row.arrives) << apptest::read_file(path("got.txt")).size();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AsciiXferSend,
    ::testing::Values(
        SendRow{"binary_as_is", kBinary, {}, kBinary},
        SendRow{"lf_to_crlf_paced", "one\ntwo\nthree\n", {"--eol", "lf-to-crlf", "--line-delay", "20", "--char-delay", "1"},
                "one\r\ntwo\r\nthree\r\n"},
        SendRow{"crlf_to_lf", "one\r\ntwo\r\nthree\r\n", {"--eol", "crlf-to-lf"}, "one\ntwo\nthree\n"},
        SendRow{"to_space", "one\r\ntwo\nthree", {"--eol", "space"}, "one two three"}),
    [](const ::testing::TestParamInfo<SendRow>& row) { return std::string(row.param.what); });

TEST_F(AsciiXferTool, SendsToATcpListener) {
    const std::string& data = kBinary;
    apptest::write_file(path("up.bin"), data);
    std::uint16_t port = 0;
    const int fd = testnet::bind_loopback(&port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    std::string got;
    std::thread host([fd, &got] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kRunMs) <= 0) return;
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        char buf[4096];
        for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(peer);
    });
    const ToolRun r = run({"send", "--line", "tcp:127.0.0.1:" + std::to_string(port), "--protocol", "ascii",
                           "--clock", "8", path("up.bin")});
    host.join();
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

// A peer that reads a little, then holds the line with XOFF and never
// releases it: the send ends with a failure instead of waiting for ever.
TEST_F(AsciiXferTool, HeldLineEndsTheSendWithAFailure) {
    apptest::write_file(path("up.txt"), lrzsz::text_data(30000, 5));
    const ToolRun r = run({"send", "--line", "exec:head -c 100 > /dev/null; printf '\\023'; sleep 60", "--protocol",
                           "ascii", "--flow", "xon", path("up.txt")},
                          {"CARAVEL_TIME_SCALE=20"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("xfer: transfer failed: timed out waiting for the remote"), std::string::npos) << r.output;
}

// With an echo wait, each character waits for the remote to send it back:
// a peer that echoes completes, one that does not fails.
TEST_F(AsciiXferTool, EchoWait) {
    apptest::write_file(path("up.txt"), "echo me\r\n");
    const ToolRun echoed = run({"send", "--line", "exec:cat", "--protocol", "ascii", "--echo-wait", "2000",
                                path("up.txt")});
    EXPECT_EQ(echoed.status, 0) << echoed.output;
    const ToolRun silent = run({"send", "--line", "exec:cat > /dev/null", "--protocol", "ascii", "--echo-wait",
                                "500", path("up.txt")});
    EXPECT_EQ(silent.status, 1) << silent.output;
    EXPECT_NE(silent.output.find("timed out waiting for the remote"), std::string::npos) << silent.output;
}

// ---- capturing ----------------------------------------------------------------------

struct CaptureRow {
    const char* what;
    std::string peer;  // shell command; $F is the file it writes
    std::string text;
    std::vector<std::string> options;
    int status;
    std::string stored;
};
void PrintTo(const CaptureRow& r, std::ostream* os) { *os << r.what; }

class AsciiXferCapture : public AsciiXferTool, public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(AsciiXferCapture, UntilThePeerFallsSilent) {
    const CaptureRow& row = GetParam();
    apptest::write_file(path("peer.txt"), row.text);
    apptest::write_file(path("in.txt"), std::string(50000, 'o'));  // an older, longer file
    std::string peer = row.peer;
    if (const auto at = peer.find("$F"); at != std::string::npos) {
        peer.replace(at, 2, "'" + path("peer.txt") + "'");
        peer = "sleep " + kPeerDelay + "; " + peer;
    }
    std::vector<std::string> args = {"receive", "--line", "exec:" + peer, "--protocol", "ascii", "--speed",
                                     kCaptureSpeed, "--quiet-time", kQuiet, "--as", "in.txt"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, row.status) << r.output;
    EXPECT_TRUE(apptest::read_file(path("in.txt")) == row.stored) << apptest::read_file(path("in.txt")).size();
    if (row.status != 0) {
        EXPECT_NE(r.output.find("xfer: transfer failed: the remote did not start"), std::string::npos) << r.output;
    }
}

const std::string kText = lrzsz::text_data(lrzsz::sanitized() ? 5000 : 30000, 8);

INSTANTIATE_TEST_SUITE_P(
    Rows, AsciiXferCapture,
    ::testing::Values(CaptureRow{"peer_exits", "cat $F", kText, {}, 0, kText},
                      CaptureRow{"peer_stays_silent", "cat $F; sleep 60", kText, {}, 0, kText},
                      CaptureRow{"crlf_to_lf", "cat $F; sleep 60", "one\r\ntwo\r\n", {"--eol", "crlf-to-lf"}, 0,
                                 "one\ntwo\n"},
                      CaptureRow{"nothing_arrives", "sleep 60", "", {}, 1, ""}),
    [](const ::testing::TestParamInfo<CaptureRow>& row) { return std::string(row.param.what); });

// ---- the command line -----------------------------------------------------------------

TEST_F(AsciiXferTool, TextOptionsAreCheckedAndDocumented) {
    apptest::write_file(path("f.txt"), "text");
    struct Row {
        std::vector<std::string> args;
        const char* cause;
    };
    const Row rows[] = {
        {{"send", "--line", "none", "--protocol", "ascii", "--eol", "dos", "f.txt"}, "bad --eol 'dos'"},
        {{"send", "--line", "none", "--protocol", "ascii", "--flow", "sideways", "f.txt"}, "bad --flow 'sideways'"},
        {{"receive", "--line", "none", "--protocol", "ascii", "--quiet-time", "0"}, "bad --quiet-time '0'"},
        {{"receive", "--line", "none", "--protocol", "ascii", "--quiet-time", "70000"}, "bad --quiet-time '70000'"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--eol", "none", "f.txt"}, "--eol is for --protocol ascii"},
        {{"receive", "--line", "none", "--protocol", "ascii", "--line-delay", "5"}, "are for send"},
        {{"send", "--line", "none", "--protocol", "ascii", "f.txt", "--echo-wait"}, "option --echo-wait needs a value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cause);
        const ToolRun r = run(row.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(r.output.rfind("xfer: ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(row.cause), std::string::npos) << r.output;
    }
    const ToolRun help = run({"--help"});
    for (const char* text : {"--flow", "--eol MODE", "--quiet-time MS", "--char-delay MS", "--line-delay MS",
                             "--echo-wait MS", "crlf-to-lf", "temp0000.$$$"}) {
        EXPECT_NE(help.output.find(text), std::string::npos) << "help lacks " << text;
    }
}

}  // namespace
