// hostsim: a stand-in for the Quorvane support host, for CARAVEL's tests and
// demo. Shared declarations of its dialogue and its two transfer engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vpc {
class Machine;
}

namespace hostsim {

// What one call does; a run plays a list of them, the last one repeating.
enum class CallMode {
    ok,             // login, upload, "Sending", download
    refuse,         // refuses the login after the password
    no_updates,     // login, upload, no download offered
    fail_download,  // offers the download and aborts it half-way
    drop,           // hangs up as soon as the upload's data starts
    no_banner,      // never shows the banner
};

struct Options {
    std::string bind = "127.0.0.1";
    int port = 0;                    // 0: any free port (see port_file)
    std::string port_file;           // where to write the port actually bound
    std::string password;            // from --password or HOSTSIM_PASSWORD
    std::string name;                // expected "First Last"; empty: any
    std::string updates;             // file offered as UPDATES.ZIP
    std::string upload_dir = ".";    // where uploaded order files go
    std::vector<CallMode> calls{CallMode::ok};
    bool lrzsz = false;              // rz/sz instead of the library's engines
    int max_calls = 0;               // 0: serve until killed
    int timeout_s = 120;             // longest silence accepted from the caller
    int repeat_ms = 0;               // >0: banner repeated this often until answered
    double clock_multiple = 16;      // the own engines' UART crystal multiple
};

// Result of one transfer.
enum class XferOutcome { ok, failed, dropped };

// The connection to the caller: a TCP socket, with bytes the dialogue read
// ahead of a transfer.
struct Conn {
    int fd = -1;
    std::vector<std::uint8_t> pending;  // read from the socket, not yet used
};

// Receives the caller's upload into dir. In drop mode the line is cut as
// soon as the upload's first data frame arrives.
XferOutcome lrzsz_receive(Conn& c, const Options& o, bool drop);
// Sends `file` as UPDATES.ZIP; with abort_half the transfer is cancelled
// after about half of it.
XferOutcome lrzsz_send(Conn& c, const Options& o, bool abort_half);

// The host's own virtual PC, on which the own engines run.
std::unique_ptr<vpc::Machine> own_machine_start();
XferOutcome own_receive(Conn& c, const Options& o, bool drop);
XferOutcome own_send(Conn& c, const Options& o, bool abort_half);

// The ZMODEM cancel sequence a host sends to abort a transfer.
inline constexpr std::uint8_t ZMODEM_ABORT[] = {24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
                                                 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// True once a ZMODEM data frame header (ZPAD ZDLE 'A'|'C' ZDATA) has passed
// through `scan`; keeps the state needed across chunks.
struct DataFrameScanner {
    int state = 0;
    bool feed(const std::uint8_t* p, std::size_t n);
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hostsim
