// CARAVEL's run: start-up, the attempt loop and the archiving of the order
// file.
//
//   start -> arguments checked -> port open (u8250_init) -> interrupt mode
//   (install_ipr x2, install_isr) -> log open, start line -> order file
//   present -> attempts (term, modem_hangup; 300 s between failures) ->
//   archived and emptied (at most once) -> completion line.
//
// Every early return leaves the port to the exit-time close
// (deinit_all_ports), which restores the UART and unhooks the vector.
#include <cstdio>
#include <string>

#include "app/caravel.h"
#include "modem/modem.h"
#include "uart/uart8250.h"
#include "platform/pc.h"
#include "xfer/xfer.h"

void (*caravel_port_open_hook)(hPORT port) = nullptr;

namespace {

constexpr const char* BANNER_SECOND_LINE = "Weekly order delivery and update retrieval\n";
constexpr std::uint16_t COPY_CHUNK = 512;

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void open_log() {
    caravel::input = std::fopen(LOG_NAME, "a+");
    if (!caravel::input) {
        std::printf("\nUnable to open %s: the run goes on without its log.\n", LOG_NAME);
        std::fflush(stdout);
    }
    pc_date_t d{};
    pc_dos_getdate(&d);
    log_line(LOG_START_FMT, d.month, d.day, d.year % 100);
}

void close_log() {
    if (caravel::input) std::fclose(caravel::input);
    caravel::input = nullptr;
}

// An order file counts as present when a whole 100-byte record can be read.
bool order_file_present(const char* ordfile) {
    int fh = pc_dos_open(ordfile, PC_O_RDONLY | PC_O_BINARY);
    if (fh < 0) return false;
    std::uint8_t record[ORDER_RECORD_SIZE];
    int got = 0;
    while (got < ORDER_RECORD_SIZE) {
        int n = pc_dos_read(fh, record + got, static_cast<std::uint16_t>(ORDER_RECORD_SIZE - got));
        if (n <= 0) break;
        got += n;
    }
    (void)pc_dos_close(fh);
    return got == ORDER_RECORD_SIZE;
}

// Copies ordfile to archive; true only when every byte was written and the
// archive was closed without error.
bool copy_to_archive(const char* ordfile, const char* archive) {
    int in = pc_dos_open(ordfile, PC_O_RDONLY | PC_O_BINARY);
    if (in < 0) {
        std::printf("\nUnable to open the order file %s to archive it.\n", ordfile);
        return false;
    }
    int out = pc_dos_open(archive, PC_O_WRONLY | PC_O_CREAT | PC_O_TRUNC | PC_O_BINARY);
    if (out < 0) {
        std::printf("\nUnable to create the archive file %s.\n", archive);
        (void)pc_dos_close(in);
        return false;
    }
    bool ok = true;
    std::uint8_t buf[COPY_CHUNK];
    for (;;) {
        int n = pc_dos_read(in, buf, COPY_CHUNK);
        if (n == 0) break;
        if (n < 0 || pc_dos_write(out, buf, static_cast<std::uint16_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    (void)pc_dos_close(in);
    if (pc_dos_close(out) != 0) ok = false;
    if (!ok) std::printf("\nUnable to write the archive file %s.\n", archive);
    return ok;
}

// The order file is emptied only once its archive copy is safe; otherwise
// it is kept as it is (and would be sent again by the next run).
void archive_order_file(const CaravelArgs& a) {
    if (!copy_to_archive(a.ordfile, a.archive)) {
        std::printf("The order file %s is kept as it is.\n", a.ordfile);
        std::fflush(stdout);
        return;
    }
    int fh = pc_dos_open(a.ordfile, PC_O_WRONLY | PC_O_CREAT | PC_O_TRUNC | PC_O_TEXT);
    if (fh < 0) {
        std::printf("\nUnable to empty the order file %s (its copy is in %s).\n", a.ordfile, a.archive);
        std::fflush(stdout);
        return;
    }
    (void)pc_dos_close(fh);
}

// The password is kept in the program's own memory and its argument wiped,
// so that the process list does not show it.
std::string take_password(int argc, char** argv) {
    constexpr int PASS_ARG = 7;
    if (argc <= PASS_ARG || !argv[PASS_ARG]) return {};
    std::string pass = argv[PASS_ARG];
    caravel_wipe_arg(argv[PASS_ARG]);
    return pass;
}

}  // namespace

int caravel_run(int argc, char** argv) {
    std::string pass_arg = take_password(argc, argv);
    if (argc == 10) argv[7] = pass_arg.data();
    CaravelArgs a;
    const char* message = nullptr;
    if (const ArgStatus st = caravel_parse_args(argc, argv, &a, &message); st != ArgStatus::ok) {
        say(message);
        if (st == ArgStatus::usage) say(CARAVEL_USAGE_NOTES);
        return CARAVEL_EXIT_NOT_RUN;
    }
    if (!xfer_engine_built(XFER_PROTO_ZMODEM)) {
        say("\nThis program was built without its ZMODEM engine.\n");
        return CARAVEL_EXIT_NOT_RUN;
    }
    caravel::p0 = u8250_init(a.portadd, a.speed, 8, 0, 1);
    if (!caravel::p0) {
        say(CARAVEL_NO_PORT);
        return CARAVEL_EXIT_NOT_RUN;
    }
    (void)set_warpdrive(a.warp_level);
    (void)install_ipr(caravel::p0, IPR_RX, nullptr, CARAVEL_RING_SIZE);
    (void)install_ipr(caravel::p0, IPR_TX, nullptr, CARAVEL_RING_SIZE);
    (void)install_isr(caravel::p0, static_cast<std::int16_t>(a.irq), nullptr);
    if (caravel_port_open_hook) caravel_port_open_hook(caravel::p0);

    open_log();
    say(CARAVEL_BANNER);
    say(BANNER_SECOND_LINE);
    say("\n");
    if (!order_file_present(a.ordfile)) {
        say(CARAVEL_NO_ORDERS);
        close_log();
        return CARAVEL_EXIT_NOT_RUN;
    }

    bool delivered = false;
    for (std::int16_t i = 0; i < a.retries;) {
        std::int16_t status = term(caravel::p0, a.phone, a.first, a.last, a.pass, a.ordfile);
        (void)modem_hangup(caravel::p0);
        if (status == 0) {
            delivered = true;
            archive_order_file(a);
            break;
        }
        ++i;
        if (i < a.retries) pc_sleep(CARAVEL_RETRY_PAUSE_S);
    }
    say(CARAVEL_COMPLETED);
    log_line("%s", LOG_COMPLETED);
    close_log();
    return delivered ? CARAVEL_EXIT_DELIVERED : CARAVEL_EXIT_FAILED;
}
