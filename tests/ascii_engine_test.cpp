// ASCII engine: the parameter block, the pure steps, and both directions
// through fsend/freceive between two UARTs of the virtual PC on a null-modem
// cable (port A runs the engine, the test plays the remote on port B). The
// manual clock makes every time-out instant and every run the same.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "caravel.h"
#include "support/uart_fixture.h"
#include "support/xfer_files.h"
#include "vpc/machine/machine.h"

namespace {

using Event = std::pair<std::int16_t, std::intptr_t>;

std::vector<Event> g_events;
std::function<void(std::int16_t code)> g_on_event;  // the test's action on an event

std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    g_events.emplace_back(code, value);
    if (g_on_event) g_on_event(code);
    return 0;
}

std::vector<std::intptr_t> values_of(std::int16_t code) {
    std::vector<std::intptr_t> v;
    for (const Event& e : g_events) {
        if (e.first == code) v.push_back(e.second);
    }
    return v;
}

std::vector<std::int16_t> codes() {
    std::vector<std::int16_t> c;
    for (const Event& e : g_events) c.push_back(e.first);
    return c;
}

std::string text(std::size_t n, unsigned seed) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

void write_text(const std::string& name, const std::string& data) {
    xfer_test::write_file(name, std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::string read_text(const std::string& name) {
    const std::vector<std::uint8_t> d = xfer_test::read_file(name);
    return std::string(d.begin(), d.end());
}

// Hooks on the characters port A sends (transmit monitor) or receives
// (receive monitor): how many went by, and an action at the n-th.
int g_seen = 0;
int g_act_at = -1;
std::function<void()> g_act;

std::int16_t count_char(std::int16_t ch, hPORT) {
    if (++g_seen == g_act_at && g_act) g_act();
    return ch;
}

// Counts c_putn calls of port A and the lengths handed over.
std::vector<std::uint32_t> g_putn_calls;
op_putn_fn g_real_putn = nullptr;
std::int32_t counting_putn(hPORT port, std::uint32_t n, const std::uint8_t* buf) {
    g_putn_calls.push_back(n);
    return g_real_putn(port, n, buf);
}

class AsciiEngine : public ::testing::Test {
protected:
    void SetUp() override { start(true); }
    void TearDown() override {
        g_on_event = nullptr;
        g_act = nullptr;
        vpc::set_disk_write_limit(-1);
        pair_.reset();
        dir_.reset();
    }

    // A fresh pair; port A's transmitter runs under interrupts or polled.
    void start(bool interrupts) {
        g_events.clear();
        g_seen = 0;
        g_act_at = -1;
        g_putn_calls.clear();
        pair_.reset();
        uart_test::PairConfig cfg;
        cfg.machine.manual_clock = true;
        cfg.interrupts = false;
        pair_ = std::make_unique<uart_test::UartPair>(cfg);
        ASSERT_TRUE(pair_->ok()) << pair_->error;
        a = pair_->a;
        b = pair_->b;
        // The remote always reads under interrupts, so nothing it is sent
        // is lost while the test waits.
        ASSERT_EQ(uart_test::install_interrupts(b, uart_test::kIrqB), 0);
        if (interrupts) {
            ASSERT_EQ(uart_test::install_interrupts(a, uart_test::kIrqA), 0);
        }
        if (!dir_) dir_ = std::make_unique<xfer_test::ScratchDir>();
    }

    // The remote sends `data` (queued in B's ring, sent while A works).
    void remote_sends(const std::string& data) {
        ASSERT_EQ(c_putn(b, static_cast<std::uint32_t>(data.size()), reinterpret_cast<const std::uint8_t*>(data.data())),
                  static_cast<std::int32_t>(data.size()));
    }

    // What reached B, reading until `want` bytes came or `ms` of virtual time
    // passed.
    std::string remote_got(std::size_t want, std::uint64_t ms = 2000) {
        struct Ctx {
            hPORT port;
            std::string got;
            std::size_t want;
        } ctx{b, {}, want};
        (void)vpc::run_until(
            [](void* p) {
                auto* c = static_cast<Ctx*>(p);
                while (c->port->op_rxstat(c->port) > 0) c->got.push_back(static_cast<char>(c->port->op_read(c->port)));
                return c->got.size() >= c->want;
            },
            &ctx, ms * 1000000);
        return ctx.got;
    }

    // Holds A's output with an XOFF from the remote, A obeying XON/XOFF.
    void remote_holds_the_line() {
        ASSERT_EQ(set_rx_xlat(a, XL_FLOW, 0x10), 0);
        ASSERT_EQ(c_putc(b, 0x13), 0);
        const bool held = vpc::run_until(
            [](void* p) { return (static_cast<hPORT>(p)->flow_state.load() & FS_HELD_XOFF) != 0; }, a,
            1000000000);
        ASSERT_TRUE(held);
    }

    std::int16_t send(const std::vector<std::string>& names) {
        for (const std::string& n : names) EXPECT_EQ(fqueue(0, n.c_str()), 0) << n;
        return fsend(a, 0, XFER_PROTO_ASCII, 2048, record);
    }

    std::unique_ptr<uart_test::UartPair> pair_;
    std::unique_ptr<xfer_test::ScratchDir> dir_;
    hPORT a = nullptr;
    hPORT b = nullptr;
};

// ---- parameter block -----------------------------------------------------------------

TEST_F(AsciiEngine, ParameterBlock) {
    EXPECT_EQ(ascii_get(a, XPARM_TIMEOUT), -1) << "no block yet";
    a->status |= ST_CARRIER_WATCH;
    ASSERT_EQ(ascii_set(a, XPARM_INIT, 0), 0);
    a->status &= ~ST_CARRIER_WATCH;
    EXPECT_EQ(ascii_get(a, XPARM_TIMEOUT), 10000);
    EXPECT_EQ(ascii_get(a, XPARM_RETRIES), 10);
    EXPECT_EQ(ascii_get(a, XPARM_CARRIER_WATCH), 1) << "copied from the port's carrier watch";
    EXPECT_EQ(ascii_get(a, XPARM_PROTECT_FILES), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(ascii_get(a, XPARM_FILENAME)), "temp0000.$$$");

    struct Row {
        std::int16_t id;
        std::intptr_t value;
        std::intptr_t reads;
    };
    const Row rows[] = {
        {XPARM_TIMEOUT, 0x12345, 0x2345},  // low 16 bits
        {XPARM_RETRIES, 3, 3},
        {XPARM_CARRIER_WATCH, 0, 0},
        {XPARM_PROTECT_FILES, 7, 1},
        {XPARM_PROTECT_FILES, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(ascii_set(a, r.id, r.value), 0);
        EXPECT_EQ(ascii_get(a, r.id), r.reads);
    }
    EXPECT_EQ(ascii_set(a, XPARM_WINDOW, 1), -1);
    EXPECT_EQ(ascii_get(a, XPARM_WINDOW), -1);
    EXPECT_EQ(ascii_set(a, XPARM_FILENAME, 0), -1) << "null name";

    const std::string long_name(100, 'n');
    ASSERT_EQ(ascii_set(a, XPARM_FILENAME, reinterpret_cast<std::intptr_t>(long_name.c_str())), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ascii_get(a, XPARM_FILENAME))), long_name.substr(0, 79));

    EXPECT_EQ(ascii_set(a, XPARM_RELEASE, 0), 0);
    EXPECT_EQ(a->ascii, nullptr);
    EXPECT_EQ(ascii_get(a, XPARM_TIMEOUT), -1);
}

// ---- pure steps ----------------------------------------------------------------------------

TEST(AsciiSteps, CaptureNextState) {
    using S = CaptureState;
    struct Row {
        S state;
        std::int16_t g;
        S next;
    };
    const Row rows[] = {
        {S::Waiting, 'x', S::Capturing},       {S::Waiting, 0, S::Capturing},
        {S::Waiting, RX_TIMEOUT, S::NoStart},  {S::Waiting, RX_DROPPED, S::Waiting},
        {S::Waiting, RX_USER_ABORT, S::Aborted}, {S::Waiting, RX_NO_CARRIER, S::NoCarrier},
        {S::Capturing, 255, S::Capturing},     {S::Capturing, RX_TIMEOUT, S::Quiet},
        {S::Capturing, RX_DROPPED, S::Capturing}, {S::Capturing, RX_USER_ABORT, S::Aborted},
        {S::Capturing, RX_NO_CARRIER, S::NoCarrier}, {S::Capturing, -300, S::Failed},
        {S::Quiet, 'x', S::Quiet},             {S::NoStart, 'x', S::NoStart},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(capture_next(r.state, r.g), r.next)
            << "state " << static_cast<int>(r.state) << " result " << r.g;
    }
}

TEST(AsciiSteps, SendPathAndDrainLimit) {
    using P = AsciiSendPath;
    struct Row {
        bool interrupts, whole;
        std::uint16_t valid;
        std::int32_t room;
        P path;
    };
    const Row rows[] = {
        {true, true, 300, 8191, P::Whole},       {true, true, 4095, 8191, P::Whole},
        {true, true, 4096, 8191, P::ByteByByte}, // could double past the ring
        {false, true, 300, 8191, P::ByteByByte}, {true, false, 300, 8191, P::ByteByByte},
        {true, true, 300, 100, P::ByteByByte},   {true, true, 0x4017, 65534, P::ByteByByte},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ascii_send_path(r.interrupts, r.whole, r.valid, r.room), r.path)
            << r.interrupts << r.whole << " " << r.valid << " " << r.room;
    }
    EXPECT_EQ(ascii_drain_limit_ms(0, 9600, 10000), 10000u);
    EXPECT_EQ(ascii_drain_limit_ms(960, 9600, 0), 2000u) << "twice the line time";
    EXPECT_EQ(ascii_drain_limit_ms(8192, 50, 65535), 8192u * 400 + 65535);
    EXPECT_EQ(ascii_drain_limit_ms(100, 0, 5), 2000005u) << "no speed: 1 bit/s";
}

// ---- capture -------------------------------------------------------------------------------

struct CaptureRow {
    const char* what;
    std::string old_file;        // contents of the receive name before; empty: none
    bool protect;
    std::uint16_t rx_eol;        // receive end-of-line mode
    std::string incoming;
    std::int16_t result;         // xfer_result
    const char* stored_as;
    std::string stored;
    std::vector<std::intptr_t> byte_events;
};

void PrintTo(const CaptureRow& row, std::ostream* os) { *os << row.what; }

class AsciiCapture : public AsciiEngine, public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(AsciiCapture, CapturesUntilTheLineIsQuiet) {
    const CaptureRow& row = GetParam();
    if (!row.old_file.empty()) write_text("capture.txt", row.old_file);
    ASSERT_EQ(ascii_set(a, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("capture.txt")), 0);
    ASSERT_EQ(ascii_set(a, XPARM_PROTECT_FILES, row.protect ? 1 : 0), 0);
    if (row.rx_eol != 0) {
        ASSERT_EQ(set_rx_xlat(a, XL_EOL, row.rx_eol), 0);
    }
    remote_sends(row.incoming);

    EXPECT_EQ(freceive(a, XFER_PROTO_ASCII, 2048, record), row.result == 0 ? 0 : -1);
    EXPECT_EQ(a->xfer_result, row.result);
    ASSERT_TRUE(xfer_test::file_exists(row.stored_as));
    EXPECT_EQ(read_text(row.stored_as), row.stored);
    EXPECT_EQ(values_of(XFER_BYTES), row.byte_events);
    EXPECT_EQ(values_of(XFER_NO_START).size(), row.result == XFER_NO_START ? 1u : 0u);
    if (row.protect) {
        ASSERT_EQ(values_of(XFER_RENAMED).size(), 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(values_of(XFER_RENAMED)[0]), row.stored_as);
        EXPECT_EQ(read_text("capture.txt"), row.old_file) << "protected file untouched";
    }
    EXPECT_EQ(get_rx_xlat(a, XL_TIMEOUT), 0) << "the port's receive time-out is restored";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AsciiCapture,
    ::testing::Values(
        CaptureRow{"600 then silence", "", false, 0, text(600, 1), 0, "capture.txt", text(600, 1), {0, 256, 512, 600}},
        CaptureRow{"nothing arrives", "", false, 0, "", XFER_NO_START, "capture.txt", "", {0}},
        CaptureRow{"into a longer file", text(2000, 9), false, 0, text(600, 2), 0, "capture.txt", text(600, 2),
                   {0, 256, 512, 600}},
        CaptureRow{"protected", "keep me", true, 0, "new text", 0, "capture.DL0", "new text", {0, 8}},
        CaptureRow{"CR LF to LF", "", false, 3, "one\r\ntwo\r\n", 0, "capture.txt", "one\ntwo\n", {0, 8}}),
    [](const ::testing::TestParamInfo<CaptureRow>& row) {
        std::string name;
        for (const char* p = row.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The abort key and carrier loss end a capture at once; what was captured
// stays in the file.
TEST_F(AsciiEngine, AbortAndCarrierLossKeepWhatWasCaptured) {
    struct Row {
        const char* what;
        std::int16_t result;
    };
    for (const Row row : {Row{"abort key", RX_USER_ABORT}, Row{"carrier lost", RX_NO_CARRIER}}) {
        SCOPED_TRACE(row.what);
        start(true);
        const std::string data = text(600, 3);
        ASSERT_EQ(ascii_set(a, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("cut.txt")), 0);
        ASSERT_EQ(set_rx_xlat(a, XL_MONITOR1, reinterpret_cast<std::intptr_t>(&count_char)), 0);
        if (row.result == RX_NO_CARRIER) {
            ASSERT_EQ(set_tx_xlat(a, XL_CARRIER, 1), 0);
            g_act = [this] { (void)set_dtr(b, 0); };
        } else {
            g_act = [] { vpc::key_push(vpc::KEY_ESC); };
        }
        g_act_at = 300;
        remote_sends(data);

        EXPECT_EQ(freceive(a, XFER_PROTO_ASCII, 2048, record), -1);
        EXPECT_EQ(a->xfer_result, row.result);
        const std::vector<std::intptr_t> ended = values_of(row.result);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_GE(ended[0], 300);
        EXPECT_LT(ended[0], 600);
        EXPECT_EQ(read_text("cut.txt"), data.substr(0, static_cast<std::size_t>(ended[0])));
    }
}

TEST_F(AsciiEngine, WriteFailureEndsTheCapture) {
    vpc::set_disk_write_limit(500);
    remote_sends(text(3000, 4));
    EXPECT_EQ(freceive(a, XFER_PROTO_ASCII, 2048, record), -1);
    EXPECT_EQ(a->xfer_result, XFER_WRITE_ERROR);
    EXPECT_EQ(values_of(XFER_WRITE_ERROR).size(), 1u);
    EXPECT_LT(values_of(XFER_BYTES).back(), 2048) << "ended at the failed write, not at the quiet time";
}

// ---- send ------------------------------------------------------------------------------

// 300 bytes: from an interrupt-driven transmitter in one hand-over, then the
// drain; from a polled one character by character with nothing to drain.
TEST_F(AsciiEngine, SendsOneFileWhole) {
    for (const bool interrupts : {true, false}) {
        SCOPED_TRACE(interrupts ? "interrupts" : "polled");
        start(interrupts);
        const std::string data = text(300, 5);
        write_text("small.txt", data);
        g_real_putn = a->op_putn;
        a->op_putn = counting_putn;

        EXPECT_EQ(send({"small.txt"}), 0);
        EXPECT_EQ(a->xfer_result, 0);
        EXPECT_EQ(remote_got(300), data);
        std::vector<std::int16_t> tail = codes();
        ASSERT_GE(tail.size(), 3u);
        tail.erase(tail.begin(), tail.end() - 3);
        if (interrupts) {
            EXPECT_EQ(g_putn_calls, std::vector<std::uint32_t>{300}) << "one hand-over of the whole file";
            EXPECT_EQ(tail, (std::vector<std::int16_t>{XFER_BYTES, XFER_TX_DRAIN, XFER_FILE_END}));
        } else {
            EXPECT_TRUE(g_putn_calls.empty());
            EXPECT_EQ(values_of(XFER_TX_DRAIN).size(), 0u);
            EXPECT_EQ(tail.back(), XFER_FILE_END);
        }
        EXPECT_EQ(values_of(XFER_BYTES).back(), 300);
        EXPECT_EQ(a_queue[0], nullptr);
    }
}

TEST_F(AsciiEngine, OnlyTheFirstQueuedFileIsSent) {
    write_text("first.txt", "the first file\r\n");
    write_text("second.txt", "the second file\r\n");
    EXPECT_EQ(send({"first.txt", "second.txt"}), 0);
    EXPECT_EQ(remote_got(1000, 1000), "the first file\r\n");
    EXPECT_EQ(values_of(XFER_FILE_NAME).size(), 1u);
    EXPECT_EQ(a_queue[0], nullptr) << "fsend drops the rest";
}

// The key is noticed before the next multiple of 256 characters; nothing
// more is put on the line and the file leaves the queue.
TEST_F(AsciiEngine, AbortKeyIsNoticedAtTheNextMultipleOf256) {
    struct Row {
        int pressed_after;  // characters sent when the key is pressed
        int noticed_at;
    };
    for (const Row row : {Row{0, 0}, Row{256, 256}, Row{300, 512}}) {
        SCOPED_TRACE(row.pressed_after);
        start(true);
        write_text("long.txt", text(5000, 6));
        ASSERT_EQ(set_tx_xlat(a, XL_MONITOR1, reinterpret_cast<std::intptr_t>(&count_char)), 0);
        if (row.pressed_after == 0) vpc::key_push(vpc::KEY_ESC);
        g_act_at = row.pressed_after;
        g_act = [] { vpc::key_push(vpc::KEY_ESC); };
        ASSERT_EQ(fqueue(0, "long.txt"), 0);
        a->xfer = a_queue[0];
        a->queue_index = 0;

        EXPECT_EQ(ascii_tx_(a, 2048, record), RX_USER_ABORT);
        EXPECT_EQ(a->xfer_result, RX_USER_ABORT);
        EXPECT_EQ(values_of(RX_USER_ABORT), std::vector<std::intptr_t>{row.noticed_at});
        EXPECT_EQ(g_seen, row.noticed_at) << "characters put on the line";
        EXPECT_EQ(a_queue[0]->count, 0u) << "the file left the queue";
        EXPECT_EQ(a_queue[0]->head, nullptr);
        pc_free(a_queue[0]);
        a_queue[0] = nullptr;
        a->xfer = nullptr;
    }
}

// A file that holds bytes by its status but cannot be read: nothing goes
// on the line, not even the empty buffer.
TEST_F(AsciiEngine, UnreadableFileSendsNothing) {
    write_text("gone.txt", "queued while it was a file");
    ASSERT_EQ(fqueue(0, "gone.txt"), 0);
    ASSERT_EQ(::unlink("gone.txt"), 0);
    ASSERT_EQ(::mkdir("gone.txt", 0755), 0);  // its status reads, its reads fail
    g_real_putn = a->op_putn;
    a->op_putn = counting_putn;
    EXPECT_EQ(fsend(a, 0, XFER_PROTO_ASCII, 8192, record), -1);
    EXPECT_EQ(a->xfer_result, ERR_NO_FILE);
    EXPECT_TRUE(g_putn_calls.empty());
    EXPECT_EQ(remote_got(1, 500), "");
}

// A remote that holds the line with XOFF and never releases it: the drain
// (a small file) or the wait for room in the ring (a file larger than the
// ring) ends with the key, carrier loss or the time-out, and what was
// queued is dropped.
TEST_F(AsciiEngine, HeldLineEndsTheSend) {
    struct Row {
        const char* what;
        std::size_t size;
        std::int16_t result;
    };
    const Row rows[] = {
        {"drain time-out", 300, XFER_TIMEOUT},
        {"drain abort key", 300, RX_USER_ABORT},
        {"drain carrier lost", 300, RX_NO_CARRIER},
        {"room time-out", 20000, XFER_TIMEOUT},
        {"room abort key", 20000, RX_USER_ABORT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start(true);
        write_text("held.txt", text(row.size, 7));
        remote_holds_the_line();
        if (row.result == RX_NO_CARRIER) {
            ASSERT_EQ(set_tx_xlat(a, XL_CARRIER, 1), 0);
        }
        // The key or the carrier goes once the send waits: for the drain, or
        // for room once the ring (8191 characters) is full; the last check
        // before that is at 7936 and the next one, at 8192, is never reached.
        const std::function<void()> act = [&row, this] {
            if (row.result == RX_USER_ABORT) vpc::key_push(vpc::KEY_ESC);
            if (row.result == RX_NO_CARRIER) (void)set_dtr(b, 0);
        };
        if (row.size <= 2048) {
            g_on_event = [act](std::int16_t code) {
                if (code == XFER_TX_DRAIN) act();
            };
        } else {
            ASSERT_EQ(set_tx_xlat(a, XL_MONITOR1, reinterpret_cast<std::intptr_t>(&count_char)), 0);
            g_act_at = 8000;
            g_act = act;
        }
        const std::uint64_t started = vpc::now_ns();

        EXPECT_EQ(send({"held.txt"}), row.result < 0 ? -1 : row.result);
        EXPECT_EQ(a->xfer_result, row.result);
        EXPECT_EQ(values_of(row.result).size(), 1u);
        EXPECT_EQ(values_of(XFER_TX_DRAIN).size(), row.size <= 2048 ? 1u : 0u);
        EXPECT_EQ(a->op_txstat(a), uart_test::kRingSize - 1) << "queued text dropped";
        EXPECT_LT(vpc::now_ns() - started, 60ull * 1000000000) << "bounded by the line time and the time-out";
        EXPECT_EQ(remote_got(1, 200), "");
        g_on_event = nullptr;
        g_act = nullptr;
    }
}

}  // namespace
