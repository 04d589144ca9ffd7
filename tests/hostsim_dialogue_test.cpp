// The host simulator's dialogue and transfers, driven by a scripted caller
// over TCP with lrzsz as the caller's ZMODEM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/app_process.h"

namespace {

using namespace apptest;

// Holds one loopback connection for the whole call. The dialogue steps and the lrzsz child
// processes take turns on the same descriptor, so a step has to finish reading before a peer
// starts, and must not read past the text it waits for.
class Caller {
public:
    // A failed connection leaves fd_ at -1, which the test can check through fd(). poll ignores a
    // negative descriptor, so wait_for would then only run out its limit and return false.
    explicit Caller(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Caller() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    // MSG_NOSIGNAL turns a write to a closed line into an error here instead of a SIGPIPE that
    // would end the whole test program. The assertion leaves only this function; the calling test
    // goes on with the failure recorded.
    void send_text(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Reads one byte at a time until `text` arrived (true) or the line closed
    // or `limit_ms` passed (false); `seen` gets everything read.
    bool wait_for(const std::string& text, std::string* seen = nullptr, int limit_ms = 10000) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at its deadline on a silent line, so
            // a time-out can come up to one slice late.
            if (poll(&p, 1, 100) == 0) continue;
            char c;
            // Taking single bytes leaves whatever follows the text in the socket. A larger read
            // could swallow the first bytes of a ZMODEM session that belong to the peer started
            // next. A closed line makes poll return at once and recv give 0, which ends the wait
            // before its limit.
            if (recv(fd_, &c, 1, 0) != 1) break;
            got.push_back(c);
            // Comparing only the tail is enough, because the test is repeated after each byte:
            // "File:" is found the moment its colon arrives.
            if (got.size() >= text.size() && got.compare(got.size() - text.size(), text.size(), text) == 0) {
                if (seen) *seen = got;
                return true;
            }
        }
        // On failure the caller still gets the text that came instead, which is how the tests find
        // messages such as "Invalid login".
        if (seen) *seen = got;
        return false;
    }
    // Runs an lrzsz program with its standard input and output on the line.
    int run_peer(const std::vector<std::string>& argv, const std::string& cwd) {
        SpawnOptions s;
        s.argv = argv;
        s.cwd = cwd;
        // The child talks on the caller's own connection, and the tests go on reading from fd_
        // after it has ended.
        s.stdio_fd = fd_;
        return wait_exit(spawn(s), 20000);
    }
    // Answers each question only once it has been asked, and returns right after sending the
    // password without waiting for the verdict, so that a test can expect either the file prompt
    // or a refusal.
    void login(const std::string& password) {
        ASSERT_TRUE(wait_for("graphics capability"));
        send_text("Q");
        ASSERT_TRUE(wait_for("Name:"));
        send_text("Ada Lovelace\r\n");
        ASSERT_TRUE(wait_for("Password:"));
        send_text(password + "\r\n");
    }

private:
    int fd_ = -1;
};

class HostSimDialogue : public testing::Test {
protected:
    void SetUp() override {
        client_dir = make_temp_dir();
        // Kept in memory as well as on disk, so that the uploaded copy is compared with what was
        // generated and not with a file a peer has handled.
        order = random_bytes(150, 5);
        write_file(client_dir + "/ORDER.TXT", order);
    }
    void TearDown() override { remove_tree(client_dir); }
    std::string client_dir;
    std::string order;
};

TEST_F(HostSimDialogue, CompleteCallUploadsAndDownloadsByteExact) {
    HostSim h;
    ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz", "--name", "Ada Lovelace"}));
    Caller c(h.port);
    ASSERT_GE(c.fd(), 0);
    std::string banner;
    ASSERT_TRUE(c.wait_for("graphics capability", &banner));
    EXPECT_NE(banner.find("Powerboard"), std::string::npos);
    c.send_text("Q");
    ASSERT_TRUE(c.wait_for("Name:"));
    c.send_text("Ada Lovelace\r\n");
    ASSERT_TRUE(c.wait_for("Password:"));
    c.send_text("opensesame\r\n");
    ASSERT_TRUE(c.wait_for("File:"));
    c.send_text("ORDER.TXT\r\n");
    EXPECT_EQ(c.run_peer({"/usr/bin/sz", "-q", "ORDER.TXT"}, client_dir), 0);
    ASSERT_TRUE(c.wait_for("Sending"));
    // The -u option keeps the upper-case name, which rz would otherwise turn to lower case, and
    // the comparison below opens UPDATES.ZIP. The -y option permits overwriting.
    EXPECT_EQ(c.run_peer({"/usr/bin/rz", "-q", "-y", "-u"}, client_dir), 0);
    EXPECT_EQ(read_file(h.upload_dir + "/ORDER.TXT"), order);
    EXPECT_EQ(read_file(client_dir + "/UPDATES.ZIP"), read_file(h.updates));
    // The simulator is a separate process and may write its log line after rz has ended, hence the
    // wait. The search for the password comes after it, when the log covers the login as well.
    EXPECT_TRUE(wait_for_text(h.out, "call 1: download completed", 5000)) << read_file(h.out);
    EXPECT_EQ(read_file(h.out).find("opensesame"), std::string::npos);
}

TEST_F(HostSimDialogue, RefusedLoginHangsUpAfterThePassword) {
    struct Row {
        const char* calls;
        const char* password;
    };
    // The first row fails by its password in the normal mode; the second gives the password that
    // the other tests log in with and is refused by the mode alone.
    for (Row r : {Row{"ok", "wrong"}, Row{"refuse", "opensesame"}}) {
        SCOPED_TRACE(r.calls);
        HostSim h;
        ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz", "--calls", r.calls}));
        Caller c(h.port);
        c.login(r.password);
        std::string rest;
        EXPECT_FALSE(c.wait_for("File:", &rest));
        EXPECT_NE(rest.find("Invalid login"), std::string::npos) << rest;
        EXPECT_TRUE(wait_for_text(h.out, "login refused", 5000));
        EXPECT_EQ(read_file(h.out).find(r.password), std::string::npos) << "a password was printed";
    }
}

TEST_F(HostSimDialogue, NoUpdatesEndsWithoutTheOffer) {
    HostSim h;
    ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz", "--calls", "no-updates"}));
    Caller c(h.port);
    c.login("opensesame");
    ASSERT_TRUE(c.wait_for("File:"));
    c.send_text("ORDER.TXT\r\n");
    EXPECT_EQ(c.run_peer({"/usr/bin/sz", "-q", "ORDER.TXT"}, client_dir), 0);
    std::string rest;
    // The wait fails when the line closes or after its limit, and rest then holds the whole answer
    // to the upload, with the message in place of the offer.
    EXPECT_FALSE(c.wait_for("Sending", &rest));
    EXPECT_NE(rest.find("No updates"), std::string::npos) << rest;
    EXPECT_EQ(read_file(h.upload_dir + "/ORDER.TXT"), order);
}

TEST_F(HostSimDialogue, FailingDownloadAndDroppedLineFailThePeer) {
    struct Row {
        const char* calls;
        bool upload_ok;
    };
    // The two modes fail at different stages: fail-download lets the upload succeed and then makes
    // rz fail, while drop already breaks the line under sz, so that row ends before the download
    // steps.
    for (Row r : {Row{"fail-download", true}, Row{"drop", false}}) {
        SCOPED_TRACE(r.calls);
        HostSim h;
        ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz", "--calls", r.calls}));
        Caller c(h.port);
        c.login("opensesame");
        ASSERT_TRUE(c.wait_for("File:"));
        c.send_text("ORDER.TXT\r\n");
        int up = c.run_peer({"/usr/bin/sz", "-q", "ORDER.TXT"}, client_dir);
        if (!r.upload_ok) {
            EXPECT_NE(up, 0);
            EXPECT_TRUE(wait_for_text(h.out, "line dropped during the upload", 5000)) << read_file(h.out);
            continue;
        }
        EXPECT_EQ(up, 0);
        ASSERT_TRUE(c.wait_for("Sending"));
        EXPECT_NE(c.run_peer({"/usr/bin/rz", "-q", "-y"}, client_dir), 0);
        EXPECT_TRUE(wait_for_text(h.out, "download failed", 5000)) << read_file(h.out);
    }
}

// As a real board: the banner with the graphics question once, as the call
// comes in, and each prompt once.
TEST_F(HostSimDialogue, BannerAndPromptsComeOnceByDefault) {
    HostSim h;
    ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz"}));
    Caller c(h.port);
    std::string seen;
    ASSERT_TRUE(c.wait_for("graphics capability", &seen));
    // The first and the last occurrence are at the same place only if the name is not repeated.
    // This covers the text up to the question; the next wait covers the 600 ms after it.
    EXPECT_EQ(seen.find("Powerboard"), seen.rfind("Powerboard")) << seen;
    EXPECT_FALSE(c.wait_for("Powerboard", &seen, 600)) << "the banner came again: " << seen;
    c.send_text("Q");
    ASSERT_TRUE(c.wait_for("Name:"));
    EXPECT_FALSE(c.wait_for("Name:", &seen, 600)) << "the prompt came again: " << seen;
}

TEST_F(HostSimDialogue, BannerRepeatsUntilAnsweredAndNoBannerModeNeverShowsIt) {
    HostSim h;
    // The modes apply to successive calls, so the inner block has to close the first connection
    // before the second caller meets no-banner.
    ASSERT_TRUE(start_hostsim(&h, {"--engine", "lrzsz", "--calls", "ok,no-banner", "--repeat-ms", "50"}));
    {
        Caller c(h.port);
        std::string seen;
        ASSERT_TRUE(c.wait_for("graphics capability", &seen));
        // Each wait starts with an empty buffer and replaces seen, so the name found below belongs
        // to the repeated banner and not to the first one.
        ASSERT_TRUE(c.wait_for("graphics capability", &seen));  // shown again while unanswered
        EXPECT_NE(seen.find("Powerboard"), std::string::npos);
    }
    Caller c(h.port);
    std::string seen;
    // 500 ms is ten repeat periods of 50 ms, long enough for a banner to show if this mode sent
    // one.
    EXPECT_FALSE(c.wait_for("Powerboard", &seen, 500));
    EXPECT_NE(seen.find("Please wait"), std::string::npos);
}

TEST(HostSimProgram, HelpAndConfigurationErrors) {
    std::string dir = make_temp_dir();
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int want_exit;
        const char* text;
    };
    // Each row gives just the options needed to reach the check it names: with a password alone,
    // for example, the complaint is about the updates file. Help exits with 0, configuration
    // errors with 2.
    const Row rows[] = {
        {{"--help"}, {}, 0, "--calls"},
        {{}, {"HOSTSIM_PASSWORD="}, 2, "no password configured"},
        {{"--password", "x"}, {}, 2, "--updates FILE"},
        {{"--password", "x", "--calls", "no-updates,bogus"}, {}, 2, "unknown mode"},
        {{"--password", "x", "--calls", "refuse", "--upload-dir", "/nonexistent"}, {}, 2, "not a directory"},
        {{"--frobnicate"}, {}, 2, "unknown option"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        SpawnOptions s;
        s.argv = {binary("hostsim")};
        s.argv.insert(s.argv.end(), r.args.begin(), r.args.end());
        s.env = r.env;
        s.env.push_back("HOSTSIM_PASSWORD=");
        // A row with its own environment uses exactly that list; the entry added above stays only
        // for rows without one.
        if (!r.env.empty()) s.env = r.env;
        s.out_file = dir + "/out.txt";
        EXPECT_EQ(wait_exit(spawn(s), 10000), r.want_exit);
        EXPECT_NE(read_file(s.out_file).find(r.text), std::string::npos) << read_file(s.out_file);
    }
    remove_tree(dir);
}

}  // namespace
