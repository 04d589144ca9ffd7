// The `xfer` tool's outcome against peers that die, flood, offer nothing or
// hostile names, a full disk and bad settings: every run ends soon, with
// the exit status and the words of its real cause.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "caravel.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/pty_program.h"
#include "support/zmodem_fake.h"
#include "vpc/machine/machine.h"

namespace {

// Far below the minutes each of these runs took before it ended for its
// real cause; a run still going then is killed and fails the test.
constexpr int kRunMs = 60000;

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and error
};

class XferOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        dir = apptest::make_temp_dir();
        std::filesystem::create_directory(dir + "/in");
        std::filesystem::create_directory(dir + "/src");
    }
    void TearDown() override { apptest::remove_tree(dir); }

    // xfer with `args`, run by /bin/sh -c after `prefix` (a ulimit, say).
    ToolRun xfer(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string& prefix = "") {
        std::string command = prefix + "exec " + quoted(apptest::binary("xfer"));
        for (const std::string& a : args) command += " " + quoted(a);
        apptest::SpawnOptions s;
        s.argv = {"/bin/sh", "-c", command};
        s.env = env;
        s.cwd = dir;
        s.out_file = dir + "/out.txt";
        ToolRun r;
        r.status = apptest::wait_exit(apptest::spawn(s), kRunMs);
        r.output = apptest::read_file(s.out_file);
        return r;
    }
    static std::string quoted(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    // A receive from the peer command on an exec: line into in/.
    ToolRun receive(const std::string& peer, std::vector<std::string> extra = {},
                const std::vector<std::string>& env = {}, const std::string& prefix = "") {
        std::vector<std::string> args = {"receive", "--line", "exec:" + peer, "--protocol", "zmodem",
                                         "--dir", dir + "/in"};
        args.insert(args.end(), extra.begin(), extra.end());
        return xfer(args, env, prefix);
    }

    std::string dir;
};

bool has(const ToolRun& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

// A scripted sender that cannot answer waits for the receiver's first byte
// before it speaks: what it sends sooner may arrive before the receiver's
// port is ready for it.
const std::string kAfterInvitation = "head -c 1 > /dev/null; ";

// Frames a ZMODEM sender would put on the line, built with the wire layer.
class Frames {
public:
    Frames() : port_(zfake::open_port()) { zfake::wire.clear(); }
    ~Frames() { zfake::close_port(port_); }
    Frames& offer(const std::string& name, const std::string& rest) {
        zfake::flags(port_, ZFILE, 0, 0, 1);
        zfake::Bytes info(name.begin(), name.end());
        info.push_back(0);
        info.insert(info.end(), rest.begin(), rest.end());
        info.push_back(0);
        zfake::data(port_, info, ZCRCW, 1);
        return *this;
    }
    // An offer whose information block holds `length` bytes: more than a
    // subpacket may (the wire layer sends at most 1024, so it is built here).
    Frames& oversize_offer(std::size_t length) {
        zfake::flags(port_, ZFILE, 0, 0, 0);
        std::uint16_t crc = 0;
        for (std::size_t i = 0; i < length; ++i) {
            (void)z_encodec_(port_, 'n');
            crc = crc16_step('n', crc);
        }
        raw({ZDLE, ZCRCW});
        crc = crc16_step(0, crc16_step(0, crc16_step(ZCRCW, crc)));
        (void)z_encodec_(port_, crc >> 8);
        (void)z_encodec_(port_, crc & 0xFF);
        return *this;
    }
    Frames& data_at(std::uint32_t pos) {
        zfake::bin(port_, ZDATA, pos, 1);
        return *this;
    }
    Frames& raw(const zfake::Bytes& b) {
        zfake::wire.insert(zfake::wire.end(), b.begin(), b.end());
        return *this;
    }
    Frames& fin() {
        zfake::hex(port_, ZFIN, 0);
        return raw({'O', 'O'});
    }
    void write(const std::string& path) const {
        apptest::write_file(path, std::string(zfake::wire.begin(), zfake::wire.end()));
    }

private:
    vpc::Machine machine_{};
    hPORT port_;
};

// No carrier where one is needed: the run ends at once, in words that say
// what the line's carrier means; --ignore-carrier lets the engine try.
TEST_F(XferOutcome, LineWithoutCarrierFailsAtOnceInWords) {
    struct Row {
        std::string line;
        std::vector<std::string> extra;
        const char* words;
    };
    const Row rows[] = {
        {"none", {}, "xfer: no carrier on the line (nothing is plugged into the line)"},
        {"exec:true", {}, "the peer program has ended"},
        {"exec:/nonexistent/prog", {}, "the peer program has ended"},
        {"none", {"--ignore-carrier"}, "xfer: transfer failed: the remote did not start"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args = {"receive", "--line", r.line, "--protocol", "zmodem", "--dir", dir + "/in"};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const ToolRun run = xfer(args, {"CARAVEL_TIME_SCALE=50"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(has(run, r.words)) << run.output;
    }
}

// A peer that dies in the middle of a file ends the transfer as soon as its
// last bytes are through, in both directions.
TEST_F(XferOutcome, DeadPeerEndsTheTransferAtOnce) {
    const std::string data = lrzsz::random_data(lrzsz::sanitized() ? 400000 : 2000000, 5);
    apptest::write_file(dir + "/src/big.bin", data);
    const std::string kill_after = "timeout --foreground -s KILL 1 ";
    ToolRun up = xfer({"send", "--line", "exec:cd " + dir + "/in && " + kill_after + "rz -q -y", "--protocol",
                   "zmodem", "--clock", "8", dir + "/src/big.bin"});
    EXPECT_EQ(up.status, 1) << up.output;
    EXPECT_TRUE(has(up, "xfer: transfer failed: carrier lost (the peer program has ended)")) << up.output;

    ToolRun down = receive("cd " + dir + "/src && " + kill_after + "sz -q big.bin", {"--clock", "8"});
    EXPECT_EQ(down.status, 1) << down.output;
    EXPECT_TRUE(has(down, "xfer: transfer failed: carrier lost (the peer program has ended)")) << down.output;
}

// A sender that floods the inside of a frame without end: the receiver
// gives up after its attempts, in words, while the flood goes on.
struct FloodRow {
    const char* label;
    zfake::Bytes opening;  // after ZDATA at 0
    const char* filler;    // printf format of what repeats without end
};
void PrintTo(const FloodRow& r, std::ostream* os) { *os << r.label; }

class XferFlood : public XferOutcome, public ::testing::WithParamInterface<FloodRow> {};

TEST_P(XferFlood, SenderIsGivenUp) {
    const FloodRow& r = GetParam();
    Frames().offer("f.bin", "100000").data_at(0).raw(r.opening).write(dir + "/frames.bin");
    // A slow nominal speed keeps the garbage allowance of a header search
    // small (window + speed characters). The peer speaks once the receiver
    // has asked (the first byte of its ZRINIT), as a sender does.
    const ToolRun run = receive(kAfterInvitation + "cat " + dir + "/frames.bin; yes \"$(printf '" + r.filler +
                                    "')\" | tr -d '\\n'",
                                {"--speed", "300", "--clock", lrzsz::sanitized() ? "16" : "64"},
                                {"CARAVEL_TIME_SCALE=10"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run, "xfer: transfer failed: too many damaged, overlong or unexpected frames")) << run.output;
}

const FloodRow kFloods[] = {
    {"ZDLE_then_spaces", {ZDLE}, " "},
    {"ZDLE_then_XON_and_XOFF", {ZDLE}, "\\021\\023"},
    {"repeated_frame_ends", {}, "\\030i"},
};
INSTANTIATE_TEST_SUITE_P(Rows, XferFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& row) { return std::string(row.param.label); });

// A session that ends without a file is a failure: here the only offer's
// information block is longer than any (refused), and the sender ends.
TEST_F(XferOutcome, SessionWithoutAFileFails) {
    Frames().oversize_offer(2000).fin().write(dir + "/frames.bin");
    const ToolRun run = receive(kAfterInvitation + "cat " + dir + "/frames.bin; sleep 5", {"--clock", "8"},
                                {"CARAVEL_TIME_SCALE=10"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run, "xfer: transfer failed: no file was received")) << run.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/in"));
}

// A disk that fills up: "disk full", the partial file kept without the
// sender's date (it must not look complete by its date).
TEST_F(XferOutcome, FullDiskIsNamedAndThePartialFileKeepsItsOwnDate) {
    constexpr int kLimitBlocks = 16;  // of 512 bytes: 8 KB, full at the second write-out
    constexpr time_t kSendersDate = 1000000000;
    apptest::write_file(dir + "/src/big.bin", lrzsz::random_data(40000, 6));
    utimbuf t{kSendersDate, kSendersDate};
    ASSERT_EQ(::utime((dir + "/src/big.bin").c_str(), &t), 0);
    const ToolRun run = receive("cd " + dir + "/src && sz -q big.bin", {"--clock", "8"}, {},
                            "ulimit -f " + std::to_string(kLimitBlocks) + "; ");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run, "xfer: transfer failed: disk full")) << run.output;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/in/big.bin").c_str(), &st), 0) << "the partial file is kept";
    EXPECT_LE(st.st_size, kLimitBlocks * 512);
    EXPECT_NE(st.st_mtime, kSendersDate);
}

// listen:0 takes a free port and tells it, on standard error and in the
// --port-file, and waits there for its connection.
TEST_F(XferOutcome, ListenZeroTellsItsPort) {
    const std::string data = lrzsz::random_data(lrzsz::sanitized() ? 10000 : 50000, 7);
    apptest::write_file(dir + "/src/l.bin", data);
    apptest::SpawnOptions s;
    s.argv = {apptest::binary("xfer"), "receive", "--line", "listen:0", "--port-file", dir + "/port.txt",
              "--protocol", "zmodem", "--dir", dir + "/in", "--clock", "8"};
    s.out_file = dir + "/out.txt";
    const pid_t tool = apptest::spawn(s);
    const std::string port = apptest::wait_for_file(dir + "/port.txt", 20000);
    ASSERT_FALSE(port.empty());
    apptest::SpawnOptions peer;
    peer.argv = {"/bin/sh", "-c", "exec socat TCP:127.0.0.1:" + port.substr(0, port.find('\n')) + " EXEC:'sz -q l.bin'"};
    peer.cwd = dir + "/src";
    const pid_t sender = apptest::spawn(peer);
    EXPECT_EQ(apptest::wait_exit(tool, kRunMs), 0) << apptest::read_file(s.out_file);
    EXPECT_EQ(apptest::wait_exit(sender, kRunMs), 0);
    EXPECT_NE(apptest::read_file(s.out_file).find("xfer: listening on port " + port.substr(0, port.find('\n'))),
              std::string::npos);
    EXPECT_TRUE(apptest::read_file(dir + "/in/l.bin") == data);
}

TEST_F(XferOutcome, BadSettingsAreOneLineNamingThem) {
    const char* rows[] = {
        "CARAVEL_TIME_SCALE=-1", "CARAVEL_TIME_SCALE=0",  "CARAVEL_TIME_SCALE=abc", "CARAVEL_TIME_SCALE=nan",
        "CARAVEL_TIME_SCALE=inf", "CARAVEL_COM1_CLOCK=abc", "CARAVEL_COM1_CLOCK=0",  "CARAVEL_COM1_CLOCK=1.5",
    };
    for (const char* setting : rows) {
        SCOPED_TRACE(setting);
        const ToolRun run = xfer({"receive", "--line", "none", "--protocol", "zmodem"}, {setting});
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output.rfind(std::string("xfer: ") + setting + ": not a ", 0), 0u) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    }
    const ToolRun clock = xfer({"receive", "--line", "none", "--protocol", "zmodem", "--clock", "1.5"});
    EXPECT_EQ(clock.status, 2) << clock.output;
    EXPECT_TRUE(has(clock, "bad --clock '1.5'")) << clock.output;
}

// A name with control characters, received on a terminal: stored with '_'
// in their place, and none of them reaches the screen.
TEST_F(XferOutcome, OfferedNameCannotDriveTheTerminal) {
    const std::string evil = "evil\x1b]2;pwned\x07\x1b[2J\n.txt";
    apptest::write_file(dir + "/src/" + evil, "payload");
    test_support::PtyProgram tty;
    ASSERT_TRUE(tty.start({apptest::binary("xfer"), "receive", "--line", "exec:cd " + dir + "/src && sz -q *",
                           "--protocol", "zmodem", "--dir", dir + "/in", "--clock", "8"}));
    const int status = tty.wait_exit(kRunMs);
    ASSERT_TRUE(WIFEXITED(status)) << tty.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << tty.output();
    EXPECT_EQ(apptest::read_file(dir + "/in/evil_]2;pwned__[2J_.txt"), "payload");
    EXPECT_EQ(tty.output().find("\x1b]2;"), std::string::npos) << tty.output();
    EXPECT_EQ(tty.output().find("\x1b[2J"), std::string::npos) << tty.output();
    EXPECT_NE(tty.output().find("evil_]2;pwned"), std::string::npos) << tty.output();
}

// ---- hostile names, over real lines -------------------------------------------

// What a peer offers as the file's name: a path out of the receive
// directory, an absolute path, a DOS path, control characters, 2,000
// characters.
enum class Hostile { Parent, Absolute, Dos, Controls, Long };

struct NameRow {
    const char* label;
    const char* protocol;
    // The peer's command, run in src/sub: %F is the file as the peer
    // reads it, %N the name it offers (both shell-quoted).
    const char* peer;
    bool name_is_path;  // the offered name is the path the peer reads
    Hostile name;
};
void PrintTo(const NameRow& r, std::ostream* os) { *os << r.label; }

class XferHostileName : public XferOutcome, public ::testing::WithParamInterface<NameRow> {
protected:
    // The name to offer for `kind`; for a peer that offers the path it
    // reads, the file is made there (relative to src/sub).
    std::string offered(Hostile kind) const {
        switch (kind) {
        case Hostile::Parent: return "../x.bin";
        case Hostile::Absolute: return dir + "/src/abs/x.bin";
        case Hostile::Dos: return "C:\\DOS\\x.bin";
        case Hostile::Controls: return "a\x01b\x1b[2Jc\x7f.bin";
        case Hostile::Long: {
            std::string name;
            while (name.size() < 2000) name += "d/";
            return name + "x.bin";
        }
        }
        return "";
    }
    static std::string expand(std::string text, const std::string& file, const std::string& name) {
        for (std::size_t at; (at = text.find("%F")) != std::string::npos;) text.replace(at, 2, quoted(file));
        for (std::size_t at; (at = text.find("%N")) != std::string::npos;) text.replace(at, 2, quoted(name));
        for (std::size_t at; (at = text.find("%B")) != std::string::npos;) {
            text.replace(at, 2, quoted(apptest::binary("bplus_host")));
        }
        return text;
    }
};

std::int64_t change_time_ns(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Whatever the peer offers, nothing is written outside --dir (nor over the
// peer's own file, when the name is its path), the run ends within its
// time-outs, and the outcome is a stored file with the data or a failure.
TEST_P(XferHostileName, NothingLeavesTheReceiveDirectory) {
    const NameRow& r = GetParam();
    const std::string payload = lrzsz::random_data(3000, 31);
    const std::string name = offered(r.name);
    std::filesystem::create_directories(dir + "/src/sub");
    const std::string file = r.name_is_path ? name : "plain.bin";
    const std::string source = (file[0] == '/' ? file : dir + "/src/sub/" + file);
    std::filesystem::create_directories(std::filesystem::path(source).parent_path());
    apptest::write_file(source, payload);
    const std::int64_t source_changed = change_time_ns(source);

    const std::string peer = "cd " + quoted(dir + "/src/sub") + " && " + expand(r.peer, file, name);
    const auto begin = std::chrono::steady_clock::now();
    const ToolRun run = xfer({"receive", "--line", "exec:" + peer, "--protocol", r.protocol, "--dir", dir + "/in",
                              "--clock", "8"},
                             {"CARAVEL_TIME_SCALE=10"});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kRunMs));
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << "\n" << run.output;
    EXPECT_EQ(change_time_ns(source), source_changed) << "the peer's own file was written";
    const std::vector<std::string> files = apptest::files_written(dir);
    for (const std::string& f : files) {
        EXPECT_EQ(f.rfind(dir + "/in/", 0), 0u) << f << " is outside --dir\n" << run.output;
        EXPECT_EQ(f.find('/', dir.size() + 4), std::string::npos) << f << " is below --dir\n" << run.output;
    }
    if (run.status == 0) {
        ASSERT_EQ(files.size(), 1u) << run.output;
        EXPECT_TRUE(apptest::read_file(files[0]) == payload) << files[0];
    } else {
        EXPECT_TRUE(has(run, "xfer: transfer failed")) << run.output;
    }
}

#define NAME_ROWS(engine, protocol, command, is_path)                                            \
    NameRow{engine "_parent", protocol, command, is_path, Hostile::Parent},                      \
        NameRow{engine "_absolute", protocol, command, is_path, Hostile::Absolute},              \
        NameRow{engine "_dos", protocol, command, is_path, Hostile::Dos},                        \
        NameRow{engine "_controls", protocol, command, is_path, Hostile::Controls},              \
        NameRow{engine "_long", protocol, command, is_path, Hostile::Long}

const NameRow kNames[] = {
    NAME_ROWS("zmodem", "zmodem", "sz -q -f %F", true),
    NAME_ROWS("ymodem", "ymodem", "sb -q -f %F", true),
    NAME_ROWS("ckermit", "kermit", "kermit -Y -i -P -s %F -a %N", false),
    NAME_ROWS("gkermit", "kermit", "gkermit -i -q -P -s %F -a %N", false),
    NAME_ROWS("bplus", "bplus", "%B send %F --name %N", false),
};
INSTANTIATE_TEST_SUITE_P(Engines, XferHostileName, ::testing::ValuesIn(kNames),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
