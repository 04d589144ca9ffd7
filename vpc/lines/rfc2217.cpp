// "rfc2217:HOST:PORT": a serial port on another machine, reached over telnet
// with the COM-PORT-CONTROL option (RFC 2217), as ser2net and terminal
// servers offer it.
//
// Telnet, client side:
//
//   connect --> send WILL COM-PORT-CONTROL, WILL/DO BINARY, WILL/DO SGA
//   server DO COM-PORT-CONTROL --> port_enabled_: the line as the UART has it
//       now goes out (speed, data size, parity, stop size, no flow control,
//       DTR, RTS, modem-state mask); later changes go out as they are made
//   server NOTIFY-MODEMSTATE  --> CTS, DSR, RI and DCD of the UART
//   IAC IAC in the data       --> one 0xFF byte (and 0xFF is doubled out)
//   other options             --> refused (WONT / DONT), each once
//   connection ends           --> CTS, DSR, DCD off, behind the data before
//
// The UART's speed, format, DTR, RTS and break go out in order with the data
// (a command follows exactly the characters sent before it). Until the
// server's first modem-state notification CTS, DSR and DCD read on, so a
// server that never reports them (a port without modem lines) still
// carries data. Flow control is the UART's own: the remote port is set to
// none, the UART's RTS crosses as a command and the remote CTS comes back
// in notifications; XON/XOFF pass through as data. Without BINARY from the
// server, its CR NUL arrives as CR; without our BINARY accepted, CR goes
// out as CR NUL (the telnet rule for a non-binary stream).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "vpc/lines/fd_pump.h"
#include "vpc/lines/line_backends.h"

namespace vpc {

namespace {

constexpr std::size_t RFC2217_RX_QUEUE = 1u << 20;
constexpr std::size_t RFC2217_TX_QUEUE = 1u << 16;
constexpr std::size_t MAX_SUBNEGOTIATION = 64;  // longer ones are dropped

// Telnet commands and options.
enum : std::uint8_t {
    IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
};
enum : std::uint8_t {
    OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44,
};

// COM-PORT-CONTROL commands from the client; the server answers with the
// same code plus SERVER_OFFSET.
enum : std::uint8_t {
    CPC_SET_BAUDRATE = 1, CPC_SET_DATASIZE = 2, CPC_SET_PARITY = 3, CPC_SET_STOPSIZE = 4,
    CPC_SET_CONTROL = 5, CPC_NOTIFY_LINESTATE = 6, CPC_NOTIFY_MODEMSTATE = 7,
    CPC_SET_MODEMSTATE_MASK = 11,
};
constexpr std::uint8_t SERVER_OFFSET = 100;

// SET-CONTROL values.
enum : std::uint8_t {
    CTRL_FLOW_NONE = 1, CTRL_BREAK_ON = 5, CTRL_BREAK_OFF = 6, CTRL_DTR_ON = 8, CTRL_DTR_OFF = 9,
    CTRL_RTS_ON = 11, CTRL_RTS_OFF = 12,
};
// SET-PARITY values, SET-STOPSIZE values.
enum : std::uint8_t { PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5 };
enum : std::uint8_t { STOP_ONE = 1, STOP_TWO = 2, STOP_ONE_AND_HALF = 3 };
// NOTIFY-MODEMSTATE bits; the mask asks for all of them and their deltas.
constexpr std::uint8_t MS_CTS = 0x10, MS_DSR = 0x20, MS_RI = 0x40, MS_DCD = 0x80;
constexpr std::uint8_t MODEMSTATE_MASK_ALL = 0xFF;

constexpr std::uint8_t CR = '\r', NUL = 0;

constexpr ModemInputs BEFORE_NOTIFY{.cts = true, .dsr = true, .dcd = true, .ri = false};
constexpr ModemInputs UNCONNECTED{.cts = false, .dsr = false, .dcd = false, .ri = false};

std::uint8_t parity_code(char parity) {
    switch (parity) {
    case 'O': return PARITY_ODD;
    case 'E': return PARITY_EVEN;
    case 'M': return PARITY_MARK;
    case 'S': return PARITY_SPACE;
    default: return PARITY_NONE;
    }
}

std::uint8_t stop_code(std::uint8_t stop_bits_x2) {
    if (stop_bits_x2 == 3) return STOP_ONE_AND_HALF;
    return stop_bits_x2 >= 4 ? STOP_TWO : STOP_ONE;
}

ModemInputs inputs_of(std::uint8_t state) {
    return {.cts = (state & MS_CTS) != 0, .dsr = (state & MS_DSR) != 0, .dcd = (state & MS_DCD) != 0,
            .ri = (state & MS_RI) != 0};
}

// Where the decoder is in the telnet stream.
enum class Telnet {
    data,     // plain data
    data_cr,  // data, after a CR (a NUL may follow in a non-binary stream)
    iac,      // after IAC
    option,   // after IAC DO/DONT/WILL/WONT: the option byte comes next
    sb,       // inside IAC SB ... IAC SE
    sb_iac,   // inside a subnegotiation, after IAC
};

class Rfc2217Backend final : public FdBackend {
public:
    explicit Rfc2217Backend(int fd) : FdBackend(RFC2217_RX_QUEUE, RFC2217_TX_QUEUE), fd_(fd) {
        encode_output_ = true;
        set_inputs(BEFORE_NOTIFY);
        attach_data(fd_, true);
    }
    ~Rfc2217Backend() override {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    const char* kind() const override { return "rfc2217"; }

protected:
    void on_start() override {
        send_command(WILL, OPT_COM_PORT);
        send_command(WILL, OPT_BINARY);
        send_command(DO, OPT_BINARY);
        send_command(WILL, OPT_SGA);
        send_command(DO, OPT_SGA);
        sent_will_[OPT_COM_PORT] = sent_will_[OPT_BINARY] = sent_will_[OPT_SGA] = true;
        sent_do_[OPT_BINARY] = sent_do_[OPT_SGA] = true;
    }

    void apply_control(const LineControl& control) override {
        switch (control.kind) {
        case LineControl::Kind::format:
            format_ = control.format;
            have_format_ = true;
            if (port_enabled_) send_format();
            break;
        case LineControl::Kind::outputs:
            if (port_enabled_ && (!have_outputs_ || control.dtr != dtr_)) {
                send_port_command(CPC_SET_CONTROL, control.dtr ? CTRL_DTR_ON : CTRL_DTR_OFF);
            }
            if (port_enabled_ && (!have_outputs_ || control.rts != rts_)) {
                send_port_command(CPC_SET_CONTROL, control.rts ? CTRL_RTS_ON : CTRL_RTS_OFF);
            }
            dtr_ = control.dtr;
            rts_ = control.rts;
            have_outputs_ = true;
            break;
        case LineControl::Kind::brk:
            if (port_enabled_) send_port_command(CPC_SET_CONTROL, control.brk ? CTRL_BREAK_ON : CTRL_BREAK_OFF);
            break;
        }
    }

    std::size_t decode_input(std::uint8_t* data, std::size_t n) override {
        std::size_t out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = data[i];
            switch (state_) {
            case Telnet::data_cr:
                state_ = Telnet::data;
                if (c == NUL && !remote_binary_) break;
                [[fallthrough]];
            case Telnet::data:
                if (c == IAC) {
                    state_ = Telnet::iac;
                } else {
                    data[out++] = c;
                    if (c == CR && !remote_binary_) state_ = Telnet::data_cr;
                }
                break;
            case Telnet::iac:
                if (c == IAC) {
                    data[out++] = IAC;
                    state_ = Telnet::data;
                } else if (c == DO || c == DONT || c == WILL || c == WONT) {
                    verb_ = c;
                    state_ = Telnet::option;
                } else if (c == SB) {
                    sub_.clear();
                    state_ = Telnet::sb;
                } else {
                    state_ = Telnet::data;  // NOP, GA, AYT and the like: nothing to do
                }
                break;
            case Telnet::option:
                negotiate(verb_, c);
                state_ = Telnet::data;
                break;
            case Telnet::sb:
                if (c == IAC) state_ = Telnet::sb_iac;
                else if (sub_.size() < MAX_SUBNEGOTIATION) sub_.push_back(c);
                break;
            case Telnet::sb_iac:
                if (c == SE) {
                    subnegotiation();
                    state_ = Telnet::data;
                } else {
                    if (c == IAC && sub_.size() < MAX_SUBNEGOTIATION) sub_.push_back(IAC);
                    state_ = Telnet::sb;
                }
                break;
            }
        }
        return out;
    }

    std::size_t encode_output(const std::uint8_t* in, std::size_t n, std::uint8_t* out) override {
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            out[m++] = in[i];
            if (in[i] == IAC) out[m++] = IAC;
            else if (in[i] == CR && !local_binary_) out[m++] = NUL;
        }
        return m;
    }

    void on_data_closed() override {
        detach_data();
        close(fd_);
        fd_ = -1;
        port_enabled_ = false;
        set_inputs_after_drain(UNCONNECTED);
    }

private:
    void send_command(std::uint8_t verb, std::uint8_t option) {
        const std::uint8_t bytes[] = {IAC, verb, option};
        send_ahead(bytes, sizeof bytes);
    }

    // IAC SB COM-PORT-OPTION command value... IAC SE, with IAC in the value
    // doubled.
    void send_port_command(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
        std::vector<std::uint8_t> bytes = {IAC, SB, OPT_COM_PORT, command};
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(value[i]);
            if (value[i] == IAC) bytes.push_back(IAC);
        }
        bytes.push_back(IAC);
        bytes.push_back(SE);
        send_ahead(bytes.data(), bytes.size());
    }
    void send_port_command(std::uint8_t command, std::uint8_t value) { send_port_command(command, &value, 1); }

    void send_format() {
        const auto bps = static_cast<std::uint32_t>(std::lround(static_cast<double>(format_.bits_per_second)));
        const std::uint8_t speed[] = {static_cast<std::uint8_t>(bps >> 24), static_cast<std::uint8_t>(bps >> 16),
                                      static_cast<std::uint8_t>(bps >> 8), static_cast<std::uint8_t>(bps)};
        send_port_command(CPC_SET_BAUDRATE, speed, sizeof speed);
        send_port_command(CPC_SET_DATASIZE, format_.data_bits);
        send_port_command(CPC_SET_PARITY, parity_code(format_.parity));
        send_port_command(CPC_SET_STOPSIZE, stop_code(format_.stop_bits_x2));
    }

    // The server agreed to COM-PORT-CONTROL: the port as the UART has it now.
    void enable_port() {
        if (port_enabled_) return;
        port_enabled_ = true;
        if (have_format_) send_format();
        send_port_command(CPC_SET_CONTROL, CTRL_FLOW_NONE);
        if (have_outputs_) {
            send_port_command(CPC_SET_CONTROL, dtr_ ? CTRL_DTR_ON : CTRL_DTR_OFF);
            send_port_command(CPC_SET_CONTROL, rts_ ? CTRL_RTS_ON : CTRL_RTS_OFF);
        }
        send_port_command(CPC_SET_MODEMSTATE_MASK, MODEMSTATE_MASK_ALL);
    }

    // One DO/DONT/WILL/WONT from the server; each refusal or agreement is
    // answered at most once, so two sides cannot loop.
    void negotiate(std::uint8_t verb, std::uint8_t option) {
        const bool ours = option == OPT_COM_PORT || option == OPT_BINARY || option == OPT_SGA;
        switch (verb) {
        case DO:
            if (option == OPT_COM_PORT) enable_port();
            if (option == OPT_BINARY) local_binary_ = true;
            if (ours && !sent_will_[option]) {
                send_command(WILL, option);
                sent_will_[option] = true;
            } else if (!ours && !refused_will_[option]) {
                send_command(WONT, option);
                refused_will_[option] = true;
            }
            break;
        case DONT:
            if (option == OPT_BINARY) local_binary_ = false;
            if (option == OPT_COM_PORT) port_enabled_ = false;
            if (sent_will_[option]) {
                send_command(WONT, option);
                sent_will_[option] = false;
            }
            break;
        case WILL:
            if (option == OPT_BINARY) remote_binary_ = true;
            if ((option == OPT_BINARY || option == OPT_SGA) && !sent_do_[option]) {
                send_command(DO, option);
                sent_do_[option] = true;
            } else if (option != OPT_BINARY && option != OPT_SGA && !refused_do_[option]) {
                send_command(DONT, option);
                refused_do_[option] = true;
            }
            break;
        case WONT:
            if (option == OPT_BINARY) remote_binary_ = false;
            if (sent_do_[option]) {
                send_command(DONT, option);
                sent_do_[option] = false;
            }
            break;
        default: break;
        }
    }

    // A complete subnegotiation (without IAC SB and IAC SE).
    void subnegotiation() {
        if (sub_.size() < 2 || sub_[0] != OPT_COM_PORT) return;
        if (sub_[1] == SERVER_OFFSET + CPC_NOTIFY_MODEMSTATE && sub_.size() >= 3) {
            set_inputs(inputs_of(sub_[2]));
        }
        // Answers to our commands and line-state notifications carry
        // nothing the UART needs.
    }

    int fd_;
    Telnet state_ = Telnet::data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    std::array<bool, 256> sent_will_{}, sent_do_{}, refused_will_{}, refused_do_{};
    bool local_binary_ = false;   // the server accepted our BINARY
    bool remote_binary_ = false;  // the server sends BINARY
    bool port_enabled_ = false;   // the server accepted COM-PORT-CONTROL
    LineFormat format_;
    bool have_format_ = false;
    bool dtr_ = false, rts_ = false;
    bool have_outputs_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_rfc2217_backend(const std::string& host_port, std::string* error) {
    int fd = -1;
    if (!connect_tcp(host_port, &fd, error)) return nullptr;
    return std::make_unique<Rfc2217Backend>(fd);
}

}  // namespace vpc
