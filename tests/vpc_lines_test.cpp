// Line backends driven directly through the Backend interface, and the
// environment's line configuration.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/uart_regs.h"
#include "support/loopback.h"
#include "vpc/lines/fd_pump.h"
#include "vpc/lines/line_backends.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the events a backend posts and lets the test wait for them.
class Recorder : public vpc::LineEvents {
public:
    void rx_ready() override { bump(); }
    void tx_ready() override { bump(); }
    void inputs_changed() override {
        std::lock_guard lock(mutex_);
        ++inputs_changes_;
        ++events_;
        cv_.notify_all();
    }
    int inputs_changes() {
        std::lock_guard lock(mutex_);
        return inputs_changes_;
    }
    // Waits until an event arrives after `seen` (updated) or the deadline.
    void wait_event(std::uint64_t* seen, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return events_ != *seen; });
        *seen = events_;
    }

private:
    void bump() {
        std::lock_guard lock(mutex_);
        ++events_;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t events_ = 0;
    int inputs_changes_ = 0;
};

// Pops until `n` bytes arrived or `limit` passed.
std::string receive(vpc::Backend& line, Recorder& events, std::size_t n,
                    std::chrono::milliseconds limit = 5000ms) {
    std::string got;
    std::uint64_t seen = 0;
    auto deadline = Clock::now() + limit;
    while (got.size() < n && Clock::now() < deadline) {
        std::uint8_t errors;
        for (int c; got.size() < n && (c = line.rx_pop(&errors)) >= 0;) got.push_back(static_cast<char>(c));
        if (got.size() < n) events.wait_event(&seen, std::min(deadline, Clock::now() + 50ms));
    }
    return got;
}

// Writes all of data, waiting for room as the UART's transmitter would.
bool send(vpc::Backend& line, Recorder& events, const std::string& data) {
    std::size_t done = 0;
    std::uint64_t seen = 0;
    auto deadline = Clock::now() + 5s;
    while (done < data.size() && Clock::now() < deadline) {
        std::size_t n = std::min(line.tx_room(), data.size() - done);
        line.tx_write(reinterpret_cast<const std::uint8_t*>(data.data()) + done, n);
        done += n;
        if (done < data.size()) events.wait_event(&seen, std::min(deadline, Clock::now() + 50ms));
    }
    return done == data.size();
}

// Waits until the backend's DCD reads `on`.
bool wait_dcd(vpc::Backend& line, Recorder& events, bool on, std::chrono::milliseconds limit = 5000ms) {
    std::uint64_t seen = 0;
    auto deadline = Clock::now() + limit;
    while (line.inputs().dcd != on && Clock::now() < deadline) {
        events.wait_event(&seen, std::min(deadline, Clock::now() + 50ms));
    }
    return line.inputs().dcd == on;
}

std::unique_ptr<vpc::Backend> make(const std::string& description) {
    std::string error;
    auto line = vpc::make_backend(description, &error);
    EXPECT_NE(line, nullptr) << description << ": " << error;
    return line;
}

// A pseudo-terminal pair opened by the test: the master plays the far end.
struct PtyPair {
    int master = -1;
    int slave = -1;  // the test's own descriptor, to read the termios
    std::string slave_path;
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave_path = ptsname(master);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    std::string read_master(std::size_t n) {
        std::string got;
        auto deadline = Clock::now() + 5s;
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 50);
            char buf[4096];
            ssize_t r = read(master, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
};

bool no_children_left() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// ---- tty: -----------------------------------------------------------------

TEST(TtyLine, ExchangesBytesWithThePseudoTerminalsFarEnd) {
    PtyPair pty;
    auto line = make("tty:" + pty.slave_path);
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);

    ASSERT_EQ(write(pty.master, "from far end", 12), 12);
    EXPECT_EQ(receive(*line, events, 12), "from far end");
    ASSERT_TRUE(send(*line, events, "from the UART"));
    EXPECT_EQ(pty.read_master(13), "from the UART");

    // No modem lines on a pseudo-terminal: CTS, DSR and DCD read on.
    vpc::ModemInputs in = line->inputs();
    EXPECT_TRUE(in.cts && in.dsr && in.dcd);
    EXPECT_FALSE(in.ri);

    // The far end going away drops the inputs.
    close(pty.master);
    pty.master = -1;
    EXPECT_TRUE(wait_dcd(*line, events, false));
    line->stop();
}

TEST(TtyLine, LineFormatMapsToTermiosFlags) {
    struct Row {
        vpc::LineFormat format;
        speed_t speed;
        tcflag_t size;
        tcflag_t parity;  // PARENB | PARODD | CMSPAR as expected
        bool two_stop;
    };
    const Row rows[] = {
        {{9600, 7, 'E', 4}, B9600, CS7, PARENB, true},
        {{2400, 8, 'N', 2}, B2400, CS8, 0, false},
        {{115200, 8, 'O', 2}, B115200, CS8, PARENB | PARODD, false},
        {{300, 5, 'M', 3}, B300, CS5, PARENB | PARODD | CMSPAR, true},
        {{57600, 6, 'S', 2}, B57600, CS6, PARENB | CMSPAR, false},
        {{16457, 8, 'N', 2}, B19200, CS8, 0, false},     // divisor 7: nearest host speed
        {{1843200, 8, 'N', 2}, B2000000, CS8, 0, false},  // clock multiple 16
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.format.bits_per_second << " " << int(row.format.data_bits)
                                        << row.format.parity);
        termios t{};
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL;
        vpc::format_to_termios(row.format, &t);
        EXPECT_EQ(cfgetospeed(&t), row.speed);
        EXPECT_EQ(cfgetispeed(&t), row.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, row.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), row.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    }
}

// A pseudo-terminal keeps the speed, stop bits and parity sense (its driver
// forces CS8 and clears PARENB), which is enough to see the format arrive.
TEST(TtyLine, LineFormatReachesThePseudoTerminal) {
    PtyPair pty;
    auto line = make("tty:" + pty.slave_path);
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    termios t{};
    tcgetattr(pty.slave, &t);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u) << "raw mode";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw mode";

    // Data sent before a format change goes out before it.
    ASSERT_TRUE(send(*line, events, "before"));
    line->set_format({2400, 7, 'O', 4});
    auto deadline = Clock::now() + 2s;
    do {
        std::this_thread::sleep_for(2ms);
        tcgetattr(pty.slave, &t);
    } while (cfgetospeed(&t) != B2400 && Clock::now() < deadline);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & PARODD, 0u);
    EXPECT_EQ(pty.read_master(6), "before");

    // DTR, RTS and break have nothing to act on here and must not disturb the data.
    line->set_outputs(false, false);
    line->set_break(true);
    line->set_break(false);
    ASSERT_TRUE(send(*line, events, "still here"));
    EXPECT_EQ(pty.read_master(10), "still here");
    line->stop();
}

// ---- exec: ----------------------------------------------------------------

TEST(ExecLine, EchoesThroughCatAndStopEndsIt) {
    auto line = make("exec:cat");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    EXPECT_TRUE(line->inputs().dcd);
    std::string data;
    for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>(i * 7));
    std::thread writer([&] { EXPECT_TRUE(send(*line, events, data)); });
    EXPECT_EQ(receive(*line, events, data.size()), data);
    writer.join();
    line->stop();  // cat still runs: hung up and reaped
    EXPECT_TRUE(no_children_left());
}

TEST(ExecLine, RunsOnItsControllingTerminalAndDcdDropsBehindTheLastData) {
    auto line = make("exec:printf hello; read x; echo \"got $x, ok: done\" >/dev/tty");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    EXPECT_EQ(receive(*line, events, 5), "hello");
    ASSERT_TRUE(send(*line, events, "abc\n"));
    // The command has ended once its last line is queued; the carrier
    // stays up until that line has been taken.
    std::string tail = "got abc, ok: done\n";
    std::uint64_t seen = 0;
    events.wait_event(&seen, Clock::now() + 300ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(line->inputs().dcd);
    EXPECT_EQ(receive(*line, events, tail.size()), tail);
    EXPECT_TRUE(wait_dcd(*line, events, false));
    EXPECT_TRUE(line->inputs().cts);
    // What the UART sends to an ended peer vanishes.
    EXPECT_GT(line->tx_room(), 0u);
    line->stop();
    EXPECT_TRUE(no_children_left());
}

TEST(ExecLine, StopKillsAPeerThatIgnoresTheHangUp) {
    auto line = make("exec:trap '' HUP; printf ready; while :; do sleep 1; done");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    EXPECT_EQ(receive(*line, events, 5), "ready");
    auto begin = Clock::now();
    line->stop();
    EXPECT_LT(Clock::now() - begin, 3s);
    EXPECT_TRUE(no_children_left());
}

// The peer's shell dies of the hang-up at once; the program it started
// does not (sx stuck in its SIGHUP handler did that, holding the test's
// output open): the grace covers the whole group, and what outlives it is
// killed.
TEST(ExecLine, StopKillsWhatOfThePeersGroupOutlivesTheHangUp) {
    char dir[] = "/tmp/caravel-exec.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pid_file = std::string(dir) + "/pid";
    auto line = make("exec:sh -c 'trap \"\" HUP; echo $$ > " + pid_file +
                     "; exec sleep 30' & while [ ! -s " + pid_file + " ]; do sleep 0.01; done; printf ready; wait");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    EXPECT_EQ(receive(*line, events, 5), "ready");
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    line->stop();
    // Gone, or a zombie until its new parent reaps it.
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t end = text.rfind(')');
        return end == std::string::npos || text.compare(end + 2, 1, "Z") == 0;
    };
    const auto give_up = Clock::now() + 2s;
    while (!gone() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone()) << "the hang-up's survivor still runs";
    if (!gone()) kill(child, SIGKILL);
    EXPECT_TRUE(no_children_left());
    std::remove(pid_file.c_str());
    rmdir(dir);
}

TEST(ExecLine, NoBytesLostWhenThePeerExitsAtOnce) {
    auto line = make("exec:head -c 100000 /dev/zero | tr '\\0' x");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    std::string got = receive(*line, events, 100000);
    EXPECT_EQ(got.size(), 100000u);
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
    EXPECT_TRUE(wait_dcd(*line, events, false));
    line->stop();
}

std::uint16_t crc16_xmodem(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= static_cast<std::uint16_t>(c << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

// lrzsz's rx ends with its final ACK, tcdrain() and tcflush(TCIOFLUSH), then
// exits at once: the ACK must still arrive, run after run.
TEST(ExecLine, LrzszReceiversFinalAckArrives) {
    if (access("/usr/bin/rx", X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
    constexpr char SOH = 0x01, EOT = 0x04, ACK = 0x06;
    std::string dir = testing::TempDir() + "vpc_lines_rx_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    std::string block(128, 'z');
    std::uint16_t crc = crc16_xmodem(block);
    std::string packet = std::string{SOH, 1, static_cast<char>(0xFE)} + block +
                         static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
    for (int run = 0; run < 4; ++run) {  // rx takes a second to end
        SCOPED_TRACE(run);
        auto line = make("exec:cd " + dir + " && rx -q -c received");
        ASSERT_NE(line, nullptr);
        Recorder events;
        line->start(&events);
        EXPECT_EQ(receive(*line, events, 1), "C");
        ASSERT_TRUE(send(*line, events, packet));
        EXPECT_EQ(receive(*line, events, 1), std::string(1, ACK));
        ASSERT_TRUE(send(*line, events, std::string(1, EOT)));
        EXPECT_EQ(receive(*line, events, 1), std::string(1, ACK)) << "final ACK lost";
        EXPECT_TRUE(wait_dcd(*line, events, false));
        line->stop();
    }
    std::FILE* f = std::fopen((dir + "/received").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), block);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A peer that writes and then flushes its input before it reads (rx does,
// after "C" and after each ACK) throws away only what was waiting when it
// wrote, as on a real port, where the answer cannot come sooner: an answer
// already there when the flush runs is kept. The peer here waits for the
// answer to arrive before it flushes, which a loaded machine may do to rx.
TEST(ExecLine, InputFlushAfterAWriteKeepsTheAnswer) {
    const std::string peer =
        "exec:exec perl -MPOSIX -e '"
        "sub waiting { my $b = pack(\"L\", 0); ioctl(STDIN, 0x541B, $b); unpack(\"L\", $b) }"
        "sub wait_for { for (1..500) { return if waiting() >= $_[0]; select(undef, undef, undef, 0.01) } }"
        "wait_for(3); syswrite(STDOUT, \"C\"); wait_for(9); POSIX::tcflush(0, POSIX::TCIFLUSH);"
        "my $got; sysread(STDIN, $got, 64); syswrite(STDOUT, \"[$got]\")'";
    auto line = make(peer);
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    ASSERT_TRUE(send(*line, events, "old"));
    EXPECT_EQ(receive(*line, events, 1), "C");
    ASSERT_TRUE(send(*line, events, "answer"));
    EXPECT_EQ(receive(*line, events, 8), "[answer]") << "the stale bytes stay flushed, the answer is kept";
    line->stop();
}

// The read-ahead bound of exec: and tcp: lines for a line format: a quarter
// second of the line (as a real line holds no more of what the sender has
// sent), 20 ms of host time at a fast time scale, 256 bytes at least, the
// whole queue when the line is unpaced.
TEST(ReadAhead, FollowsTheLinesRate) {
    constexpr std::size_t CAPACITY = 64u << 10;
    struct Row {
        vpc::LineFormat format;
        std::size_t bound;
        const char* note;
    };
    const Row rows[] = {
        {{.bits_per_second = 115200}, 2880, "8N1: 11 520 characters a second"},
        {{.bits_per_second = 19200, .data_bits = 7, .parity = 'E', .stop_bits_x2 = 4}, 436, "7E2: 11 bits"},
        {{.bits_per_second = 115200, .time_scale = 100}, 23040, "20 ms of host time at 100 x"},
        {{.bits_per_second = 2400}, vpc::RX_READ_AHEAD_MIN, "a slow line"},
        {{.bits_per_second = 115200 * 16}, 46080, "clock x16"},
        {{.bits_per_second = 115200u * 4096}, CAPACITY, "clock x4096: unpaced"},
        {{.bits_per_second = 0}, CAPACITY, "no rate"},
    };
    for (const Row& row : rows) EXPECT_EQ(vpc::rx_read_ahead(row.format, CAPACITY), row.bound) << row.note;
}

// A far end with far more to say than the line carries (`total` bytes of
// 'x'), on a line set to 115200 bit/s before it started: the backend never
// holds more than its bound, the rest waits on the far side; unpaced, one
// take moves a large batch again; nothing is lost either way.
void expect_read_ahead_follows_the_rate(vpc::Backend& line, Recorder& events, std::size_t total) {
    const std::size_t bound = vpc::rx_read_ahead({.bits_per_second = 115200}, std::size_t{1} << 20);
    std::vector<std::uint8_t> data(std::size_t{1} << 20), errors(data.size());
    std::size_t got = 0;
    auto take = [&] {
        const std::size_t n = line.rx_take(data.data(), errors.data(), data.size());
        EXPECT_EQ(std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), 'x'),
                  static_cast<std::ptrdiff_t>(n));
        got += n;
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(100ms);  // the far end fills everything it may
        const std::size_t n = take();
        EXPECT_GT(n, 0u) << "take " << i;
        EXPECT_LE(n, bound) << "take " << i;
    }
    line.set_format({.bits_per_second = 115200u * 4096});
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(take(), 16 * bound) << "unpaced, the queue reads ahead in full";
    std::uint64_t seen = 0;
    const auto deadline = Clock::now() + 10s;
    while (got < total && Clock::now() < deadline) {
        if (take() == 0) events.wait_event(&seen, std::min(deadline, Clock::now() + 50ms));
    }
    EXPECT_EQ(got, total);
}

TEST(ExecLine, ReadAheadFollowsTheLinesRate) {
    constexpr std::size_t TOTAL = 400000;
    auto line = make("exec:head -c " + std::to_string(TOTAL) + " /dev/zero | tr '\\0' x");
    ASSERT_NE(line, nullptr);
    line->set_format({.bits_per_second = 115200});
    Recorder events;
    line->start(&events);
    expect_read_ahead_follows_the_rate(*line, events, TOTAL);
    EXPECT_TRUE(wait_dcd(*line, events, false));
    line->stop();
}

// ---- the fd pump's output ----------------------------------------------------

// An FdBackend on one end of a socket pair whose I/O thread is held in
// on_start() until release(): whatever reaches the other end meanwhile was
// written by the caller of tx_put, not handed to the I/O thread.
class HeldPump : public vpc::FdBackend {
public:
    explicit HeldPump(int fd) : FdBackend(4096, 4096) { attach_data(fd, true); }
    ~HeldPump() override {
        release();
        stop();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    std::string controls() {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    const char* kind() const override { return "held"; }

protected:
    void on_start() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !held_; });
    }
    void apply_control(const vpc::LineControl& c) override {
        std::lock_guard lock(mutex_);
        if (c.kind == vpc::LineControl::Kind::format) controls_ += "<format>";
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = true;
    std::string controls_;
};

// What the far end has now, without waiting.
std::string take_now(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The line controls the pump's I/O thread has applied, once it applied any
// (it applies a control after its write of the output before it).
std::string wait_for_controls(HeldPump& pump) {
    for (const auto deadline = Clock::now() + 5s; pump.controls().empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    return pump.controls();
}

std::string take_until(int fd, std::size_t size) {
    std::string got;
    for (const auto deadline = Clock::now() + 5s; got.size() < size && Clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) got += take_now(fd);
    }
    return got;
}

// A small batch put while nothing waits before it goes to the fd from the
// caller's thread in one write (a paced line's batch then wakes no other
// thread); a large one (an unpaced line's) goes to the I/O thread; behind a
// line control not yet applied, a batch waits for the control and follows
// it.
TEST(FdPump, SmallOutputGoesStraightToTheFdUnlessSomethingWaitsBeforeIt) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    {
        Recorder events;
        HeldPump pump(sv[0]);
        pump.start(&events);
        const std::string first = "first batch";
        EXPECT_EQ(pump.tx_put(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()), first.size());
        EXPECT_EQ(take_now(sv[1]), first) << "written by tx_put itself";

        const std::string large(1024, 'L');
        EXPECT_EQ(pump.tx_put(reinterpret_cast<const std::uint8_t*>(large.data()), large.size()), large.size());
        EXPECT_EQ(take_now(sv[1]), "") << "a large batch is the I/O thread's";

        pump.set_format({.bits_per_second = 9600});
        const std::string second = "after the format";
        EXPECT_EQ(pump.tx_put(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()), second.size());
        EXPECT_EQ(take_now(sv[1]), "") << "output and a line control wait before it";
        EXPECT_EQ(pump.controls(), "");
        pump.release();
        EXPECT_EQ(take_until(sv[1], large.size() + second.size()), large + second);
        EXPECT_EQ(wait_for_controls(pump), "<format>");
    }
    close(sv[0]);
    close(sv[1]);
}

// A line control after output written straight applies as soon as that
// output is out: the written bytes count once towards where it applies.
TEST(FdPump, ALineControlAfterOutputWrittenStraightIsApplied) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    {
        Recorder events;
        HeldPump pump(sv[0]);
        pump.start(&events);
        const std::string out = "written straight";
        EXPECT_EQ(pump.tx_put(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()), out.size());
        EXPECT_EQ(take_now(sv[1]), out);
        pump.set_format({.bits_per_second = 9600});
        pump.release();
        EXPECT_EQ(wait_for_controls(pump), "<format>") << "the control waits for output that never comes";
    }
    close(sv[0]);
    close(sv[1]);
}

// What the fd does not take at once is queued and follows in order.
TEST(FdPump, AFullFdTakesTheRestFromTheQueueInOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string data(500, '\0');  // small batches, written straight while the fd takes them
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string sent;
    {
        Recorder events;
        HeldPump pump(sv[0]);
        pump.start(&events);
        pump.release();
        // Batches until the queue behind the fd is full: the socket buffer
        // takes only part of them.
        for (int i = 0; i < 100; ++i) {
            const std::size_t n =
                pump.tx_put(reinterpret_cast<const std::uint8_t*>(data.data()), std::min(pump.tx_room(), data.size()));
            sent += data.substr(0, n);
            if (n < data.size()) break;
        }
        EXPECT_GT(sent.size(), std::size_t{small}) << "the fd was never full";
        EXPECT_EQ(take_until(sv[1], sent.size()), sent);
    }
    close(sv[0]);
    close(sv[1]);
}

// Received data rings the UART when the queue stops being empty: a UART
// that found data takes again by itself, so what arrives behind it rings
// nothing (an unpaced stream read ahead rang every few hundred bytes), and
// data after the queue was emptied rings again (the UART may be waiting).
TEST(FdPump, ReceivedDataRingsWhenTheQueueStopsBeingEmpty) {
    struct RxRings : vpc::LineEvents {
        std::atomic<int> rx{0};
        void rx_ready() override { ++rx; }
        void tx_ready() override {}
        void inputs_changed() override {}
    } events;
    auto wait_until = [](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 5s;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return done();
    };
    auto unread = [](int fd) {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    {
        HeldPump pump(sv[0]);
        pump.start(&events);
        pump.release();
        std::string sent;
        for (int i = 0; i < 20; ++i) {
            const std::string chunk = "chunk" + std::to_string(i) + ";";
            ASSERT_EQ(write(sv[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
            sent += chunk;
            std::this_thread::sleep_for(2ms);  // mostly one read per chunk
        }
        ASSERT_TRUE(wait_until([&] { return unread(sv[0]) == 0 && events.rx.load() > 0; }));
        // Each ring after the first needs a take that emptied the queue
        // before it (one take, unless the last read was still on its way).
        std::string got;
        int takes = 0;
        std::vector<std::uint8_t> data(4096), errors(4096);
        ASSERT_TRUE(wait_until([&] {
            const std::size_t n = pump.rx_take(data.data(), errors.data(), data.size());
            if (n > 0) ++takes;
            got.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            return got.size() >= sent.size();
        }));
        EXPECT_EQ(got, sent);
        const int rings = events.rx.load();
        EXPECT_LE(rings, takes) << "reads behind data still queued rang";
        ASSERT_EQ(write(sv[1], "more", 4), 4);
        EXPECT_TRUE(wait_until([&] { return events.rx.load() > rings; })) << "data after the queue emptied rang nothing";
    }
    close(sv[0]);
    close(sv[1]);
}

// ---- tcp: and listen: ---------------------------------------------------------

TEST(TcpLine, NullModemOverLoopbackWithDcdFollowingTheConnection) {
    auto server = make("listen:0");
    ASSERT_NE(server, nullptr);
    std::uint16_t port = vpc::listen_port(*server);
    ASSERT_NE(port, 0);
    Recorder server_events;
    server->start(&server_events);
    EXPECT_FALSE(server->inputs().dcd);
    EXPECT_GT(server->tx_room(), 0u) << "output without a connection vanishes";

    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        auto client = make("tcp:127.0.0.1:" + std::to_string(port));
        ASSERT_NE(client, nullptr);
        Recorder client_events;
        client->start(&client_events);
        EXPECT_TRUE(client->inputs().dcd);
        EXPECT_TRUE(wait_dcd(*server, server_events, true));

        std::string up(50000, 'u'), down = "down" + std::to_string(connection);
        std::thread writer([&] { EXPECT_TRUE(send(*client, client_events, up)); });
        EXPECT_EQ(receive(*server, server_events, up.size()), up);
        writer.join();
        ASSERT_TRUE(send(*server, server_events, down));
        EXPECT_EQ(receive(*client, client_events, down.size()), down);

        // The client's last bytes arrive before its carrier drops.
        ASSERT_TRUE(send(*client, client_events, "bye"));
        client->stop();
        client.reset();
        EXPECT_EQ(receive(*server, server_events, 3), "bye");
        EXPECT_TRUE(wait_dcd(*server, server_events, false));
    }

    // The listener going away drops the client's carrier.
    auto client = make("tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_NE(client, nullptr);
    Recorder client_events;
    client->start(&client_events);
    EXPECT_TRUE(wait_dcd(*server, server_events, true));
    server->stop();
    server.reset();
    EXPECT_TRUE(wait_dcd(*client, client_events, false));
    client->stop();
}

TEST(TcpLine, ReadAheadFollowsTheLinesRate) {
    constexpr std::size_t TOTAL = 400000;
    auto server = make("listen:0");
    ASSERT_NE(server, nullptr);
    server->set_format({.bits_per_second = 115200});
    Recorder server_events, client_events;
    server->start(&server_events);
    auto client = make("tcp:127.0.0.1:" + std::to_string(vpc::listen_port(*server)));
    ASSERT_NE(client, nullptr);
    client->start(&client_events);
    // What the socket cannot hold waits in the client until the server reads.
    std::thread writer([&] { EXPECT_TRUE(send(*client, client_events, std::string(TOTAL, 'x'))); });
    expect_read_ahead_follows_the_rate(*server, server_events, TOTAL);
    writer.join();
    client->stop();
    server->stop();
}

TEST(TcpLine, RefusedConnectionAndTakenPortAreErrors) {
    auto server = make("listen:0");
    ASSERT_NE(server, nullptr);
    std::string port = std::to_string(vpc::listen_port(*server));
    std::string error;
    EXPECT_EQ(vpc::make_backend("listen:127.0.0.1:" + port, &error), nullptr);
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << error;
    std::string description = "tcp:127.0.0.1:" + port;
    server.reset();  // nobody listens there now
    EXPECT_EQ(vpc::make_backend(description, &error), nullptr);
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

// ---- none ------------------------------------------------------------------

TEST(NoneLine, SwallowsOutputAndReadsInputsOff) {
    auto line = make("none");
    ASSERT_NE(line, nullptr);
    Recorder events;
    line->start(&events);
    EXPECT_GE(line->tx_room(), 4096u);
    const std::uint8_t byte = 'x';
    line->tx_write(&byte, 1);
    std::uint8_t errors = 0xFF;
    EXPECT_EQ(line->rx_pop(&errors), -1);
    vpc::ModemInputs in = line->inputs();
    EXPECT_FALSE(in.cts || in.dsr || in.dcd || in.ri);
    line->stop();
}

// ---- make_backend errors -----------------------------------------------------

TEST(LineSpec, BadSpecsGiveOneClearLine) {
    struct Row {
        std::string description;
        std::string message;  // expected fragment
    };
    const Row rows[] = {
        {"bogus", "bogus: unknown line backend"},
        {"tty:/nonexistent/ttyS9", "cannot open /nonexistent/ttyS9"},
        {"tty:/dev/null", "/dev/null is not a terminal device"},
        {"tty:", "no device path"},
        {"exec:  ", "no command given"},
        {"tcp:localhost", "expected HOST:PORT"},
        {"tcp:127.0.0.1:99999", "not a TCP port number"},
        {"tcp::23", "no host given"},
        {"listen:x", "\"x\" is not a TCP port number"},
        {"modem,dial=fast", "unknown soft modem option 'dial=fast'"},
        {"modems", "unknown line backend"},
        {"none:extra", "none takes no argument"},
        {"ttyS0", "unknown line backend"},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_EQ(vpc::make_backend(row.description, &error), nullptr) << row.description;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.description << " gave: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << row.description;
    }
}

// ---- environment ------------------------------------------------------------

TEST(LineSettings, ReadsPortsAddressesIrqsAndClocks) {
    std::vector<std::string> env = {
        "PATH=/bin",
        "CARAVEL_TIME_SCALE=50",
        "CARAVEL_COMPAT=1",
        "CARAVEL_COM2=exec:sz -q a,b c:d",
        "CARAVEL_COM2_CLOCK=16",
        "CARAVEL_COM1=none",
        "CARAVEL_COM3=tty:/dev/ttyS2",
        "CARAVEL_COM3_IRQ=5",
        "CARAVEL_COM4=",
        "CARAVEL_COM4_IRQ=7",
        "CARAVEL_UART_3e8=listen:2323",
        "CARAVEL_UART_3E8_IRQ=10",
        "CARAVEL_UART_3E8_CLOCK=65536",
    };
    std::vector<vpc::LineSetting> settings;
    std::string error;
    ASSERT_TRUE(vpc::read_line_settings(env, &settings, &error)) << error;
    struct Expect {
        std::string variable, description;
        std::uint16_t base;
        int irq;
        double clock;
    };
    const Expect expected[] = {
        {"CARAVEL_COM2", "exec:sz -q a,b c:d", 0x2F8, 3, 16},
        {"CARAVEL_UART_3e8", "listen:2323", 0x3E8, 10, 65536},
        {"CARAVEL_COM1", "none", 0x3F8, 4, 1},
        {"CARAVEL_COM3", "tty:/dev/ttyS2", 0x3220, 5, 1},
    };
    ASSERT_EQ(settings.size(), std::size(expected));
    for (std::size_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE(expected[i].variable);
        EXPECT_EQ(settings[i].variable, expected[i].variable);
        EXPECT_EQ(settings[i].description, expected[i].description);
        EXPECT_EQ(settings[i].uart.base, expected[i].base);
        EXPECT_EQ(settings[i].uart.irq, expected[i].irq);
        EXPECT_EQ(settings[i].uart.clock_multiple, expected[i].clock);
    }
}

TEST(LineSettings, BadConfigurationNamesTheVariableAndItsValue) {
    struct Row {
        std::vector<std::string> env;
        std::string message;  // expected fragment
    };
    const Row rows[] = {
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_IRQ=xyz"}, "CARAVEL_COM1_IRQ=xyz: not an IRQ number (0-15)"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_IRQ=16"}, "CARAVEL_COM1_IRQ=16: not an IRQ number"},
        {{"CARAVEL_COM1_IRQ=-1"}, "CARAVEL_COM1_IRQ=-1: not an IRQ number"},
        {{"CARAVEL_COM3=none"}, "CARAVEL_COM3=none: no IRQ for the UART at 3220: set CARAVEL_COM3_IRQ"},
        {{"CARAVEL_UART_3E8=none"}, "CARAVEL_UART_3E8=none: no IRQ"},
        {{"CARAVEL_COM9=none"}, "CARAVEL_COM9=none: not a port number (1-8)"},
        {{"CARAVEL_COM0_IRQ=3"}, "CARAVEL_COM0_IRQ=3: not a port number"},
        {{"CARAVEL_UART_XYZ=none"}, "CARAVEL_UART_XYZ=none: not a UART I/O address"},
        {{"CARAVEL_UART_FFFC=none"}, "CARAVEL_UART_FFFC=none: not a UART I/O address"},
        {{"CARAVEL_UART_=none"}, "CARAVEL_UART_=none: not a UART I/O address"},
        {{"CARAVEL_UART_3E8_SPEED=9600"}, "CARAVEL_UART_3E8_SPEED=9600: unknown setting"},
        {{"CARAVEL_COM1_SPEED=9600"}, "CARAVEL_COM1_SPEED=9600: unknown setting"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=0"}, "CARAVEL_COM1_CLOCK=0: not a clock multiple"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=-2"}, "CARAVEL_COM1_CLOCK=-2: not a clock multiple"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=16x"}, "CARAVEL_COM1_CLOCK=16x: not a clock multiple"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=nan"}, "CARAVEL_COM1_CLOCK=nan: not a clock multiple"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=1.5"}, "CARAVEL_COM1_CLOCK=1.5: not a clock multiple (a whole"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM1_CLOCK=65537"}, "CARAVEL_COM1_CLOCK=65537: not a clock multiple"},
        {{"CARAVEL_COM1=none", "CARAVEL_UART_3F8=none"},
         "CARAVEL_UART_3F8=none: the UART at 3F8 is already set by CARAVEL_COM1"},
        {{"CARAVEL_COM1=none", "CARAVEL_UART_3FC=none", "CARAVEL_UART_3FC_IRQ=5"},
         "CARAVEL_UART_3FC=none: its registers 3FC-403 overlap those of CARAVEL_COM1 at 3F8"},
    };
    for (const Row& row : rows) {
        std::vector<vpc::LineSetting> settings;
        std::string error;
        EXPECT_FALSE(vpc::read_line_settings(row.env, &settings, &error)) << row.message;
        EXPECT_NE(error.find(row.message), std::string::npos) << "expected: " << row.message << "\ngot: " << error;
    }
}

// A malformed line description is found by the check, before anything is
// opened; what only opening finds (no such device, nobody listening) is
// reported when the line opens, with the same one line.
std::string g_open_failure;
void note_open_failure(const std::string& message) { g_open_failure = message; }

TEST(LineSettings, BackendsThatCannotBeMadeNameTheirVariable) {
    struct Row {
        std::vector<std::string> env;
        bool found_by_check;
        std::string message;
    };
    std::uint16_t closed_port = 0;
    const int closed = testnet::bind_loopback(&closed_port);  // bound, never listening
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
    const Row rows[] = {
        {{"CARAVEL_COM1=bogus"}, true, "CARAVEL_COM1=bogus: unknown line backend"},
        {{"CARAVEL_COM1=none:x"}, true, "CARAVEL_COM1=none:x: none takes no argument"},
        {{"CARAVEL_COM1=tty:"}, true, "CARAVEL_COM1=tty:: no device path given"},
        {{"CARAVEL_COM1=exec: "}, true, "CARAVEL_COM1=exec: : no command given"},
        {{"CARAVEL_COM1=tcp:2323"}, true, "CARAVEL_COM1=tcp:2323: expected HOST:PORT"},
        {{"CARAVEL_COM1=listen:99999"}, true, "CARAVEL_COM1=listen:99999: \"99999\" is not a TCP port number"},
        {{"CARAVEL_COM1=modem,fast"}, true, "CARAVEL_COM1=modem,fast: unknown soft modem option 'fast'"},
        {{"CARAVEL_COM1=modem,connect=-1"}, true, "CARAVEL_COM1=modem,connect=-1: soft modem option 'connect=-1'"},
        {{"CARAVEL_COM1=none", "CARAVEL_COM2=tty:/nonexistent/x"}, false,
         "CARAVEL_COM2=tty:/nonexistent/x: cannot open /nonexistent/x"},
        {{"CARAVEL_COM2=" + refused}, false, "CARAVEL_COM2=" + refused + ": cannot connect to 127.0.0.1:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<vpc::LineSetting> settings;
        std::string error;
        ASSERT_TRUE(vpc::read_line_settings(row.env, &settings, &error)) << error;
        EXPECT_EQ(vpc::check_lines(settings, &error), !row.found_by_check);
        if (row.found_by_check) {
            EXPECT_EQ(error.rfind(row.message, 0), 0u) << "got: " << error;
            continue;
        }
        g_open_failure.clear();
        int failed = 0;
        for (const vpc::LineSetting& setting : settings) failed += !vpc::open_line(setting, note_open_failure);
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(g_open_failure.rfind(row.message, 0), 0u) << "got: " << g_open_failure;
    }
    close(closed);
}

TEST(LineSpec, SoftModemIsDispatched) {
    EXPECT_NE(make("modem"), nullptr);
    EXPECT_NE(make("modem,telnet,ignore-dtr"), nullptr);
}

TEST(LineSettings, PortNumberTable) {
    const std::uint16_t bases[] = {0x3F8, 0x2F8, 0x3220, 0x3228, 0x4220, 0x4228, 0x5220, 0x5228};
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(vpc::com_base(n), bases[n - 1]) << n;
    EXPECT_EQ(vpc::com_base(0), 0);
    EXPECT_EQ(vpc::com_base(9), 0);
}

// ---- through a UART of the virtual PC ------------------------------------

// Sets the UART at `base` to 8N1 at divisor 1 with DTR, RTS and OUT2 on.
void program_uart(std::uint16_t base) {
    pc_outp(base + uart::LCR, uart::LCR_DLAB);
    pc_outp(base + uart::DLL, 1);
    pc_outp(base + uart::DLM, 0);
    pc_outp(base + uart::LCR, 0x03);  // 8 data bits, no parity, 1 stop bit
    pc_outp(base + uart::MCR, uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
}

// Polls `reg` until (value & mask) == want or `limit` of real time passed.
bool wait_reg(std::uint16_t port, std::uint8_t mask, std::uint8_t want,
              std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while ((pc_inp(port) & mask) != want) {
        if (Clock::now() > deadline) return false;
        pc_idle();
    }
    return true;
}

// Sends `text` through the UART and reads `n` characters back from it.
std::string converse(std::uint16_t base, const std::string& text, std::size_t n) {
    for (char c : text) {
        if (!wait_reg(base + uart::LSR, uart::LSR_THRE, uart::LSR_THRE)) return "<transmitter stuck>";
        pc_outp(base + uart::THR, static_cast<std::uint8_t>(c));
    }
    std::string got;
    while (got.size() < n && wait_reg(base + uart::LSR, uart::LSR_DR, uart::LSR_DR)) {
        got.push_back(static_cast<char>(pc_inp(base + uart::RBR)));
    }
    return got;
}

class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto& [name, value] : vars) {
            setenv(name, value, 1);
            names_.push_back(name);
        }
    }
    ~ScopedEnv() {
        for (const char* name : names_) unsetenv(name);
    }

private:
    std::vector<const char*> names_;
};

TEST(UartLine, EnvironmentAttachesAnExecPeerToCom1) {
    vpc::Machine machine;
    ScopedEnv env({{"CARAVEL_COM1", "exec:read x; printf '<%s>' \"$x\""}, {"CARAVEL_COM1_CLOCK", "16"}});
    std::string error;
    ASSERT_TRUE(vpc::configure_from_env(&error)) << error;
    constexpr std::uint16_t base = 0x3F8;
    EXPECT_EQ(vpc::uart_backend(base), nullptr) << "the line opens on the UART's first use";
    program_uart(base);
    ASSERT_NE(vpc::uart_backend(base), nullptr);
    EXPECT_STREQ(vpc::uart_backend(base)->kind(), "exec");
    EXPECT_TRUE(wait_reg(base + uart::MSR, uart::MSR_DCD, uart::MSR_DCD)) << "carrier while the peer runs";
    EXPECT_EQ(converse(base, "line\n", 6), "<line>");
    EXPECT_TRUE(wait_reg(base + uart::MSR, uart::MSR_DCD, 0)) << "carrier drops once the peer has ended";
    vpc::detach_uart(base);
}

TEST(UartLine, FailedAttachLeavesNothingAttached) {
    vpc::Machine machine;
    std::string error;
    ASSERT_TRUE(vpc::attach_uart({.base = 0x3220, .irq = 5}, vpc::make_backend("none", &error), &error)) << error;
    // COM1 (3F8) attaches first, COM3 (3220) is taken: COM1 must go again.
    ScopedEnv env({{"CARAVEL_COM1", "none"}, {"CARAVEL_COM3", "none"}, {"CARAVEL_COM3_IRQ", "5"}});
    EXPECT_FALSE(vpc::configure_from_env(&error));
    EXPECT_EQ(error.rfind("CARAVEL_COM3=none: ", 0), 0u) << error;
    EXPECT_EQ(pc_inp(0x3F8 + uart::LSR), 0xFF) << "an empty slot";
    EXPECT_EQ(vpc::uart_backend(0x3F8), nullptr);
    vpc::detach_uart(0x3220);
}

// A configured line is opened on the first read or write of one of its
// UART's registers, not before: here the peer program starts only then.
TEST(UartLine, ALineOpensOnItsUartsFirstUse) {
    vpc::Machine machine;
    const std::string dir = testing::TempDir() + "first_use_" + std::to_string(getpid());
    const std::string started = dir + ".started";
    std::remove(started.c_str());
    const std::string line = "exec:touch '" + started + "'; cat";
    ScopedEnv env({{"CARAVEL_COM2", line.c_str()}});
    std::string error;
    ASSERT_TRUE(vpc::configure_from_env(&error)) << error;
    constexpr std::uint16_t com2 = 0x2F8;
    std::string error2;
    EXPECT_FALSE(vpc::attach_uart({.base = com2 + 4, .irq = 5}, vpc::make_backend("none", &error2), &error2))
        << "the waiting UART's addresses are taken";
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(access(started.c_str(), F_OK), 0) << "the peer ran before the UART was used";
    (void)pc_inp(0x3F8 + uart::LSR);  // another UART's address: COM2's line stays closed
    EXPECT_EQ(vpc::uart_backend(com2), nullptr);
    EXPECT_EQ(pc_inp(com2 + uart::LSR) & uart::LSR_THRE, uart::LSR_THRE) << "a UART answers the first read";
    ASSERT_NE(vpc::uart_backend(com2), nullptr);
    EXPECT_STREQ(vpc::uart_backend(com2)->kind(), "exec");
    program_uart(com2);
    EXPECT_EQ(converse(com2, "x", 1), "x");
    EXPECT_EQ(access(started.c_str(), F_OK), 0);
    vpc::detach_uart(com2);
    std::remove(started.c_str());
}

// A line that cannot be opened at its first use is reported once, in one
// line naming its variable, and its UART stays an empty slot.
int g_failures = 0;
void count_failure(const std::string& message) {
    ++g_failures;
    g_open_failure = message;
}

TEST(UartLine, ALineThatCannotOpenIsReportedAtFirstUse) {
    vpc::Machine machine;
    g_failures = 0;  // counted afresh in each repetition of the test
    ScopedEnv env({{"CARAVEL_COM1", "tty:/nonexistent/ttyS9"}});
    std::string error;
    ASSERT_TRUE(vpc::configure_from_env(&error, count_failure)) << error;
    EXPECT_EQ(g_failures, 0);
    EXPECT_EQ(pc_inp(0x3F8 + uart::LSR), 0xFF);
    pc_outp(0x3F8 + uart::MCR, uart::MCR_DTR);
    EXPECT_EQ(pc_inp(0x3F8 + uart::MCR), 0xFF);
    EXPECT_EQ(g_failures, 1);
    EXPECT_EQ(g_open_failure.rfind("CARAVEL_COM1=tty:/nonexistent/ttyS9: cannot open /nonexistent/ttyS9", 0), 0u)
        << g_open_failure;
}

TEST(UartLine, BadEnvironmentIsRefused) {
    vpc::Machine machine;
    ScopedEnv env({{"CARAVEL_COM1", "none"}, {"CARAVEL_COM1_IRQ", "xyz"}});
    std::string error;
    EXPECT_FALSE(vpc::configure_from_env(&error));
    EXPECT_EQ(error, "CARAVEL_COM1_IRQ=xyz: not an IRQ number (0-15)");
    EXPECT_EQ(vpc::uart_backend(0x3F8), nullptr);
}

}  // namespace
