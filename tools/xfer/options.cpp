// Command line of the `xfer` tool.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/command_line.h"
#include "tools/xfer/xfer_tool.h"
#include "xfer/xfer.h"

namespace xfer_tool {

namespace {

// Pairs a --protocol word with the number the transfer engines know it by.
struct ProtocolName {
    const char* name;
    std::int16_t number;
};
// A number here must not be 0, because protocol_number returns 0 for a word that is not in the
// table. The names are written out again in the unknown protocol message of parse_options and in
// help_text, so a new entry has to go there too.
constexpr ProtocolName kProtocols[] = {
    {"ascii", XFER_PROTO_ASCII},         {"bplus", XFER_PROTO_BPLUS_0},
    {"kermit", XFER_PROTO_KERMIT},       {"xmodem", XFER_PROTO_XMODEM},
    {"xmodem-crc", XFER_PROTO_XMODEM_CRC}, {"xmodem-1k", XFER_PROTO_XMODEM_1K},
    {"ymodem", XFER_PROTO_YMODEM},       {"ymodem-g", XFER_PROTO_YMODEM_G},
    {"zmodem", XFER_PROTO_ZMODEM},
};

// The position in this array is the value stored in Options::parity, so "none" gives 0 and "even"
// gives 2. Reordering the words would change which parity a user gets, and the search in
// take_option runs over exactly these five.
constexpr const char* kParities[] = {"none", "odd", "even", "mark", "space"};
// The --window message in take_option and the help text spell this limit out as 8, so they have to
// change along with it.
constexpr long BPLUS_MAX_WINDOW = 8;

// Reads a whole decimal number from lo to hi, both ends included. *out is written only on success,
// so a caller's value survives a bad text. As strtol does the reading, leading blanks and a sign
// are accepted: "+8" counts as 8.
bool parse_long(const std::string& text, long lo, long hi, long* out) {
    // strtol turns an empty text into 0 and leaves end on the terminator, so without this test
    // "--buffer=" would pass as a valid 0.
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an error left by an
    // earlier call would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // For "9600x", strtol stops at the x, so *end is not the terminator and the text is refused
    // instead of being read as 9600. A number too big for a long is caught by errno.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A name for --as: one plain file name, so nothing lands outside --dir.
bool plain_file_name(const std::string& name) {
    // "." and ".." contain no separator, so the character search below would let them through
    // although they name directories. The longest name accepted has XFER_NAME_FIELD - 1
    // characters.
    if (name.empty() || name == "." || name == ".." || name.size() >= XFER_NAME_FIELD) return false;
    // Backslash and colon are refused along with the slash, so DOS paths such as "C:\x" or "C:x"
    // do not count as plain names either.
    return name.find_first_of("/\\:") == std::string::npos;
}

// Returns false in every case, so that a check in parse_options can set the message and leave in
// one statement.
bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

}  // namespace

// Compares the whole word with regard to case: "zmodem" is found, "ZModem" and "zm" are not. An
// unknown or empty name gives 0, which parse_options turns into an error.
std::int16_t protocol_number(const std::string& name) {
    for (const ProtocolName& p : kProtocols) {
        if (name == p.name) return p.number;
    }
    return 0;
}

namespace {

// Keys count up from 0x101, above the value of any single character, so they cannot collide with a
// short option letter. KEY_QUIET is such a letter, for -q. It stays last because an enumerator
// added after it without a value of its own would continue from 'q' and not from the 0x1xx range.
enum Key : int {
    KEY_LINE = 0x101, KEY_PROTOCOL, KEY_SPEED, KEY_DATA_BITS, KEY_PARITY, KEY_STOP_BITS, KEY_CLOCK,
    KEY_BUFFER, KEY_DIR, KEY_AS, KEY_PROTECT, KEY_FLOW, KEY_EOL, KEY_QUIET_TIME, KEY_CHAR_DELAY,
    KEY_LINE_DELAY, KEY_ECHO_WAIT, KEY_WINDOW, KEY_RESUME, KEY_IGNORE_CARRIER, KEY_PORT_FILE, KEY_QUIET = 'q',
};

// --flow and the text options, handed to take_line_text_option.
constexpr command_line::Option kLineTextOptions[] = {
    {"flow", true, KEY_FLOW},           {"eol", true, KEY_EOL},
    {"quiet-time", true, KEY_QUIET_TIME}, {"char-delay", true, KEY_CHAR_DELAY},
    {"line-delay", true, KEY_LINE_DELAY}, {"echo-wait", true, KEY_ECHO_WAIT},
};

// The options of a command; receive has three more.
std::vector<command_line::Option> options_for(Command command) {
    // The flag in each entry says whether the option takes a value. --window is listed for both
    // commands and whatever the protocol, since the protocol is not settled until the parse is
    // over; apply_bplus_options refuses it for anything but B Plus.
    std::vector<command_line::Option> options = {
        {"help", false, command_line::KEY_HELP},  {"version", false, command_line::KEY_VERSION},
        {"line", true, KEY_LINE},                 {"protocol", true, KEY_PROTOCOL},
        {"speed", true, KEY_SPEED},               {"data-bits", true, KEY_DATA_BITS},
        {"parity", true, KEY_PARITY},             {"stop-bits", true, KEY_STOP_BITS},
        {"clock", true, KEY_CLOCK},               {"buffer", true, KEY_BUFFER},
        {"quiet", false, KEY_QUIET},              {"window", true, KEY_WINDOW},
        {"ignore-carrier", false, KEY_IGNORE_CARRIER}, {"port-file", true, KEY_PORT_FILE},
    };
    // The same table serves here and in take_option, so an option added to it is both offered on
    // the command line and found again by its key.
    options.insert(options.end(), std::begin(kLineTextOptions), std::end(kLineTextOptions));
    // These concern where and how an incoming file is stored, so they are not offered to a send.
    if (command == Command::Receive) {
        options.push_back({"dir", true, KEY_DIR});
        options.push_back({"as", true, KEY_AS});
        options.push_back({"protect", false, KEY_PROTECT});
        options.push_back({"resume", false, KEY_RESUME});
    }
    return options;
}

// One option into *o: "" or what is wrong with its value.
std::string take_option(int key, const std::string& value, Options* o) {
    long n = 0;
    switch (key) {
    // Overwrites the Send or Receive that parse_options stored before the parse, which is how it
    // learns that help was asked for after a command word. --version works the same way, and the
    // later of the two wins.
    case command_line::KEY_HELP: o->command = Command::Help; break;
    case command_line::KEY_VERSION: o->command = Command::Version; break;
    case KEY_LINE: o->line = value; break;
    // Only the word is kept here; parse_options looks it up after the parse, once it knows that a
    // line was given.
    case KEY_PROTOCOL: o->protocol_name = value; break;
    case KEY_SPEED:
        if (!parse_long(value, 50, 115200, &n)) return "bad --speed '" + value + "' (50..115200)";
        o->speed = static_cast<std::int32_t>(n);
        break;
    case KEY_DATA_BITS:
        if (!parse_long(value, 5, 8, &n)) return "bad --data-bits '" + value + "' (5..8)";
        o->data_bits = static_cast<std::int16_t>(n);
        break;
    case KEY_PARITY:
        // -1 stands for no match. It also discards the default or an earlier --parity, so only a
        // word found in kParities leaves a usable value.
        o->parity = -1;
        for (std::int16_t p = 0; p < 5; ++p) {
            if (value == kParities[p]) o->parity = p;
        }
        if (o->parity < 0) return "bad --parity '" + value + "' (none, odd, even, mark, space)";
        break;
    case KEY_STOP_BITS:
        if (!parse_long(value, 1, 2, &n)) return "bad --stop-bits '" + value + "' (1 or 2)";
        o->stop_bits = static_cast<std::int16_t>(n);
        break;
    case KEY_CLOCK:
        // Only whole multiples are taken, although the field is a double: "1.5" stops strtol at
        // the point and is refused.
        if (!parse_long(value, 1, 65536, &n)) return "bad --clock '" + value + "' (a whole multiple from 1 to 65536)";
        o->clock = static_cast<double>(n);
        break;
    case KEY_BUFFER:
        // The upper limit is the largest value a 16-bit unsigned field holds, so the cast below
        // cannot cut anything off.
        if (!parse_long(value, 0, 65535, &n)) return "bad --buffer '" + value + "' (0..65535)";
        o->buffer = static_cast<std::uint16_t>(n);
        break;
    case KEY_DIR: o->dir = value; break;
    case KEY_AS:
        if (!plain_file_name(value)) return "bad --as '" + value + "' (a plain file name without directories)";
        o->as = value;
        break;
    case KEY_PROTECT: o->protect = true; break;
    case KEY_RESUME: o->resume = true; break;
    case KEY_WINDOW:
        // 0 is a real setting, distinct from an option not given: apply_bplus_options takes a
        // negative window as unset and passes 0 or more on to the engine.
        if (!parse_long(value, 0, BPLUS_MAX_WINDOW, &n)) return "bad --window '" + value + "' (0..8)";
        o->window = static_cast<int>(n);
        break;
    case KEY_QUIET: o->quiet = true; break;
    case KEY_IGNORE_CARRIER: o->ignore_carrier = true; break;
    case KEY_PORT_FILE:
        // An empty name has to be refused here, because parse_options reads an empty port_file as
        // the option not being given and would skip its listen: check.
        if (value.empty()) return "bad --port-file '' (a file name)";
        o->port_file = value;
        break;
    case KEY_FLOW:
    case KEY_EOL:
    case KEY_QUIET_TIME:
    case KEY_CHAR_DELAY:
    case KEY_LINE_DELAY:
    case KEY_ECHO_WAIT: {
        // take_line_text_option goes by option name, not by key, so the key is turned back into
        // its name through the table. Its result becomes the result of this function, with ""
        // again meaning success.
        const std::vector<command_line::Option> text(std::begin(kLineTextOptions), std::end(kLineTextOptions));
        return take_line_text_option(command_line::option_name(text, key), value, o);
    }
    default: return "unknown option";
    }
    return "";
}

}  // namespace

// Returns true with *o filled in, or with command set to Help or Version, in which case the other
// fields are unchecked. On false, *error holds the message. Checks run in a fixed order and stop
// at the first failure, so a command line with several mistakes reports one of them.
bool parse_options(int argc, char** argv, Options* o, std::string* error) {
    if (argc < 2) return fail(error, "no command given (send, receive or --help)");
    const std::string command = argv[1];
    std::vector<std::string> operands;
    // An option without a value may arrive with a null pointer, from which a std::string must not
    // be built, so it becomes "".
    const auto take = [o](int key, const char* value) { return take_option(key, value ? value : "", o); };
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // leading dash.
    if (command.rfind("-", 0) == 0) {
        // Only --help and --version come before the command.
        const std::vector<command_line::Option> global = {{"help", false, command_line::KEY_HELP},
                                                          {"version", false, command_line::KEY_VERSION}};
        if (!command_line::parse(argc, argv, global, take, &operands, error, true)) return false;
        if (o->command == Command::Help || o->command == Command::Version) return true;
        // Reached when the parse succeeds but neither option was among the arguments.
        return fail(error, "no command given (send, receive or --help)");
    }
    // The bare word works like --help, and whatever follows it is not looked at.
    if (command == "help") {
        o->command = Command::Help;
        return true;
    }
    if (command == "send") {
        o->command = Command::Send;
    } else if (command == "receive") {
        o->command = Command::Receive;
    } else {
        return fail(error, "unknown command '" + command + "' (send, receive or --help)");
    }
    // The command word stands where getopt expects the program's name.
    if (!command_line::parse(argc - 1, argv + 1, options_for(o->command), take, &operands, error, false,
                             "for " + command)) {
        return false;
    }
    // Comes before the checks for required options, so that "xfer send --help" works without
    // --line or --protocol.
    if (o->command == Command::Help || o->command == Command::Version) return true;
    if (o->command == Command::Send) {
        o->files = operands;
    } else if (!operands.empty()) {
        // A receive takes no file names as operands; the sender's names or --as decide what is
        // stored. Only the first stray word is reported.
        return fail(error, "unexpected argument '" + operands.front() + "'");
    }
    if (o->line.empty()) return fail(error, "missing --line LINE");
    // The port file records the TCP port that was taken, and only a listen: line takes one. The
    // test is skipped when the option was not given.
    if (!o->port_file.empty() && o->line.rfind("listen:", 0) != 0) {
        return fail(error, "--port-file is for a listen: line");
    }
    if (o->protocol_name.empty()) return fail(error, "missing --protocol NAME");
    o->protocol = protocol_number(o->protocol_name);
    // 0 is the not-found result of protocol_number. Past this point o->protocol holds a number
    // from kProtocols.
    if (o->protocol == 0) {
        return fail(error, "unknown protocol '" + o->protocol_name +
                               "' (ascii, bplus, kermit, xmodem, xmodem-crc, xmodem-1k, ymodem, "
                               "ymodem-g, zmodem)");
    }
    if (o->command == Command::Send && o->files.empty()) return fail(error, "no file to send");
    // Runs last, when the command, the files and the protocol number are all filled in for it to
    // judge by.
    return check_text_options(*o, error);
}

// Words for the final result of a transfer, where 0 is success. The case labels share one switch,
// so two codes with the same value would not compile.
std::string outcome_words(std::int16_t code) {
    switch (code) {
    case 0: return "completed";
    case RX_USER_ABORT: return "cancelled from the keyboard";
    case RX_NO_CARRIER: return "carrier lost";
    case ERR_NO_FILE: return "a file to send could not be opened";
    case ERR_NO_MEMORY: return "out of memory";
    case XFER_NO_START: return "the remote did not start";
    case XFER_REMOTE_CANCEL: return "cancelled by the remote";
    case XFER_WRITE_ERROR: return "error writing to disk";
    case XFER_DISK_FULL: return "disk full or file cannot be created";
    case XFER_NO_FREE_NAME: return "no usable name for the incoming file (taken, or too long)";
    case XFER_TIMEOUT: return "timed out waiting for the remote";
    case XFER_UNSPECIFIED: return "unspecified error";
    case XFER_CRC_ERROR: return "too many damaged, overlong or unexpected frames from the remote";
    case XFER_BAD_PKTNUM: return "bad packet number";
    case XFER_CAN_RCVD: return "cancelled by the remote (CAN received)";
    case -1: return "the engine gave up (see the events above)";
    // A code without words of its own is shown in decimal and as 16 bits in hex. The cast to
    // uint16_t keeps a negative code from being widened with its sign: -2 prints as "-2 (0xfffe)",
    // not 0xfffffffe. The longest text has 28 characters, well within the buffer.
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "outcome code %d (0x%04x)", code,
                      static_cast<unsigned>(static_cast<std::uint16_t>(code)));
        return text;
    }
    }
}

// A raw string, so backslashes such as the one in \x1b and the quotes appear as typed. The text
// must not contain a closing parenthesis directly followed by a double quote, which would end the
// literal. Limits and defaults are repeated here by hand and have to follow changes in
// take_option.
const char* help_text() {
    return R"(usage:
  xfer send    --line LINE --protocol NAME [line options] FILE...
  xfer receive --line LINE --protocol NAME [line options] [--dir DIR] [--as NAME] [--protect]
               [--resume]
  xfer --help | --version

Sends or receives files over one serial line of the virtual PC (a UART at
0x3F8, IRQ 4, driven by interrupts with 8192-byte receive and transmit rings).
Options take their value as the next argument or after "=" (--speed=9600).

Line:
  --line LINE        what the UART's connector is wired to:
                       tty:PATH          a host serial device (or pty)
                       exec:COMMAND      a peer program on a pseudo-terminal,
                                         e.g. exec:'rz -q -y' or exec:'sz -q FILE'
                       tcp:HOST:PORT     a raw TCP connection
                       listen:[ADDR:]PORT wait for one TCP connection
                       rfc2217:HOST:PORT a remote serial port (RFC 2217
                                         telnet COM-PORT-CONTROL)
                       stdio             this program's standard input and
                                         output, e.g. as the send or receive
                                         command of a terminal program
                       modem[,OPTION...] the soft modem
  --speed BPS        line speed, 50..115200 (default 115200)
  --data-bits N      5..8 (default 8)
  --parity P         none, odd, even, mark or space (default none)
  --stop-bits N      1 or 2 (default 1)
  --clock N          UART clock multiple, a whole number from 1 to 65536:
                     the line runs N times faster than its nominal speed
                     (default CARAVEL_COM1_CLOCK, else 1)
  --buffer N         transfer buffer size in bytes (default 8192; at least
                     2048 is used)
  --flow F           output flow control: none (default), xon (XON/XOFF both
                     ways) or rts (RTS/CTS, for a tty: device whose cable
                     carries them)
  --ignore-carrier   go on when the carrier (DCD) is off or drops; by default
                     a transfer needs it and ends with "carrier lost" when it
                     goes (an exec: peer that ends, a TCP connection that
                     closes, a modem that hangs up). For a tty: device
                     or rfc2217: port without a DCD wire. A text capture
                     (receive --protocol ascii) ends when the line falls
                     quiet and does not watch the carrier
  --port-file FILE   listen: lines: write the TCP port taken (listen:0 takes
                     a free one) to FILE; it is also printed. A listen: line
                     waits for its connection before the transfer starts
                     (Esc gives up)

Protocol:
  --protocol NAME    ascii, bplus, kermit, xmodem, xmodem-crc, xmodem-1k,
                     ymodem, ymodem-g or zmodem (protocol numbers 100..110);
                     a protocol whose engine is not built in is refused

Receive:
  --dir DIR          received files go into DIR and nowhere else (default:
                     the current directory); names the sender gives are
                     made safe by the engines and stored inside DIR
  --as NAME          store the received file under NAME (a plain file name);
                     XMODEM carries no name, so without --as its file is
                     stored as temp0000.$$$ (YMODEM: the sender's names)
  --protect          never overwrite an existing file: an incoming file whose
                     name exists gets a free name (NAME.DL0 .. NAME.DL9)
  --resume           bplus: an incoming file that exists in part is continued
                     where it ends, when the host finds its beginning the same
                     (otherwise it is written again from the start)
  Names a sender offers are stored with every character that is not
  printable in a file name replaced by '_'; texts from the remote are shown
  with control characters escaped (\x1b, \n).

B Plus (bplus): the host directs the session. "xfer receive" waits up to
60 seconds for the host's ENQ and stores the file the host sends; "xfer send"
types the first file's name and CR, and sends it when the host asks.
  --window N         packets sent ahead of their acknowledgement, 0..8
                     (default 1; the host may allow fewer)

Text (--protocol ascii): a send puts the first file on the line, converted
only as the options below say; a receive captures everything that arrives
into --as NAME (default temp0000.$$$; an existing file is replaced unless
--protect) until the line has been quiet for the quiet time.
  --eol MODE         end-of-line conversion of the text sent or captured:
                     none (default), cr-to-lf, cr-to-crlf, crlf-to-lf,
                     crlf-to-cr, lf-to-cr, lf-to-crlf, space (line ends become
                     one space) or strip (CR and LF dropped)
  --quiet-time MS    receive: silence that ends the capture (default 10000);
                     send: how long the remote may hold the line off beyond
                     the time the queued text needs
  --char-delay MS    send: pause after each character
  --line-delay MS    send: pause after each line feed
  --echo-wait MS     send: wait up to MS for the remote to echo each character

Output:
  --quiet, -q        print only the outcome

  On a terminal, one progress line with bytes, rate and percentage;
  otherwise one line per transfer event (byte counts a few times a second,
  the last one always). The outcome ends the output: "xfer: transfer
  completed" on standard output, or "xfer: transfer failed: ..." on
  standard error. With --line stdio, everything is written to standard
  error. Press Esc to cancel a transfer (not with --line stdio).

Environment:
  CARAVEL_TIME_SCALE  speeds up the virtual PC's clock (timer tick, time-outs,
                      line pacing) by this factor, a positive number
                      (default 1)
  CARAVEL_COM1_CLOCK  default UART clock multiple (see --clock)
  CARAVEL_COM1_FAULTS seeded faults on the line, for seeing how a transfer
                      copes with a noisy line: comma-separated items
                        ber:P       one flipped bit per byte with probability P
                        drop:P      each byte lost with probability P
                        noise:AT+N  N random bytes in place of the data from
                                    byte AT of the stream on
                        flip:AT     one flipped bit in the byte at offset AT
                        seed:S      the seed (default 1): the same seed hits
                                    the same bytes
                        dir:D       rx (what this side receives, default), tx
                                    (what it sends) or both
                      e.g. CARAVEL_COM1_FAULTS=ber:1e-5,drop:1e-6,seed:7,dir:both
  A bad value of any of them stops the program with one line naming it.

Exit status: 0 when the transfer succeeded (a receive: at least one file
arrived); 1 when it failed or no file arrived (the outcome is printed in
words); 2 for a bad command line or setting, an unknown or unavailable
protocol or a file that cannot be read; 3 when the line cannot be opened;
128 + N when signal N (SIGTERM, SIGHUP) ended it.
)";
}

}  // namespace xfer_tool
