// `xfer` options of the line's flow control (--flow) and of text transfers
// (--protocol ascii): end-of-line conversion, pacing, echo wait and the
// capture's quiet time. They become the port's own translation settings,
// which the ASCII engine sends and captures through.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chario/chario.h"
#include "tools/xfer/xfer_tool.h"
#include "xfer/xfer.h"

namespace xfer_tool {

namespace {

// End-of-line modes, numbered as the translation's XL_EOL values.
constexpr const char* kEolModes[] = {
    "none", "cr-to-lf", "cr-to-crlf", "crlf-to-lf", "crlf-to-cr", "lf-to-cr", "lf-to-crlf", "space", "strip",
};

constexpr std::intptr_t kFlowXon = 0x10;  // XL_FLOW: obey (receive side) and send (transmit side) XON/XOFF
constexpr std::intptr_t kFlowRts = 0x20;  // XL_FLOW: obey CTS (receive side), drop RTS (transmit side)
constexpr std::intptr_t kLineFeed = 10;   // the character a line delay follows

bool parse_ms(const std::string& text, long lo, std::int32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > 65535) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// A text option's millisecond value into *field: "" or what is wrong.
std::string take_ms(const std::string& arg, const std::string& value, long lo, std::int32_t* field, Options* o) {
    if (!parse_ms(value, lo, field)) return "bad " + arg + " '" + value + "' (" + std::to_string(lo) + "..65535 ms)";
    if (o->text.first_given.empty()) o->text.first_given = arg;
    return "";
}

}  // namespace

std::string take_line_text_option(const std::string& arg, const std::string& value, Options* o) {
    if (arg == "--flow") {
        if (value == "none") o->flow = Flow::None;
        else if (value == "xon") o->flow = Flow::XonXoff;
        else if (value == "rts") o->flow = Flow::RtsCts;
        else return "bad --flow '" + value + "' (none, xon or rts)";
        return "";
    }
    if (arg == "--eol") {
        for (std::int32_t m = 0; m < static_cast<std::int32_t>(std::size(kEolModes)); ++m) {
            if (value == kEolModes[m]) o->text.eol = m;
        }
        if (o->text.eol < 0) {
            return "bad --eol '" + value +
                   "' (none, cr-to-lf, cr-to-crlf, crlf-to-lf, crlf-to-cr, lf-to-cr, lf-to-crlf, space, strip)";
        }
        if (o->text.first_given.empty()) o->text.first_given = arg;
        return "";
    }
    if (arg == "--char-delay") return take_ms(arg, value, 0, &o->text.char_delay, o);
    if (arg == "--line-delay") return take_ms(arg, value, 0, &o->text.line_delay, o);
    if (arg == "--echo-wait") return take_ms(arg, value, 1, &o->text.echo_wait, o);
    if (arg == "--quiet-time") return take_ms(arg, value, 1, &o->text.quiet_time, o);
    return "unknown option " + arg;
}

bool check_text_options(const Options& o, std::string* error) {
    const TextOptions& t = o.text;
    if (!t.first_given.empty() && o.protocol != XFER_PROTO_ASCII) {
        *error = t.first_given + " is for --protocol ascii";
        return false;
    }
    const bool send_only = t.char_delay >= 0 || t.line_delay >= 0 || t.echo_wait >= 0;
    if (send_only && o.command != Command::Send) {
        *error = "--char-delay, --line-delay and --echo-wait are for send";
        return false;
    }
    return true;
}

bool apply_line_text_options(Port* port, const Options& o, std::string* error) {
    bool ok = true;
    const auto set = [&ok](std::int16_t r) { ok = ok && r == 0; };
    if (o.flow != Flow::None) {
        const std::intptr_t bits = o.flow == Flow::XonXoff ? kFlowXon : kFlowRts;
        set(set_rx_xlat(port, XL_FLOW, bits));
        set(set_tx_xlat(port, XL_FLOW, bits));
    }
    const TextOptions& t = o.text;
    const bool sending = o.command == Command::Send;
    if (t.eol >= 0) set(sending ? set_tx_xlat(port, XL_EOL, t.eol) : set_rx_xlat(port, XL_EOL, t.eol));
    if (t.char_delay >= 0) set(set_tx_xlat(port, XL_TIMEOUT, t.char_delay));
    if (t.line_delay >= 0) {
        set(set_tx_xlat(port, XL_AFTER_CHAR, kLineFeed));
        set(set_tx_xlat(port, XL_AFTER_DELAY, t.line_delay));
    }
    if (t.echo_wait >= 0) {
        set(set_tx_xlat(port, XL_ECHO, 1));
        set(set_rx_xlat(port, XL_TIMEOUT, t.echo_wait));  // how long each echo may take
    }
    if (t.quiet_time >= 0) set(xfer_engine_set(port, o.protocol, XPARM_TIMEOUT, t.quiet_time));
    if (!ok) *error = "the port refused a line or text setting";
    return ok;
}

}  // namespace xfer_tool
