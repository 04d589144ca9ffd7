// The softmodem tool: a terminal program on the pseudo-terminal it serves
// talks AT commands and dials a loopback host.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/loopback.h"
#include "support/app_process.h"

namespace {

// Reads the terminal until `end` has arrived or two seconds have passed.
std::string read_until(int fd, const std::string& end) {
    std::string out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < limit) {
        // Only the tail is compared. If more bytes follow `end` in the same read, the loop runs to
        // the time limit and returns all of them, so the caller's comparison shows the surplus.
        if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A short write counts as a failure. ASSERT_EQ returns from this helper only, so the calling test
// goes on.
void say(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(SoftModemTool, ServesAModemOnAPseudoTerminal) {
    const std::string dir = apptest::make_temp_dir();
    const std::string link = dir + "/modem";
    const std::string out = dir + "/out.txt";
    apptest::SpawnOptions run;
    run.argv = {apptest::binary("softmodem"), "--link", link, "--time-scale", "20"};
    run.out_file = out;
    const pid_t pid = apptest::spawn(run);
    ASSERT_NE(apptest::wait_for_file(out, 5000).find("softmodem: /dev/"), std::string::npos);

    std::uint16_t host_port = 0;
    const int listener = testnet::bind_loopback(&host_port);
    ASSERT_GE(listener, 0);
    // Listening starts before the dial, so the kernel can complete the tool's connection even
    // before accept is called.
    ASSERT_EQ(listen(listener, 1), 0);

    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode turns off the terminal's own echo and its CR and LF translation, so the bytes
    // compared are the modem's.
    cfmakeraw(&t);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    tcsetattr(fd, TCSANOW, &t);

    say(fd, "ATZ\r");
    EXPECT_EQ(read_until(fd, "OK\r\n"), "ATZ\r\r\nOK\r\n");
    // E0 stands in the dial line itself, which is still echoed because echo was on while it was
    // typed.
    const std::string dial = "ATE0DT127.0.0.1:" + std::to_string(host_port) + "\r";
    // The LF must neither abort the dial nor reach the host, whose first five bytes have to be
    // exactly hello.
    say(fd, dial + "\n");
    const int host = accept(listener, nullptr, nullptr);
    ASSERT_GE(host, 0);
    EXPECT_EQ(read_until(fd, "CONNECT 2400\r\n"), dial + "\r\nCONNECT 2400\r\n")
        << "the speed the terminal set is the one reported";
    say(fd, "hello");
    char buf[5];
    EXPECT_EQ(recv(host, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(send(host, "world", 5, 0), 5);
    EXPECT_EQ(read_until(fd, "world"), "world");
    close(host);
    EXPECT_EQ(read_until(fd, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");

    close(fd);
    close(listener);
    // The tool has to end by itself with status 0; if the signal killed it, wait_exit would return
    // 128 + 15 = 143.
    kill(pid, SIGTERM);
    EXPECT_EQ(apptest::wait_exit(pid, 5000), 0);
    EXPECT_FALSE(apptest::file_exists(link)) << "the link is removed at exit";
    apptest::remove_tree(dir);
}

}  // namespace
