// The modem layer against a scripted modem on the manual clock: what goes
// out and when, how replies real modems give are parsed, the connection
// facts, and the hang-up of a modem that ignores DTR.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "caravel.h"
#include "support/modem_port.h"
#include "support/scripted_modem.h"

namespace {

using modemtest::ms_since;
using modemtest::PortRig;
using scripted::Burst;
using scripted::Rule;

// Ten bits go out per character, so this is 10 / 9600 s, about 1.04 ms. The upper bounds on gaps
// below add it twice as slack for the wire.
constexpr double CHAR_MS_9600 = 10.0 / 9600 * 1000;  // one character on the wire

// No test that uses this clock advances it by hand. Waits of 60 s or more pass without costing
// that time, and the bounds can be held to a few 55 ms ticks.
vpc::MachineConfig manual_clock() {
    vpc::MachineConfig c;
    c.manual_clock = true;
    c.idle_advances = true;
    return c;
}

// Replies that come after a delay are released by the scripted modem's own
// thread, which cannot hold back the manual clock: the tests that need them
// run on the real clock, sped up.
vpc::MachineConfig scaled_clock() {
    // At 20 times real speed a 3000 ms delay in a reply takes about 150 ms of the test run.
    vpc::MachineConfig c;
    c.time_scale = 20;
    return c;
}

// The PortRig owns the scripted modem once the line is moved into it, so modem and port are
// borrowed pointers that stay valid only while pc lives.
struct Rig {
    explicit Rig(scripted::Config config, std::int32_t speed = 9600,
                 const vpc::MachineConfig& machine = manual_clock()) {
        auto line = std::make_unique<scripted::ScriptedModem>(std::move(config));
        // The pointer has to be taken before the move two lines down, which leaves line null.
        modem = line.get();
        pc = std::make_unique<PortRig>(machine, std::move(line), speed);
        port = pc->port;
    }
    scripted::ScriptedModem* modem = nullptr;
    std::unique_ptr<PortRig> pc;
    hPORT port = nullptr;
};

// ---- reply parsing (no line needed) ------------------------------------------

TEST(ModemParseReply, FindsTheTableTextsInOrder) {
    struct Case {
        const char* reply;
        int code;
    };
    // A suffix after the speed does not change the code: 2400 gives 10 with /ARQ, /REL or
    // /ARQ/V42BIS. A speed without a code of its own falls back to plain CONNECT, so 14400 gives
    // 1. A numeric reply counts only with its CR: "12\r" is 12, but "12" alone is -1.
    const Case cases[] = {
        {"\r\nOK\r\n", 0},
        {"\r\nCONNECT\r\n", 1},
        {"\r\nCONNECT 2400/ARQ\r\n", 10},
        {"\r\nCONNECT 2400/REL\r\n", 10},
        {"\r\nCONNECT 2400/ARQ/V42BIS\r\n", 10},
        {"\r\nCONNECT 14400/ARQ\r\n", 1},
        {"\r\nCONNECT 1200\r\n", 5},
        {"\r\nCONNECT 19200\r\n", 14},
        {"\r\nRINGING\r\n", 2},
        {"\r\nNO DIALTONE\r\n", 6},
        {"\r\nNO DIAL TONE\r\n", 6},
        {"\r\nNO CARRIER\r\n", 3},
        {"\r\nCARRIER 9600\r\n", 50},
        {"PROTOCOL:NONE\r\n", 70},
        {"PROTOCOL:ERROR-CONTROL/LAP-B/HDX\r\n", 72},
        {"12\r", 12},
        {"0\r", 0},
        {"7\r", 7},
        {"12", -1},
        {"garbage", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(modem_parse_reply(c.reply), c.code) << c.reply;
    // A null reply gives the same -1 as text that matches nothing.
    EXPECT_EQ(modem_parse_reply(nullptr), -1);
}

// ---- profile and parameters -----------------------------------------------------

TEST(ModemProfileRig, FirstCallCreatesTheDefaults) {
    Rig rig({});
    EXPECT_EQ(modem_is_init(rig.port), 0) << "no profile yet";
    // Setting any one parameter is enough to create the profile, and the other fields then hold
    // the defaults checked below.
    EXPECT_EQ(modem_set(rig.port, MP_ECHO, reinterpret_cast<std::intptr_t>("E0")), 0);
    ModemProfile* m = rig.port->modem;
    ASSERT_NE(m, nullptr);
    // The two queries return the flag's own bit, 0x80 and 0x04, not 1, so callers must test for
    // nonzero.
    EXPECT_EQ(modem_is_init(rig.port), 0x80);
    EXPECT_EQ(modem_is_fixedspeed(rig.port), 0x04);
    EXPECT_EQ(m->modem_flags, MF_LIBRARY_OWNED | MF_FIXED_SPEED | MF_INITIALISED);
    EXPECT_STREQ(m->echo_cmd, "E0");
    EXPECT_STREQ(m->escape_reg, "S2=043");
    EXPECT_STREQ(m->carrier_wait_reg, "S7=60");
    EXPECT_STREQ(m->dial_modifiers, ",*#()-R;");
    EXPECT_EQ(m->reply_first_timeout, 2500);
    EXPECT_EQ(m->guard_time, 1500);
    EXPECT_EQ(m->reply_table, a_rc);
    EXPECT_EQ(m->reply_end, '\r');
    // 9 is not a known parameter number, and both get and set answer it with -1.
    EXPECT_EQ(modem_get(rig.port, 9), -1);
    EXPECT_EQ(modem_set(rig.port, 9, 1), -1);
    // Bounded copies: at most the field's length, the last byte stays NUL.
    EXPECT_EQ(modem_set(rig.port, MP_DIAL_CMD, reinterpret_cast<std::intptr_t>("DTXYZ")), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(modem_get(rig.port, MP_DIAL_CMD)), "DT");
    // Twelve characters go in and the first eight stay, just as the five of "DTXYZ" were cut to
    // two. The call still returns 0, so a caller is not told of the cut.
    EXPECT_EQ(modem_set(rig.port, MP_ESCAPE, reinterpret_cast<std::intptr_t>("S2=043S2=043")), 0);
    EXPECT_STREQ(m->escape_reg, "S2=043S2");
    EXPECT_EQ(modem_set(rig.port, MP_FIXED_SPEED, 0), 0);
    EXPECT_EQ(modem_get(rig.port, MP_FIXED_SPEED), 0);
    EXPECT_EQ(modem_is_fixedspeed(rig.port), 0);
    EXPECT_EQ(modem_set(rig.port, MP_GUARD_TIME, 1000), 0);
    EXPECT_EQ(modem_get(rig.port, MP_GUARD_TIME), 1000);
}

// ---- command path and pacing ------------------------------------------------------

TEST(ModemCommands, CommandIsUpperCasedAndPacedFiftyMsAChar) {
    Rig rig({});
    // A copy, not a reference, because the command may change these settings while it runs. The
    // memcmp at the end shows they are back byte for byte.
    const XlatSettings before = rig.port->xl;
    EXPECT_EQ(modem_cmd(rig.port, "x3"), 0);
    const std::vector<scripted::Received> got = rig.modem->received();
    // The caller gives only "x3": the layer adds ATQ in front and the CR behind. This is an ASSERT
    // because the gaps below mean nothing for any other text.
    ASSERT_EQ(rig.modem->received_text(), "ATQX3\r");
    for (std::size_t i = 1; i < got.size(); ++i) {
        const double gap = static_cast<double>(got[i].at_ns - got[i - 1].at_ns) / 1e6;
        EXPECT_GE(gap, 50) << "character " << i;
        // The 50 ms pause may round up to one 55 ms tick, and two character times come on top, so
        // the limit is about 57 ms.
        EXPECT_LE(gap, 55 + 2 * CHAR_MS_9600) << "character " << i;
    }
    EXPECT_STREQ(rig.port->modem->cmd_reply, "\r\nOK\r\n") << "the echo skipped up to its CR";
    EXPECT_EQ(std::memcmp(&before, &rig.port->xl, sizeof before), 0) << "settings restored";
}

TEST(ModemCommands, PauseCharacterBecomesAHalfSecondPause) {
    Rig rig({});
    EXPECT_EQ(modem_cmd(rig.port, "S0=1~M1"), 0);
    ASSERT_EQ(rig.modem->received_text(), "ATQS0=1M1\r") << "the pause character is not sent";
    const std::vector<scripted::Received> got = rig.modem->received();
    // In "ATQS0=1M1\r" index 6 is the 1 and index 7 the M, so this gap is where the ~ stood.
    const double gap = static_cast<double>(got[7].at_ns - got[6].at_ns) / 1e6;
    // The character pauses around it and the pause character's own, each
    // rounded up to the 55 ms tick.
    EXPECT_GE(gap, 550) << "character pause and the pause character's own";
    // Three pauses of 50, 500 and 50 ms, a tick of rounding for each and two character times make
    // about 767 ms.
    EXPECT_LE(gap, 50 + 500 + 50 + 3 * 55 + 2 * CHAR_MS_9600);
}

// The limit counts the ATQ prefix and the CR. With 37 characters the line is 3 + 37 + 1 = 41 and
// goes out; with 38 it is 42 and is refused before the first character is sent.
TEST(ModemCommands, LineLimitIsFortyOneCharacters) {
    Rig rig({});
    EXPECT_EQ(modem_cmd(rig.port, std::string(38, 'M').c_str()), ERR_NO_MEMORY);
    EXPECT_EQ(rig.modem->received_text(), "") << "nothing is sent";
    EXPECT_EQ(modem_cmd(rig.port, std::string(37, 'M').c_str()), 0);
    EXPECT_EQ(rig.modem->received_text(), "ATQ" + std::string(37, 'M') + "\r");
}

TEST(ModemCommands, DtrIsRaisedForTheCommandAndDroppedAgain) {
    Rig rig({});
    set_dtr(rig.port, 0);
    EXPECT_EQ(modem_cmd(rig.port, "H0"), 0);
    EXPECT_EQ(get_dtr(rig.port), 0);
    // Only the last two edges are checked, since the set_dtr above and the opening of the port may
    // have left earlier ones. They must be the rise for the command and the drop after it.
    const auto edges = rig.modem->dtr_edges();
    ASSERT_GE(edges.size(), 2u);
    EXPECT_TRUE(edges[edges.size() - 2].on);
    EXPECT_FALSE(edges.back().on);
}

TEST(ModemCommands, NoReplyIsMinusOne) {
    scripted::Config silent;
    silent.echo = false;
    // An empty default reply together with no echo means the modem never sends a character.
    silent.otherwise = {};
    Rig rig(silent);
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_cmd(rig.port, "Z"), -1);
    // "ATQZ\r" has five characters and so four 50 ms gaps, followed by the 2500 ms
    // reply_first_timeout of the default profile: at least 2700 ms.
    EXPECT_GE(ms_since(t0), 4 * 50 + 2500) << "the first character is awaited 2.5 s";
    // -1 means that no reply came. It differs from the 0 that modem_type returns for a reply it
    // cannot match to a type.
    EXPECT_EQ(modem_type(rig.port), -1);
}

TEST(ModemCommands, ResetPulsesDtrTwoSeconds) {
    Rig rig({});
    EXPECT_EQ(modem_reset(rig.port), 0);
    EXPECT_EQ(rig.modem->lines(), std::vector<std::string>{"ATQZ"});
    const auto edges = rig.modem->dtr_edges();
    ASSERT_GE(edges.size(), 2u);
    // The pulse is the last pair of edges: the drop, then the rise that ends it. Its length may
    // exceed 2 s by about one tick.
    const auto& off = edges[edges.size() - 2];
    const auto& on = edges.back();
    EXPECT_FALSE(off.on);
    EXPECT_TRUE(on.on);
    EXPECT_GE(static_cast<double>(on.at_ns - off.at_ns) / 1e6, 2000);
    EXPECT_LE(static_cast<double>(on.at_ns - off.at_ns) / 1e6, 2060);
}

TEST(ModemCommands, InitSendsTheTypeCommandsAndTheInitLine) {
    struct InitCase {
        std::int16_t type;
        std::vector<std::string> lines;
        std::int32_t max_speed;
        const char* modifiers;
    };
    // Types 2400 and 14400 get a command line of their own before the init line. The others have
    // their type commands, if they have any, merged into the init line ahead of TE1V1. An empty
    // ATQ closes the sequence in each case. Type 14400 still has a max_speed of 9600.
    const InitCase cases[] = {
        {1300, {"ATQL1X4TE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 1200, "!@W"},
        {1200, {"ATQX1TE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 1200, ""},
        {300, {"ATQTE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 300, ""},
        {2400, {"ATQ&C1&D2X4S11=50", "ATQTE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 2400, "!/@W"},
        {14400, {"ATQ&C1&D2X4S11=50", "ATQTE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 9600, "!/@WS"},
        {962, {"ATQX3TE1V1S0=0S2=043S7=60S6=2M1", "ATQ"}, 9600, "!/\\NRW"},
    };
    for (const InitCase& c : cases) {
        Rig rig({});
        EXPECT_EQ(modem_init(rig.port, c.type), 0) << c.type;
        EXPECT_EQ(rig.modem->lines(), c.lines) << c.type;
        EXPECT_EQ(rig.port->modem->max_speed, c.max_speed) << c.type;
        EXPECT_STREQ(rig.port->modem->dial_modifiers, c.modifiers) << c.type;
    }
}

TEST(ModemCommands, InitStopsWhenTheTypeCommandGetsNoReply) {
    scripted::Config silent;
    silent.echo = false;
    silent.otherwise = {};
    Rig rig(silent);
    EXPECT_EQ(modem_init(rig.port, 2400), -1);
    // The init line and the closing ATQ are missing here: the first unanswered command ends the
    // sequence.
    EXPECT_EQ(rig.modem->lines(), std::vector<std::string>{"ATQ&C1&D2X4S11=50"});
}

TEST(ModemCommands, TypeFromTheProductCode) {
    struct TypeCase {
        const char* i0;
        std::int16_t type;
    };
    // The product code need not equal the type: 247 maps to 2400, 960 to 9600 and 120 to 1200. A
    // reply without a known code gives 0, not an error.
    const TypeCase cases[] = {
        {"\r\n247\r\n\r\nOK\r\n", 2400}, {"\r\n960\r\n\r\nOK\r\n", 9600}, {"\r\n14400\r\n\r\nOK\r\n", 14400},
        {"\r\n1300\r\n\r\nOK\r\n", 1300}, {"\r\n120\r\n\r\nOK\r\n", 1200}, {"\r\nACME\r\n\r\nOK\r\n", 0},
    };
    for (const TypeCase& c : cases) {
        scripted::Config config;
        config.rules = {Rule{"I0", {Burst{0, c.i0}}}};
        Rig rig(config);
        EXPECT_EQ(modem_type(rig.port), c.type) << c.i0;
        // The result is also kept in the profile, including the 0 for an unknown product.
        EXPECT_EQ(rig.port->modem->detected_type, c.type);
    }
}

// ---- dialling and connection facts ------------------------------------------------

struct DialCase {
    std::vector<Burst> reply;
    std::int16_t result;
    std::int32_t connect_speed;
    std::int32_t carrier_speed;
    std::uint16_t ec, mod, comp;
};

TEST(ModemDial, ConnectionFactsFromTheReply) {
    // RING and RINGING do not end the wait: the code comes from the CONNECT that follows. BUSY and
    // a bare "12" leave both speeds at 9600, while NO CARRIER sets only the carrier speed to 0.
    // Facts may be spread over several lines, as in the CARRIER, PROTOCOL and CONNECT row.
    const DialCase cases[] = {
        {{{3000, "\r\nCONNECT 2400/ARQ/V42BIS\r\n"}}, 10, 2400, 2400, 0x03, 0, 0x01},
        {{{3000, "\r\nCONNECT 9600/REL\r\n"}}, 12, 9600, 9600, 0x01, 0, 0},
        {{{3000, "\r\nCARRIER 14400\r\n\r\nPROTOCOL: LAP-M\r\n\r\nCONNECT 14400/V32B\r\n"}}, 1, 14400, 14400, 0x02, 0x02, 0},
        {{{3000, "\r\nCONNECT 9600/9600T/MNP\r\n"}}, 12, 9600, 9600, 0x01, 0x01, 0},
        {{{3000, "12\r"}}, 12, 9600, 9600, 0, 0, 0},
        {{{3000, "\r\nNO CARRIER\r\n"}}, 3, 9600, 0, 0, 0, 0},
        {{{3000, "\r\nBUSY\r\n"}}, 7, 9600, 9600, 0, 0, 0},
        {{{3000, "\r\nRINGING\r\n"}, {4000, "\r\nCONNECT 9600\r\n"}}, 12, 9600, 9600, 0, 0, 0},
        {{{3000, "\r\nRING\r\n"}, {4000, "\r\nRING\r\n"}, {4000, "\r\nCONNECT 1200\r\n"}}, 5, 1200, 1200, 0, 0, 0},
    };
    for (const DialCase& c : cases) {
        scripted::Config config;
        config.rules = {Rule{"ATQD", c.reply, 1}};
        Rig rig(config, 9600, scaled_clock());
        const std::int16_t r = modem_dial(rig.port, "5551234");
        EXPECT_EQ(r, c.result) << c.reply[0].text;
        const ModemProfile* m = rig.port->modem;
        EXPECT_EQ(m->connect_speed, c.connect_speed) << c.reply[0].text;
        EXPECT_EQ(m->carrier_speed, c.carrier_speed) << c.reply[0].text;
        EXPECT_EQ(m->link_ec, c.ec) << c.reply[0].text;
        EXPECT_EQ(m->link_mod, c.mod) << c.reply[0].text;
        EXPECT_EQ(m->link_comp, c.comp) << c.reply[0].text;
        EXPECT_EQ(link_is_mnp(rig.port), (c.ec & 1) ? 1 : 0);
        EXPECT_EQ(link_is_v42(rig.port), (c.ec & 2) ? 1 : 0);
        EXPECT_EQ(link_is_v32(rig.port), (c.mod & 1) ? 1 : 0);
        EXPECT_EQ(link_is_compressed(rig.port), c.comp);
        EXPECT_EQ(get_dtr(rig.port), 1) << "DTR stays up after a known reply";
        EXPECT_EQ(get_speed(rig.port), 9600) << "fixed speed by default";
        // With a stored carrier speed of 0, as after NO CARRIER, the query answers 9600, the speed
        // of the port.
        EXPECT_EQ(get_carrier_speed(rig.port), c.carrier_speed ? c.carrier_speed : 9600);
        EXPECT_EQ(rig.modem->lines(), std::vector<std::string>{"ATQD5551234"});
    }
}

TEST(ModemDial, PortSpeedFollowsTheCarrierWhenNotFixed) {
    struct SpeedCase {
        const char* reply;
        std::int32_t port_speed;
    };
    const SpeedCase cases[] = {
        {"\r\nCONNECT 2400\r\n", 2400},
        {"\r\nCONNECT 14400/ARQ\r\n", 9600},  // 14400 is never taken
        {"\r\nNO CARRIER\r\n", 9600},         // carrier speed 0
    };
    for (const SpeedCase& c : cases) {
        scripted::Config config;
        config.rules = {Rule{"ATQD", {Burst{3000, c.reply}}, 1}};
        Rig rig(config, 9600, scaled_clock());
        // New profiles have fixed speed on, which would keep the port at 9600 whatever the reply
        // says.
        modem_set(rig.port, MP_FIXED_SPEED, 0);
        (void)modem_dial(rig.port, "1");
        EXPECT_EQ(get_speed(rig.port), c.port_speed) << c.reply;
    }
}

TEST(ModemDial, NoReplyDropsDtrAfterTheCarrierWait) {
    scripted::Config config;
    config.rules = {Rule{"ATQD", {}}};
    Rig rig(config);
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_dial(rig.port, "1"), -1);
    // modem_dial pauses 2 s of its own, then waits the 60 s of the default S7=60.
    EXPECT_GE(ms_since(t0), 2000 + 60000);
    EXPECT_LE(ms_since(t0), 2000 + 60000 + 1000);
    // Silence drops DTR, whereas a known reply, even BUSY or NO CARRIER, leaves it up.
    EXPECT_EQ(get_dtr(rig.port), 0);
}

TEST(ModemDial, CarrierWaitComesFromS7AndIsAtMostSixtyFourSeconds) {
    struct WaitCase {
        const char* reg;
        double wait_ms;
    };
    const WaitCase cases[] = {{"S7=30", 30000}, {"S7=90", 64000}};
    for (const WaitCase& c : cases) {
        scripted::Config config;
        config.rules = {Rule{"ATQD", {}}};
        Rig rig(config);
        ASSERT_EQ(modem_set(rig.port, MP_GUARD_TIME, 1500), 0);  // creates the profile
        // Six bytes are the five characters and the NUL. This writes straight into the profile, so
        // the modem_set above must have created it first.
        std::memcpy(rig.port->modem->carrier_wait_reg, c.reg, 6);
        ASSERT_EQ(modem_puts(rig.port, "D1"), 0);
        // The clock is read after the command has gone out, so the time measured is the wait
        // alone, without the 2 s pause of modem_dial. S7=90 must end after 64 s.
        const std::uint64_t t0 = vpc::now_ns();
        EXPECT_EQ(modem_wait_dial_response(rig.port), -1) << c.reg;
        // Time-outs count 55 ms a tick (a tick is 54.9 ms).
        EXPECT_GE(ms_since(t0), c.wait_ms * 0.998 - 55) << c.reg;
        EXPECT_LE(ms_since(t0), c.wait_ms + 110) << c.reg;
    }
}

TEST(ModemDial, OverlongNumberIsRefused) {
    Rig rig({});
    // The prefix "ATQD", 37 digits and the CR make 42 characters, one over the line limit, so 36
    // digits is the longest number that fits.
    EXPECT_EQ(modem_dial(rig.port, std::string(37, '5').c_str()), ERR_NO_MEMORY);
    EXPECT_EQ(rig.modem->received_text(), "");
}

TEST(ModemDial, AbortKeyDuringTheWait) {
    scripted::Config config;
    // The CONNECT is set for 20 s, so a wait that missed the key would end with 12 instead of
    // RX_USER_ABORT.
    config.rules = {Rule{"ATQD", {Burst{20000, "\r\nCONNECT 9600\r\n"}}}};
    Rig rig(config);
    // A known starting value, so that the check at the end can tell whether the wait restored it.
    kbd_clear_ = 0;
    ASSERT_EQ(modem_puts(rig.port, "D1"), 0);
    vpc::key_push('a');  // a foreign key first: thrown away while waiting
    // Both keys are queued before the wait begins. Esc is behind the 'a', so it is found only if
    // the foreign key is removed first.
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(modem_wait_dial_response(rig.port), RX_USER_ABORT);
    EXPECT_EQ(kbd_clear_, 0) << "put back";
}

// ---- escape and hang-up -------------------------------------------------------------

TEST(ModemHangup, ModemThatDropsOnDtr) {
    scripted::Config config;
    config.carrier = true;
    Rig rig(config);
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_hangup(rig.port), 0);
    EXPECT_GE(ms_since(t0), 1500);
    EXPECT_LE(ms_since(t0), 1560);
    EXPECT_EQ(rig.modem->received_text(), "") << "nothing is sent";
    EXPECT_EQ(get_dtr(rig.port), 1) << "DTR as it was";
}

TEST(ModemHangup, ModemThatIgnoresDtrGetsTheEscapeAndH0) {
    scripted::Config config;
    config.carrier = true;
    config.hangs_up_on_dtr = false;
    config.echo = false;
    config.rules = {Rule{"H0", {Burst{0, "\r\nOK\r\n"}}, 0}};
    // Nothing but H0 is answered, so the +++ gets no reply and the hang-up must go on without one.
    config.otherwise = {};
    Rig rig(config);
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_hangup(rig.port), 0);
    EXPECT_EQ(rig.modem->received_text(), "+++ATQH0\r");
    // Indexes 0 to 2 are the three + and index 3 is the A of ATQH0.
    const std::vector<scripted::Received> got = rig.modem->received();
    // DTR drop 1.5 s, then 1.5 s of silence before the first +.
    EXPECT_GE(static_cast<double>(got[0].at_ns - t0) / 1e6, 3000);
    EXPECT_LE(static_cast<double>(got[0].at_ns - t0) / 1e6, 3000 + 120);
    // 1.5 s of silence after the last + before the command.
    EXPECT_GE(static_cast<double>(got[3].at_ns - got[2].at_ns) / 1e6, 1500);
    // Two character times at 9600 are about 2 ms, which fits in 10 ms. The 50 ms pacing of
    // ordinary commands would not, so the escape must go out unpaced.
    EXPECT_LE(got[2].at_ns - got[0].at_ns, 10'000'000u) << "the three + close together";
    EXPECT_EQ(get_dcd(rig.port), 0);
}

TEST(ModemHangup, EscapeWithoutCarrierSendsNothing) {
    Rig rig({});
    const std::uint64_t t0 = vpc::now_ns();
    EXPECT_EQ(modem_go_cmd(rig.port), 0);
    // Without a carrier the call returns before any guard time: 60 ms is far below the 1500 ms of
    // silence that an escape needs.
    EXPECT_LT(ms_since(t0), 60);
    EXPECT_EQ(rig.modem->received_text(), "");
}

}  // namespace
