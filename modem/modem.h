// Hayes modem control: the per-port modem profile, AT command sending and
// reply parsing, dialling with the facts of the connection, escape to
// command mode and hang-up.
//
// `int` of the original design is 16 bits and `long` 32 bits; a parameter
// value that may carry a string pointer is std::intptr_t.
#pragma once

#include <cstdint>

#include "port/port.h"

// One entry of the result table: the verbal text and the numeric string
// (digits and CR) of a Hayes result code.
struct ReplyCode {
    const char* text;
    const char* numeric;
};

// The result table, in the order the parser searches it; ended by a null
// entry.
inline constexpr int REPLY_CODE_COUNT = 23;
extern const ReplyCode a_rc[REPLY_CODE_COUNT + 1];

// `modem_flags` bits.
inline constexpr std::uint16_t MF_LIBRARY_OWNED = 0x01;  // freed with the port
inline constexpr std::uint16_t MF_FIXED_SPEED = 0x04;    // the port speed never follows the carrier
inline constexpr std::uint16_t MF_INITIALISED = 0x80;

// `link_ec`, `link_mod` and `link_comp` bits.
inline constexpr std::uint16_t LINK_EC_MNP = 0x01;
inline constexpr std::uint16_t LINK_EC_V42 = 0x02;
inline constexpr std::uint16_t LINK_MOD_V32 = 0x01;
inline constexpr std::uint16_t LINK_MOD_V32BIS = 0x02;
inline constexpr std::uint16_t LINK_COMP_V42BIS = 0x01;

// Longest command line modem_puts sends: prefix, result setting, command
// and terminator together.
inline constexpr std::size_t MODEM_LINE_MAX = 41;

// The modem profile, hung on the port's `modem` field; zero-filled when
// created, then given the defaults. Strings are NUL-terminated arrays.
struct ModemProfile {
    char dial_cmd[3];
    char dial_method[2];
    char echo_cmd[3];
    char escape_reg[9];
    char result_cmd[3];
    char reset_cmd[3];
    char speaker_cmd[3];
    char verbose_cmd[3];
    char attention[3];
    char cmd_end[4];
    std::uint16_t reply_char_timeout;   // ms between reply characters, at least
    std::uint16_t reply_first_timeout;  // ms for a reply's first character, at least
    std::uint16_t cmd_char_delay;       // ms after each command character
    std::uint16_t cmd_pause_delay;      // ms for each pause character
    std::uint16_t cmd_pause_char;
    std::uint16_t guard_time;           // ms: DTR drop of the hang-up, silence around the escape
    char comma_reg[9];
    char carrier_wait_reg[9];
    char dialtone_wait_reg[9];
    char dial_modifiers[41];
    char answer_reg[9];
    char init_cmd[41];
    const ReplyCode* reply_table;
    std::int16_t detected_type;
    std::int32_t max_speed;
    char cmd_reply[42];
    char dial_reply[81];
    std::uint16_t link_ec;
    std::uint16_t link_mod;
    std::uint16_t link_comp;
    std::int32_t connect_speed;
    std::int32_t carrier_speed;
    std::uint16_t modem_flags;
    std::uint8_t reply_end;
};

// Modem parameter ids (modem_set / modem_get).
inline constexpr std::int16_t MP_DIAL_CMD = 1;
inline constexpr std::int16_t MP_ECHO = 2;
inline constexpr std::int16_t MP_ESCAPE = 3;
inline constexpr std::int16_t MP_RESULTS = 4;
inline constexpr std::int16_t MP_RESET = 5;
inline constexpr std::int16_t MP_SPEAKER = 6;
inline constexpr std::int16_t MP_VERBOSE = 7;
inline constexpr std::int16_t MP_ATTENTION = 8;
inline constexpr std::int16_t MP_REPLY_TIMEOUT = 10;
inline constexpr std::int16_t MP_CHAR_DELAY = 11;
inline constexpr std::int16_t MP_FIXED_SPEED = 12;
inline constexpr std::int16_t MP_GUARD_TIME = 13;

// Type-specific init strings.
extern char hayes_1200_init[41];
extern char hayes_1200ef_init[41];
extern char hayes_2400_init[41];
extern char hayes_9600_init[41];
extern char telebit_init[41];
extern char hayes_default_init[41];

// ---- profile, commands and replies --------------------------------------------
// Creates the profile with its defaults when the port has none: 0, or
// ERR_NO_MEMORY.
[[nodiscard]] std::int16_t modem_profile_init_(hPORT port);
// Sends one command line (prefix, result setting, cmd, terminator), paced
// and in upper case: 0, or ERR_NO_MEMORY when the line would exceed 41
// characters (nothing is sent).
std::int16_t modem_puts(hPORT port, const char* cmd);
// Skips the echo, reads a reply of at most n characters into `cmd_reply`:
// its result code, -1 for no known reply, RX_USER_ABORT.
std::int16_t modem_getn(hPORT port, std::int16_t n);
// The result code of a reply text, or -1.
[[nodiscard]] std::int16_t modem_parse_reply(const char* text);
std::int16_t modem_cmd(hPORT port, const char* cmd);
// As modem_cmd, returning the raw reply text (null without a profile).
const char* modem_scmd(hPORT port, const char* cmd, std::int16_t n);
std::int16_t modem_reset(hPORT port);
std::int16_t modem_init(hPORT port, std::int16_t type);
std::int16_t modem_type(hPORT port);
std::int16_t modem_set(hPORT port, std::int16_t id, std::intptr_t value);
std::intptr_t modem_get(hPORT port, std::int16_t id);
std::int16_t modem_is_init(hPORT port);
std::int16_t modem_is_fixedspeed(hPORT port);

// ---- dialling, facts, hang-up ---------------------------------------------------
std::int16_t modem_dial(hPORT port, const char* number);
std::int16_t modem_wait_dial_response(hPORT port);
std::int16_t modem_go_cmd(hPORT port);
std::int16_t modem_hangup(hPORT port);
std::int32_t get_carrier_speed(hPORT port);
std::int16_t link_is_mnp(hPORT port);
std::int16_t link_is_v42(hPORT port);
std::int16_t link_is_v32(hPORT port);
std::int16_t link_is_compressed(hPORT port);
