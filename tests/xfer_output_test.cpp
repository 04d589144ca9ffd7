// What `xfer` prints when its standard output is not a terminal (a pipe, a
// log): one line per event, never a carriage return, byte counts at most a
// few times a second with the last one always there, the outcome last;
// --quiet prints the outcome alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/host_programs.h"
#include "support/lrzsz.h"
#include "xfer/xfer.h"

namespace {

class XferOutput : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = apptest::make_temp_dir();
        std::filesystem::create_directory(dir_ + "/peer");
        apptest::write_file(dir_ + "/data.bin", apptest::random_bytes(kBytes, 5));
    }
    void TearDown() override { apptest::remove_tree(dir_); }

    // Sends data.bin to rz; standard output alone goes to the returned text.
    std::string send(const std::vector<std::string>& extra, int* status, double* seconds) {
        apptest::SpawnOptions s;
        s.argv = {apptest::binary("xfer"), "send", "--line", "exec:rz -q -y", "--protocol", "zmodem",
                  "--clock", "4", dir_ + "/data.bin"};
        s.argv.insert(s.argv.end(), extra.begin(), extra.end());
        s.argv = {"/bin/sh", "-c", shell_words(s.argv) + " 2>" + dir_ + "/errors.txt"};
        s.cwd = dir_ + "/peer";
        s.out_file = dir_ + "/out.txt";
        const auto start = std::chrono::steady_clock::now();
        *status = apptest::wait_exit(apptest::spawn(s), 60000);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return apptest::read_file(dir_ + "/out.txt");
    }

    static std::string shell_words(const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words) out += "'" + w + "' ";
        return out;
    }

    static constexpr std::size_t kBytes = lrzsz::sanitized() ? 30000 : 120000;
    std::string dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(XferOutput, OneLinePerEventOffATerminal) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    int status = -1;
    double seconds = 0;
    const std::string out = send({}, &status, &seconds);
    ASSERT_EQ(status, 0) << out << apptest::read_file(dir_ + "/errors.txt");
    EXPECT_TRUE(apptest::file_holds(dir_ + "/peer/data.bin", apptest::read_file(dir_ + "/data.bin")));
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');

    const std::vector<std::string> lines = lines_of(out);
    std::size_t counts = 0;
    std::string last_count;
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.empty()) << out;
        if (line.rfind("Bytes ", 0) == 0) {
            ++counts;
            last_count = line;
        }
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "File Name: " + dir_ + "/data.bin"), lines.end()) << out;
    // Four a second at most (and the first and last), whatever the speed.
    EXPECT_LE(counts, static_cast<std::size_t>(seconds * 4) + 2) << out;
    EXPECT_EQ(last_count, "Bytes " + std::to_string(kBytes)) << out;
    EXPECT_EQ(lines.back(), "xfer: transfer completed");
}

TEST_F(XferOutput, QuietPrintsOnlyTheOutcome) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    int status = -1;
    double seconds = 0;
    EXPECT_EQ(send({"--quiet"}, &status, &seconds), "xfer: transfer completed\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(apptest::read_file(dir_ + "/errors.txt"), "");
}

}  // namespace
