// The XMODEM family, Kermit and B Plus through the `xfer` tool against real
// peers (lrzsz, C-Kermit, G-Kermit, bplus_host) on exec: lines damaged by
// seeded faults (CARAVEL_COM1_FAULTS): every run ends within its time-outs;
// one that succeeds leaves a byte-exact file on the receiving side, one
// that fails says so and never leaves a file that looks complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/lrzsz.h"

namespace {

// Passed to wait_exit as the limit for one row, two minutes at most when read as milliseconds.
constexpr int kRunMs = 120000;
constexpr std::size_t kSize = lrzsz::sanitized() ? 12000 : 30000;

// One parameterised run: which protocol, which side sends, the peer's command and the damage done
// to the line.
struct PeerRow {
    const char* label;
    const char* protocol;
    bool send;          // xfer sends to the peer (else receives from it)
    const char* peer;   // run in the peer's folder; %B is bplus_host, f.bin the file
    const char* faults; // CARAVEL_COM1_FAULTS
    bool padded;        // XMODEM: the file arrives padded to its block
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in PeerRow's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.label; }

// Wraps a string as one single-quoted shell word. A quote inside closes the word, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class XferPeerFaults : public ::testing::TestWithParam<PeerRow> {
protected:
    // Both sides call the file f.bin, so each gets its own folder and the received copy can't land
    // on the source.
    void SetUp() override {
        dir = apptest::make_temp_dir();
        std::filesystem::create_directory(dir + "/ours");
        std::filesystem::create_directory(dir + "/theirs");
    }
    void TearDown() override { apptest::remove_tree(dir); }
    std::string dir;
};

TEST_P(XferPeerFaults, ExactOrReportedFailed) {
    const PeerRow& r = GetParam();
    const std::string data = lrzsz::random_data(kSize, 61);
    const std::string from = dir + (r.send ? "/ours" : "/theirs");
    const std::string to = dir + (r.send ? "/theirs" : "/ours");
    apptest::write_file(from + "/f.bin", data);
    std::string peer = r.peer;
    // The search restarts at the front after each replacement, so the path put in must not contain
    // %B itself or the loop would not end.
    for (std::size_t at; (at = peer.find("%B")) != std::string::npos;) {
        peer.replace(at, 2, quoted(apptest::binary("bplus_host")));
    }
    apptest::SpawnOptions s;
    // The whole exec: text is a single argument of xfer; the cd in it puts the peer in its own
    // folder, while xfer itself runs in dir.
    s.argv = {apptest::binary("xfer"), r.send ? "send" : "receive", "--line",
              "exec:cd " + quoted(dir + "/theirs") + " && " + peer, "--protocol", r.protocol, "--clock", "8"};
    if (r.send) {
        s.argv.push_back(dir + "/ours/f.bin");
    } else {
        s.argv.insert(s.argv.end(), {"--dir", dir + "/ours"});
        // XMODEM carries no file name, so the receiver has to be told one.
        if (r.padded) s.argv.insert(s.argv.end(), {"--as", "f.bin"});
    }
    s.env = {std::string("CARAVEL_COM1_FAULTS=") + r.faults};
    s.cwd = dir;
    s.out_file = dir + "/out.txt";
    const int status = apptest::wait_exit(apptest::spawn(s), kRunMs);
    const std::string output = apptest::read_file(s.out_file);
    // Any other status stops the test here, before the files are judged.
    ASSERT_TRUE(status == 0 || status == 1) << status << "\n" << output;

    const bool exists = std::filesystem::exists(to + "/f.bin");
    // A missing file counts as empty, so status 0 without a file fails the exactness check below.
    const std::string got = exists ? apptest::read_file(to + "/f.bin") : std::string();
    // Padding makes the file longer: with 128-byte blocks, 30000 bytes arrive as 235 blocks, 30080
    // bytes. Only the leading data.size() bytes are compared then.
    const bool exact = r.padded ? got.size() >= data.size() && got.compare(0, data.size(), data) == 0 : got == data;
    if (status == 0) {
        EXPECT_TRUE(exact) << "a completed transfer is byte-exact: " << got.size() << " bytes\n" << output;
    } else {
        EXPECT_NE(output.find("xfer: transfer failed"), std::string::npos) << output;
        // Checked only when xfer receives; on a send the leftover file is the peer's doing. An
        // empty leftover passes both checks.
        if (!r.send && exists) {
            EXPECT_LT(got.size(), data.size()) << "a failed reception left a file that looks complete";
            EXPECT_EQ(data.compare(0, got.size(), got), 0) << "what is kept is the file's beginning";
        }
    }
}

// Labels become test names, so they must be unique and use only letters, digits and underscores.
// Each ber row has its own seed.
const PeerRow kRows[] = {
    {"xmodem_crc_from_sx", "xmodem-crc", false, "sx -q f.bin", "ber:1e-4,seed:3,dir:both", true},
    {"xmodem_crc_to_rx", "xmodem-crc", true, "rx -q -c f.bin", "ber:1e-4,seed:4,dir:both", true},
    {"ymodem_from_sb", "ymodem", false, "sb -q f.bin", "ber:1e-4,seed:5,dir:both", false},
    {"ymodem_to_rb", "ymodem", true, "rb -q -y", "ber:1e-4,seed:6,dir:both", false},
    {"ymodem_from_sb_noise", "ymodem", false, "sb -q f.bin", "noise:9000+200", false},
    {"ckermit_from", "kermit", false, "kermit -Y -i -P -s f.bin", "ber:1e-4,seed:7,dir:both", false},
    {"ckermit_to", "kermit", true, "kermit -Y -i -r", "ber:1e-4,seed:8,dir:both", false},
    {"gkermit_from", "kermit", false, "gkermit -i -q -P -s f.bin", "ber:1e-4,seed:9,dir:both", false},
    {"gkermit_to", "kermit", true, "gkermit -i -q -r", "ber:1e-4,seed:10,dir:both", false},
    {"gkermit_from_noise", "kermit", false, "gkermit -i -q -P -s f.bin", "noise:9000+200", false},
    {"bplus_download", "bplus", false, "%B send f.bin", "ber:1e-4,seed:11,dir:both", false},
    {"bplus_upload", "bplus", true, "%B receive --dir .", "ber:1e-4,seed:12,dir:both", false},
    {"bplus_download_noise", "bplus", false, "%B send f.bin", "noise:9000+200", false},
};
INSTANTIATE_TEST_SUITE_P(Peers, XferPeerFaults, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
