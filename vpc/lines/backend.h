// The line side of a virtual UART.
//
// A backend is what is plugged into a UART's serial connector: a host serial
// device, a peer program on a pseudo-terminal, a TCP link, a soft modem or the
// other end of an in-process null-modem cable. The wire is narrow: the UART
// hands the backend each character it has shifted out, pulls received
// characters in batches at its own pace, tells it the line format and the
// DTR/RTS/break outputs, and reads CTS/DSR/DCD/RI back. The backend posts
// what happens on its side through LineEvents. No backend knows UART
// registers, and the UART model knows no termios or socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpc {

struct LineFormat {
    std::uint32_t bits_per_second = 115200;  // after the UART's clock multiple
    std::uint8_t data_bits = 8;               // 5..8
    char parity = 'N';                        // N, O, E, M, S
    std::uint8_t stop_bits_x2 = 2;            // 2 = one, 3 = one and a half, 4 = two
    // The speed the program set (115200 / divisor), before the clock
    // multiple; what a modem reports in CONNECT. 0 when not known.
    std::uint32_t nominal_bps = 0;
    // Seconds of the machine's time per second of host time
    // (CARAVEL_TIME_SCALE): the host sees the line carry bits_per_second
    // times this.
    double time_scale = 1;
};

struct ModemInputs {
    bool cts = true;
    bool dsr = true;
    bool dcd = true;
    bool ri = false;
};

// Per-character receive errors a backend may report (LSR bit values).
inline constexpr std::uint8_t RX_ERR_OVERRUN = 0x02;
inline constexpr std::uint8_t RX_ERR_PARITY = 0x04;
inline constexpr std::uint8_t RX_ERR_FRAMING = 0x08;
inline constexpr std::uint8_t RX_ERR_BREAK = 0x10;

// Calls from a backend to its UART. They may come from any thread and only
// wake the UART model; none of them calls back into the backend.
class LineEvents {
public:
    virtual void rx_ready() = 0;       // rx_pop() has something now
    virtual void tx_ready() = 0;       // tx_room() grew after it was 0
    virtual void inputs_changed() = 0; // CTS, DSR, DCD or RI may have changed
protected:
    ~LineEvents() = default;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Begins the backend's I/O. events stays valid until stop() returns.
    virtual void start(LineEvents* events) = 0;
    // Ends all I/O and threads; no LineEvents call follows its return.
    virtual void stop() = 0;

    // UART -> wire. tx_room() says how many characters the backend takes now;
    // the UART never writes more than that (its transmitter waits instead).
    virtual std::size_t tx_room() = 0;
    virtual void tx_write(const std::uint8_t* data, std::size_t n) = 0;

    // Wire -> UART: the next received character (0..255), or -1 when none is
    // waiting. *errors gets the RX_ERR_* bits that came with it.
    virtual int rx_pop(std::uint8_t* errors) = 0;

    // The batch forms the UART model uses: one call (one lock) per batch.
    // tx_put hands up to n characters, never more than tx_room(), and
    // returns how many it took; rx_take moves up to max received characters
    // and their RX_ERR_* bits and returns how many it moved.
    virtual std::size_t tx_put(const std::uint8_t* data, std::size_t n) {
        const std::size_t room = tx_room();
        if (n > room) n = room;
        if (n > 0) tx_write(data, n);
        return n;
    }
    virtual std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) {
        std::size_t n = 0;
        for (int c; n < max && (c = rx_pop(&errors[n])) >= 0; ++n) data[n] = static_cast<std::uint8_t>(c);
        return n;
    }

    // Outputs of the UART as the chip drives them.
    virtual void set_format(const LineFormat& format) = 0;
    virtual void set_outputs(bool dtr, bool rts) = 0;
    virtual void set_break(bool on) = 0;

    // Inputs at the connector now.
    virtual ModemInputs inputs() = 0;
    // true when inputs() changes only together with an inputs_changed()
    // post after it and reading it has no effect: the UART may then answer
    // MSR reads from what it saw last until the next post.
    virtual bool inputs_posted() const { return false; }

    // A short name for messages and traces ("tty", "exec", "null-modem", ...).
    virtual const char* kind() const = 0;
};

}  // namespace vpc
