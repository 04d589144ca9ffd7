// The XMODEM family through the `xfer` tool against lrzsz, as processes:
// the protocol names both ways (plain YMODEM, with its names, --protect and
// --as, is a row of xfer_tool_test); a DOS path from the sender lands in
// --dir; a cancelled transfer exits 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace {

constexpr int kRunMs = 120000;

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun run_xfer(std::vector<std::string> args, const std::string& cwd, const std::string& out, double clock) {
    args.push_back("--clock");
    args.push_back(std::to_string(static_cast<int>(clock)));
    apptest::SpawnOptions s;
    s.argv.push_back(apptest::binary("xfer"));
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = cwd;
    s.out_file = out;
    ToolRun r;
    r.status = apptest::wait_exit(apptest::spawn(s), kRunMs);
    r.output = apptest::read_file(out);
    return r;
}

class XXferTool : public ::testing::Test {
protected:
    void SetUp() override {
        ours = apptest::make_temp_dir();
        theirs = apptest::make_temp_dir();
        in = ours + "/in";
        std::filesystem::create_directory(in);
        log = ours + "/.xfer.out";
    }
    void TearDown() override {
        apptest::remove_tree(ours);
        apptest::remove_tree(theirs);
    }
    // A stream is not held back by the sender, so our receiver must keep up
    // with the line: slower under ThreadSanitizer.
    ToolRun receive(const std::string& peer, const std::string& protocol, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"receive", "--line", "exec:cd '" + theirs + "' && " + peer,
                                         "--protocol", protocol, "--dir", in};
        args.insert(args.end(), extra.begin(), extra.end());
        const bool stream = protocol == "ymodem-g";
        return run_xfer(args, ours, log, stream && lrzsz::thread_sanitized() ? 1 : stream && lrzsz::sanitized() ? 2 : 8);
    }
    ToolRun send(const std::string& peer, const std::string& protocol, const std::vector<std::string>& files) {
        std::vector<std::string> args = {"send", "--line", "exec:cd '" + theirs + "' && " + peer, "--protocol",
                                         protocol};
        args.insert(args.end(), files.begin(), files.end());
        return run_xfer(args, ours, log, 32);
    }
    std::string ours, theirs, in, log;
};

struct ToolWay {
    const char* protocol;
    const char* receiver;  // lrzsz receiving what we send
    const char* sender;    // lrzsz sending to us
    bool padded;           // XMODEM: the file arrives with its padding
};

const ToolWay kToolWays[] = {
    {"xmodem", "rx -q up.bin", "sx -q down.bin", true},
    {"xmodem-crc", "rx -q -c up.bin", "sx -q down.bin", true},
    {"xmodem-1k", "rx -q -c up.bin", "sx -q -k down.bin", true},
    // rb answers "C": the streaming send goes over to acknowledged YMODEM.
    {"ymodem-g", "rb -q -y", "sb -q -k down.bin", false},
};

void PrintTo(const ToolWay& w, std::ostream* os) { *os << w.protocol; }

class XXferToolWays : public XXferTool, public ::testing::WithParamInterface<ToolWay> {};

TEST_P(XXferToolWays, SendAndReceive) {
    const ToolWay& w = GetParam();
    const std::string up = lrzsz::random_data(20000, 51), down = lrzsz::random_data(30000, 52);
    apptest::write_file(ours + "/up.bin", up);
    const ToolRun s = send(w.receiver, w.protocol, {ours + "/up.bin"});
    EXPECT_EQ(s.status, 0) << s.output;
    const std::string got_up = apptest::read_file(theirs + "/up.bin");
    EXPECT_TRUE(w.padded ? got_up.compare(0, up.size(), up) == 0 && got_up.size() > up.size() : got_up == up);

    apptest::write_file(theirs + "/down.bin", down);
    const std::vector<std::string> as = w.padded ? std::vector<std::string>{"--as", "down.bin"}
                                                 : std::vector<std::string>{};
    const ToolRun r = receive(w.sender, w.protocol, as);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string got_down = apptest::read_file(in + "/down.bin");
    EXPECT_TRUE(w.padded ? got_down.compare(0, down.size(), down) == 0 : got_down == down) << got_down.size();
}

INSTANTIATE_TEST_SUITE_P(Protocols, XXferToolWays, ::testing::ValuesIn(kToolWays), [](const auto& row) {
    std::string n = row.param.protocol;
    for (char& c : n) {
        if (c == '-') c = '_';
    }
    return n;
});

// A DOS path from the sender, as sb -f offers a file of that name: only
// its last component names the file, inside --dir.
TEST_F(XXferTool, ADosPathLandsInTheReceiveDirectory) {
    apptest::write_file(theirs + "/C:\\DOS\\X.EXE", "dos");
    const ToolRun r = receive("sb -q -f 'C:\\DOS\\X.EXE'", "ymodem");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(apptest::read_file(in + "/X.EXE"), "dos");
    std::vector<std::string> elsewhere;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ours)) {
        if (e.is_regular_file() && e.path() != in + "/X.EXE" && e.path() != log) {
            elsewhere.push_back(e.path().string());
        }
    }
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.front();
}

// A name longer than block 0 (sb -f with a 2,000-character path) has no
// end inside the block: the transfer fails and says that the name is the
// trouble.
TEST_F(XXferTool, ANameLongerThanBlockZeroIsRefusedByName) {
    std::string path;
    while (path.size() < 2000) path += "d/";
    std::filesystem::create_directories(theirs + "/" + path);
    apptest::write_file(theirs + "/" + path + "x.bin", "long");
    const ToolRun r = receive("sb -q -f '" + path + "x.bin'", "ymodem");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("xfer: transfer failed: no usable name for the incoming file"), std::string::npos)
        << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(in)) << "nothing stored";
}

// A peer that cancels, again and again (what arrives before our side
// listens is lost): both directions end with exit status 1 and say why.
TEST_F(XXferTool, ACancelledTransferExitsOne) {
    const std::string cancel = "for i in 1 2 3 4 5 6 7 8; do printf '\\030\\030'; sleep 0.3; done";
    apptest::write_file(ours + "/up.bin", "data");
    const ToolRun s = send(cancel, "ymodem", {ours + "/up.bin"});
    EXPECT_EQ(s.status, 1) << s.output;
    EXPECT_NE(s.output.find("cancelled by the remote"), std::string::npos) << s.output;
    const ToolRun r = receive(cancel, "xmodem-crc");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cancelled by the remote"), std::string::npos) << r.output;
}

}  // namespace
