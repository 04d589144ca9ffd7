// The telnet layer of a soft-modem connection (option "telnet").
//
// Minimal negotiation: BINARY and SUPPRESS-GO-AHEAD both ways, the remote's
// ECHO accepted; every other option refused. Replies are sent only when an
// option's state changes, so two such ends never loop. IAC is doubled both
// ways; without BINARY a bare CR travels as CR NUL. Subnegotiations are
// skipped.

#include "vpc/softmodem/core.h"

namespace vpc::softmodem {

namespace {

// Telnet commands and options.
constexpr std::uint8_t T_SE = 240;
constexpr std::uint8_t T_SB = 250;
constexpr std::uint8_t T_WILL = 251;
constexpr std::uint8_t T_WONT = 252;
constexpr std::uint8_t T_DO = 253;
constexpr std::uint8_t T_DONT = 254;
constexpr std::uint8_t T_IAC = 255;
constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_ECHO = 1;
constexpr std::uint8_t OPT_SGA = 3;
constexpr std::size_t MAX_SUBNEGOTIATION = 4096;

}  // namespace

void Core::telnet_send(std::uint8_t verb, std::uint8_t option) {
    to_remote_ += static_cast<char>(T_IAC);
    to_remote_ += static_cast<char>(verb);
    to_remote_ += static_cast<char>(option);
}

// A data byte from the DTE towards the remote.
void Core::telnet_tx(std::uint8_t b) {
    to_remote_ += static_cast<char>(b);
    if (b == T_IAC) {
        to_remote_ += static_cast<char>(T_IAC);
    } else if (b == '\r' && !telnet_.options[OPT_BINARY].local) {
        // NVT: a bare CR goes as CR NUL.
        to_remote_ += '\0';
    }
}

void Core::telnet_start() {
    telnet_ = Telnet{};
    for (std::uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        telnet_send(T_WILL, opt);
        telnet_.options[opt].local_asked = true;
        telnet_send(T_DO, opt);
        telnet_.options[opt].remote_asked = true;
    }
}

// The peer turns one side of an option on (WILL, DO) or off (WONT, DONT).
// `agreed` and `asked` are that side's state, `yes` and `no` the verbs that
// answer for it (DO and DONT for the peer's side, WILL and WONT for ours).
void Core::telnet_side(bool on, bool acceptable, bool& agreed, bool& asked, std::uint8_t yes,
                       std::uint8_t no, std::uint8_t option) {
    if (on) {
        if (agreed) return;
        if (acceptable) {
            agreed = true;
            if (!asked) telnet_send(yes, option);
        } else {
            telnet_send(no, option);
        }
    } else {
        // A refusal of our request needs no answer; a withdrawal is acknowledged.
        if (agreed) telnet_send(no, option);
        agreed = false;
    }
    asked = false;
}

void Core::telnet_negotiate(std::uint8_t verb, std::uint8_t option) {
    TelnetOption& o = telnet_.options[option];
    const bool remote_ok = option == OPT_BINARY || option == OPT_SGA || option == OPT_ECHO;
    const bool local_ok = option == OPT_BINARY || option == OPT_SGA;
    if (verb == T_WILL || verb == T_WONT) {
        telnet_side(verb == T_WILL, remote_ok, o.remote, o.remote_asked, T_DO, T_DONT, option);
    } else if (verb == T_DO || verb == T_DONT) {
        telnet_side(verb == T_DO, local_ok, o.local, o.local_asked, T_WILL, T_WONT, option);
    }
}

// A byte from the remote: data for the DTE, or part of a telnet command.
void Core::telnet_rx(std::uint8_t b) {
    using Rx = Telnet::Rx;
    auto deliver = [this](std::uint8_t c) {
        if (to_dte_.size() < DTE_QUEUE_CAP) to_dte_.push_back(c);
    };
    switch (telnet_.rx) {
    case Rx::Data:
        if (b == T_IAC) {
            telnet_.rx = Rx::Iac;
        } else {
            deliver(b);
            if (b == '\r' && !telnet_.options[OPT_BINARY].remote) telnet_.rx = Rx::Cr;
        }
        return;
    case Rx::Cr:
        // NVT: CR NUL stands for a bare CR.
        telnet_.rx = Rx::Data;
        if (b == 0) return;
        telnet_rx(b);
        return;
    case Rx::Iac:
        telnet_.rx = Rx::Data;
        if (b == T_IAC) {
            deliver(b);
        } else if (b == T_WILL) {
            telnet_.rx = Rx::Will;
        } else if (b == T_WONT) {
            telnet_.rx = Rx::Wont;
        } else if (b == T_DO) {
            telnet_.rx = Rx::Do;
        } else if (b == T_DONT) {
            telnet_.rx = Rx::Dont;
        } else if (b == T_SB) {
            telnet_.rx = Rx::Sb;
            telnet_.sb_length = 0;
        }
        return;
    case Rx::Will: telnet_.rx = Rx::Data; telnet_negotiate(T_WILL, b); return;
    case Rx::Wont: telnet_.rx = Rx::Data; telnet_negotiate(T_WONT, b); return;
    case Rx::Do: telnet_.rx = Rx::Data; telnet_negotiate(T_DO, b); return;
    case Rx::Dont: telnet_.rx = Rx::Data; telnet_negotiate(T_DONT, b); return;
    case Rx::Sb:
        // Subnegotiations are skipped (none of the options agreed has one);
        // an endless one is cut off.
        if (b == T_IAC) {
            telnet_.rx = Rx::SbIac;
        } else if (++telnet_.sb_length > MAX_SUBNEGOTIATION) {
            telnet_.rx = Rx::Data;
        }
        return;
    case Rx::SbIac:
        telnet_.rx = b == T_SE ? Rx::Data : Rx::Sb;
        return;
    }
}

}  // namespace vpc::softmodem
