// The modem layer against the built-in soft modem: reset, init, type, dials
// to loopback hosts, the abort key, and both ways of hanging up. The virtual
// clock runs 20 times faster than real time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/modem_port.h"
#include "support/scripted_modem.h"
#include "vpc/softmodem/softmodem.h"

namespace {

using modemtest::ms_since;
using modemtest::PortRig;

constexpr double TIME_SCALE = 20;

// A loopback TCP host on an ephemeral port; `listening` false leaves the
// port closed (connections are refused).
struct Host {
    // Binding without listening makes connections fail while the open socket keeps the port number
    // reserved, so no other process can start answering on it.
    explicit Host(bool listening) {
        fd = testnet::bind_loopback(&port);
        EXPECT_GE(fd, 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 1), 0);
        }
    }
    ~Host() {
        if (peer >= 0) close(peer);
        close(fd);
    }
    std::string number() const { return "127.0.0.1:" + std::to_string(port); }
    // The poll limits the wait to 5 s of real time, so a call that never arrives gives false
    // instead of blocking in accept.
    bool accept_peer() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        peer = accept(fd, nullptr, nullptr);
        return peer >= 0;
    }
    // True when the modem has closed the connection (within 5 s real).
    bool closed_by_modem() {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char c;
        // recv returns 0 only at the end of the stream. A leftover data byte would return 1 and
        // make this false, so the check also shows that nothing unread came before the close.
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
    int fd = -1;
    int peer = -1;
    std::uint16_t port = 0;
};

// The soft modem sits inside a Tap that records what the program sends. PortRig takes ownership of
// both, so tap and port are valid only while pc lives.
struct Rig {
    explicit Rig(const std::string& description = "modem", std::int32_t speed = 9600, double clock_multiple = 1) {
        vpc::MachineConfig config;
        config.time_scale = TIME_SCALE;
        std::string error;
        auto modem = vpc::make_softmodem_backend(description, &error);
        EXPECT_NE(modem, nullptr) << error;
        auto line = std::make_unique<scripted::Tap>(std::move(modem));
        // Taken before the move into PortRig, after which line is null.
        tap = line.get();
        pc = std::make_unique<PortRig>(config, std::move(line), speed, clock_multiple);
        port = pc->port;
    }
    scripted::Tap* tap = nullptr;
    std::unique_ptr<PortRig> pc;
    hPORT port = nullptr;
};

TEST(ModemOnSoftModem, ResetInitAndType) {
    Rig rig;
    EXPECT_EQ(modem_reset(rig.port), 0);
    EXPECT_EQ(rig.tap->sent_text(), "ATQZ\r");
    // Empties the record so that the next comparison sees only what modem_init sends.
    rig.tap->clear();
    EXPECT_EQ(modem_init(rig.port, 1300), 0);
    EXPECT_EQ(rig.tap->sent_text(), "ATQL1X4TE1V1S0=0S2=043S7=60S6=2M1\rATQ\r");
    EXPECT_NE(modem_is_init(rig.port), 0);
    EXPECT_EQ(modem_type(rig.port), 14400);
    EXPECT_EQ(modem_init(rig.port, 2400), 0) << "the soft modem takes the 2400 commands too";
}

TEST(ModemOnSoftModem, DialsALoopbackHostThatAnswers) {
    struct SpeedCase {
        std::int32_t speed;
        std::int16_t result;
    };
    // The result depends on the speed in the CONNECT text: 9600 gives 12 and 2400 gives 10, while
    // 38400 has no code of its own and gives the plain CONNECT code 1.
    for (const SpeedCase c : {SpeedCase{9600, 12}, SpeedCase{2400, 10}, SpeedCase{38400, 1}}) {
        Rig rig("modem", c.speed);
        Host host(true);
        ASSERT_EQ(modem_reset(rig.port), 0);
        // The dial can complete before accept_peer runs, because the system finishes the handshake
        // for a listening socket and holds the connection in its queue.
        EXPECT_EQ(modem_dial(rig.port, host.number().c_str()), c.result) << c.speed;
        EXPECT_STREQ(rig.port->modem->dial_reply, ("\r\nCONNECT " + std::to_string(c.speed) + "\r\n").c_str());
        EXPECT_EQ(rig.port->modem->connect_speed, c.speed);
        EXPECT_EQ(get_carrier_speed(rig.port), c.speed);
        EXPECT_EQ(link_is_mnp(rig.port) + link_is_v42(rig.port) + link_is_compressed(rig.port), 0);
        EXPECT_EQ(get_dcd(rig.port), 1);
        ASSERT_TRUE(host.accept_peer());
        // Data passes both ways once connected.
        EXPECT_EQ(c_puts(rig.port, "order"), 0);
        char buf[5];
        // MSG_WAITALL gathers the five bytes even when they arrive one at a time at line speed.
        // The buffer has no NUL, hence the explicit length below.
        EXPECT_EQ(recv(host.peer, buf, 5, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(buf, 5), "order");
        ASSERT_EQ(send(host.peer, "Powerboard", 10, 0), 10);
        EXPECT_EQ(c_waits(rig.port, "Powerboard", 5000), 0);
    }
}

TEST(ModemOnSoftModem, ConnectShowsTheProgrammedSpeedOnAFasterClock) {
    Rig rig("modem", 2400, 8);  // the wire runs at 19200, the program set 2400
    Host host(true);
    ASSERT_EQ(modem_reset(rig.port), 0);
    // 10 is the code for 2400. If the modem reported the 19200 of the wire, the result would be
    // 14.
    EXPECT_EQ(modem_dial(rig.port, host.number().c_str()), 10);
    EXPECT_EQ(get_carrier_speed(rig.port), 2400);
}

TEST(ModemOnSoftModem, ClosedPortIsBusy) {
    Rig rig;
    Host host(false);
    ASSERT_EQ(modem_reset(rig.port), 0);
    // A refused connection comes back as BUSY, code 7, not as a missing reply.
    EXPECT_EQ(modem_dial(rig.port, host.number().c_str()), 7);
    EXPECT_EQ(get_dtr(rig.port), 1) << "busy is an ordinary result";
    EXPECT_EQ(get_dcd(rig.port), 0);
}

TEST(ModemOnSoftModem, HangupByDtr) {
    Rig rig;
    Host host(true);
    ASSERT_EQ(modem_reset(rig.port), 0);
    ASSERT_EQ(modem_dial(rig.port, host.number().c_str()), 12);
    ASSERT_TRUE(host.accept_peer());
    // Drops the reset and dial commands from the record, so that an empty text below speaks for
    // the hang-up alone.
    rig.tap->clear();
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_hangup(rig.port), 0);
    // The tolerance looks wide, but 300 ms on this clock is only 15 ms of real time for thread
    // scheduling.
    EXPECT_NEAR(ms_since(t0), 1500, 300);
    EXPECT_EQ(rig.tap->sent_text(), "") << "nothing is sent";
    EXPECT_EQ(get_dtr(rig.port), 1);
    EXPECT_TRUE(host.closed_by_modem());
}

TEST(ModemOnSoftModem, HangupByEscapeWhenDtrIsIgnored) {
    Rig rig("modem,ignore-dtr");
    Host host(true);
    ASSERT_EQ(modem_reset(rig.port), 0);
    ASSERT_EQ(modem_dial(rig.port, host.number().c_str()), 12);
    ASSERT_TRUE(host.accept_peer());
    rig.tap->clear();
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_hangup(rig.port), 0);
    EXPECT_EQ(rig.tap->sent_text(), "+++ATQH0\r");
    // 1.5 s DTR drop, 1.5 s guard, +++, 1.5 s guard, the command, the reply.
    EXPECT_GE(ms_since(t0), 4500 + 6 * 50);
    // The six characters of "ATQH0\r" add 300 ms to the three waits, and the 1700 ms on top is 85
    // ms of real slack for the reply and scheduling.
    EXPECT_LE(ms_since(t0), 4500 + 6 * 50 + 500 + 1200);
    EXPECT_EQ(get_dcd(rig.port), 0);
    // The first byte read decides: had the modem passed the +++ on as data, recv would return 1
    // here, not 0.
    EXPECT_TRUE(host.closed_by_modem());
    char c;
    EXPECT_EQ(recv(host.peer, &c, 1, MSG_DONTWAIT), 0) << "the escape never reached the host";
}

TEST(ModemOnSoftModem, AbortKeyDuringTheDialWait) {
    Rig rig;
    Host host(true);
    ASSERT_EQ(modem_reset(rig.port), 0);
    const std::int16_t saved = kbd_clear_;
    // Esc 2.5 s into the dial: after the 2 s pause, before the 3 s result.
    const std::uint64_t t0 = vpc::now_ns();
    // Lets the presser stop waiting if the dial returns early. It must be set before the join, and
    // it is atomic because two threads use it.
    std::atomic<bool> done{false};
    std::thread presser([&] {
        while (!done && vpc::now_ns() - t0 < 2'500'000'000ull) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The 2 s pause and the 3 s result leave 500 ms on either side of the key press, which is
        // 25 ms of real time.
        vpc::key_push(vpc::KEY_ESC);
    });
    EXPECT_EQ(modem_dial(rig.port, host.number().c_str()), RX_USER_ABORT);
    done = true;
    presser.join();
    EXPECT_EQ(kbd_clear_, saved);
    // An abort drops DTR just as a dial without a reply does, unlike a busy result.
    EXPECT_EQ(get_dtr(rig.port), 0) << "DTR dropped after the abort";
    EXPECT_EQ(get_dcd(rig.port), 0);
    const std::string sent = rig.tap->sent_text();
    EXPECT_EQ(sent.substr(sent.size() - 1), "\r") << "a CR stops the modem's dial";
    // Whether the call reached the host before the abort is left open. If it did, the modem must
    // have closed it.
    if (host.accept_peer()) {
        EXPECT_TRUE(host.closed_by_modem()) << "the abandoned call is closed";
    }
}

TEST(ModemOnSoftModem, LineSpecsReachTheSoftModem) {
    struct SpecCase {
        const char* description;
        bool ok;
    };
    const SpecCase cases[] = {
        {"modem", true}, {"modem,telnet", true}, {"modem,telnet,ignore-dtr", true},
        {"modem,exec:sh", false}, {"modem,dial=fast", false},
    };
    for (const SpecCase& c : cases) {
        std::string error;
        // A description that is not accepted gives a null backend, both for an option of another
        // kind such as exec:sh and for a bad value such as dial=fast.
        std::unique_ptr<vpc::Backend> line = vpc::make_backend(c.description, &error);
        EXPECT_EQ(line != nullptr, c.ok) << c.description << ": " << error;
        // The refused descriptions have no object to ask for its kind.
        if (line) {
            EXPECT_STREQ(line->kind(), "modem");
        }
    }
}

}  // namespace
