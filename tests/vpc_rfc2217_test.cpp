// The rfc2217: line: telnet COM-PORT-CONTROL on the wire against a scripted
// server, and a ZMODEM transfer through ser2net to lrzsz on a
// pseudo-terminal whose speed the program sets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/app_process.h"
#include "support/host_programs.h"
#include "support/loopback.h"
#include "support/lrzsz.h"
#include "vpc/lines/line_backends.h"
#include "xfer/xfer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wakes the test when the backend posts anything.
class Events : public vpc::LineEvents {
public:
    void rx_ready() override { bump(); }
    void tx_ready() override { bump(); }
    void inputs_changed() override { bump(); }
    void wait(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return count_ != seen_; });
        seen_ = count_;
    }

private:
    void bump() {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0, seen_ = 0;
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, DO = 253, WILL = 251, WONT = 252, COM_PORT = 44;

// IAC SB COM-PORT-OPTION command value... IAC SE.
std::string port_command(int command, std::initializer_list<int> value) {
    std::string s = bytes({IAC, SB, COM_PORT, command});
    for (int b : value) s.push_back(static_cast<char>(b));
    return s + bytes({IAC, SE});
}

// A scripted RFC 2217 server: one accepted connection, read and written raw.
class ScriptedServer {
public:
    ScriptedServer() {
        listen_fd_ = testnet::bind_loopback(&port_);
        if (listen_fd_ >= 0) ::listen(listen_fd_, 1);
    }
    ~ScriptedServer() {
        if (fd_ >= 0) ::close(fd_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    std::uint16_t port() const { return port_; }
    bool accept_one() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        fd_ = ::accept(listen_fd_, nullptr, nullptr);
        return fd_ >= 0;
    }
    void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until `tail` has arrived (what came so far is kept) or 5 s pass.
    bool read_until(const std::string& tail) {
        const auto deadline = Clock::now() + 5s;
        while (got_.find(tail) == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_.find(tail) != std::string::npos;
    }
    const std::string& got() const { return got_; }
    void forget() { got_.clear(); }
    void hang_up() {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string got_;
};

std::string receive(vpc::Backend& line, Events& events, std::size_t n) {
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < n && Clock::now() < deadline) {
        std::uint8_t errors;
        for (int c; got.size() < n && (c = line.rx_pop(&errors)) >= 0;) got.push_back(static_cast<char>(c));
        if (got.size() < n) events.wait(50ms);
    }
    return got;
}

template <typename Pred>
bool wait_inputs(vpc::Backend& line, Events& events, Pred pred) {
    const auto deadline = Clock::now() + 5s;
    while (!pred(line.inputs()) && Clock::now() < deadline) events.wait(50ms);
    return pred(line.inputs());
}

TEST(Rfc2217Line, SpeaksComPortControlInOrderWithTheData) {
    ScriptedServer server;
    ASSERT_NE(server.port(), 0);
    std::string error;
    auto line = vpc::make_backend("rfc2217:127.0.0.1:" + std::to_string(server.port()), &error);
    ASSERT_NE(line, nullptr) << error;
    ASSERT_TRUE(server.accept_one());
    Events events;
    line->start(&events);
    line->set_format({.bits_per_second = 19200, .data_bits = 7, .parity = 'E', .stop_bits_x2 = 4});
    line->set_outputs(true, true);

    // The client offers the option; once the server takes it, the line as
    // the UART has it goes out: speed, size, parity, stop bits, no flow
    // control, DTR, RTS and the modem-state mask (0xFF, doubled). The
    // settings reach the backend's thread in their order with the data, so
    // a character written after them arriving says they are taken: only
    // then does the server answer (else its answer may be decoded first and
    // the settings follow the enabling, a valid order but another one).
    line->tx_write(reinterpret_cast<const std::uint8_t*>("!"), 1);
    ASSERT_TRUE(server.read_until("!")) << server.got().size();
    ASSERT_NE(server.got().find(bytes({IAC, WILL, COM_PORT})), std::string::npos);
    server.send(bytes({IAC, DO, COM_PORT, IAC, WILL, 0, IAC, DO, 0}));
    const std::string setup = port_command(1, {0, 0, 0x4B, 0x00}) + port_command(2, {7}) + port_command(3, {3}) +
                              port_command(4, {2}) + port_command(5, {1}) + port_command(5, {8}) +
                              port_command(5, {11}) + port_command(11, {IAC, IAC});
    ASSERT_TRUE(server.read_until(setup)) << "wire: " << testing::PrintToString(server.got());
    server.forget();

    // Data with 0xFF doubled; a DTR drop and a break between the characters
    // they were given between; a speed of 0x0000FF00 with its IAC doubled.
    const std::string out = "A\xFF" "B";
    line->tx_write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    line->set_outputs(false, true);
    line->tx_write(reinterpret_cast<const std::uint8_t*>("C"), 1);
    line->set_break(true);
    line->set_break(false);
    line->set_format({.bits_per_second = 0xFF00, .data_bits = 8, .parity = 'N', .stop_bits_x2 = 2});
    const std::string expected = "A" + bytes({IAC, IAC}) + "B" + port_command(5, {9}) + "C" + port_command(5, {5}) +
                                 port_command(5, {6}) + port_command(1, {0, 0, IAC, IAC, 0}) + port_command(2, {8}) +
                                 port_command(3, {1}) + port_command(4, {1});
    ASSERT_TRUE(server.read_until(expected)) << "wire: " << testing::PrintToString(server.got());
    EXPECT_EQ(server.got(), expected);

    // Server to UART: IAC IAC is one 0xFF, commands vanish from the data,
    // an unknown option is refused once, modem-state notifications drive
    // the inputs.
    server.send("x" + bytes({IAC, IAC}) + "y" + bytes({IAC, DO, 24, IAC, DO, 24}) +
                port_command(107, {0x10 | 0x20 | 0x80}) + "z");
    EXPECT_EQ(receive(*line, events, 4), "x\xFFyz");
    EXPECT_TRUE(wait_inputs(*line, events, [](const vpc::ModemInputs& in) {
        return in.cts && in.dsr && in.dcd && !in.ri;
    }));
    server.send(port_command(107, {0x40}));
    EXPECT_TRUE(wait_inputs(*line, events, [](const vpc::ModemInputs& in) {
        return !in.cts && !in.dsr && !in.dcd && in.ri;
    }));
    ASSERT_TRUE(server.read_until(bytes({IAC, WONT, 24})));
    EXPECT_EQ(apptest::occurrences(server.got(), bytes({IAC, WONT, 24})), 1u);

    // The server going away drops the carrier.
    server.send(port_command(107, {0x80}));
    ASSERT_TRUE(wait_inputs(*line, events, [](const vpc::ModemInputs& in) { return in.dcd; }));
    server.hang_up();
    EXPECT_TRUE(wait_inputs(*line, events, [](const vpc::ModemInputs& in) { return !in.dcd && !in.cts; }));
    line->stop();
}

TEST(Rfc2217Line, RefusedConnectionIsAnError) {
    std::uint16_t port = 0;
    const int fd = testnet::bind_loopback(&port);  // bound, never listening
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_EQ(vpc::make_backend("rfc2217:127.0.0.1:" + std::to_string(port), &error), nullptr);
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
    EXPECT_EQ(vpc::make_backend("rfc2217:nohostport", &error), nullptr);
    ::close(fd);
}

// ---- ser2net ---------------------------------------------------------------------
// ser2net serves one end of a pseudo-terminal pair as an RFC 2217 port; rz
// runs on the other end. xfer sets 14400 bit/s on a UART with an 8 times
// crystal: the pseudo-terminal runs at 115200 (ser2net starts it at 9600).
class Ser2net : public ::testing::Test {
protected:
    void SetUp() override { dir_ = apptest::make_temp_dir(); }
    void TearDown() override {
        for (pid_t pid : {ser2net_, far_}) {
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
                apptest::kill_and_reap(pid);
            }
        }
        apptest::remove_tree(dir_);
    }

    // Speed of the pseudo-terminal ser2net opened, 0 when unreadable.
    speed_t port_speed() {
        const int fd = ::open(port_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        termios t{};
        const speed_t speed = ::tcgetattr(fd, &t) == 0 ? ::cfgetospeed(&t) : 0;
        ::close(fd);
        return speed;
    }

    std::string dir_, port_path_;
    pid_t ser2net_ = -1, far_ = -1;
    std::uint16_t tcp_port_ = 0;

    // Starts the far end (`peer` in far/) and ser2net in front of it.
    bool start(const std::string& peer) {
        std::filesystem::create_directories(dir_ + "/far");
        apptest::SpawnOptions far;
        far.argv = {apptest::program_path("socat"), "PTY,raw,echo=0,link=" + dir_ + "/port",
                    "SYSTEM:" + peer + ",pty,raw,echo=0"};
        far.cwd = dir_ + "/far";
        far.out_file = dir_ + "/far.log";
        far.new_session = true;
        far_ = apptest::spawn(far);
        if (!apptest::wait_until([&] { return apptest::file_exists(dir_ + "/port"); }, 10000)) return false;
        port_path_ = std::filesystem::canonical(dir_ + "/port").string();

        const int probe = testnet::bind_loopback(&tcp_port_);  // a free port for ser2net
        ::close(probe);
        apptest::SpawnOptions s;
        s.argv = {apptest::program_path("ser2net"), "-n", "-u", "-P", dir_ + "/ser2net.pid",
                  "-Y", "connection: &port",
                  "-Y", "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(tcp_port_),
                  "-Y", "  connector: serialdev," + port_path_ + ",9600n81,local"};
        s.out_file = dir_ + "/ser2net.log";
        s.new_session = true;
        ser2net_ = apptest::spawn(s);
        return apptest::wait_until([&] { return listening(); }, 10000);
    }

    bool listening() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
};

TEST_F(Ser2net, ZmodemToRzThroughARemotePortAtTheSpeedSet) {
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) GTEST_SKIP() << "zmodem is not built in";
    for (const char* program : {"socat", "ser2net", "rz"}) {
        ASSERT_FALSE(apptest::program_path(program).empty())
            << program << " is not installed (scripts/test.sh installs it)";
    }
    ASSERT_TRUE(start("rz -q -y")) << apptest::read_file(dir_ + "/ser2net.log");
    const std::string data = apptest::random_bytes(lrzsz::sanitized() ? 20000 : 60000, 41);
    apptest::write_file(dir_ + "/up.bin", data);

    apptest::SpawnOptions run;
    // The remote port is a pseudo-terminal, which has no carrier to watch.
    run.argv = {apptest::binary("xfer"), "send", "--line", "rfc2217:127.0.0.1:" + std::to_string(tcp_port_),
                "--protocol", "zmodem", "--speed", "14400", "--clock", "8", "--ignore-carrier", dir_ + "/up.bin"};
    run.out_file = dir_ + "/xfer.log";
    const pid_t xfer = apptest::spawn(run);
    // While the transfer runs, the pseudo-terminal has the program's speed.
    bool speed_seen = false;
    int status = -1;
    apptest::wait_until([&] {
        speed_seen = port_speed() == B115200;
        if (!speed_seen) status = apptest::try_exit(xfer);
        return speed_seen || status >= 0;
    }, 30000);
    EXPECT_TRUE(speed_seen) << "the speed did not reach the remote port";
    if (status < 0) status = apptest::wait_exit(xfer, 60000);
    EXPECT_EQ(status, 0) << apptest::read_file(dir_ + "/xfer.log");
    EXPECT_TRUE(apptest::file_holds(dir_ + "/far/up.bin", data));
}

}  // namespace
