// The modem layer: profile, command path, reply parsing, dialling, escape
// and hang-up.
//
// Every command borrows the port: the translation settings are saved, the
// layer's own are written straight into the block, and the saved ones are
// put back on every way out. Replies are read through the port's receive
// translation with the layer's minimum time-outs.

#include "modem/modem.h"

#include <cstddef>
#include <cstring>

#include "chario/chario.h"

namespace {

constexpr char CR = '\r';
// Milliseconds, like the other time-outs and delays here; modem_profile_init_ puts the DEFAULT_
// values into fields that are still zero.
constexpr std::uint16_t DEFAULT_REPLY_CHAR_TIMEOUT = 500;
constexpr std::uint16_t DEFAULT_REPLY_FIRST_TIMEOUT = 2500;
constexpr std::uint16_t DEFAULT_CMD_CHAR_DELAY = 50;
constexpr std::uint16_t DEFAULT_CMD_PAUSE_DELAY = 500;
constexpr std::uint16_t DEFAULT_PAUSE_CHAR = '~';
constexpr std::uint16_t DEFAULT_GUARD_TIME = 1500;
constexpr std::uint32_t RESET_DTR_DROP_MS = 2000;
constexpr std::uint32_t DIAL_SETTLE_MS = 2000;
constexpr std::int16_t REPLY_LIMIT = 41;       // characters of a command reply
constexpr std::int16_t ECHO_LIMIT = 41;        // characters of echo skipped at most
constexpr std::uint16_t DIAL_REPLY_LIMIT = 80;
constexpr std::size_t FACT_SCAN = 41;          // characters searched for the speed digits
// Keeps the wait within a 16-bit millisecond time-out: 64 s becomes 64000, below 65535, while 66 s
// would wrap.
constexpr int MAX_DIAL_WAIT_S = 64;
constexpr std::int16_t RESULT_RING = 2;
constexpr std::int16_t RESULT_RING_52 = 52;
constexpr std::int32_t UNFOLLOWED_SPEED = 14400;  // a carrier speed the port never takes
// A modem that keeps ringing must not hold the dial wait for ever.
constexpr int MAX_DIAL_READS = 255;

// Offset of the number in a register setting such as "S7=60".
constexpr std::size_t REG_VALUE_AT = 3;

// Copies at most n characters of src into dst; pads with NULs when src is
// shorter and adds no terminator when it is n or longer (the field's last
// byte, beyond n, keeps its NUL).
void bounded_copy(char* dst, const char* src, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = '\0';
}

// Appends src to the NUL-terminated dst of `size` bytes, cutting it short
// rather than overrunning.
template <std::size_t N>
void bounded_append(char (&dst)[N], const char* src) {
    // The length is measured over at most N - 1 characters, so the NUL written at the end stays
    // inside dst even when the array is already full.
    std::size_t len = strnlen(dst, N - 1);
    while (*src && len < N - 1) dst[len++] = *src++;
    dst[len] = '\0';
}

// An empty string counts as unset. Copying at most N - 1 characters leaves the last byte alone, so
// that byte must already be NUL.
template <std::size_t N>
void set_default(char (&field)[N], const char* value) {
    if (field[0] == '\0') bounded_copy(field, value, N - 1);
}

// Zero counts as unset here, so a deliberate 0 in the field would be replaced by the default.
template <typename T>
void set_default(T& field, T value) {
    if (field == 0) field = value;
}

// The decimal number that starts at `offset` of a register field, with at
// most the field's own characters read.
template <std::size_t N>
std::int32_t reg_value(const char (&field)[N], std::size_t offset) {
    std::int32_t v = 0;
    // With offset 3, "S7=60" gives 60 and "S2=043" gives 43, since digits are read as decimal
    // whatever zeros lead them.
    for (std::size_t i = offset; i < N && field[i] >= '0' && field[i] <= '9'; ++i) {
        v = v * 10 + (field[i] - '0');
        // Stopping past 65535 bounds the result at 655359, so a long run of digits cannot overflow
        // the 32-bit value.
        if (v > 0xFFFF) break;
    }
    return v;
}

// Unlike need_profile, this never allocates, so a mere query on a port without a modem leaves it
// without one.
ModemProfile* profile_of(hPORT port) { return port ? port->modem : nullptr; }

// The profile of the port, created on first use; nullptr when it cannot be.
ModemProfile* need_profile(hPORT port) {
    if (!port) return nullptr;
    if (!port->modem && modem_profile_init_(port) != 0) return nullptr;
    return port->modem;
}

std::uint16_t max16(std::uint16_t a, std::uint16_t b) { return a > b ? a : b; }

// The value of the first run of decimal digits in the first `scan`
// characters of text (0 when there is none); saturates at INT32_MAX.
std::int32_t first_number(const char* text, std::size_t scan) {
    std::size_t i = 0;
    while (i < scan && text[i] && (text[i] < '0' || text[i] > '9')) ++i;
    // 64 bits wide so that one more digit on a value just under INT32_MAX can be computed before
    // the check below rejects it.
    std::int64_t v = 0;
    for (; i < scan && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT32_MAX) return INT32_MAX;
    }
    return static_cast<std::int32_t>(v);
}

// Stops at the first non-digit, so the table's "14\r" gives 14. There is no overflow check; the
// codes in a_rc have at most two digits.
std::int16_t numeric_value(const char* numeric) {
    std::int16_t v = 0;
    for (; *numeric >= '0' && *numeric <= '9'; ++numeric) v = static_cast<std::int16_t>(v * 10 + (*numeric - '0'));
    return v;
}

// Derives the line's speeds and link flags from dial_reply. "CONNECT 9600/ARQ" sets both speeds to
// 9600 and the MNP flag; "CARRIER 2400" sets only the carrier speed and leaves the connect speed
// at the port's. A bare "CONNECT" has no digits, so both become 0, which modem_dial and
// get_carrier_speed take as unknown.
void record_facts(hPORT port, ModemProfile* m) {
    const char* reply = m->dial_reply;
    const std::int32_t digits = first_number(reply, FACT_SCAN);
    m->connect_speed = m->carrier_speed = port->speed;
    if (std::strstr(reply, "CONNECT")) m->connect_speed = m->carrier_speed = digits;
    if (std::strstr(reply, "CARRIER")) m->carrier_speed = digits;
    // Cleared first because the tests below only add bits; flags of an earlier call would
    // otherwise survive.
    m->link_ec = m->link_mod = m->link_comp = 0;
    if (std::strstr(reply, "ARQ") || std::strstr(reply, "REL") || std::strstr(reply, "MNP")) {
        m->link_ec |= LINK_EC_MNP;
    }
    // "V42" is also found inside "V42BIS", so such a reply sets this bit as well as the
    // compression bit below.
    if (std::strstr(reply, "V42") || std::strstr(reply, "LAP-M")) m->link_ec |= LINK_EC_V42;
    if (std::strstr(reply, "00T")) m->link_mod |= LINK_MOD_V32;
    if (std::strstr(reply, "V32B")) m->link_mod |= LINK_MOD_V32BIS;
    if (std::strstr(reply, "V42B")) m->link_comp |= LINK_COMP_V42BIS;
}

}  // namespace

// The order matters, because modem_parse_reply takes the first entry found anywhere in the reply.
// Longer texts must precede those they contain: "CONNECT 9600" before "CONNECT". The same holds
// for the codes: "14\r" contains "4\r", and "10\r" contains "0\r", so two-digit codes come before
// one-digit ones. The null entry ends the search.
const ReplyCode a_rc[REPLY_CODE_COUNT + 1] = {
    {"PROTOCOL:ERROR-CONTROL/AFT\r\n", "73\r"},
    {"PROTOCOL:ERROR-CONTROL/LAP-B/HDX\r\n", "72\r"},
    {"PROTOCOL:ERROR-CONTROL/LAP-B\r\n", "71\r"},
    {"PROTOCOL:NONE\r\n", "70\r"},
    {"CARRIER 9600", "50\r"},
    {"CARRIER 2400", "47\r"},
    {"CARRIER 1200", "46\r"},
    {"CARRIER 300", "40\r"},
    {"CONNECT 19200", "14\r"},
    {"CONNECT 9600", "12\r"},
    {"CONNECT 4800", "11\r"},
    {"CONNECT 2400", "10\r"},
    {"CONNECT 600", "9\r"},
    {"NO ANSWER", "8\r"},
    {"BUSY", "7\r"},
    {"NO DIAL TONE", "6\r"},
    {"NO DIALTONE", "6\r"},
    {"CONNECT 1200", "5\r"},
    {"ERROR", "4\r"},
    {"NO CARRIER", "3\r"},
    {"RING", "2\r"},
    {"CONNECT", "1\r"},
    {"OK", "0\r"},
    {nullptr, nullptr},
};

// Setup strings without the "AT" prefix, which modem_puts adds. They are writable and modem_init
// reads them when called, so a changed text takes effect at the next call. Each holds 40
// characters and a NUL.
char hayes_1200_init[41] = "X1";
char hayes_1200ef_init[41] = "L1X4";
char hayes_2400_init[41] = "&C1&D2X4S11=50";
char hayes_9600_init[41] = "&C1&D2X4S11=50";
char telebit_init[41] = "X3";
char hayes_default_init[41] = "";

bool modem_profile_owned_(const ModemProfile* profile) {
    return (profile->modem_flags & MF_LIBRARY_OWNED) != 0;
}

// Allocates a profile, hangs it on the port and fills in the defaults; nothing is sent to the
// modem. It overwrites port->modem without releasing what was there, so call it only while that
// pointer is null, as need_profile does.
std::int16_t modem_profile_init_(hPORT port) {
    auto* m = static_cast<ModemProfile*>(pc_calloc(sizeof(ModemProfile)));
    if (!m) return ERR_NO_MEMORY;
    m->modem_flags |= MF_LIBRARY_OWNED;
    port->modem = m;
    // These calls fill only empty or zero fields, so they rely on the block arriving zeroed.
    set_default(m->dial_cmd, "D");
    set_default(m->dial_method, "T");
    set_default(m->echo_cmd, "E1");
    // The value must start at the fourth character, where reg_value reads it; 43 is the ASCII code
    // of "+", the escape character modem_go_cmd sends.
    set_default(m->escape_reg, "S2=043");
    set_default(m->result_cmd, "Q");
    set_default(m->reset_cmd, "Z");
    set_default(m->speaker_cmd, "M1");
    set_default(m->verbose_cmd, "V1");
    set_default(m->attention, "AT");
    set_default(m->cmd_end, "\r");
    set_default(m->reply_char_timeout, DEFAULT_REPLY_CHAR_TIMEOUT);
    set_default(m->reply_first_timeout, DEFAULT_REPLY_FIRST_TIMEOUT);
    set_default(m->cmd_char_delay, DEFAULT_CMD_CHAR_DELAY);
    set_default(m->cmd_pause_delay, DEFAULT_CMD_PAUSE_DELAY);
    set_default(m->cmd_pause_char, DEFAULT_PAUSE_CHAR);
    set_default(m->guard_time, DEFAULT_GUARD_TIME);
    set_default(m->comma_reg, "S8=2");
    set_default(m->carrier_wait_reg, "S7=60");
    set_default(m->dialtone_wait_reg, "S6=2");
    set_default(m->dial_modifiers, ",*#()-R;");
    set_default(m->answer_reg, "S0=0");
    if (!m->reply_table) m->reply_table = a_rc;
    // The cast gives both arguments the same type, which the template's single T requires.
    set_default(m->reply_end, static_cast<std::uint8_t>(CR));
    // With the fixed-speed flag set from the start, modem_dial leaves the port's speed alone until
    // modem_set clears MP_FIXED_SPEED.
    m->modem_flags |= MF_FIXED_SPEED | MF_INITIALISED;
    return 0;
}

// ---- command path -------------------------------------------------------------

std::int16_t modem_puts(hPORT port, const char* cmd) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    if (!cmd) cmd = "";
    // Checked before the port is touched, so the appends below cannot cut the command short. With
    // the defaults, "H0" goes out as "ATQH0\r", 6 characters; the bare "Q" counts as Q0, which
    // keeps result codes switched on.
    const std::size_t len = std::strlen(m->attention) + std::strlen(m->result_cmd) +
                            std::strlen(cmd) + std::strlen(m->cmd_end);
    if (len > MODEM_LINE_MAX) return ERR_NO_MEMORY;

    // DTR is raised just for the command and dropped again if it was off. A caller that needs the
    // line to stay up must raise DTR beforehand, as modem_dial does.
    const bool dtr_was_on = get_dtr(port) != 0;
    if (!dtr_was_on) set_dtr(port, 1);
    XlatSave save;
    save_xlat(port, &save);
    XlatSettings& xl = port->xl;
    xl.tx_xlat_on = 1;
    xl.tx_case = XL_UPPER;
    xl.tx_strip8 = 1;
    xl.tx_char_delay = m->cmd_char_delay;
    xl.tx_pause_delay = m->cmd_pause_delay;
    xl.tx_pause_char = m->cmd_pause_char;

    char line[MODEM_LINE_MAX + 1] = "";
    bounded_append(line, m->attention);
    bounded_append(line, m->result_cmd);
    bounded_append(line, cmd);
    bounded_append(line, m->cmd_end);
    (void)c_puts(port, line);

    if (!dtr_was_on) set_dtr(port, 0);
    restore_xlat(port, &save);
    return 0;
}

// Skips the echo of the command, then reads up to n characters into cmd_reply and returns the code
// found there. The result is -1 when n is below 1, nothing arrives or the text is not recognised.
std::int16_t modem_getn(hPORT port, std::int16_t n) {
    ModemProfile* m = profile_of(port);
    if (!m) return -1;
    XlatSave save;
    save_xlat(port, &save);
    if (n > REPLY_LIMIT) n = REPLY_LIMIT;
    XlatSettings& xl = port->xl;
    xl.rx_xlat_on = 1;
    // The larger value wins, so a port already set to wait longer keeps its time-out: 1000 ms is
    // raised to 2500, 5000 stays.
    xl.rx_first_timeout = max16(xl.rx_first_timeout, m->reply_first_timeout);
    xl.rx_timeout = max16(xl.rx_timeout, m->reply_char_timeout);

    std::int16_t c = 0;
    // Ends at the first reply_end character, at a read error or after 41 characters. Only a user
    // abort prevents the reply from being read; after a time-out the read below is still tried.
    for (std::int16_t i = 0; i < ECHO_LIMIT; ++i) {
        c = c_getc(port);
        if (c < 0 || c == m->reply_end) break;
    }
    std::int16_t result = -1;
    if (c == RX_USER_ABORT) {
        result = RX_USER_ABORT;
    } else if (n >= 1) {
        const std::int16_t got = c_gets(port, m->cmd_reply, static_cast<std::uint16_t>(n), -1);
        if (got == RX_USER_ABORT) {
            result = RX_USER_ABORT;
        } else if (got > 0) {
            result = modem_parse_reply(m->cmd_reply);
        }
    }
    restore_xlat(port, &save);
    return result;
}

// Returns the numeric code for either form of reply, or -1. The words are tried over the whole
// table before the digits, because a worded reply can end like a code: "CONNECT 9600\r" contains
// "0\r" and would pass for OK if the digits came first.
std::int16_t modem_parse_reply(const char* text) {
    if (!text) return -1;
    for (const ReplyCode* e = a_rc; e->text; ++e) {
        if (std::strstr(text, e->text)) return numeric_value(e->numeric);
    }
    for (const ReplyCode* e = a_rc; e->text; ++e) {
        if (std::strstr(text, e->numeric)) return numeric_value(e->numeric);
    }
    return -1;
}

// A non-negative result is the code of the reply, not a sign of success: "OK" gives 0 but "ERROR"
// gives 4.
std::int16_t modem_cmd(hPORT port, const char* cmd) {
    if (!need_profile(port)) return ERR_NO_MEMORY;
    // Drops old input, so that a late reply to an earlier command is not taken for the answer to
    // this one.
    c_rxflush(port, 0);
    const std::int16_t r = modem_puts(port, cmd);
    if (r != 0) return r;
    return modem_getn(port, 40);
}

// Returns the profile's own cmd_reply buffer, which the next command overwrites; copy the text to
// keep it. If the command is too long to send, no reply is read and the buffer still holds the
// earlier one. The result is null only when there is no profile.
const char* modem_scmd(hPORT port, const char* cmd, std::int16_t n) {
    ModemProfile* m = need_profile(port);
    if (!m) return nullptr;
    c_rxflush(port, 0);
    if (modem_puts(port, cmd) == 0) (void)modem_getn(port, n);
    return m->cmd_reply;
}

std::int16_t modem_reset(hPORT port) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    XlatSave save;
    save_xlat(port, &save);
    // The longer character time-out carries through modem_cmd, since modem_getn takes the larger
    // of the port's and the profile's values. The outer restore below then brings back the
    // caller's settings.
    port->xl.rx_timeout = port->xl.rx_first_timeout = m->reply_first_timeout;
    // DTR is held low for two seconds before the reset command, and is left on afterwards whatever
    // it was before.
    set_dtr(port, 0);
    ms_pause(RESET_DTR_DROP_MS);
    set_dtr(port, 1);
    const std::int16_t r = modem_cmd(port, m->reset_cmd);
    restore_xlat(port, &save);
    return r;
}

std::int16_t modem_init(hPORT port, std::int16_t type) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    // Both fields are built by appending, so without this a second call would add to the text of
    // the first.
    m->init_cmd[0] = '\0';
    m->dial_modifiers[0] = '\0';
    std::int16_t r = 0;
    switch (type) {
    case 300:
        m->max_speed = 300;
        break;
    // modem_type reports 0 for a modem that answers "I0" with none of the numbers it looks for;
    // such a modem is set up as a 1200.
    case 0:
    case 1200:
        m->max_speed = 1200;
        bounded_append(m->init_cmd, hayes_1200_init);
        break;
    case 1300:
        m->max_speed = 1200;
        bounded_append(m->dial_modifiers, "!@W");
        bounded_append(m->init_cmd, hayes_1200ef_init);
        break;
    case 901:
    case 9600:
    case 14400:
        m->max_speed = 9600;
        bounded_append(m->dial_modifiers, "!/@WS");
        // This group sends its setup string at once as a command of its own, so init_cmd holds
        // only the common settings added below. Other groups put their string in init_cmd instead.
        r = modem_cmd(port, hayes_9600_init);
        break;
    case 961:
    case 962:
    case 964:
    case 965:
        m->max_speed = 9600;
        bounded_append(m->dial_modifiers, "!/\\NRW");
        bounded_append(m->init_cmd, telebit_init);
        break;
    // Also taken for the -1 that modem_type returns when the modem does not answer.
    default:
        m->max_speed = 2400;
        bounded_append(m->dial_modifiers, "!/@W");
        r = modem_cmd(port, hayes_2400_init);
        break;
    }
    // For type 1200 with the default profile and strings, init_cmd becomes
    // "X1TE1V1S0=0S2=043S7=60S6=2M1".
    for (const char* part : {m->dial_method, m->echo_cmd, m->verbose_cmd, m->answer_reg, m->escape_reg,
                             m->carrier_wait_reg, m->dialtone_wait_reg, m->speaker_cmd}) {
        bounded_append(m->init_cmd, part);
    }
    // Skipped only when the first setup command got no usable reply; an "ERROR" (4) does not stop
    // the second one.
    if (r >= 0) {
        // The function's result comes from this command; the reply to the empty command after it
        // is dropped.
        r = modem_cmd(port, m->init_cmd);
        (void)modem_cmd(port, "");
    }
    if (r == 0) m->modem_flags |= MF_INITIALISED;
    return r;
}

std::int16_t modem_type(hPORT port) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    std::int16_t type = -1;
    if (modem_cmd(port, "V1") != -1) {
        // Cannot be null here, as the profile is known to exist. The tests below run in a fixed
        // order, so a reply with both "24" and "12" in it is classed as 2400.
        const char* reply = modem_scmd(port, "I0", 40);
        if (std::strstr(reply, "144")) {
            type = 14400;
        } else if (std::strstr(reply, "96")) {
            type = 9600;
        } else if (std::strstr(reply, "24")) {
            type = 2400;
        } else if (std::strstr(reply, "13")) {
            type = 1300;
        } else if (std::strstr(reply, "12")) {
            type = 1200;
        } else {
            type = 0;
        }
    }
    m->detected_type = type;
    return type;
}

// ---- parameters ---------------------------------------------------------------

namespace {

// Ties a parameter id to a text field inside ModemProfile; max is the number of characters that
// may be stored, not counting the NUL.
struct StringParam {
    std::int16_t id;
    std::size_t offset;
    std::size_t max;
};

constexpr StringParam STRING_PARAMS[] = {
    {MP_DIAL_CMD, offsetof(ModemProfile, dial_cmd), 2},
    {MP_ECHO, offsetof(ModemProfile, echo_cmd), 2},
    {MP_ESCAPE, offsetof(ModemProfile, escape_reg), 8},
    {MP_RESULTS, offsetof(ModemProfile, result_cmd), 2},
    {MP_RESET, offsetof(ModemProfile, reset_cmd), 2},
    {MP_SPEAKER, offsetof(ModemProfile, speaker_cmd), 2},
    {MP_VERBOSE, offsetof(ModemProfile, verbose_cmd), 2},
    {MP_ATTENTION, offsetof(ModemProfile, attention), 2},
};

// Finds the field by its byte offset in the profile. A null result means the id is not a text
// parameter, and the callers then try the numeric ones; *max is left untouched.
char* string_field(ModemProfile* m, std::int16_t id, std::size_t* max) {
    for (const StringParam& p : STRING_PARAMS) {
        if (p.id == id) {
            *max = p.max;
            return reinterpret_cast<char*>(m) + p.offset;
        }
    }
    return nullptr;
}

}  // namespace

// The id decides what value means: for a text parameter it is a pointer to a string, which is
// copied and cut to the field's limit, otherwise a number. Only the profile changes; the modem
// hears of it when a later command uses the field.
std::int16_t modem_set(hPORT port, std::int16_t id, std::intptr_t value) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    std::size_t max = 0;
    if (char* field = string_field(m, id, &max)) {
        const char* text = reinterpret_cast<const char*>(value);
        if (!text) return -1;
        bounded_copy(field, text, max);
        return 0;
    }
    switch (id) {
    // Numbers are kept in 16 bits, so stay within 0 to 65535; 70000 would be stored as 4464.
    case MP_REPLY_TIMEOUT: m->reply_char_timeout = static_cast<std::uint16_t>(value); return 0;
    case MP_CHAR_DELAY: m->cmd_char_delay = static_cast<std::uint16_t>(value); return 0;
    case MP_GUARD_TIME: m->guard_time = static_cast<std::uint16_t>(value); return 0;
    case MP_FIXED_SPEED:
        if (value) {
            m->modem_flags |= MF_FIXED_SPEED;
        } else {
            m->modem_flags &= static_cast<std::uint16_t>(~MF_FIXED_SPEED);
        }
        return 0;
    default:
        return -1;
    }
}

std::intptr_t modem_get(hPORT port, std::int16_t id) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    std::size_t max = 0;
    // Returns a pointer into the live profile, not a copy: a later modem_set of the same id
    // changes the text it points to.
    if (char* field = string_field(m, id, &max)) return reinterpret_cast<std::intptr_t>(field);
    switch (id) {
    case MP_REPLY_TIMEOUT: return m->reply_char_timeout;
    case MP_CHAR_DELAY: return m->cmd_char_delay;
    case MP_GUARD_TIME: return m->guard_time;
    case MP_FIXED_SPEED: return (m->modem_flags & MF_FIXED_SPEED) ? 1 : 0;
    default: return -1;
    }
}

// Returns the flag bit itself, not 1, so compare the result with 0.
std::int16_t modem_is_init(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m ? static_cast<std::int16_t>(m->modem_flags & MF_INITIALISED) : 0;
}

std::int16_t modem_is_fixedspeed(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m ? static_cast<std::int16_t>(m->modem_flags & MF_FIXED_SPEED) : 0;
}

// ---- dialling -------------------------------------------------------------------

std::int16_t modem_dial(hPORT port, const char* number) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    if (!number) number = "";
    char cmd[MODEM_LINE_MAX + 1] = "";
    bounded_append(cmd, m->dial_cmd);
    // Without this test bounded_append would cut the number short and a different one would be
    // dialled.
    const bool fits = std::strlen(cmd) + std::strlen(number) <= MODEM_LINE_MAX;
    if (fits) bounded_append(cmd, number);

    // Must come before modem_puts, which would otherwise drop DTR again right after the command
    // and so end the call.
    set_dtr(port, 1);
    c_rxflush(port, 0);
    // A number that makes the line too long is refused by modem_puts; one
    // too long even for the command buffer is refused the same way here.
    std::int16_t r = fits ? modem_puts(port, cmd) : ERR_NO_MEMORY;
    if (r != 0) return r;
    // The command's echo can arrive during this pause; modem_wait_dial_response then flushes it
    // before it reads.
    ms_pause(DIAL_SETTLE_MS);
    r = modem_wait_dial_response(port);
    // The port follows the carrier only with the fixed-speed flag cleared and a speed known; 0
    // comes from a "CONNECT" without digits.
    if (r >= 0 && !(m->modem_flags & MF_FIXED_SPEED) && m->carrier_speed != 0 &&
        m->carrier_speed != UNFOLLOWED_SPEED) {
        set_speed(port, m->carrier_speed);
    }
    // A character sent while a Hayes modem is dialling makes it abandon the call.
    if (r == RX_USER_ABORT) c_putc(port, CR);
    // Codes such as "BUSY" (7) or "NO CARRIER" (3) are not negative, so DTR stays on after them;
    // callers must check the code before they assume a connection.
    if (r < 0) set_dtr(port, 0);
    return r;
}

std::int16_t modem_wait_dial_response(hPORT port) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    std::int16_t result = -1;
    XlatSave save;
    save_xlat(port, &save);
    const std::int16_t saved_kbd_clear = kbd_clear_;
    kbd_clear_ = 1;
    XlatSettings& xl = port->xl;
    xl.rx_xlat_on = 1;

    // The wait for the first character follows the modem's own carrier wait: "S7=60" gives 60000
    // ms. It applies to each read anew, so a "RING" starts the wait again.
    std::int32_t w = reg_value(m->carrier_wait_reg, REG_VALUE_AT);
    if (w > MAX_DIAL_WAIT_S) w = MAX_DIAL_WAIT_S;
    xl.rx_first_timeout = static_cast<std::uint16_t>(w * 1000);
    // Five times the normal gap between characters, 2500 ms by default. The product must fit 16
    // bits, so reply_char_timeout may be at most 13107.
    xl.rx_timeout = static_cast<std::uint16_t>(m->reply_char_timeout * 5);

    std::memset(m->dial_reply, 0, FACT_SCAN);
    c_rxflush(port, 0);
    for (int reads = 0; reads < MAX_DIAL_READS; ++reads) {
        const std::int16_t n = c_gets(port, m->dial_reply, DIAL_REPLY_LIMIT, -1);
        if (n == RX_USER_ABORT) {
            result = RX_USER_ABORT;
            break;
        }
        // A read that brings nothing leaves result as it was. At the start that is -1, which ends
        // the wait; after a "RING" it is 2, and reading goes on up to MAX_DIAL_READS.
        if (n > 0) result = modem_parse_reply(m->dial_reply);
        if (result != RESULT_RING && result != RESULT_RING_52) break;
    }
    // Runs for failed calls with a known reply too, which clears the link flags of the previous
    // call; after a time-out the old facts remain.
    if (result >= 0) record_facts(port, m);

    kbd_clear_ = saved_kbd_clear;
    restore_xlat(port, &save);
    return result;
}

std::int16_t modem_go_cmd(hPORT port) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    // Without a carrier there is no connection to escape from, so this already counts as done.
    if (get_dcd(port) != 1) return 0;
    XlatSave save;
    save_xlat(port, &save);
    XlatSettings& xl = port->xl;
    xl.tx_xlat_on = 1;
    // The pause uses the guard time in place of the usual command pause, because the modem accepts
    // the escape only with silence on both sides of it.
    xl.tx_pause_delay = m->guard_time;
    xl.tx_pause_char = m->cmd_pause_char;
    const char pause = static_cast<char>(m->cmd_pause_char);
    const char e = static_cast<char>(reg_value(m->escape_reg, REG_VALUE_AT));
    // With the defaults this is "~+++~": pause, three escape characters, pause.
    const char escape[] = {pause, e, e, e, pause, '\0'};
    (void)c_puts(port, escape);
    restore_xlat(port, &save);
    return 0;
}

// Tries DTR first and falls back on commands only if the carrier is still there after the guard
// time. Returns the carrier state when dropping DTR was enough, otherwise the reply code of "H0";
// 0 means success either way.
std::int16_t modem_hangup(hPORT port) {
    ModemProfile* m = need_profile(port);
    if (!m) return ERR_NO_MEMORY;
    const std::int16_t dtr = get_dtr(port);
    set_dtr(port, 0);
    ms_pause(m->guard_time);
    std::int16_t r = get_dcd(port);
    if (r == 1) {
        modem_go_cmd(port);
        // DTR is off at this point, so modem_puts raises it for the command and drops it again
        // afterwards.
        r = modem_cmd(port, "H0");
    }
    // Puts DTR back as the caller had it, so a port that was ready before the hang-up is ready
    // again.
    set_dtr(port, dtr);
    return r;
}

// Falls back on the port's speed when no carrier speed is recorded; a null port gives 0.
std::int32_t get_carrier_speed(hPORT port) {
    ModemProfile* m = profile_of(port);
    if (m && m->carrier_speed != 0) return m->carrier_speed;
    return port ? port->speed : 0;
}

// This and the queries below report what the last recognised dial reply said. Hanging up does not
// clear them, so they do not show whether a call is still connected.
std::int16_t link_is_mnp(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m && (m->link_ec & LINK_EC_MNP) ? 1 : 0;
}

std::int16_t link_is_v42(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m && (m->link_ec & LINK_EC_V42) ? 1 : 0;
}

std::int16_t link_is_v32(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m && (m->link_mod & LINK_MOD_V32) ? 1 : 0;
}

std::int16_t link_is_compressed(hPORT port) {
    ModemProfile* m = profile_of(port);
    return m && (m->link_comp & LINK_COMP_V42BIS) ? 1 : 0;
}
