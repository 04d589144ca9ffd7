// The soft modem's interpreter and data mode, driven event by event with a
// test clock: what the DTE sees, what goes to the remote, what the backend is
// asked to do.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vpc/softmodem/core.h"

namespace sm = vpc::softmodem;

namespace {

// Runs a modem core without sockets or real time: a test types as the terminal, sends bytes as the
// remote host, and compares what comes out on either side. The test also plays the backend, taking
// the dial and hangup requests the core posts and answering a dial with connect_result under the
// current dial_id. Time is a plain counter that only Rig::wait advances, so a limit is checked by
// stopping one millisecond short of it and then taking the last step. Reading output drains it, so
// each comparison covers just what arrived since the last read.
constexpr std::uint64_t MS = sm::NS_PER_MS;

struct Rig {
    explicit Rig(sm::Config config = {}) : core(config) {}

    // Passes the size along, so NUL bytes get through, and the whole string arrives at one
    // instant. Tests that need gaps between characters call this once per character.
    void type(const std::string& s) {
        core.dte_input(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), now);
    }
    void remote(const std::string& s) {
        core.remote_data(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), now);
    }
    // Jumps the clock in one step and ticks once, however long the time is; wait(0) still ticks at
    // the unchanged time.
    void wait(std::uint64_t ms) {
        now += ms * MS;
        core.tick(now);
    }
    // Pops until the core returns a negative value, which leaves the queue empty. Many tests call
    // it just to throw away echo and replies before the part they check.
    std::string seen() {
        std::string out;
        for (int b; (b = core.pop_dte()) >= 0;) out += static_cast<char>(b);
        return out;
    }
    // Copies the core's outgoing buffer and then clears it in place, so the next call returns new
    // bytes only.
    std::string sent() {
        std::string out = core.to_remote();
        core.to_remote().clear();
        return out;
    }
    // Dials host:port and answers the connect at once; returns what the DTE saw.
    std::string dial_connected() {
        type("ATDT127.0.0.1:2323\r\n");
        sm::Requests r = core.take_requests();
        EXPECT_TRUE(r.dial);
        core.connect_result(core.dial_id(), sm::ConnectOutcome::Connected, now);
        wait(3000);
        // The text still holds the echo of the dial line if echo is on. Reading it here also means
        // that data tests start with an empty terminal queue.
        return seen();
    }

    sm::Core core;
    std::uint64_t now = 1000 * MS;
};

struct CommandCase {
    const char* input;
    const char* expect;
};

TEST(SoftModemCommands, RepliesAsAHayesModem) {
    // One M more than MAX_COMMAND, so the line is too long whether or not the AT counts towards
    // the limit.
    const std::string long_line = "AT" + std::string(sm::MAX_COMMAND + 1, 'M') + "\r";
    // Each expected string is the full terminal output: the echo with its CR, then the reply. A
    // reply in words is framed by CR LF on both sides, while after V0 it is a bare code and a CR,
    // so ATX9 gives 4 and CR. After Q1 only the echo is left.
    const CommandCase cases[] = {
        {"ATQ\r", "ATQ\r\r\nOK\r\n"},
        {"atz\r", "atz\r\r\nOK\r\n"},
        {"ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        {"ATV0\rATX9\r", "ATV0\r0\rATX9\r4\r"},
        {"ATQ1\rAT\r", "ATQ1\rAT\r"},
        {"ATS7?\r", "ATS7?\r\r\n050\r\n\r\nOK\r\n"},
        {"ATS7=60S12?\r", "ATS7=60S12?\r\r\n050\r\n\r\nOK\r\n"},
        {"ATI0\r", "ATI0\r\r\n14400\r\n\r\nOK\r\n"},
        {"ATJ\r", "ATJ\r\r\nERROR\r\n"},
        {"ATS300=1\r", "ATS300=1\r\r\nERROR\r\n"},
        {"AT&C1&D2X4S11=50\r", "AT&C1&D2X4S11=50\r\r\nOK\r\n"},
        {"ATQL1X4TE1V1S0=0S2=043S7=60S6=2M1\r", "ATQL1X4TE1V1S0=0S2=043S7=60S6=2M1\r\r\nOK\r\n"},
        {"ATQ\r\nAT\r", "ATQ\r\r\nOK\r\nAT\r\r\nOK\r\n"},  // the LF is part of the line end
        {"xyAT\r", "xyAT\r\r\nOK\r\n"},                     // noise before AT is ignored
        {"ATX\b\r", "ATX\b\r\r\nOK\r\n"},                   // backspace
        {"ATO\r", "ATO\r\r\nNO CARRIER\r\n"},
        {"ATE0\rA/", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},       // A/ repeats the last line
    };
    // A fresh modem for each case keeps settings such as E0, V0 or Q1 from reaching the next one.
    for (const CommandCase& c : cases) {
        Rig rig;
        rig.type(c.input);
        EXPECT_EQ(rig.seen(), c.expect) << "input " << c.input;
    }
    Rig rig;
    rig.type(long_line);
    // The line is echoed in full even past the limit; only the reply shows that it was too long.
    EXPECT_EQ(rig.seen(), long_line + "\r\nERROR\r\n");
    rig.type("ATZ\r");
    EXPECT_EQ(rig.seen(), "ATZ\r\r\nOK\r\n") << "an over-long line does not spoil the next";
}

// Each command letter takes numbers up to its bound; one above it, an
// unknown letter or a malformed register command answers ERROR for the
// whole line (so nothing after it runs).
TEST(SoftModemCommands, EachLetterKeepsItsBound) {
    // Only the result word is listed, since echo is off and the loop adds the CR LF frame. In the
    // last row V0 follows the bad E2, so verbose must still be on afterwards; it is the row that
    // gives that check its weight.
    const CommandCase cases[] = {
        {"ATE1\r", "OK"},       {"ATE2\r", "ERROR"},     {"ATX4\r", "OK"},
        {"ATX5\r", "ERROR"},    {"ATH1\r", "OK"},        {"ATH2\r", "ERROR"},
        {"ATI9\r", "OK"},       {"ATI10\r", "ERROR"},    {"ATM999\r", "OK"},
        {"AT&C2\r", "ERROR"},   {"AT&D3\r", "OK"},       {"AT&D4\r", "ERROR"},
        {"AT&K3\r", "OK"},      {"AT&\r", "ERROR"},      {"AT&1\r", "ERROR"},
        {"AT\\N3%C1\r", "OK"}, {"AT%\r", "ERROR"},      {"AT#1\r", "ERROR"},
        {"ATS255=255\r", "OK"}, {"ATS2=256\r", "ERROR"}, {"ATS2\r", "ERROR"},
        {"ATS2x\r", "ERROR"},   {"ATS=1\r", "ERROR"},    {"ATE2V0\r", "ERROR"},
    };
    for (const CommandCase& c : cases) {
        Rig rig;
        rig.type("ATE0\r");
        rig.seen();
        rig.type(c.input);
        EXPECT_EQ(rig.seen(), std::string("\r\n") + c.expect + "\r\n") << "input " << c.input;
        EXPECT_TRUE(rig.core.settings().verbose) << "input " << c.input << ": nothing after the error ran";
    }
    Rig rig;
    // One line sets several values at once, each different from what a new modem shows for echo,
    // verbose and &D, so a skipped command would be noticed. S2=33 is read back through
    // S_ESCAPE_CHAR.
    rig.type("ATE0V0Q0X2&C0&D1S2=33\r");
    const sm::Settings& set = rig.core.settings();
    EXPECT_FALSE(set.echo);
    EXPECT_FALSE(set.verbose);
    EXPECT_EQ(set.x_level, 2);
    EXPECT_FALSE(set.dcd_follows);
    EXPECT_EQ(set.dtr_mode, 1);
    EXPECT_EQ(set.s[sm::S_ESCAPE_CHAR], 33);
    // Verbose goes from off back to on, and the &D mode from 1 back to 2.
    rig.type("AT&F\r");
    EXPECT_TRUE(rig.core.settings().verbose) << "&F restores the defaults";
    EXPECT_EQ(rig.core.settings().dtr_mode, 2);
}

TEST(SoftModemDial, ConnectShowsTheLineSpeedAfterTheDialTime) {
    struct SpeedCase {
        std::uint32_t bps;
        const char* setup;
        const char* expect;
    };
    // At 300 the result is the plain CONNECT, as it is with X0 at any speed tried here. The
    // numeric codes differ by speed, 10 for 2400 and 14 for 19200, but 38400 gets 1, the plain
    // CONNECT code, although its text form names the speed.
    const SpeedCase cases[] = {
        {9600, "", "\r\nCONNECT 9600\r\n"},
        {2400, "", "\r\nCONNECT 2400\r\n"},
        {38400, "", "\r\nCONNECT 38400\r\n"},
        {300, "", "\r\nCONNECT\r\n"},
        {9600, "ATX0\r", "\r\nCONNECT\r\n"},
        {2400, "ATV0\r", "10\r"},
        {19200, "ATV0\r", "14\r"},
        {38400, "ATV0\r", "1\r"},
    };
    for (const SpeedCase& c : cases) {
        Rig rig;
        rig.core.set_line_speed(c.bps);
        rig.type(c.setup);
        rig.type("ATE0\r");
        rig.seen();
        rig.type("ATDT127.0.0.1:2323\r\n");
        sm::Requests r = rig.core.take_requests();
        ASSERT_TRUE(r.dial);
        EXPECT_EQ(r.host, "127.0.0.1");
        EXPECT_EQ(r.port, 2323);
        // The backend answers at the instant of the dial, yet the result is held back: at 2999 ms
        // nothing is shown and the carrier is off, and at 3000 ms both change together.
        rig.core.connect_result(rig.core.dial_id(), sm::ConnectOutcome::Connected, rig.now);
        rig.wait(2999);
        EXPECT_EQ(rig.seen(), "") << "no result before the dial time";
        EXPECT_FALSE(rig.core.dcd());
        rig.wait(1);
        EXPECT_EQ(rig.seen(), c.expect) << c.bps << " " << c.setup;
        EXPECT_TRUE(rig.core.dcd());
        EXPECT_EQ(rig.core.state(), sm::State::Online);
    }
}

TEST(SoftModemDial, FailuresGiveTheirResults) {
    struct FailCase {
        const char* setup;
        const char* number;
        sm::ConnectOutcome outcome;
        // Whether the core asks the backend to dial at all. A number that is no host:port and has
        // no phonebook entry gives no request, so the outcome in such a row is not used.
        bool answered;
        const char* expect;
    };
    // BUSY and NO ANSWER depend on the X level: X2 turns a refused call into NO CARRIER, and X0
    // does the same to an unknown number.
    const FailCase cases[] = {
        {"", "127.0.0.1:1", sm::ConnectOutcome::Refused, true, "\r\nBUSY\r\n"},
        {"ATX2\r", "127.0.0.1:1", sm::ConnectOutcome::Refused, true, "\r\nNO CARRIER\r\n"},
        {"", "127.0.0.1:1", sm::ConnectOutcome::Failed, true, "\r\nNO CARRIER\r\n"},
        {"", "5551234", sm::ConnectOutcome::Failed, false, "\r\nNO ANSWER\r\n"},
        {"ATX0\r", "5551234", sm::ConnectOutcome::Failed, false, "\r\nNO CARRIER\r\n"},
    };
    for (const FailCase& c : cases) {
        Rig rig;
        rig.type(c.setup);
        rig.type("ATE0\r");
        rig.seen();
        rig.type(std::string("ATDT") + c.number + "\r");
        sm::Requests r = rig.core.take_requests();
        EXPECT_EQ(r.dial, c.answered) << c.number;
        // Without a request there is nothing to answer; the core reaches its result for an unknown
        // number through the clock alone.
        if (r.dial) rig.core.connect_result(rig.core.dial_id(), c.outcome, rig.now);
        rig.wait(3000);
        EXPECT_EQ(rig.seen(), c.expect) << c.setup << c.number;
        EXPECT_EQ(rig.core.state(), sm::State::Command);
        EXPECT_FALSE(rig.core.dcd());
    }
}

// A line's connect time is when CONNECT is shown; a busy line or an
// unknown number is known once the number is dialled (S6 and a second),
// or at the connect time when that is sooner.
TEST(SoftModemDial, ConnectTimeSetsWhenTheResultIsShown) {
    struct TimeCase {
        std::uint64_t connect_ms;
        const char* number;
        sm::ConnectOutcome outcome;
        std::uint64_t shown_ms;
        const char* expect;
    };
    // S6 is 2 seconds by default, so dialling takes 2000 + 1000 = 3000 ms. With a connect time of
    // 17000 a refusal shows at 3000 and a connection at 17000; with 1000 the refusal shows at
    // 1000, the smaller of the two.
    const TimeCase cases[] = {
        {17000, "127.0.0.1:2323", sm::ConnectOutcome::Connected, 17000, "\r\nCONNECT 9600\r\n"},
        {17000, "127.0.0.1:2323", sm::ConnectOutcome::Refused, 3000, "\r\nBUSY\r\n"},
        {17000, "5551234", sm::ConnectOutcome::Failed, 3000, "\r\nNO ANSWER\r\n"},
        {1000, "127.0.0.1:2323", sm::ConnectOutcome::Refused, 1000, "\r\nBUSY\r\n"},
        {0, "127.0.0.1:2323", sm::ConnectOutcome::Connected, 0, "\r\nCONNECT 9600\r\n"},
        {0, "5551234", sm::ConnectOutcome::Failed, 0, "\r\nNO ANSWER\r\n"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.connect_ms) + " ms, " + c.number);
        sm::Config config;
        config.connect_ns = c.connect_ms * MS;
        Rig rig(config);
        rig.type("ATE0\r");
        rig.seen();
        rig.type(std::string("ATDT") + c.number + "\r");
        if (rig.core.take_requests().dial) rig.core.connect_result(rig.core.dial_id(), c.outcome, rig.now);
        // The times are unsigned, so 0 - 1 would wrap to a huge wait; a result due at once has no
        // earlier moment to check.
        if (c.shown_ms > 0) {
            rig.wait(c.shown_ms - 1);
            EXPECT_EQ(rig.seen(), "");
            EXPECT_EQ(rig.core.state(), sm::State::Dialing);
        }
        rig.wait(1);
        EXPECT_EQ(rig.seen(), c.expect);
    }
    // A connection made after the connect time is shown when it is made.
    sm::Config config;
    config.connect_ns = 2000 * MS;
    Rig rig(config);
    rig.type("ATE0\rATDT127.0.0.1:2323\r");
    rig.seen();
    // Past the connect time of 2000 ms but well inside the default carrier wait of 50 seconds in
    // S7, so the dial is still pending.
    rig.wait(10000);
    EXPECT_EQ(rig.seen(), "");
    rig.core.connect_result(rig.core.dial_id(), sm::ConnectOutcome::Connected, rig.now);
    // There is no tick after connect_result, so the call itself must bring out the result.
    EXPECT_EQ(rig.seen(), "\r\nCONNECT 9600\r\n");
}

// The LF right after the CR of a dial belongs to the command line, even
// when the call is up before it arrives; a later LF is data.
TEST(SoftModemDial, TheDialLinesLfNeverReachesTheRemote) {
    struct LfCase {
        std::uint64_t connect_ms;
        std::uint64_t lf_after_ms;  // after the dial's CR
        const char* sent;
    };
    // With a connect time of 0, an LF up to 1 ms after the CR is swallowed and one after 500 ms is
    // data, so the limit lies between those. In the last row the call goes up at 17000 and the LF
    // comes at 17001, so the remote gets it.
    const LfCase cases[] = {
        {0, 0, "x"},        // instant connection: the LF comes after CONNECT
        {0, 1, "x"},        // a character time later
        {17000, 0, "x"},    // the LF comes during the dial
        {0, 500, "\nx"},    // no line end: an LF typed later is data
        {17000, 17001, "\nx"},
    };
    for (const LfCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.connect_ms) + " ms, LF after " + std::to_string(c.lf_after_ms));
        sm::Config config;
        config.connect_ns = c.connect_ms * MS;
        Rig rig(config);
        rig.type("ATE0\rATDT127.0.0.1:2323\r");
        rig.core.connect_result(rig.core.dial_id(), sm::ConnectOutcome::Connected, rig.now);
        rig.wait(c.lf_after_ms);
        rig.type("\n");
        // Takes the slow rows past their connect time. An x typed while still dialling would count
        // as a key and abort the call.
        rig.wait(17000);
        rig.type("x");
        EXPECT_EQ(rig.core.state(), sm::State::Online);
        EXPECT_EQ(rig.sent(), c.sent);
    }
}

TEST(SoftModemDial, CarrierWaitEndsAnUnansweredDial) {
    Rig rig;
    // S7 counts seconds, so the dial gives up at 5 x 1000 = 5000 ms: silent at 4999, NO CARRIER
    // one millisecond later.
    rig.type("ATE0S7=5\rATD127.0.0.1:2323\r");
    rig.seen();
    rig.wait(4999);
    EXPECT_EQ(rig.seen(), "");
    rig.wait(1);
    EXPECT_EQ(rig.seen(), "\r\nNO CARRIER\r\n");
    // The connect that comes late is ignored.
    rig.core.connect_result(rig.core.dial_id() - 1, sm::ConnectOutcome::Connected, rig.now);
    rig.wait(5000);
    EXPECT_EQ(rig.seen(), "");
    EXPECT_EQ(rig.core.state(), sm::State::Command);
}

TEST(SoftModemDial, AKeyAbortsTheDialButTheLineEndDoesNot) {
    Rig rig;
    rig.type("ATE0\rATDT127.0.0.1:2323\r\n");
    rig.seen();
    // Kept from before the abort, so that the late answer further down carries the number of the
    // call that was given up.
    const std::uint32_t id = rig.core.dial_id();
    rig.wait(1000);
    EXPECT_EQ(rig.core.state(), sm::State::Dialing) << "the LF after the CR is no key";
    // Removes the dial request first; what is taken after the key then comes from the abort.
    rig.core.take_requests();
    rig.type("\r");
    EXPECT_EQ(rig.seen(), "\r\nNO CARRIER\r\n");
    EXPECT_TRUE(rig.core.take_requests().hangup) << "a connection the dial made is closed";
    rig.core.connect_result(id, sm::ConnectOutcome::Connected, rig.now);
    rig.wait(3000);
    EXPECT_EQ(rig.seen(), "");
    EXPECT_FALSE(rig.core.dcd());
}

TEST(SoftModemDial, PhonebookMapsNumbersToHosts) {
    const std::string book =
        "# Quorvane support\n"
        "555-1234 bbs.example.org:2323\r\n"
        "  (800)5550000   10.0.0.1:23  \n"
        "9 [::1]:2000\n"
        "bad entry-without-port\n";
    struct LookupCase {
        const char* number;
        bool found;
        const char* host;
        std::uint16_t port;
    };
    // Spaces, dashes and brackets in a number do not count on either side, so 800-555-0000 finds
    // the entry written (800)5550000. The brackets around ::1 mark where the address ends and are
    // not part of the host. An entry without a port is not found, nor is an empty number.
    const LookupCase cases[] = {
        {"5551234", true, "bbs.example.org", 2323},
        {"555 1234", true, "bbs.example.org", 2323},
        {"800-555-0000", true, "10.0.0.1", 23},
        {"9", true, "::1", 2000},
        {"bad", false, "", 0},
        {"5551235", false, "", 0},
        {"", false, "", 0},
    };
    for (const LookupCase& c : cases) {
        std::string host;
        std::uint16_t port = 0;
        EXPECT_EQ(sm::phonebook_lookup(book, c.number, &host, &port), c.found) << c.number;
        // Host and port are compared only for a hit; the test sets no rule for what they hold
        // after a miss.
        if (c.found) {
            EXPECT_EQ(host, c.host) << c.number;
            EXPECT_EQ(port, c.port) << c.number;
        }
    }

    const std::string path = ::testing::TempDir() + "softmodem_phonebook.txt";
    // The unnamed stream is closed at the end of this statement, so the book is on disk before the
    // modem is created.
    std::ofstream(path) << book;
    // The fields go by position: telnet, ignore DTR, phonebook path. Without a book this number
    // gives no dial request, so the request below shows that the file was used.
    Rig rig(sm::Config{false, false, path});
    rig.type("ATDT555-1234\r");
    sm::Requests r = rig.core.take_requests();
    EXPECT_TRUE(r.dial);
    EXPECT_EQ(r.host, "bbs.example.org");
    EXPECT_EQ(r.port, 2323);
    std::remove(path.c_str());
}

TEST(SoftModemData, BytesPassBothWays) {
    Rig rig;
    rig.dial_connected();
    // The explicit length keeps the NUL byte. The final + follows other bytes with no pause, so it
    // cannot begin an escape and is sent on immediately.
    rig.type(std::string("ATH0\r\xff\x00+", 8));
    EXPECT_EQ(rig.sent(), std::string("ATH0\r\xff\x00+", 8)) << "no commands in data mode";
    rig.remote(std::string("\r\nOK\xff\x00", 6));
    EXPECT_EQ(rig.seen(), std::string("\r\nOK\xff\x00", 6));
}

TEST(SoftModemData, EscapeNeedsTheGuardTimeOnBothSides) {
    struct EscapeCase {
        std::uint64_t before_ms;
        const char* text;
        std::uint64_t gap_ms;  // between the characters
        bool escapes;
    };
    // The guard time is 1000 ms, the default S12 of 50 in fiftieths of a second. A silence of 999
    // before the text is too short, and a gap of 1000 between the characters is already too long.
    // Two, or four, escape characters do not count as an escape.
    const EscapeCase cases[] = {
        {1000, "+++", 0, true},
        {1000, "+++", 900, true},
        {999, "+++", 0, false},
        {1000, "+++", 1000, false},
        {1000, "++", 0, false},
        {1000, "++x", 0, false},
        {1000, "++++", 0, false},
    };
    for (const EscapeCase& c : cases) {
        Rig rig;
        rig.dial_connected();
        // This byte marks the start of the silence, so before_ms is measured from a known moment.
        rig.type("a");
        rig.wait(c.before_ms);
        for (const char* p = c.text; *p; ++p) {
            // No gap goes before the first character, as that would lengthen the guard time under
            // test.
            if (p != c.text) rig.wait(c.gap_ms);
            rig.type(std::string(1, *p));
        }
        rig.wait(999);
        EXPECT_EQ(rig.seen(), "") << c.text << " nothing before the guard time after";
        rig.wait(1);
        if (c.escapes) {
            EXPECT_EQ(rig.seen(), "\r\nOK\r\n") << c.text;
            EXPECT_EQ(rig.core.state(), sm::State::OnlineCommand);
            EXPECT_EQ(rig.sent(), "a") << "the escape never reaches the remote";
            EXPECT_TRUE(rig.core.dcd());
        } else {
            EXPECT_EQ(rig.seen(), "") << c.before_ms << c.text << c.gap_ms;
            EXPECT_EQ(rig.core.state(), sm::State::Online);
            EXPECT_EQ(rig.sent(), std::string("a") + c.text) << "held characters are passed on";
        }
    }
}

TEST(SoftModemData, OnlineCommandModeKeepsTheConnection) {
    Rig rig;
    rig.dial_connected();
    rig.wait(1000);
    rig.type("+++");
    rig.wait(1000);
    EXPECT_EQ(rig.seen(), "\r\nOK\r\n");
    rig.remote("held");
    EXPECT_EQ(rig.seen(), "") << "remote data waits while in command mode";
    rig.type("ATO\r");
    EXPECT_EQ(rig.seen(), "ATO\r\r\nCONNECT 9600\r\n");
    rig.type("x");
    EXPECT_EQ(rig.sent(), "x");
    // The x just sent ended the silence, so a full guard time has to pass again before the next
    // escape.
    rig.wait(1000);
    rig.type("+++");
    rig.wait(1000);
    rig.type("ATQH0\r");
    // Two replies were left unread: the OK of the escape and that of the command line. A hangup by
    // H0 ends with OK, not NO CARRIER.
    EXPECT_EQ(rig.seen(), "\r\nOK\r\nATQH0\r\r\nOK\r\n");
    EXPECT_TRUE(rig.core.take_requests().hangup);
    EXPECT_FALSE(rig.core.dcd());
    EXPECT_EQ(rig.core.state(), sm::State::Command);
}

TEST(SoftModemData, RemoteCloseDeliversItsLastBytesThenNoCarrier) {
    Rig rig;
    rig.dial_connected();
    rig.remote("bye");
    rig.core.remote_closed(rig.now);
    EXPECT_TRUE(rig.core.dcd()) << "the carrier stays until the last bytes are read";
    // Reading is what ends the call: once the last byte is popped, NO CARRIER follows in the same
    // drain and the carrier drops without a tick. The carrier check above therefore has to come
    // before this read.
    EXPECT_EQ(rig.seen(), "bye\r\nNO CARRIER\r\n");
    EXPECT_FALSE(rig.core.dcd());
    EXPECT_EQ(rig.core.state(), sm::State::Command);
    rig.type("AT\r");
    EXPECT_EQ(rig.seen(), "AT\r\r\nOK\r\n");
}

TEST(SoftModemData, DtrDropHangsUpUnlessIgnored) {
    struct DtrCase {
        const char* setup;
        bool ignore_option;
        std::uint64_t low_ms;
        sm::State after;
        const char* expect;
    };
    // A drop of 20 ms is ignored and one of 1500 ms counts; the exact limit between them is not
    // tested. Under &D1 the drop leads to command mode with the call still up, and under &D0 or
    // the ignore option it does nothing.
    const DtrCase cases[] = {
        {"", false, 1500, sm::State::Command, "\r\nNO CARRIER\r\n"},
        {"", false, 20, sm::State::Online, ""},
        {"", true, 1500, sm::State::Online, ""},
        {"AT&D0\r", false, 1500, sm::State::Online, ""},
        {"AT&D1\r", false, 1500, sm::State::OnlineCommand, "\r\nOK\r\n"},
    };
    for (const DtrCase& c : cases) {
        Rig rig(sm::Config{false, c.ignore_option, ""});
        rig.type(c.setup);
        rig.dial_connected();
        rig.core.set_dtr(false, rig.now);
        rig.wait(c.low_ms);
        rig.core.set_dtr(true, rig.now);
        rig.wait(10);
        EXPECT_EQ(rig.seen(), c.expect) << c.setup << c.low_ms;
        EXPECT_EQ(rig.core.state(), c.after) << c.setup << c.low_ms;
    }
}

// ---- telnet -------------------------------------------------------------------

std::string iac(std::uint8_t verb, std::uint8_t option) {
    // The brace list makes a string of exactly three characters, so option 0 stays in it as a NUL
    // byte.
    return std::string{'\xff', static_cast<char>(verb), static_cast<char>(option)};
}
constexpr std::uint8_t WILL = 251, WONT = 252, DO = 253, DONT = 254;

TEST(SoftModemTelnet, NegotiatesBinarySgaEchoAndRefusesTheRest) {
    Rig rig(sm::Config{true, false, ""});
    rig.dial_connected();
    EXPECT_EQ(rig.sent(), iac(WILL, 0) + iac(DO, 0) + iac(WILL, 3) + iac(DO, 3));
    struct NegCase {
        std::string in;
        std::string reply;
    };
    // The rows share one connection and their order matters. The second WILL 1 gets no reply
    // because the first was already agreed to, and WONT 1 is answered because it changes that
    // state. DONT 24 only confirms an earlier refusal.
    const NegCase cases[] = {
        {iac(DO, 0) + iac(WILL, 0) + iac(DO, 3) + iac(WILL, 3), ""},  // agreements to our asks
        {iac(WILL, 1), iac(DO, 1)},                                   // the host echoes
        {iac(DO, 1), iac(WONT, 1)},                                   // we do not
        {iac(DO, 24), iac(WONT, 24)},
        {iac(WILL, 31), iac(DONT, 31)},
        {iac(WILL, 1), ""},                                           // no loop
        {iac(DONT, 24), ""},
        {iac(WONT, 1), iac(DONT, 1)},
    };
    for (const NegCase& c : cases) {
        rig.remote(c.in);
        EXPECT_EQ(rig.sent(), c.reply) << "after option " << static_cast<int>(static_cast<std::uint8_t>(c.in[2]));
    }
    EXPECT_EQ(rig.seen(), "");
}

TEST(SoftModemTelnet, DoublesIacBothWaysAndSkipsSubnegotiation) {
    Rig rig(sm::Config{true, false, ""});
    rig.dial_connected();
    rig.sent();
    // Agrees to binary in both directions; without this the CR below would not travel alone.
    rig.remote(iac(DO, 0) + iac(WILL, 0));
    rig.type(std::string("\xff\r\x01", 3));
    EXPECT_EQ(rig.sent(), std::string("\xff\xff\r\x01", 4)) << "binary: CR goes bare";
    // IAC split over two reads, a subnegotiation with an IAC IAC inside.
    rig.remote(std::string("a\xff", 2));
    // The first ff completes the pair begun by the previous read and gives one data byte. The
    // bytes from ff fa to ff f0 are skipped, where the inner ff ff is data and not the end, and ff
    // f1 is a command that leaves no output. The literal is split because b, c and d would
    // otherwise be read as hex digits.
    rig.remote(std::string("\xff" "b\xff\xfa\x18\x01\xff\xff\xff\xf0" "c\xff\xf1" "d", 14));
    EXPECT_EQ(rig.seen(), std::string("a\xff" "bcd", 5));
}

TEST(SoftModemTelnet, WithoutBinaryCrTravelsAsCrNul) {
    Rig rig(sm::Config{true, false, ""});
    rig.dial_connected();
    rig.sent();
    // Refuses binary in both directions, which brings back the text rules for CR.
    rig.remote(iac(DONT, 0) + iac(WONT, 0));
    rig.type("a\rb");
    EXPECT_EQ(rig.sent(), std::string("a\r\0b", 4));
    // On the way in, the NUL after a CR is dropped, while a CR LF pair reaches the terminal whole.
    rig.remote(std::string("x\r\0y\r\n", 6));
    EXPECT_EQ(rig.seen(), "x\ry\r\n");
}

}  // namespace
