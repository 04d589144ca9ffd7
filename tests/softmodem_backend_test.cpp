// The soft modem backend over real loopback sockets, through the Backend
// interface the UART uses, with a test clock for the modem's timers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "vpc/softmodem/softmodem.h"

namespace {

// Drives the soft modem as a UART would: tests type bytes to it, pop what it answers, and play the
// remote host on a real loopback socket. Two kinds of time run side by side. The modem's own
// timers follow `test_clock`, which moves only when a test advances it, while sockets need real
// time, so the helpers also sleep briefly. A test usually turns echo off, dials the listener's
// port, accepts the call, and reads up to the CONNECT line before it passes data.
std::atomic<std::uint64_t> test_clock{1'000'000'000};
std::uint64_t clock_now() { return test_clock.load(); }
double clock_scale() { return 1; }
void advance_ms(std::uint64_t ms) { test_clock += ms * 1'000'000; }

// The counters are atomic, so notifications that arrive on another thread are counted without a
// race.
struct CountingEvents : vpc::LineEvents {
    void rx_ready() override { ++rx; }
    void tx_ready() override { ++tx; }
    void inputs_changed() override { ++inputs; }
    std::atomic<int> rx{0}, tx{0}, inputs{0};
};

// A loopback listener on an ephemeral port.
struct Listener {
    // The constructor binds but does not listen, so the port number is known and connections to it
    // are refused until listen_now. It uses EXPECT because the fatal ASSERT macros return from the
    // function and can't be used in a constructor.
    Listener() {
        fd = testnet::bind_loopback(&port);
        EXPECT_GE(fd, 0);
    }
    ~Listener() {
        if (peer >= 0) close(peer);
        close(fd);
    }
    void listen_now() { ASSERT_EQ(listen(fd, 1), 0); }
    // Blocks until the modem has connected, so the dial command must be typed first. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void accept_peer() {
        peer = accept(fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    // TCP may deliver the bytes in pieces, so it reads until `n` have come. If the connection ends
    // early it returns what it has, and the caller's comparison fails.
    std::string recv_exactly(std::size_t n) {
        std::string out;
        char buf[256];
        while (out.size() < n) {
            ssize_t got = recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    int fd = -1;
    int peer = -1;
    std::uint16_t port = 0;
};

class SoftModemBackend : public ::testing::Test {
protected:
    void SetUp() override { open({}); }
    void TearDown() override {
        if (modem) modem->stop();
    }
    // May be called again within a test to change options. The old modem is stopped before it is
    // replaced, and the new one gets the test clock before it starts.
    void open(vpc::SoftModemOptions o) {
        if (modem) modem->stop();
        o.clock_ns = clock_now;
        o.clock_scale = clock_scale;
        modem = vpc::make_softmodem(o);
        modem->start(&events);
        vpc::LineFormat f;
        // The two speeds differ on purpose: the CONNECT line must give the nominal 9600, and equal
        // values could not show which one was used.
        f.bits_per_second = 19200;
        f.nominal_bps = 9600;
        modem->set_format(f);
        modem->set_outputs(true, true);
    }
    void type(const std::string& s) {
        modem->tx_write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    // Collects what the modem sends the DTE until it ends with `end` (at most
    // two seconds of real time, the test clock moving by `step_ms` a turn).
    std::string read_until(const std::string& end, std::uint64_t step_ms = 0) {
        std::string out;
        for (int turn = 0; turn < 2000; ++turn) {
            for (int b; (b = modem->rx_pop(nullptr)) >= 0;) out += static_cast<char>(b);
            // The check comes after the queue is drained, so `end` must close everything received
            // so far. On a time-out the partial text is returned, and the caller's comparison
            // shows it.
            if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) break;
            advance_ms(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }
    CountingEvents events;
    std::unique_ptr<vpc::Backend> modem;
};

TEST_F(SoftModemBackend, DialsALoopbackListenerAndPassesData) {
    Listener host;
    host.listen_now();
    type("ATE0\r");
    // Echo is still on while this command is typed, so its own characters come back ahead of the
    // result; later commands are not echoed.
    EXPECT_EQ(read_until("OK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_FALSE(modem->inputs().dcd);
    type("ATDT127.0.0.1:" + std::to_string(host.port) + "\r\n");
    host.accept_peer();
    // A call takes 17000 ms of modem time by default. At 10 ms a turn that is 1700 turns, within
    // the 2000 that read_until allows; with a step of 0 the result would never come.
    EXPECT_EQ(read_until("\r\n", 10), "\r\nCONNECT 9600\r\n") << "the programmed speed, not the clocked one";
    EXPECT_TRUE(modem->inputs().dcd);
    EXPECT_GT(events.inputs.load(), 0);

    // All 256 byte values go each way, so a value changed or swallowed in data mode would show. In
    // the other direction the wait is for the last six bytes, 250 to 255.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    type(binary);
    EXPECT_EQ(host.recv_exactly(256), binary);
    ASSERT_EQ(send(host.peer, binary.data(), binary.size(), 0), 256);
    EXPECT_EQ(read_until(binary.substr(250)), binary);

    close(host.peer);
    // Marks the socket as closed already, so the destructor does not close the same descriptor
    // number again.
    host.peer = -1;
    EXPECT_EQ(read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(modem->inputs().dcd);
}

TEST_F(SoftModemBackend, AClosedPortIsBusy) {
    Listener closed;  // bound, never listening: connections are refused
    type("ATDT127.0.0.1:" + std::to_string(closed.port) + "\r");
    // The command is echoed in front of the result because this test never turns echo off.
    EXPECT_EQ(read_until("BUSY\r\n", 10), "ATDT127.0.0.1:" + std::to_string(closed.port) + "\r\r\nBUSY\r\n");
    EXPECT_FALSE(modem->inputs().dcd);
}

TEST_F(SoftModemBackend, DtrDropHangsUpAndIgnoreDtrKeepsTheCall) {
    for (bool ignore : {false, true}) {
        vpc::SoftModemOptions o;
        o.ignore_dtr = ignore;
        open(o);
        Listener host;
        host.listen_now();
        type("ATE0\r");
        read_until("OK\r\n");
        type("ATDT127.0.0.1:" + std::to_string(host.port) + "\r");
        host.accept_peer();
        ASSERT_EQ(read_until("\r\n", 10), "\r\nCONNECT 9600\r\n");
        // Drops DTR and keeps RTS. The 1500 ms of modem time that follow are enough for the
        // hang-up, so carrier must now be present only if DTR is ignored.
        modem->set_outputs(false, true);
        advance_ms(1500);
        EXPECT_EQ(modem->inputs().dcd, ignore) << "ignore-dtr " << ignore;
        modem->set_outputs(true, true);
        if (!ignore) {
            EXPECT_EQ(read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
            char c;
            // A recv of 0 means the other side has closed the connection in an orderly way, so the
            // hang-up reached the socket and not just the carrier signal.
            EXPECT_EQ(recv(host.peer, &c, 1, 0), 0) << "the connection is closed";
        } else {
            // The escape sequence counts only with silence around it: this second goes before it,
            // and the 10 ms steps of read_until supply the silence after it. OK then means command
            // mode with the call still up, and H0 ends it.
            advance_ms(1000);
            type("+++");
            EXPECT_EQ(read_until("OK\r\n", 10), "\r\nOK\r\n");
            type("ATQH0\r");
            EXPECT_EQ(read_until("OK\r\n"), "\r\nOK\r\n");
            EXPECT_FALSE(modem->inputs().dcd);
        }
    }
}

TEST_F(SoftModemBackend, TelnetKeepsBinaryIntact) {
    vpc::SoftModemOptions o;
    o.telnet = true;
    open(o);
    Listener host;
    host.listen_now();
    type("ATE0\r");
    read_until("OK\r\n");
    type("ATDT127.0.0.1:" + std::to_string(host.port) + "\r");
    host.accept_peer();
    ASSERT_EQ(read_until("\r\n", 10), "\r\nCONNECT 9600\r\n");
    // Each three bytes are one telnet request: WILL and DO for binary, option 0, then WILL and DO
    // for suppress-go-ahead, option 3. The reply below accepts with the matching DO and WILL. The
    // lengths are given because the strings contain null bytes.
    const std::string offer("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03", 12);
    EXPECT_EQ(host.recv_exactly(12), offer);
    const std::string agree("\xff\xfd\x00\xff\xfb\x00\xff\xfd\x03\xff\xfb\x03", 12);
    ASSERT_EQ(send(host.peer, agree.data(), agree.size(), 0), 12);
    // The modem gives no sign that it has taken in the answers, so the test waits a little real
    // time before sending data that depends on binary mode.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 0xFF introduces telnet commands, so each one in the data is doubled on the wire and four
    // bytes become six. The null after the carriage return passes as it is in binary mode. The
    // reverse direction below undoes the doubling: four bytes arrive and three come out.
    type(std::string("\xff\r\0\xff", 4));
    EXPECT_EQ(host.recv_exactly(6), std::string("\xff\xff\r\0\xff\xff", 6));
    const std::string in("\xff\xff\r\0", 4);
    ASSERT_EQ(send(host.peer, in.data(), in.size(), 0), 4);
    EXPECT_EQ(read_until(std::string("\r\0", 2)), std::string("\xff\r\0", 3));
}

// A host that sends its banner the moment the call comes in: the bytes
// wait for the CONNECT result, and none is lost.
TEST_F(SoftModemBackend, HostBytesSentAtOnceFollowTheConnect) {
    vpc::SoftModemOptions o;
    o.connect_ms = 5000;
    open(o);
    Listener host;
    host.listen_now();
    type("ATE0\r");
    read_until("OK\r\n");
    type("ATDT127.0.0.1:" + std::to_string(host.port) + "\r\n");
    host.accept_peer();
    const std::string banner = "Powerboard Host\r\nName: ";
    ASSERT_EQ(send(host.peer, banner.data(), banner.size(), 0), static_cast<ssize_t>(banner.size()));
    // Stops 10 ms short of the 5000 set for the call. The real sleep gives the banner time to
    // arrive, so the empty queue shows that the modem is holding it back and not that it is still
    // on its way.
    advance_ms(4990);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string early;
    for (int b; (b = modem->rx_pop(nullptr)) >= 0;) early += static_cast<char>(b);
    EXPECT_EQ(early, "") << "nothing before CONNECT";
    EXPECT_FALSE(modem->inputs().dcd);
    // The last 10 ms pass in steps of 1, and the held bytes must follow directly after the CONNECT
    // line, in order and complete.
    EXPECT_EQ(read_until(banner, 1), "\r\nCONNECT 9600\r\n" + banner);
}

TEST(SoftModemOptionsParse, ConnectTimeIsARealCallUnlessGiven) {
    struct Row {
        const char* options;
        bool ok;
        std::uint32_t connect_ms;
    };
    // Times are given in seconds, with fractions allowed, and kept in milliseconds: 2.5 becomes
    // 2500. Both ends of the range, 0 and 255, are accepted; 256, negative numbers, an empty
    // value, trailing letters and "nan" are refused.
    const Row rows[] = {
        {"", true, 17000},          {"telnet", true, 17000},   {"connect=0", true, 0},
        {"connect=2.5", true, 2500}, {"connect=255", true, 255000},
        {"connect=256", false, 0},   {"connect=-1", false, 0}, {"connect=", false, 0},
        {"connect=9s", false, 0},    {"connect=nan", false, 0},
    };
    for (const Row& r : rows) {
        vpc::SoftModemOptions o;
        std::string error;
        EXPECT_EQ(vpc::parse_softmodem_options(r.options, &o, &error), r.ok) << r.options;
        if (r.ok) {
            EXPECT_EQ(o.connect_ms, r.connect_ms) << r.options;
        } else {
            // The message must quote the refused option, so the user can see which one was wrong.
            EXPECT_NE(error.find(r.options), std::string::npos) << r.options << ": " << error;
        }
    }
}

TEST(SoftModemOptionsParse, KnowsItsOptions) {
    vpc::SoftModemOptions o;
    std::string error;
    EXPECT_TRUE(vpc::parse_softmodem_options("telnet,ignore-dtr", &o, &error));
    EXPECT_TRUE(o.telnet);
    EXPECT_TRUE(o.ignore_dtr);
    // One unknown entry makes the whole list fail, even after a valid one, and the message names
    // the entry at fault.
    EXPECT_FALSE(vpc::parse_softmodem_options("telnet,exec:rm", &o, &error));
    EXPECT_NE(error.find("exec:rm"), std::string::npos);
}

}  // namespace
