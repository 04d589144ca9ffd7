// The host session script: one complete call to the Quorvane host.
//
//   modem reset ("ATX3", OK ignored) -> dialled ("ATDT"; BUSY within 15 s
//   ends the call) -> connected ("Powerboard" within 30 s) -> graphics
//   question answered with Q -> name -> password -> logged in ("File:") ->
//   order file uploaded by ZMODEM -> no "Sending" within 5 s: done, or
//   "Sending" -> UPDATES.ZIP downloaded by ZMODEM: done.
//
// Every wait that fails before the upload has completed makes the call
// fail (-1, to be retried); once the upload is done only a failed download
// does. The password goes to the line and nowhere else.
#include <cstdio>

#include "app/caravel.h"
#include "app/xfer_progress.h"
#include "chario/chario.h"
#include "modem/modem.h"
#include "platform/pc.h"
#include "xfer/xfer.h"
#include "zmodem/zmodem.h"

namespace {

// Time-outs of the waits, milliseconds.
constexpr std::uint16_t WAIT_OK_MS = 5000;
constexpr std::uint16_t WAIT_BUSY_MS = 15000;
constexpr std::uint16_t WAIT_BANNER_MS = 30000;
constexpr std::uint16_t WAIT_PROMPT_MS = 15000;
constexpr std::uint16_t WAIT_OFFER_MS = 5000;

constexpr std::int16_t GRAPHICS_ANSWER = 'Q';
constexpr std::int16_t ORDER_QUEUE = 0;
constexpr std::uint16_t XFER_BUFFER_SIZE = 8192;

// The ZMODEM settings of the upload.
constexpr std::intptr_t ZM_RETRIES = 10;
constexpr std::intptr_t ZM_CAPS = 39;
constexpr std::intptr_t ZM_MANAGEMENT = 4;

constexpr const char* UPDATES_NAME = "UPDATES.ZIP";

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Creates UPDATES.ZIP empty (or empties it) before the download.
void make_empty_updates() {
    int fh = pc_dos_open(UPDATES_NAME, PC_O_WRONLY | PC_O_CREAT | PC_O_TRUNC | PC_O_TEXT);
    if (fh >= 0) (void)pc_dos_close(fh);
}

std::int16_t upload(hPORT port, const char* orderfile) {
    (void)fqueue(ORDER_QUEUE, orderfile);
    (void)zmodem_set(port, XPARM_CARRIER_WATCH, 1);
    (void)zmodem_set(port, XPARM_RETRIES, ZM_RETRIES);
    (void)zmodem_set(port, XPARM_ZM_CAPS, ZM_CAPS);
    (void)zmodem_set(port, XPARM_ZM_MANAGEMENT, ZM_MANAGEMENT);
    return fsend(port, ORDER_QUEUE, XFER_PROTO_ZMODEM, XFER_BUFFER_SIZE, XFER_PROGRESS);
}

std::int16_t download(hPORT port) {
    make_empty_updates();
    log_line("Ready To Download UPDATES.ZIP\r\n");
    (void)zmodem_set(port, XPARM_RELEASE, 0);
    return freceive(port, XFER_PROTO_ZMODEM, XFER_BUFFER_SIZE, XFER_PROGRESS);
}

}  // namespace

std::int16_t term(hPORT port, const char* phone, const char* first, const char* last,
                  const char* password, const char* orderfile) {
    (void)set_rx_xlat(port, XL_DISPLAY, 1);
    say("Initializing modem...");
    (void)modem_hangup(port);
    (void)c_puts(port, "ATX3\r\n");
    (void)c_waits(port, "OK", WAIT_OK_MS);

    say("\n\nDialing Quorvane Support BBS...");
    (void)c_printf(port, "ATDT%s\r\n", phone);
    if (c_waits(port, "BUSY", WAIT_BUSY_MS) == 0) return -1;
    if (c_waits(port, "Powerboard", WAIT_BANNER_MS) != 0) return -1;
    say("\n\nConnected!\n\n");
    log_line("Connected To Quorvane\r\n");

    if (c_waits(port, "graphics capability", WAIT_PROMPT_MS) != 0) return -1;
    (void)c_putc(port, GRAPHICS_ANSWER);
    if (c_waits(port, "Name:", WAIT_PROMPT_MS) != 0) return -1;
    say("Logging in...\n");
    pc_sleep(1);
    (void)c_printf(port, "%s %s\r\n", first, last);
    if (c_waits(port, "Password:", WAIT_PROMPT_MS) != 0) return -1;
    pc_sleep(1);
    (void)c_printf(port, "%s\r\n", password);
    if (c_waits(port, "File:", WAIT_PROMPT_MS) != 0) return -1;
    say("Login Complete!\n\n");
    log_line("Login Successful\r\n");
    pc_sleep(1);
    (void)c_printf(port, "%s\r\n", orderfile);

    if (upload(port, orderfile) != 0) {
        say("File Transfer Error!  Program aborted!\n");
        log_line("Order File Upload Error!\r\n");
        return -1;
    }
    say("\n\nUpload successful!\n");
    log_line("Uploaded Order File: %s\r\n", orderfile);

    if (c_waits(port, "Sending", WAIT_OFFER_MS) != 0) {
        say("No Updates File.  Hanging up...\n");
        log_line("No Updates This Week.  Hanging Up.\r\n");
        return 0;
    }
    if (download(port) != 0) {
        say("\nFile Receive Error!  Program aborted!\n");
        log_line("Error Receiving UPDATES.ZIP!  Program aborted!\r\n");
        return -1;
    }
    say("\nDownload successful!\n");
    log_line("Download Successful.  Hanging Up.\r\n");
    say("\nHanging Up...\n");
    return 0;
}
