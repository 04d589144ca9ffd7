// ZMODEM against lrzsz on a pseudo-terminal line: our sender to rz and sz
// to our receiver, byte-exact, for the file set and the options that
// matter (escaping, windows, CRC-16, resume), plus Esc during a send.
#include "caravel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"

namespace {

// UART clock multiples: a fast line for the suite. Our receiver must keep
// up with the line (sz's output is buffered ahead of it, so a lost byte
// means a resynchronisation through that backlog); sending is paced by our
// own side and can run faster.
constexpr double kClockSend = 32;
constexpr double kClockReceive = lrzsz::sanitized() ? 1 : 8;
constexpr int kPeerWaitMs = 30000;

struct FileCase {
    const char* label;
    std::size_t size;
    int kind;  // 0 random, 1 text, 2 every byte value and escape runs
    bool big;  // left out of sanitizer builds
};

std::string make_data(const FileCase& c) {
    switch (c.kind) {
    case 0: return lrzsz::random_data(c.size, static_cast<unsigned>(c.size) + 7);
    case 1: return lrzsz::text_data(c.size, static_cast<unsigned>(c.size) + 11);
    default: return lrzsz::tricky_data();
    }
}

const FileCase kFiles[] = {
    {"empty", 0, 0, false},          {"one_byte", 1, 0, false},
    {"r1023", 1023, 0, false},       {"r1024", 1024, 0, false},
    {"r1025", 1025, 0, false},       {"t1023", 1023, 1, false},
    {"t1025", 1025, 1, false},       {"r64k", 65536, 0, false},
    {"t64k", 65536, 1, false},       {"every_byte", 0, 2, false},
    {"r5m", 5 * 1024 * 1024, 0, true}, {"t5m", 5 * 1024 * 1024, 1, true},
};

class ZLrzsz : public transfer_test::PeerDirsTest<> {
protected:
    // Sends the named files of `ours` to `rz_command` running in `theirs`.
    void send_to_rz(const std::vector<std::string>& names, const std::string& rz_command) {
        vpc::Machine machine{};
        lrzsz::PeerLine line(theirs, rz_command, kClockSend);
        ASSERT_TRUE(line.ok()) << line.error();
        std::vector<std::string> paths;
        for (const auto& n : names) paths.push_back(ours + "/" + n);
        const std::int16_t r = lrzsz::send_files(line.port(), paths);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(line.port()->xfer_result, 0);
        EXPECT_EQ(line.peer_status(kPeerWaitMs), 0) << "rz's exit status";
    }
    // Receives from `sz_command` running in `theirs` into `ours`.
    std::int16_t receive_from_sz(const std::string& sz_command, int* peer_rc) {
        vpc::Machine machine{};
        lrzsz::PeerLine line(theirs, sz_command, kClockReceive);
        EXPECT_TRUE(line.ok()) << line.error();
        if (!line.ok()) return -9999;
        const std::int16_t r = lrzsz::in_dir(ours, [&] { return lrzsz::receive_files(line.port()); });
        EXPECT_EQ(line.port()->xfer_result, 0);
        *peer_rc = line.peer_status(kPeerWaitMs);
        return r;
    }

};

class ZLrzszFiles : public ZLrzsz, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ZLrzszFiles, OurSenderToRz) {
    const FileCase& c = GetParam();
    if (c.big && lrzsz::sanitized()) GTEST_SKIP() << "big file: normal build only";
    const std::string data = make_data(c);
    apptest::write_file(ours + "/" + c.label + ".bin", data);
    send_to_rz({std::string(c.label) + ".bin"}, "rz -q -y");
    EXPECT_TRUE(apptest::read_file(theirs + "/" + c.label + ".bin") == data) << "contents differ";
}

TEST_P(ZLrzszFiles, SzToOurReceiver) {
    const FileCase& c = GetParam();
    if (c.big && lrzsz::sanitized()) GTEST_SKIP() << "big file: normal build only";
    const std::string data = make_data(c);
    const std::string name = std::string(c.label) + ".bin";
    apptest::write_file(theirs + "/" + name, data);
    int rc = -1;
    EXPECT_EQ(receive_from_sz("sz -q " + name, &rc), 0);
    EXPECT_EQ(rc, 0) << "sz's exit status";
    EXPECT_TRUE(apptest::read_file(ours + "/" + name) == data) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Files, ZLrzszFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ZLrzsz, BatchOfThreeBothWays) {
    const std::string a = lrzsz::random_data(3000, 1), b = lrzsz::text_data(70000, 2), c = lrzsz::tricky_data();
    apptest::write_file(ours + "/a.bin", a);
    apptest::write_file(ours + "/b.txt", b);
    apptest::write_file(ours + "/c.dat", c);
    send_to_rz({"a.bin", "b.txt", "c.dat"}, "rz -q -y");
    EXPECT_TRUE(apptest::read_file(theirs + "/a.bin") == a);
    EXPECT_TRUE(apptest::read_file(theirs + "/b.txt") == b);
    EXPECT_TRUE(apptest::read_file(theirs + "/c.dat") == c);

    apptest::remove_tree(ours);
    ours = apptest::make_temp_dir();
    int rc = -1;
    EXPECT_EQ(receive_from_sz("sz -q a.bin b.txt c.dat", &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(apptest::read_file(ours + "/a.bin") == a);
    EXPECT_TRUE(apptest::read_file(ours + "/b.txt") == b);
    EXPECT_TRUE(apptest::read_file(ours + "/c.dat") == c);
}

// rz takes the file's date and mode from the file information: a sent file
// keeps its modification time and arrives readable by others.
TEST_F(ZLrzsz, OurSenderToRzKeepsTheDateAndMode) {
    apptest::write_file(ours + "/dated.bin", lrzsz::random_data(2000, 5));
    constexpr time_t kDate = 1000000000;  // 2001-09-09 01:46:40 UTC
    const struct timeval times[2] = {{kDate, 0}, {kDate, 0}};
    ASSERT_EQ(utimes((ours + "/dated.bin").c_str(), times), 0);
    send_to_rz({"dated.bin"}, "rz -q -y");
    struct stat st{};
    ASSERT_EQ(stat((theirs + "/dated.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kDate);
    EXPECT_EQ(st.st_mode & 0044, 0044) << std::oct << st.st_mode;
}

TEST_F(ZLrzsz, RzAskingForEscapedControlCharacters) {
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(40000, 5);
    apptest::write_file(ours + "/e.bin", data);
    send_to_rz({"e.bin"}, "rz -q -y -e");
    EXPECT_TRUE(apptest::read_file(theirs + "/e.bin") == data);
}

struct SzOption {
    const char* label;
    const char* options;
};

class ZLrzszOptions : public ZLrzsz, public ::testing::WithParamInterface<SzOption> {};

TEST_P(ZLrzszOptions, SzWithOption) {
    const std::string data = lrzsz::tricky_data() + lrzsz::random_data(150000, 9);
    apptest::write_file(theirs + "/o.bin", data);
    int rc = -1;
    EXPECT_EQ(receive_from_sz(std::string("sz -q ") + GetParam().options + " o.bin", &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(apptest::read_file(ours + "/o.bin") == data);
}

const SzOption kOptions[] = {
    {"escape_all", "-e"}, {"window_2048", "-w 2048"}, {"crc16", "-o"}, {"binary", "-b"},
};
INSTANTIATE_TEST_SUITE_P(Options, ZLrzszOptions, ::testing::ValuesIn(kOptions),
                         [](const auto& row) { return std::string(row.param.label); });

// A partial file on our side continues at its size when sz asks for crash
// recovery (-r); a binary offer (-b) of a name that exists here is a new
// file, written from the start and never spliced onto the old bytes.
TEST_F(ZLrzsz, ResumeContinuesAPartialFileAndBinaryRewritesIt) {
    const std::string data = lrzsz::random_data(lrzsz::sanitized() ? 30000 : 200000, 21);
    const std::pair<const char*, std::string> rows[] = {
        {"-r", data.substr(0, 17777)},
        {"-b", std::string(1000, '\0')},
    };
    for (const auto& [opt, local] : rows) {
        apptest::write_file(theirs + "/r.bin", data);
        apptest::write_file(ours + "/r.bin", local);
        int rc = -1;
        EXPECT_EQ(receive_from_sz(std::string("sz -q ") + opt + " r.bin", &rc), 0) << opt;
        EXPECT_EQ(rc, 0) << opt;
        EXPECT_TRUE(apptest::read_file(ours + "/r.bin") == data) << opt;
    }
}

// A reception from offset 0 into a longer existing file leaves exactly the
// new data (the old tail is cut).
TEST_F(ZLrzsz, OverwriteOfALongerFileLeavesNoOldTail) {
    const std::string data = lrzsz::random_data(5000, 3);
    apptest::write_file(theirs + "/w.bin", data);
    apptest::write_file(ours + "/w.bin", lrzsz::random_data(20000, 4));
    int rc = -1;
    EXPECT_EQ(receive_from_sz("sz -q w.bin", &rc), 0);
    EXPECT_TRUE(apptest::read_file(ours + "/w.bin") == data);
}

std::int16_t press_esc_midway(hPORT, std::int16_t code, std::intptr_t value) {
    static bool pressed = false;
    if (code == XFER_BYTES && value > 200000 && !pressed) {
        pressed = true;
        vpc::key_push(vpc::KEY_ESC);
    }
    return 0;
}

TEST_F(ZLrzsz, EscDuringStreamingCancelsRz) {
    const std::string data = lrzsz::random_data(1500000, 8);
    apptest::write_file(ours + "/big.bin", data);
    vpc::Machine machine{};
    lrzsz::PeerLine line(theirs, "rz -q -y", kClockSend);
    ASSERT_TRUE(line.ok()) << line.error();
    const std::int16_t r = lrzsz::send_files(line.port(), {ours + "/big.bin"}, press_esc_midway);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(line.port()->xfer_result, RX_USER_ABORT);
    const int rc = line.peer_status(kPeerWaitMs);
    EXPECT_NE(rc, 0) << "rz must report failure";
    const std::string left = apptest::file_exists(theirs + "/big.bin") ? apptest::read_file(theirs + "/big.bin") : "";
    EXPECT_LT(left.size(), data.size()) << "no complete-looking file may be left";
}

}  // namespace
