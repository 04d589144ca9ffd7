// The `xfer` tool as a process: its help and the failures it must name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "xfer/xfer.h"

namespace {

// Holds the result of one finished run. run_in fills both fields after the process has ended, so
// the output is complete by the time a test looks at it.
struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

class XferTool : public ::testing::Test {
protected:
    // Each test gets a directory of its own for input files, peer files and captured output.
    // TearDown removes the whole tree, so no test finds files left by another.
    void SetUp() override { dir_ = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir_); }

    // Runs the tool inside dir_, which is why the tests can pass bare names such as f.bin for
    // files they wrote to dir_.
    ToolRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return run_in(dir_, std::move(args), std::move(env));
    }
    // Starts the tool in cwd, waits for it to end and reads back what it printed. The capture file
    // stays in dir_ even when cwd is a subdirectory, so a directory that receives files is not
    // littered with it.
    ToolRun run_in(const std::string& cwd, std::vector<std::string> args, std::vector<std::string> env = {}) {
        // The program path becomes argv[0], so callers list just what follows it. An empty list
        // therefore runs the tool with no command at all.
        args.insert(args.begin(), apptest::binary("xfer"));
        apptest::SpawnOptions run;
        run.argv = args;
        run.cwd = cwd;
        run.env = std::move(env);
        run.out_file = dir_ + "/out.txt";
        const pid_t pid = apptest::spawn(run);
        ToolRun r;
        r.status = apptest::wait_exit(pid, 60000);
        r.output = apptest::read_file(run.out_file);
        return r;
    }
    // A failure: exit status 2 or 3 and exactly one line that names the cause.
    void expect_failure(const ToolRun& r, int status, const std::string& cause) {
        EXPECT_EQ(r.status, status) << r.output;
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
        // This has to stop the check. For an empty string, size() - 1 wraps around to npos, which
        // is also what find returns, so the one-line test below would pass on no output.
        ASSERT_FALSE(r.output.empty());
        // The first newline must also be the last character: "xfer: x\n" has 8 characters and its
        // newline at index 7. Output with two lines, or with no newline, fails.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "not one line: " << r.output;
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        EXPECT_EQ(r.output.rfind("xfer: ", 0), 0u) << r.output;
    }

    std::string dir_;
};

TEST_F(XferTool, HelpDocumentsEverything) {
    const ToolRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"xfer send", "xfer receive", "--line", "tty:", "exec:", "tcp:", "listen:", "modem", "--protocol",
          "--speed", "--data-bits", "--parity", "--stop-bits", "--clock", "--dir", "--as", "--protect",
          "Esc", "CARAVEL_TIME_SCALE", "CARAVEL_COM1_CLOCK", "Exit status", "ascii", "bplus", "kermit",
          "xmodem-crc", "xmodem-1k", "ymodem-g", "zmodem"}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << "help lacks " << text;
    }
    // Help asked for after a command must be the same text as the general help, so the word list
    // above covers both.
    EXPECT_EQ(run({"send", "--help"}).output, r.output);
}

TEST_F(XferTool, CommandLineMistakes) {
    apptest::write_file(dir_ + "/f.bin", "data");
    struct Row {
        std::vector<std::string> args;
        const char* cause;
    };
    // The numeric rows use values just outside what is accepted, such as 9 data bits or 3 stop
    // bits. The --as rows try names that would leave the target directory. --dir is refused for
    // send, although receive takes it.
    const Row rows[] = {
        {{}, "no command given"},
        {{"push"}, "unknown command 'push'"},
        {{"send", "--line", "none", "--protocol", "zmodemx", "f.bin"}, "unknown protocol 'zmodemx'"},
        {{"send", "--protocol", "zmodem", "f.bin"}, "missing --line"},
        {{"send", "--line", "none", "f.bin"}, "missing --protocol"},
        {{"send", "--line", "none", "--protocol", "zmodem"}, "no file to send"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--parity", "big", "f.bin"}, "bad --parity 'big'"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--speed", "0", "f.bin"}, "bad --speed '0'"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--data-bits", "9", "f.bin"}, "bad --data-bits"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--stop-bits", "3", "f.bin"}, "bad --stop-bits"},
        {{"send", "--line", "none", "--protocol", "zmodem", "--dir", "x", "f.bin"}, "unknown option --dir"},
        {{"receive", "--line", "none", "--protocol", "zmodem", "--as", "../up"}, "bad --as '../up'"},
        {{"receive", "--line", "none", "--protocol", "zmodem", "--as", "/etc/x"}, "bad --as '/etc/x'"},
        {{"receive", "--line", "none", "--protocol", "zmodem", "extra"}, "unexpected argument 'extra'"},
        {{"receive", "--line", "none", "--protocol", "zmodem", "--speed"}, "option --speed needs a value"},
    };
    for (const Row& r : rows) {
        // The checks sit in a shared helper, so a failure would report the same source position
        // for every row; the trace adds the cause to tell them apart.
        SCOPED_TRACE(r.cause);
        expect_failure(run(r.args), 2, r.cause);
    }
}

// The readable file comes first in the send command, so the message has to pick out the second
// one. Both mistakes give status 2, the status of a bad command line, rather than 1 for a failed
// transfer.
TEST_F(XferTool, MissingFileIsNamed) {
    apptest::write_file(dir_ + "/f.bin", "data");
    expect_failure(run({"send", "--line", "none", "--protocol", "zmodem", "f.bin", "nope.bin"}), 2,
                   "cannot read 'nope.bin': no such file");
    expect_failure(run({"receive", "--line", "none", "--protocol", "zmodem", "--dir", "nodir"}), 2,
                   "--dir 'nodir' is not a directory");
}

// Status 3 sets a line that cannot be used apart from other command line mistakes, which give 2.
// One case has an unknown prefix, the other a known prefix with a device that does not exist; the
// wording is the same.
TEST_F(XferTool, BadLineSpecIsNamed) {
    apptest::write_file(dir_ + "/f.bin", "data");
    expect_failure(run({"send", "--line", "bogus:xyz", "--protocol", "zmodem", "f.bin"}), 3,
                   "bad line description 'bogus:xyz'");
    expect_failure(run({"receive", "--line", "tty:/nonexistent/tty", "--protocol", "xmodem"}), 3,
                   "bad line description 'tty:/nonexistent/tty'");
}

TEST_F(XferTool, ProtocolsWithoutAnEngineAreRefused) {
    apptest::write_file(dir_ + "/f.bin", "data");
    const std::pair<const char*, std::int16_t> names[] = {
        {"ascii", XFER_PROTO_ASCII},   {"bplus", XFER_PROTO_BPLUS_0},    {"kermit", XFER_PROTO_KERMIT},
        {"xmodem", XFER_PROTO_XMODEM}, {"ymodem-g", XFER_PROTO_YMODEM_G}, {"zmodem", XFER_PROTO_ZMODEM},
    };
    for (const auto& [name, number] : names) {
        // The answer comes from the library linked into this test, while the refusal comes from
        // the tool's own process. Both must be built with the same set of engines, or the wrong
        // protocols are tried here.
        if (xfer_engine_built(number)) continue;
        SCOPED_TRACE(name);
        expect_failure(run({"send", "--line", "none", "--protocol", name, "f.bin"}), 2,
                       std::string("protocol '") + name + "' is not built into this program");
    }
}

}  // namespace

// ---- transfers with real peers ------------------------------------------------------
// Each row runs when its engine is built in: the tool against the lrzsz or
// G-Kermit program on the other end of an exec: line, both directions.
struct Peer {
    // Passed to --protocol, and also the name of the test row when label is null.
    const char* protocol;
    std::int16_t number;
    const char* receiver;  // peer command that receives into its working directory
    const char* sender;    // peer command sending the file named after it
    // When this is null, ReceivedFilesStayInTheirDirectory skips the row.
    const char* path_sender;  // as sender, but offering the name with its directories
    // Test names within a suite must be unique, so a second row for the same protocol needs a
    // label.
    const char* label = nullptr;  // the rows' name when one protocol has two peers
};
// A space and a file name are appended to the sender commands, so -s has to stay last in the
// Kermit ones. sz drops directories from the name unless given -f; the Kermit rows use one command
// for both purposes.
constexpr Peer kPeers[] = {
    {"zmodem", XFER_PROTO_ZMODEM, "rz -q -y", "sz -q", "sz -q -f"},
    {"ymodem", XFER_PROTO_YMODEM, "rb -q -y", "sb -q", "sb -q -f"},
    {"kermit", XFER_PROTO_KERMIT, "gkermit -i -q -r", "gkermit -i -q -P -s", "gkermit -i -q -P -s"},
    {"kermit", XFER_PROTO_KERMIT, "kermit -Y -i -r", "kermit -Y -i -P -s", "kermit -Y -i -P -s", "kermit_ckermit"},
};

// GoogleTest finds this through the namespace of Peer, so the two must stay together. Without it,
// failures would show the struct as raw bytes.
void PrintTo(const Peer& p, std::ostream* os) { *os << (p.label != nullptr ? p.label : p.protocol); }

// XferTool already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class XferToolPeers : public XferTool, public ::testing::WithParamInterface<Peer> {};

TEST_P(XferToolPeers, SendsAndReceivesAFileWhole) {
    const Peer& p = GetParam();
    if (!xfer_engine_built(p.number)) GTEST_SKIP() << p.protocol << " is not built in";
    // 30000 bytes are 29 blocks of 1024 and a rest of 304, so the comparison covers a long run of
    // data as well as a partly filled end.
    const std::string data = apptest::random_bytes(30000, 7);
    apptest::write_file(dir_ + "/data.bin", data);

    // Upload: the peer runs in the tool's working directory, peer/.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/peer"));
    // The receiving peer writes into its working directory, so running in peer/ keeps the copy
    // apart from the source. The source needs its full path because the tool no longer runs in
    // dir_.
    ToolRun up = run_in(dir_ + "/peer", {"send", "--line", std::string("exec:") + p.receiver, "--protocol",
                                     p.protocol, "--clock", "8", dir_ + "/data.bin"});
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(apptest::read_file(dir_ + "/peer/data.bin"), data);

    // Download into --dir, whatever directory the tool runs in.
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/in"));
    ToolRun down = run({"receive", "--line", std::string("exec:") + p.sender + " " + dir_ + "/data.bin",
                    "--protocol", p.protocol, "--clock", "8", "--dir", dir_ + "/in"});
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_EQ(apptest::read_file(dir_ + "/in/data.bin"), data);
}

TEST_P(XferToolPeers, ReceivedFilesStayInTheirDirectory) {
    const Peer& p = GetParam();
    if (!xfer_engine_built(p.number)) GTEST_SKIP() << p.protocol << " is not built in";
    if (p.path_sender == nullptr) GTEST_SKIP() << "no peer offers names with directories";
    const std::string data = apptest::random_bytes(5000, 11);
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/src"));
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/in"));
    apptest::write_file(dir_ + "/secret.bin", data);
    apptest::write_file(dir_ + "/src/abs.bin", data);
    // Runs one download into in/ with the given peer command; extra options go after the fixed
    // ones. The peer text may be a shell sequence, as in the "cd ... && ..." case.
    const auto receive = [&](const std::string& peer, std::vector<std::string> extra) {
        std::vector<std::string> args = {"receive", "--line", "exec:" + peer, "--protocol", p.protocol,
                                         "--clock", "8", "--dir", dir_ + "/in"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    const auto mtime = [](const std::string& f) { return std::filesystem::last_write_time(f); };
    // Sources and copies hold the same bytes, so comparing contents could not show that a source
    // had been overwritten. The modification times can: they must be unchanged after both
    // downloads.
    const auto secret_time = mtime(dir_ + "/secret.bin");
    const auto abs_time = mtime(dir_ + "/src/abs.bin");

    // Offered as "../secret.bin" and as an absolute name: both land in in/.
    ToolRun r = receive(std::string("cd ") + dir_ + "/src && " + p.path_sender + " ../secret.bin", {});
    // Seen from in/, "../secret.bin" leads to the source file itself. A receiver that followed the
    // offered name would write over it and leave in/secret.bin missing.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(apptest::read_file(dir_ + "/in/secret.bin"), data);
    r = receive(std::string(p.path_sender) + " " + dir_ + "/src/abs.bin", {});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(apptest::read_file(dir_ + "/in/abs.bin"), data);
    EXPECT_EQ(mtime(dir_ + "/secret.bin"), secret_time);
    EXPECT_EQ(mtime(dir_ + "/src/abs.bin"), abs_time);

    // --protect keeps the existing file and stores under a free name; --as
    // names the file.
    r = receive(std::string(p.sender) + " " + dir_ + "/secret.bin", {"--protect"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The first download already left secret.bin in in/, so this one has to move aside, to the
    // same stem with the extension DL0.
    EXPECT_EQ(apptest::read_file(dir_ + "/in/secret.DL0"), data);
    r = receive(std::string(p.sender) + " " + dir_ + "/secret.bin", {"--as", "named.dat"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(apptest::read_file(dir_ + "/in/named.dat"), data);

    std::vector<std::string> inside;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/in")) {
        inside.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order. After sorting, secret.DL0 comes before secret.bin
    // because capitals sort before small letters.
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"abs.bin", "named.dat", "secret.DL0", "secret.bin"}));
    std::size_t outside = 0;
    // Counting the whole tree also catches a stray file next to the sources or in dir_ itself,
    // which the listing of in/ would miss.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (e.is_regular_file()) ++outside;
    }
    EXPECT_EQ(outside, 4u + 3u);  // in/, the two sources and out.txt
}

INSTANTIATE_TEST_SUITE_P(Peers, XferToolPeers, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& row) {
                             // GoogleTest allows just letters, digits and underscores in these
                             // names, hence kermit_ckermit with an underscore.
                             return std::string(row.param.label != nullptr ? row.param.label : row.param.protocol);
                         });

TEST_F(XferTool, FailedTransferExitsNonZeroWithTheOutcome) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    apptest::write_file(dir_ + "/f.bin", "data");
    // A peer that never answers: the sender gives up (its time-outs run on
    // a sped-up clock).
    const ToolRun r = run({"send", "--line", "exec:sleep 600", "--protocol", "zmodem", "--clock", "8", "f.bin"},
                      {"CARAVEL_TIME_SCALE=50"});
    EXPECT_EQ(r.status, 1) << r.output;
    // The progress output shares the file with the error line, so the message is looked for
    // anywhere in it; expect_failure would insist on a single line.
    EXPECT_NE(r.output.find("xfer: transfer failed: "), std::string::npos) << r.output;
}

// ---- on a terminal ----------------------------------------------------------------
// The tool with a pseudo-terminal as its controlling terminal, standard input
// and output; `keys` are typed once `trigger` has appeared on the screen.
struct TerminalRun {
    // Stays -1 when the terminal cannot be set up or the tool runs past the deadline, so the
    // callers' status checks fail in both cases.
    int status = -1;
    std::string screen;
    std::string errors;
};

// Opens a pseudo-terminal, starts the tool on its slave side and then loops: collect output, type
// the keys once, look for the exit. The terminal's output ends up in screen, while the error
// messages are read from errors.txt.
TerminalRun run_on_terminal(const std::string& cwd, std::vector<std::string> args,
                            std::vector<std::string> env, const std::string& trigger, const std::string& keys) {
    TerminalRun t;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process; it
    // is meant for the tool.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return t;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    args.insert(args.begin(), apptest::binary("xfer"));
    apptest::SpawnOptions run;
    run.argv = std::move(args);
    run.env = std::move(env);
    run.cwd = cwd;
    run.out_file = cwd + "/errors.txt";
    run.stdio_fd = slave;
    // A process can take a controlling terminal only as leader of a session that has none yet, so
    // the tool needs a new session.
    run.new_session = true;
    const pid_t pid = apptest::spawn(run);
    ::close(slave);
    // With no keys to type this starts out true. Otherwise an empty trigger would match at once,
    // since find("") succeeds on any string.
    bool typed = keys.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        // The short wait lets the loop check for exit and deadline while the tool is silent.
        // Reading steadily also matters: a full terminal buffer would block the tool's writes.
        if (::poll(&pfd, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) t.screen.append(buf, static_cast<std::size_t>(n));
        }
        // The search covers everything read so far, so a trigger split between two reads is still
        // found.
        if (!typed && t.screen.find(trigger) != std::string::npos) {
            typed = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        }
        if (const int st = apptest::try_exit(pid); st >= 0) {
            t.status = st;
            break;
        }
        // The tool is killed and reaped here, and status keeps its -1.
        if (std::chrono::steady_clock::now() > deadline) {
            apptest::kill_and_reap(pid);
            break;
        }
    }
    ::close(master);
    t.errors = apptest::read_file(run.out_file);
    return t;
}

TEST_F(XferTool, ProgressBarOnATerminal) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    apptest::write_file(dir_ + "/data.bin", apptest::random_bytes(20000, 3));
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/peer"));
    const TerminalRun t = run_on_terminal(
        dir_ + "/peer", {"send", "--line", "exec:rz -q -y", "--protocol", "zmodem", "--clock", "8", dir_ + "/data.bin"},
        {}, "", "");
    EXPECT_EQ(t.status, 0) << t.errors;
    // The carriage return shows that the bar is redrawn in place. The name follows it directly,
    // although the command line gave a full path.
    EXPECT_NE(t.screen.find("\rdata.bin"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("20000 bytes"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("B/s"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("100% [####################]"), std::string::npos) << t.screen;
    // The search is case-sensitive, so the "20000 bytes" expected above does not match it.
    EXPECT_EQ(t.screen.find("Bytes "), std::string::npos) << "line-mode count on a terminal";
}

TEST_F(XferTool, EscCancelsTheTransfer) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    apptest::write_file(dir_ + "/f.bin", "data");
    const TerminalRun t = run_on_terminal(
        dir_, {"send", "--line", "exec:sleep 600", "--protocol", "zmodem", "--clock", "8", "f.bin"},
        {"CARAVEL_TIME_SCALE=10"}, "Attempt 1", "\x1b");
    EXPECT_EQ(t.status, 1) << t.screen << t.errors;
    EXPECT_NE(t.errors.find("xfer: transfer failed: cancelled from the keyboard"), std::string::npos)
        << t.screen << t.errors;
    // The peer stays silent, so without the key the attempts would go on counting. "Attempt 1" as
    // the trigger types Esc at the first one, and the tenth must not appear.
    EXPECT_EQ(t.screen.find("Attempt 10"), std::string::npos) << "ran to the end: " << t.screen;
}

TEST_F(XferTool, EscEndsAKermitSessionOnBothSides) {
    if (!xfer_engine_built(XFER_PROTO_KERMIT)) GTEST_SKIP() << "kermit is not built in";
    apptest::write_file(dir_ + "/big.bin", apptest::random_bytes(400000, 5));
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/peer"));
    // The && guards just the cd; inside the braces, echo runs whether gkermit succeeds or fails.
    // peer_rc lands in dir_, one level above the peer's working directory.
    const std::string peer = "exec:cd '" + dir_ + "/peer' && { gkermit -i -q -r; echo $? > ../peer_rc; }";
    const TerminalRun t = run_on_terminal(dir_, {"send", "--line", peer, "--protocol", "kermit", "big.bin"},
                                          {"CARAVEL_TIME_SCALE=4"}, "0 bytes", "\x1b");
    EXPECT_EQ(t.status, 1) << t.screen << t.errors;
    EXPECT_NE(t.errors.find("xfer: transfer failed: cancelled from the keyboard"), std::string::npos)
        << t.screen << t.errors;
    // The Error packet stopped G-Kermit with a failure status.
    const std::string rc = apptest::wait_for_file(dir_ + "/peer_rc", 10000);
    // The shell writes this file after gkermit ends, which may be later than the tool's own exit,
    // hence the wait. An empty result has to be ruled out here, because the check below would
    // accept it.
    EXPECT_FALSE(rc.empty());
    EXPECT_NE(rc.rfind("0", 0), 0u) << "peer status " << rc;
}
