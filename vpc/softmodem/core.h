// The soft modem's command interpreter and data-mode state machine.
//
// The core is one record split by concern: commands.cpp holds the AT
// command interpreter and the results, connection.cpp dialling, data mode,
// the remote side, DTR and the timers, telnet.cpp the telnet layer of a
// connection and phonebook.cpp the numbers a dial accepts.
//
// The core knows no sockets and no threads: the backend (backend.cpp)
// feeds it what the UART sends, the DTR line, the outcome of a TCP connect,
// the bytes and the close of the remote side and the passing of virtual time,
// and carries out what it asks (dial a host, hang up, send bytes). The caller
// serialises every call (one lock) and passes the virtual time of each event.
//
// States and transitions:
//
//   Command --ATD<number>------------------------> Dialing      (cmd_dial)
//   Dialing --connect ok, connect time passed-----> Online       (tick)  "CONNECT <speed>"
//   Dialing --refused / unknown, number dialled---> Command      (tick)  "BUSY", "NO ANSWER", "NO CARRIER"
//   Dialing --no answer within S7-----------------> Command      (tick)  "NO CARRIER"
//   Dialing --a character from the DTE, DTR drop--> Command      (dte_input, tick) "NO CARRIER"
//   Online  --guard, "+++", guard-----------------> OnlineCommand (tick) "OK"
//   Online  --DTR low longer than a moment (&D2)--> Command      (tick)  "NO CARRIER"
//   Online, OnlineCommand --remote closed---------> Command      (remote_closed, once the
//                                                   remote's last bytes are read) "NO CARRIER"
//   OnlineCommand --ATO---------------------------> Online        "CONNECT <speed>"
//   OnlineCommand --ATH, ATZ----------------------> Command       "OK"
//
// A dial takes the time of a real call: the dial tone (S6) and the digits
// (DIALLING_NS), after which a busy line or an unknown number is known;
// then ringing and carrier training up to the line's connect time, when
// CONNECT is shown. The remote's first bytes wait in the connection until
// then.
//
// Invariants: the DCD output is on exactly in Online and OnlineCommand (with
// &C1); remote bytes reach the DTE only in Online, after the CONNECT result;
// a dial's result is never shown before its time has passed, so a DTE that
// flushes its input shortly after sending the dial command does not lose
// the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vpc::softmodem {

inline constexpr std::uint64_t NS_PER_MS = 1000000;
inline constexpr std::uint64_t NO_DEADLINE = ~std::uint64_t{0};

// Longest command line after "AT"; a longer one answers ERROR.
inline constexpr std::size_t MAX_COMMAND = 120;
// Bytes buffered towards the DTE and towards the remote.
inline constexpr std::size_t DTE_QUEUE_CAP = 65536;
inline constexpr std::size_t REMOTE_QUEUE_CAP = 65536;
// DTR must stay low this long before the &D action is taken.
inline constexpr std::uint64_t DTR_MOMENT_NS = 50 * NS_PER_MS;
// Extra time a dial takes after the dial-tone wait of S6.
inline constexpr std::uint64_t DIALLING_NS = 1000 * NS_PER_MS;
// An LF this soon after the CR of a command line ends that line, even when
// the line has already put the modem in data mode (an instant connection,
// ATO); a DTE sends it within a character time.
inline constexpr std::uint64_t LINE_END_WINDOW_NS = 100 * NS_PER_MS;

// S-registers the modem acts on (Settings::s).
inline constexpr int S_AUTO_ANSWER = 0;
inline constexpr int S_RING_COUNT = 1;
inline constexpr int S_ESCAPE_CHAR = 2;
inline constexpr int S_CR_CHAR = 3;
inline constexpr int S_LF_CHAR = 4;
inline constexpr int S_BS_CHAR = 5;
inline constexpr int S_DIALTONE_WAIT = 6;  // seconds
inline constexpr int S_CARRIER_WAIT = 7;   // seconds
inline constexpr int S_COMMA_PAUSE = 8;    // seconds
inline constexpr int S_ESCAPE_GUARD = 12;  // fiftieths of a second

enum class State {
    Command,        // offline, reading AT command lines
    Dialing,        // a dial is placed; its result is pending
    Online,         // data passes between the DTE and the remote
    OnlineCommand,  // escaped from data mode, the connection kept
};

// Hayes result codes the soft modem gives (numeric form).
enum class Result : int {
    Ok = 0,
    Connect = 1,
    Ring = 2,
    NoCarrier = 3,
    Error = 4,
    Connect1200 = 5,
    NoDialtone = 6,
    Busy = 7,
    NoAnswer = 8,
    Connect600 = 9,
    Connect2400 = 10,
    Connect4800 = 11,
    Connect9600 = 12,
    Connect19200 = 14,
};

enum class ConnectOutcome { Connected, Refused, Failed };

// What the backend must do for the core; taken and cleared by the backend.
struct Requests {
    bool dial = false;          // connect to host:port for dial `dial_id`
    std::string host;
    std::uint16_t port = 0;
    bool hangup = false;        // close the connection (if any)
};

// One telnet option's state on each side.
struct TelnetOption {
    bool local = false;   // we WILL it (agreed)
    bool remote = false;  // the peer WILLs it (agreed)
    bool local_asked = false;
    bool remote_asked = false;
};

struct Telnet {
    enum class Rx { Data, Iac, Will, Wont, Do, Dont, Sb, SbIac, Cr };
    Rx rx = Rx::Data;
    std::array<TelnetOption, 256> options{};
    std::size_t sb_length = 0;
};

struct Settings {
    bool echo = true;        // E1
    bool verbose = true;     // V1
    bool quiet = false;      // Q0
    int x_level = 4;         // X4
    int dtr_mode = 2;        // &D2
    bool dcd_follows = true; // &C1
    std::array<std::uint8_t, 256> s{};
};

struct Config {
    bool telnet = false;      // telnet handling on the connection
    bool ignore_dtr = false;  // &D0 at reset: DTR never hangs up
    std::string phonebook;    // path of the phonebook file ("" for none)
    // Time from the dial to CONNECT (dialling, ringing, carrier training);
    // unset: CONNECT as soon as the number is dialled.
    std::optional<std::uint64_t> connect_ns;
};

class Core {
public:
    explicit Core(const Config& config);

    // ---- events ---------------------------------------------------------
    void dte_input(const std::uint8_t* data, std::size_t n, std::uint64_t now);
    void set_dtr(bool on, std::uint64_t now);
    void set_line_speed(std::uint32_t bps) { line_speed_ = bps; }
    void connect_result(std::uint32_t dial_id, ConnectOutcome outcome, std::uint64_t now);
    // Remote bytes as they came off the connection (telnet still in them).
    void remote_data(const std::uint8_t* data, std::size_t n, std::uint64_t now);
    void remote_closed(std::uint64_t now);
    // Runs the timers due at `now`.
    void tick(std::uint64_t now);

    // ---- queries and outputs ---------------------------------------------
    State state() const { return state_; }
    bool dcd() const;
    std::uint64_t next_deadline() const;
    // How many bytes the DTE may send now.
    std::size_t dte_room() const;
    // Whether the backend should read the connection now.
    bool wants_remote_data() const;
    // Next byte for the DTE, or -1.
    int pop_dte();
    std::size_t dte_pending() const { return to_dte_.size(); }
    std::string& to_remote() { return to_remote_; }
    // Increments whenever a connection ends: bytes taken from to_remote()
    // under an older generation must not be erased from it.
    std::uint32_t generation() const { return generation_; }
    std::uint32_t dial_id() const { return dial_id_; }
    Requests take_requests();
    const Settings& settings() const { return set_; }

private:
    // ---- AT command interpreter (commands.cpp) ----------------------------
    // One row of a command table: a command letter, how its argument is
    // read and bounded, and its effect.
    struct Command;
    // Where a command line is being read.
    struct Cursor {
        const std::string& line;
        std::size_t pos;
        bool at_end() const { return pos >= line.size(); }
    };
    // What the line does after a command.
    enum class Then {
        Next,   // runs the next command; OK at the end of the line
        Stop,   // the command gave its own result (or ends the line, as D does)
        Error,  // unknown or malformed: the line answers ERROR
    };
    static const Command COMMANDS[];
    static const Command AMPERSAND_COMMANDS[];

    void command_byte(std::uint8_t b, std::uint64_t now);
    void run_line(const std::string& line, std::uint64_t now);
    Then run_command(const Command& row, Cursor& at, std::uint64_t now);
    Then cmd_dial(Cursor& at, int value, std::uint64_t now);
    Then cmd_hang_up(Cursor& at, int value, std::uint64_t now);
    Then cmd_reset(Cursor& at, int value, std::uint64_t now);
    Then cmd_factory(Cursor& at, int value, std::uint64_t now);
    Then cmd_info(Cursor& at, int value, std::uint64_t now);
    Then cmd_online(Cursor& at, int value, std::uint64_t now);
    Then cmd_answer(Cursor& at, int value, std::uint64_t now);
    Then cmd_register(Cursor& at, int value, std::uint64_t now);
    Then cmd_ampersand(Cursor& at, int value, std::uint64_t now);
    Then cmd_extension(Cursor& at, int value, std::uint64_t now);
    void reset_settings();
    void result(Result r);
    void info_line(const std::string& text);
    void put_dte(const std::string& text);

    // ---- dialling, data mode, DTR and timers (connection.cpp) -------------
    void online_byte(std::uint8_t b, std::uint64_t now);
    void start_dial(const std::string& number, std::uint64_t now);
    std::uint64_t dial_shown_at() const;
    void finish_dial(std::uint64_t now);
    void abandon_dial();
    void go_online();
    void end_connection(Result result);
    void drop_connection();
    void enter_online_command();
    void flush_held_escape();
    void to_remote_data(std::uint8_t b);
    void apply_dtr_drop(std::uint64_t now);

    // ---- telnet (telnet.cpp) ----------------------------------------------
    void telnet_start();
    void telnet_tx(std::uint8_t b);
    void telnet_rx(std::uint8_t b);
    void telnet_send(std::uint8_t verb, std::uint8_t option);
    void telnet_negotiate(std::uint8_t verb, std::uint8_t option);
    void telnet_side(bool on, bool acceptable, bool& agreed, bool& asked, std::uint8_t yes,
                     std::uint8_t no, std::uint8_t option);

    Config config_;
    Settings set_;
    State state_ = State::Command;
    std::uint32_t line_speed_ = 9600;

    // command line assembly
    enum class Lead { None, A, Line };
    Lead lead_ = Lead::None;
    std::string line_;
    bool overflow_ = false;
    bool swallow_lf_ = false;           // an LF next still ends the last line
    std::uint64_t line_end_at_ = 0;     // when the last line's CR came
    std::string last_line_;

    // dialling
    std::uint32_t dial_id_ = 0;
    std::uint64_t dial_failed_at_ = 0;   // a failure's result is shown from then on
    std::uint64_t dial_connect_at_ = 0;  // CONNECT is shown from then on
    std::uint64_t dial_timeout_at_ = 0;  // no answer by then: NO CARRIER
    bool dial_known_ = false;           // outcome arrived (or was decided)
    Result dial_result_ = Result::NoCarrier;

    // data mode
    std::uint64_t last_dte_at_ = 0;
    int plus_held_ = 0;
    bool carrier_loss_pending_ = false;

    // DTR
    bool dtr_ = true;
    bool dtr_handled_ = true;
    std::uint64_t dtr_low_since_ = 0;

    std::deque<std::uint8_t> to_dte_;
    std::string to_remote_;
    std::uint32_t generation_ = 0;
    Requests requests_;
    Telnet telnet_;
};

// The result text of a code, as the modem shows it with V1.
const char* result_text(Result r);
// The CONNECT result for a line speed.
Result connect_result_for(std::uint32_t bps);
// Finds `number` in phonebook text (lines "<number> <host>:<port>", '#'
// comments). Numbers compare without spaces, '-', '(', ')' and ',' and
// without regard to case. false when not listed.
bool phonebook_lookup(const std::string& text, const std::string& number, std::string* host,
                      std::uint16_t* port);
// Splits "HOST:PORT" (or "[v6]:PORT"); false when it is not of that form.
bool split_host_port(const std::string& text, std::string* host, std::uint16_t* port);

}  // namespace vpc::softmodem
