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
    const bool receive = args[0] == "receive";
    args.push_back("--clock");
    args.push_back(receive ? (lrzsz::sanitized() ? "1" : "8") : "32");
    apptest::SpawnOptions s;
    s.argv.push_back(apptest::binary("xfer"));
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = cwd;
    s.out_file = out;
    const pid_t pid = apptest::spawn(s);
    return apptest::wait_exit(pid, kRunMs);
}

class ZXferTool : public ::testing::Test {
protected:
    void SetUp() override {
        ours = apptest::make_temp_dir();
        theirs = apptest::make_temp_dir();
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
    const int rc = run_xfer({"send", "--line", "exec:cd '" + theirs + "' && rz -q -y", "--protocol", "zmodem",
                             ours + "/up.bin"},
                            ours, log);
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    EXPECT_TRUE(apptest::read_file(theirs + "/up.bin") == data);
}

TEST_F(ZXferTool, ReceiveFromSz) {
    const std::string data = lrzsz::text_data(300000, 42) + lrzsz::tricky_data();
    apptest::write_file(theirs + "/down.txt", data);
    const std::string in = apptest::make_temp_dir();
    const int rc = run_xfer({"receive", "--line", "exec:cd '" + theirs + "' && sz -q down.txt", "--protocol",
                             "zmodem", "--dir", in},
                            ours, log);
    EXPECT_EQ(rc, 0) << apptest::read_file(log);
    EXPECT_TRUE(apptest::read_file(in + "/down.txt") == data);
    apptest::remove_tree(in);
}

}  // namespace
