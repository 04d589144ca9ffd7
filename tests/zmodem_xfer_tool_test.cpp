// ZMODEM through the `xfer` tool against lrzsz, both directions, as
// processes: exit status 0 and byte-exact files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace {

constexpr int kRunMs = 120000;

// The line's clock multiple: receiving must keep up with sz's pace.
int run_xfer(std::vector<std::string> args, const std::string& cwd, const std::string& out) {
    // The subcommand must come first in args: it is read here to pick the clock, and args may not
    // be empty.
    const bool receive = args[0] == "receive";
    args.push_back("--clock");
    // Sending runs at 32 in each build, while receiving drops from 8 to 1 when lrzsz::sanitized()
    // is true.
    args.push_back(receive ? (lrzsz::sanitized() ? "1" : "8") : "32");
    apptest::SpawnOptions s;
    s.argv.push_back(apptest::binary("xfer"));
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = cwd;
    s.out_file = out;
    const pid_t pid = apptest::spawn(s);
    return apptest::wait_exit(pid, kRunMs);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own pair of
// directories: xfer runs in ours, and the lrzsz command changes into theirs.
class ZXferTool : public ::testing::Test {
protected:
    void SetUp() override {
        ours = apptest::make_temp_dir();
        theirs = apptest::make_temp_dir();
        // The log lies inside ours, so TearDown removes it with the directory; a test has to read
        // it before then.
        log = ours + "/.xfer.out";
    }
    void TearDown() override {
        apptest::remove_tree(ours);
        apptest::remove_tree(theirs);
    }
    std::string ours, theirs, log;
};

TEST_F(ZXferTool, SendToRz) {
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(300000, 41);
    apptest::write_file(ours + "/up.bin", data);
    // The path is wrapped in single quotes for the shell, which holds only while the temporary
    // path contains no single quote itself.
    const int rc = run_xfer({"send", "--line", "exec:cd '" + theirs + "' && rz -q -y", "--protocol", "zmodem",
                             ours + "/up.bin"},
                            ours, log);
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300 kB strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(apptest::read_file(theirs + "/up.bin") == data);
}

TEST_F(ZXferTool, ReceiveFromSz) {
    const std::string data = lrzsz::text_data(300000, 42) + lrzsz::tricky_data();
    apptest::write_file(theirs + "/down.txt", data);
    // A third directory keeps the received copy apart from the source of the same name. The
    // fixture doesn't know about it, so the test removes it itself; the EXPECT checks don't return
    // early, so that line is still reached after a failure.
    const std::string in = apptest::make_temp_dir();
    const int rc = run_xfer({"receive", "--line", "exec:cd '" + theirs + "' && sz -q down.txt", "--protocol",
                             "zmodem", "--dir", in},
                            ours, log);
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    EXPECT_TRUE(apptest::read_file(in + "/down.txt") == data);
    apptest::remove_tree(in);
}

// Both directions at clock multiples from the true rate to far beyond what
// the program keeps up with: the line must deliver in bursts the receive ring
// takes (no overrun of the ring, no stall), byte-exact. Sizes keep each case
// to about a second or two.
struct Multiple {
    int clock;
    std::size_t bytes;           // normal build
    std::size_t sanitized_bytes; // sanitizer builds
};

class ZXferToolClock : public ZXferTool, public ::testing::WithParamInterface<Multiple> {
protected:
    // Takes the clock from the test parameter for both directions, so sanitizer builds run at the
    // same multiple and only the amount of data shrinks.
    int run_at(std::vector<std::string> args) {
        args.push_back("--clock");
        args.push_back(std::to_string(GetParam().clock));
        apptest::SpawnOptions s;
        s.argv.push_back(apptest::binary("xfer"));
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.cwd = ours;
        s.out_file = log;
        return apptest::wait_exit(apptest::spawn(s), kRunMs);
    }
    std::size_t size() const {
        // For the x256 case this gives 4u << 20 = 4194304 bytes normally and 512u << 10 = 524288
        // in sanitizer builds.
        return lrzsz::sanitized() ? GetParam().sanitized_bytes : GetParam().bytes;
    }
};

TEST_P(ZXferToolClock, SzToOurReceiverIsExact) {
    const std::string data = lrzsz::random_data(size(), 43);
    apptest::write_file(theirs + "/down.bin", data);
    const std::string in = apptest::make_temp_dir();
    const int rc = run_at({"receive", "--line", "exec:cd '" + theirs + "' && sz -q down.bin", "--protocol", "zmodem",
                           "--dir", in});
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    EXPECT_TRUE(apptest::read_file(in + "/down.bin") == data) << "clock x" << GetParam().clock;
    apptest::remove_tree(in);
}

TEST_P(ZXferToolClock, OurSenderToRzIsExact) {
    const std::string data = lrzsz::random_data(size(), 44);
    apptest::write_file(ours + "/up.bin", data);
    const int rc =
        run_at({"send", "--line", "exec:cd '" + theirs + "' && rz -q -y", "--protocol", "zmodem", ours + "/up.bin"});
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    EXPECT_TRUE(apptest::read_file(theirs + "/up.bin") == data) << "clock x" << GetParam().clock;
}

// Each entry runs both TEST_P bodies, so four multiples make eight cases.
INSTANTIATE_TEST_SUITE_P(Multiples, ZXferToolClock,
                         ::testing::Values(Multiple{1, 12000, 6000}, Multiple{16, 200000, 60000},
                                           Multiple{256, 4u << 20, 512u << 10},
                                           Multiple{4096, 4u << 20, 512u << 10}),
                         [](const ::testing::TestParamInfo<Multiple>& i) {
                             // Clock 16 yields the suffix "x16". GoogleTest needs these suffixes
                             // to be unique and free of punctuation, so two entries can't share a
                             // clock value.
                             return "x" + std::to_string(i.param.clock);
                         });

}  // namespace
