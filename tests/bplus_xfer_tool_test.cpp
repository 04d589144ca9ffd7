// B Plus through the `xfer` tool against the `bplus_host` tool, both as
// processes, over exec: and tcp: lines: downloads and uploads of every size
// under both checks, the windows and block sizes; a classic host; faults
// the host makes on purpose; resume; and the tools' command lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace {

// Longest wait for one xfer process, as passed to wait_exit; the host and the report file get
// shorter limits of their own.
constexpr int kRunMs = 60000;
// Text rather than a number because it goes straight into argv after --clock. A thread-sanitized
// build gets the lower value.
const char* const kClock = lrzsz::thread_sanitized() ? "8" : "32";

// With Exec, xfer itself starts the host from the command in its --line; with Tcp, the test starts
// the host first and xfer connects to its port.
enum class Line { Exec, Tcp };
enum class Dir { Down, Up };  // the terminal downloads or uploads

// Tests fill this by position, as in Session{D, E, {"--classic"}, {}}, so the order of the fields
// matters: host options come before xfer options, and swapping them would still compile.
struct Session {
    Dir dir = Dir::Down;
    Line line = Line::Exec;
    std::vector<std::string> host;   // bplus_host options
    std::vector<std::string> xfer;   // xfer options
};

// The -1 values mean "never ran or never waited for". Over an exec line host_status stays -1,
// because the host is then not a child of the test; judge such a host by its report.
struct Result {
    int xfer_status = -1;
    std::string xfer_output;
    int host_status = -1;
    std::string report;  // the host's "key=value ..." line
};

// The value of `key` in a report line.
std::string field(const std::string& report, const std::string& key) {
    // The space put before both the tag and the report makes a key match only as a whole word,
    // even at the start of the line. For "ok=1 bs=8" and key "bs", the tag " bs=" is found at 5,
    // the value starts at 5 + 4 = 9, and the result is "8".
    const std::string tag = " " + key + "=";
    const std::string line = " " + report;
    const auto at = line.find(tag);
    if (at == std::string::npos) return "";
    const auto from = at + tag.size();
    // For the last value with nothing after it, find_first_of returns npos; the length is then
    // huge and substr cuts it at the end of the string.
    return line.substr(from, line.find_first_of(" \n", from) - from);
}
// A missing key and a value that is not a number both read as 0, just like a reported zero. Use
// field() where the difference matters.
int number(const std::string& report, const std::string& key) { return std::atoi(field(report, key).c_str()); }

// Makes one shell word out of an argument for an exec: line. The text must not hold a single quote
// itself, as that would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Gives each test its own temporary tree: xfer works in "ours" and the host in "theirs", so the
// same file name can exist on both sides without a clash.
class BXferTool : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no session runs without its two
    // directories.
    void SetUp() override {
        work = apptest::make_temp_dir();
        ours = work + "/ours";
        theirs = work + "/theirs";
        ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    }
    void TearDown() override { apptest::remove_tree(work); }

    // Runs one session: for a download the host sends theirs/<file> and
    // the terminal stores in ours; for an upload the reverse.
    Result run(const Session& s, const std::string& file, std::vector<std::string> env = {}) {
        // The path is the same for every run in a test, and some tests run two sessions. Removing
        // the old report first keeps the second session from being judged by the first one's
        // result.
        const std::string report = work + "/report";
        (void)unlink(report.c_str());
        std::vector<std::string> host{apptest::binary("bplus_host")};
        if (s.dir == Dir::Down) {
            host.insert(host.end(), {"send", theirs + "/" + file});
        } else {
            // The host is given only a directory here, while the sending host above is given the
            // full path of the file.
            host.insert(host.end(), {"receive", "--dir", theirs});
        }
        host.insert(host.end(), s.host.begin(), s.host.end());
        host.insert(host.end(), {"--report", report});

        Result r;
        pid_t host_pid = -1;
        std::string line;
        if (s.line == Line::Tcp) {
            // Port 0 lets the system pick a free port, so the test learns the number from this
            // file. A file left by an earlier run would give a port nobody listens on any more,
            // hence the unlink before the host starts.
            const std::string port_file = work + "/port";
            (void)unlink(port_file.c_str());
            host.insert(host.end(), {"--listen", "127.0.0.1:0", "--port-file", port_file});
            apptest::SpawnOptions h;
            h.argv = host;
            h.out_file = work + "/host.out";
            host_pid = apptest::spawn(h);
            const std::string port = apptest::wait_for_file(port_file, 10000);
            // Without a port there is nothing to connect to. The host is ended so that it does not
            // outlive the test, and the untouched Result, with status -1 and an empty report,
            // makes the caller's checks fail.
            if (port.empty()) {
                apptest::kill_and_reap(host_pid);
                return r;
            }
            // Going through atoi keeps just the leading digits, so a newline after the number does
            // not end up in the address.
            line = "tcp:127.0.0.1:" + std::to_string(std::atoi(port.c_str()));
        } else {
            // Built with AddressSanitizer, the host must accept the line's
            // preload library ahead of the sanitizer's runtime.
            std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" exec ";
            // The command is read by a shell: the double quotes above let it expand the
            // ASAN_OPTIONS already set, while single quotes keep each argument as it is. The exec
            // replaces the shell with the host, so no extra process sits between host and line.
            for (const std::string& a : host) command += quoted(a) + " ";
            line = "exec:" + command;
        }

        apptest::SpawnOptions x;
        // The whole line, spaces and quotes included, is one argv element, so it needs no further
        // quoting at this level.
        x.argv = {apptest::binary("xfer"), s.dir == Dir::Down ? "receive" : "send", "--line", line, "--protocol",
                  "bplus", "--clock", kClock};
        // Only a receiving xfer is told where to store. A sending one gets a bare file name as its
        // last argument and finds it through the working directory set below.
        if (s.dir == Dir::Down) x.argv.insert(x.argv.end(), {"--dir", ours});
        x.argv.insert(x.argv.end(), s.xfer.begin(), s.xfer.end());
        if (s.dir == Dir::Up) x.argv.push_back(file);
        x.cwd = ours;
        x.env = std::move(env);
        x.out_file = work + "/xfer.out";
        // The order matters: xfer is waited for first, as its end closes the session, then a host
        // started by the test is reaped, and the report is read last. Over an exec line the host
        // cannot be waited for, so waiting for its report file takes the place of that.
        r.xfer_status = apptest::wait_exit(apptest::spawn(x), kRunMs);
        r.xfer_output = apptest::read_file(x.out_file);
        if (host_pid > 0) r.host_status = apptest::wait_exit(host_pid, 20000);
        r.report = apptest::wait_for_file(report, 5000);
        return r;
    }

    std::string work, ours, theirs;
};

// ---- the matrix -----------------------------------------------------------------

enum class Data { Empty, One, K1, K2, Random50K, EveryByte };

std::string make(Data d) {
    switch (d) {
    case Data::Empty: return "";
    case Data::One: return "x";
    // The 1K and 2K sizes are whole multiples of both block sizes in the matrix, so the data ends
    // exactly on a block edge: 1024 bytes are two blocks of 4 * 128 = 512, or one of 8 * 128 =
    // 1024.
    case Data::K1: return lrzsz::random_data(1024, 11);
    case Data::K2: return lrzsz::random_data(2048, 12);
    case Data::Random50K: return lrzsz::random_data(50 * 1024, 13);
    case Data::EveryByte: return lrzsz::tricky_data();
    }
    // No listed enumerator gets here; the return keeps the function from running off its end for
    // any other value.
    return "";
}

// The label becomes part of the gtest name, so it must be unique in the table and made of letters,
// digits and underscores. The check is passed on as written to the host's --check.
struct MatrixRow {
    const char* label;
    Dir dir;
    Data data;
    const char* check;
    int window;
    int block;  // units of 128
    Line line;
};
// gtest finds this by argument-dependent lookup and prints the label for a failed row instead of
// the raw bytes of the struct.
void PrintTo(const MatrixRow& row, std::ostream* os) { *os << row.label; }

// Short names that keep the table below to one line a row; the later tests use them in their
// Session values too.
constexpr Dir D = Dir::Down;
constexpr Dir U = Dir::Up;
constexpr Line E = Line::Exec;
constexpr Line T = Line::Tcp;

// Every size each way; together the rows take every check, window (0..3)
// and block size (4, 8) both ways and over both lines.
const MatrixRow kMatrix[] = {
    {"down_empty_crc_w0_b8", D, Data::Empty, "crc", 0, 8, E},
    {"down_one_sum_w1_b4", D, Data::One, "checksum", 1, 4, T},
    {"down_1k_crc_w2_b4", D, Data::K1, "crc", 2, 4, E},
    {"down_2k_sum_w3_b8", D, Data::K2, "checksum", 3, 8, T},
    {"down_50k_crc_w3_b4", D, Data::Random50K, "crc", 3, 4, E},
    {"down_50k_sum_w0_b4", D, Data::Random50K, "checksum", 0, 4, T},
    {"down_50k_sum_w2_b8", D, Data::Random50K, "checksum", 2, 8, E},
    {"down_50k_crc_w1_b8", D, Data::Random50K, "crc", 1, 8, T},
    {"down_bytes_crc_w1_b8", D, Data::EveryByte, "crc", 1, 8, E},
    {"down_bytes_sum_w2_b4", D, Data::EveryByte, "checksum", 2, 4, T},
    {"up_empty_sum_w1_b4", U, Data::Empty, "checksum", 1, 4, E},
    {"up_one_crc_w0_b8", U, Data::One, "crc", 0, 8, T},
    {"up_1k_sum_w3_b8", U, Data::K1, "checksum", 3, 8, E},
    {"up_2k_crc_w2_b4", U, Data::K2, "crc", 2, 4, T},
    {"up_50k_sum_w3_b4", U, Data::Random50K, "checksum", 3, 4, T},
    {"up_50k_crc_w0_b4", U, Data::Random50K, "crc", 0, 4, E},
    {"up_50k_crc_w2_b8", U, Data::Random50K, "crc", 2, 8, T},
    {"up_50k_sum_w1_b8", U, Data::Random50K, "checksum", 1, 8, E},
    {"up_bytes_sum_w0_b8", U, Data::EveryByte, "checksum", 0, 8, T},
    {"up_bytes_crc_w3_b4", U, Data::EveryByte, "crc", 3, 4, E},
};

// Adds the parameter to the existing fixture, so a row can use run() and the two directories as
// the plain tests do.
class BXferMatrix : public BXferTool, public ::testing::WithParamInterface<MatrixRow> {};

TEST_P(BXferMatrix, ByteExact) {
    const MatrixRow& m = GetParam();
    const std::string data = make(m.data);
    const std::string w = std::to_string(m.window);
    Session s;
    s.dir = m.dir;
    s.line = m.line;
    // Both sides are given the same window, but the block size and the check go to the host alone.
    // The ws, bs and cm checks below therefore show that these settings really took effect in the
    // session.
    s.host = {"--window", w, "--block", std::to_string(m.block), "--check", m.check};
    s.xfer = {"--window", w};
    // The source file goes to the sending side only, so a file found on the other side afterwards
    // can only have come from the transfer.
    apptest::write_file((m.dir == D ? theirs : ours) + "/f.bin", data);
    const Result r = run(s, "f.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    EXPECT_EQ(field(r.report, "ok"), "1") << r.report;
    const std::string got = apptest::read_file((m.dir == D ? ours : theirs) + "/f.bin");
    // The sizes are compared on their own to give a readable message. The contents go through
    // EXPECT_TRUE, which does not print up to 50K of binary data on a mismatch.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(number(r.report, "ws"), m.window) << r.report;
    EXPECT_EQ(number(r.report, "bs"), m.block);
    EXPECT_EQ(number(r.report, "cm"), std::string(m.check) == "crc" ? 1 : 0);
    // The sum covers NAKs in both directions. A row that only succeeds after resending has to fail
    // here, even though its bytes are right.
    EXPECT_EQ(number(r.report, "naks_sent") + number(r.report, "naks_received"), 0) << "a clean line";
}

INSTANTIATE_TEST_SUITE_P(Sessions, BXferMatrix, ::testing::ValuesIn(kMatrix),
                         [](const auto& row) { return std::string(row.param.label); });

// ---- hosts that misbehave, and resume ----------------------------------------------------

TEST_F(BXferTool, ClassicHostBothWays) {
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(3000, 21);
    apptest::write_file(theirs + "/c.bin", data);
    Result r = run(Session{D, E, {"--classic"}, {}}, "c.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    EXPECT_EQ(field(r.report, "exchanged"), "0");
    EXPECT_TRUE(apptest::read_file(ours + "/c.bin") == data);

    // A second file name is used for the upload, so the copy left in "theirs" by the download
    // cannot pass for its result.
    apptest::write_file(ours + "/u.bin", data);
    r = run(Session{U, T, {"--classic"}, {}}, "u.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    EXPECT_EQ(field(r.report, "ok"), "1") << r.report;
    EXPECT_TRUE(apptest::read_file(theirs + "/u.bin") == data);
}

// A packet spoilt on the way is NAKed and sent again; after the spoilt one
// the terminal's answer to the host's ENQ names the packet before it.
TEST_F(BXferTool, CorruptedPacketIsNakedAndResent) {
    const std::string data = lrzsz::random_data(20000, 22);
    apptest::write_file(theirs + "/n.bin", data);
    const Result r = run(Session{D, E, {"--corrupt", "3", "--window", "2"}, {"--window", "2"}}, "n.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    // These are lower bounds, since the exact counts may depend on how many packets were already
    // under way with a window of 2.
    EXPECT_GE(number(r.report, "naks_received"), 1) << r.report;
    EXPECT_GE(number(r.report, "resent"), 1) << r.report;
    EXPECT_NE(r.xfer_output.find("CRC/checksum error"), std::string::npos);
    EXPECT_TRUE(apptest::read_file(ours + "/n.bin") == data);
}

TEST_F(BXferTool, DuplicatedPacketIsAcknowledgedAgainAndStoredOnce) {
    const std::string data = lrzsz::random_data(10000, 23);
    apptest::write_file(theirs + "/d.bin", data);
    const Result r = run(Session{D, T, {"--duplicate", "2"}, {}}, "d.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    // Exactly one, as only one packet is sent twice. Had the copy been stored as well, the
    // comparison below would find extra bytes.
    EXPECT_EQ(number(r.report, "repeated_acks"), 1) << r.report;
    EXPECT_TRUE(apptest::read_file(ours + "/d.bin") == data);
}

// The host NAKs a good packet of an upload: the terminal resynchronises
// and sends again what the host did not take.
TEST_F(BXferTool, UploadPacketNakedIsSentAgain) {
    const std::string data = lrzsz::random_data(20000, 24);
    apptest::write_file(ours + "/a.bin", data);
    const Result r = run(Session{U, E, {"--nak", "4", "--window", "3"}, {"--window", "3"}}, "a.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    // Exactly one: the NAK made on purpose is the only one allowed, so the recovery must not
    // provoke others.
    EXPECT_EQ(number(r.report, "naks_sent"), 1) << r.report;
    EXPECT_NE(r.xfer_output.find("NAK packet received"), std::string::npos);
    EXPECT_TRUE(apptest::read_file(theirs + "/a.bin") == data);
}

TEST_F(BXferTool, HostBreaksOffWithAFailurePacket) {
    apptest::write_file(theirs + "/b.bin", lrzsz::random_data(20000, 25));
    Result r = run(Session{D, T, {"--fail-at", "4"}, {}}, "b.bin");
    EXPECT_EQ(r.xfer_status, 1);
    EXPECT_NE(r.xfer_output.find("cancelled by the remote"), std::string::npos) << r.xfer_output;

    apptest::write_file(ours + "/b.bin", lrzsz::random_data(20000, 26));
    r = run(Session{U, E, {"--fail-at", "4"}, {}}, "b.bin");
    EXPECT_EQ(r.xfer_status, 1);
    EXPECT_NE(r.xfer_output.find("cancelled by the remote"), std::string::npos) << r.xfer_output;
    // "-" stands for no failure from the terminal: it must take the host's failure packet without
    // sending one of its own. The refusal test below expects "A" in the same field.
    EXPECT_EQ(field(r.report, "terminal_failure"), "-") << r.report;
}

// The terminal breaks off: asked to send, it refuses the host's download.
TEST_F(BXferTool, TerminalRefusesADownloadWhileSending) {
    apptest::write_file(theirs + "/t.bin", "theirs");
    apptest::write_file(ours + "/m.bin", "mine");
    // The host sends while xfer sends.
    const std::string report = work + "/report";
    // Built by hand because run() always pairs a sending host with a receiving xfer, or the
    // reverse, and this test needs both to send.
    const std::string host = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" exec " +
                             quoted(apptest::binary("bplus_host")) + " send " + quoted(theirs + "/t.bin") +
                             " --report " + quoted(report);
    apptest::SpawnOptions x;
    x.argv = {apptest::binary("xfer"), "send", "--line", "exec:" + host, "--protocol", "bplus", "--clock", kClock,
              "m.bin"};
    x.cwd = ours;
    x.out_file = work + "/xfer.out";
    (void)unlink(report.c_str());
    EXPECT_EQ(apptest::wait_exit(apptest::spawn(x), kRunMs), 1);
    const std::string rep = apptest::wait_for_file(report, 5000);
    EXPECT_EQ(field(rep, "terminal_failure"), "A") << rep;
}

// One file already present in "ours" before a --resume download, and whether the host should carry
// on from it or send everything.
struct ResumeRow {
    const char* label;
    int keep;        // bytes of the file already here; -1: a wrong partial file
    bool resumed;
};
void PrintTo(const ResumeRow& row, std::ostream* os) { *os << row.label; }

class BXferResume : public BXferTool, public ::testing::WithParamInterface<ResumeRow> {};

TEST_P(BXferResume, Row) {
    const ResumeRow& row = GetParam();
    const std::string data = lrzsz::random_data(30000, 27);
    // The wrong partial file is the first 9000 bytes with one bit flipped at offset 4000. Its
    // length is plausible, so only a look at the contents can tell it from a good one.
    std::string local = row.keep >= 0 ? data.substr(0, static_cast<std::size_t>(row.keep)) : data.substr(0, 9000);
    if (row.keep < 0) local[4000] ^= 0x20;
    apptest::write_file(theirs + "/r.bin", data);
    apptest::write_file(ours + "/r.bin", local);
    const Result r = run(Session{D, E, {}, {"--resume"}}, "r.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    EXPECT_EQ(field(r.report, "resumed"), row.resumed ? "1" : "0") << r.report;
    // Exactly one of resumed and refused must be 1, so a download that never tried to resume fails
    // in either case.
    EXPECT_EQ(field(r.report, "refused"), row.resumed ? "0" : "1") << r.report;
    // The message is expected for the wrong partial file too, with 9000: the terminal makes the
    // attempt first and the refusal comes after it.
    EXPECT_NE(r.xfer_output.find("Attempting download resume at " + std::to_string(local.size())), std::string::npos);
    if (row.resumed) {
        // Only the missing tail may be sent: with 12345 bytes kept that is 30000 - 12345 = 17655,
        // and for the complete file it is 0.
        EXPECT_EQ(number(r.report, "bytes"), static_cast<int>(data.size() - local.size()));
    }
    EXPECT_TRUE(apptest::read_file(ours + "/r.bin") == data);
}

const ResumeRow kResumeRows[] = {
    {"good_partial_continued", 12345, true},
    {"wrong_partial_rewritten", -1, false},
    {"complete_file", 30000, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, BXferResume, ::testing::ValuesIn(kResumeRows),
                         [](const auto& row) { return std::string(row.param.label); });

// Without --resume an existing file is written again from the start.
TEST_F(BXferTool, NoResumeUnlessAsked) {
    const std::string data = lrzsz::random_data(5000, 28);
    apptest::write_file(theirs + "/o.bin", data);
    apptest::write_file(ours + "/o.bin", data.substr(0, 3000));
    const Result r = run(Session{D, T, {}, {}}, "o.bin");
    EXPECT_EQ(r.xfer_status, 0) << r.xfer_output;
    EXPECT_EQ(field(r.report, "resumed"), "0");
    // All 5000 bytes must be sent again, not just the 2000 missing after the 3000 already there.
    EXPECT_EQ(number(r.report, "bytes"), 5000);
    EXPECT_TRUE(apptest::read_file(ours + "/o.bin") == data);
}

// ---- command lines ----------------------------------------------------------------------------

TEST_F(BXferTool, ReceiveGivesUpOnASilentHost) {
    apptest::SpawnOptions x;
    // The sleep writes nothing to the line, so xfer has to give up by itself, with status 1 and a
    // message.
    x.argv = {apptest::binary("xfer"), "receive", "--line", "exec:sleep 30", "--protocol", "bplus", "--dir", ours};
    x.env = {"CARAVEL_TIME_SCALE=200"};
    x.out_file = work + "/xfer.out";
    EXPECT_EQ(apptest::wait_exit(apptest::spawn(x), kRunMs), 1);
    EXPECT_NE(apptest::read_file(x.out_file).find("the remote did not start"), std::string::npos)
        << apptest::read_file(x.out_file);
}

TEST_F(BXferTool, OptionsAndHelp) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const std::string x = apptest::binary("xfer");
    const std::string h = apptest::binary("bplus_host");
    // Status 0 goes with help and version output, 2 with a command line that is refused, and 3
    // with a listen address that cannot be used. Each text needs to appear only somewhere in the
    // output.
    const Row rows[] = {
        {{x, "--help"}, 0, "--resume"},
        {{x, "--help"}, 0, "--window N"},
        {{x, "receive", "--line", "none", "--protocol", "bplus", "--window", "9"}, 2, "bad --window '9'"},
        {{x, "send", "--line", "none", "--protocol", "bplus", "--resume", "f"}, 2, "unknown option --resume for send"},
        {{x, "receive", "--line", "none", "--protocol", "bplus", "--window=x"}, 2, "bad --window 'x'"},
        {{x, "receive", "--line", "none", "--protocol", "zmodem", "--resume"}, 2, "--resume is for bplus"},
        {{x, "receive", "--line", "none", "--protocol", "zmodem", "--window", "2"}, 2, "--window is for bplus"},
        {{h, "--help"}, 0, "--fail-at K"},
        {{h, "--version"}, 0, "bplus_host 0."},
        {{h, "receive", "--timeout=0"}, 2, "bad --timeout '0'"},
        {{h, "fetch"}, 2, "unknown command 'fetch'"},
        {{h, "receive", "extra"}, 2, "unexpected argument 'extra'"},
        {{h}, 2, "no command given"},
        {{h, "send"}, 2, "send needs a FILE"},
        {{h, "send", "/nonexistent/file"}, 2, "cannot read '/nonexistent/file'"},
        {{h, "receive", "--window", "12"}, 2, "bad --window '12'"},
        {{h, "receive", "--check", "md5"}, 2, "bad --check 'md5'"},
        {{h, "receive", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{h, "receive", "--listen", "999.1.1.1:0"}, 3, "bad address"},
    };
    for (const Row& r : rows) {
        apptest::SpawnOptions s;
        s.argv = r.args;
        s.cwd = ours;
        s.out_file = work + "/out.txt";
        // All rows share one output file, so each output is checked before the next row starts.
        // The last argument is printed to show which row failed.
        EXPECT_EQ(apptest::wait_exit(apptest::spawn(s), 20000), r.status) << r.args.back();
        EXPECT_NE(apptest::read_file(s.out_file).find(r.text), std::string::npos)
            << r.text << " in: " << apptest::read_file(s.out_file);
    }
}

}  // namespace
