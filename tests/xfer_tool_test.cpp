// The `xfer` tool as a process: its help and the failures it must name.
#include <string>
#include <vector>

#include "support/app_process.h"
#include "xfer/xfer.h"

#include <gtest/gtest.h>

namespace {

struct Run {
    int status = -1;
    std::string output;  // stdout and stderr together
};

class XferTool : public ::testing::Test {
protected:
    void SetUp() override { dir_ = apptest::make_temp_dir(); }
    void TearDown() override { apptest::remove_tree(dir_); }

    Run run(std::vector<std::string> args) {
        args.insert(args.begin(), apptest::binary("xfer"));
        apptest::SpawnSpec spec;
        spec.argv = args;
        spec.cwd = dir_;
        spec.out_file = dir_ + "/out.txt";
        const pid_t pid = apptest::spawn(spec);
        Run r;
        r.status = apptest::wait_exit(pid, 20000);
        r.output = apptest::read_file(spec.out_file);
        return r;
    }
    // A failure: exit status 2 or 3 and exactly one line that names the cause.
    void expect_failure(const Run& r, int status, const std::string& cause) {
        EXPECT_EQ(r.status, status) << r.output;
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
        ASSERT_FALSE(r.output.empty());
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "not one line: " << r.output;
        EXPECT_EQ(r.output.rfind("xfer: ", 0), 0u) << r.output;
    }

    std::string dir_;
};

TEST_F(XferTool, HelpDocumentsEverything) {
    const Run r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"xfer send", "xfer receive", "--line", "tty:", "exec:", "tcp:", "listen:", "modem", "--protocol",
          "--speed", "--data-bits", "--parity", "--stop-bits", "--clock", "--dir", "--as", "--protect",
          "Esc", "CARAVEL_TIME_SCALE", "CARAVEL_COM1_CLOCK", "Exit status", "ascii", "bplus", "kermit",
          "xmodem-crc", "xmodem-1k", "ymodem-g", "zmodem"}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << "help lacks " << text;
    }
    EXPECT_EQ(run({"send", "--help"}).output, r.output);
}

TEST_F(XferTool, CommandLineMistakes) {
    apptest::write_file(dir_ + "/f.bin", "data");
    struct Row {
        std::vector<std::string> args;
        const char* cause;
    };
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
        SCOPED_TRACE(r.cause);
        expect_failure(run(r.args), 2, r.cause);
    }
}

TEST_F(XferTool, MissingFileIsNamed) {
    apptest::write_file(dir_ + "/f.bin", "data");
    expect_failure(run({"send", "--line", "none", "--protocol", "zmodem", "f.bin", "nope.bin"}), 2,
                   "cannot read 'nope.bin': no such file");
    expect_failure(run({"receive", "--line", "none", "--protocol", "zmodem", "--dir", "nodir"}), 2,
                   "--dir 'nodir' is not a directory");
}

TEST_F(XferTool, BadLineSpecIsNamed) {
    apptest::write_file(dir_ + "/f.bin", "data");
    expect_failure(run({"send", "--line", "bogus:xyz", "--protocol", "zmodem", "f.bin"}), 3,
                   "bad line spec 'bogus:xyz'");
    expect_failure(run({"receive", "--line", "tty:/nonexistent/tty", "--protocol", "xmodem"}), 3,
                   "bad line spec 'tty:/nonexistent/tty'");
}

TEST_F(XferTool, ProtocolsWithoutAnEngineAreRefused) {
    apptest::write_file(dir_ + "/f.bin", "data");
    const std::pair<const char*, std::int16_t> names[] = {
        {"ascii", XFER_PROTO_ASCII},   {"bplus", XFER_PROTO_BPLUS_0},    {"kermit", XFER_PROTO_KERMIT},
        {"xmodem", XFER_PROTO_XMODEM}, {"ymodem-g", XFER_PROTO_YMODEM_G}, {"zmodem", XFER_PROTO_ZMODEM},
    };
    for (const auto& [name, number] : names) {
        if (xfer_engine_built(number)) continue;
        SCOPED_TRACE(name);
        expect_failure(run({"send", "--line", "none", "--protocol", name, "f.bin"}), 2,
                       std::string("protocol '") + name + "' is not built into this program");
    }
}

}  // namespace
