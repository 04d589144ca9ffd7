// Receive path: end-of-line modes, strip, case, filter, echo to the remote,
// time-outs, abort key, carrier watch, throttle release, c_gets, the receive
// parameters and save/restore of the settings block.
#include <thread>

#include "chario_fake_port.h"

using namespace chario_test;

namespace {

// Runs the receive calls against the fake port: ring_put queues bytes, c_getc takes them through
// fake_read, and the settings made with set_rx_xlat decide what each call returns. A result is
// either a character or an RX_ code, and one input byte can lead to two results, the second being
// held in rx_pending for the next call. That held state, the ring, the settings and the counters
// in line_ all last for a whole test, so tests that loop over rows reset what the next row depends
// on. With the manual clock, waits are measured in exact BIOS ticks; the abort test alone uses the
// real clock, because its key comes from a second thread.
constexpr std::int16_t CR = 13, LF = 10;

// c_getc results for each call until the input and any held character are
// used up (plus one call that finds nothing).
std::vector<std::int16_t> read_all(hPORT port, std::size_t calls) {
    // The argument counts calls, not characters: a dropped character uses up an entry as well, so
    // "A\r\nB" in mode 1 takes five calls, including the final time-out.
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < calls; ++i) out.push_back(c_getc(port));
    return out;
}

struct EolCase {
    std::uint16_t mode;
    std::string input;
    std::vector<std::int16_t> expect;  // one result per c_getc call
};

class RxTest : public FakePortTest {};

// Compares field by field, since a memcmp would also compare any padding bytes. A field that isn't
// listed here can change without the round-trip test noticing, so a new setting needs a line of
// its own.
bool same_settings(const XlatSettings& a, const XlatSettings& b) {
    return a.rx_xlat_on == b.rx_xlat_on && a.rx_filter == b.rx_filter && a.rx_eol_mode == b.rx_eol_mode &&
           a.rx_case == b.rx_case && a.rx_strip8 == b.rx_strip8 && a.rx_first_timeout == b.rx_first_timeout &&
           a.rx_timeout == b.rx_timeout && a.rx_param96 == b.rx_param96 && a.tx_xlat_on == b.tx_xlat_on &&
           a.tx_filter == b.tx_filter && a.tx_eol_mode == b.tx_eol_mode && a.tx_case == b.tx_case &&
           a.tx_strip8 == b.tx_strip8 && a.tx_char_delay == b.tx_char_delay &&
           a.tx_pause_delay == b.tx_pause_delay && a.tx_pause_char == b.tx_pause_char &&
           a.tx_after_delay == b.tx_after_delay && a.tx_after_char == b.tx_after_char &&
           a.xlat_flags == b.xlat_flags && a.abort_key == b.abort_key;
}

TEST_F(RxTest, FreshPortReadsWithoutWaiting) {
    // The manual clock makes an unchanged tick count proof that the call didn't wait at all: a
    // fresh port has no receive time-out.
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_getc(port_), RX_TIMEOUT);
    EXPECT_EQ(pc_bios_ticks(), t0);
    ring_put(port_, "A");
    EXPECT_EQ(c_getc(port_), 'A');
}

// Mode 1 turns CR into LF and drops an LF that follows a CR, 2 adds an LF after CR, 4 reduces CR
// LF to CR but keeps a lone LF, 5 turns LF into CR, 6 puts a CR before LF, 7 makes one space of CR
// LF, and 8 drops both characters. Modes 0 and 9 change nothing.
TEST_F(RxTest, EndOfLineModesOnTheSequencesThatTellThemApart) {
    // Mode 3 can't judge a CR until the next character is seen, so the CR first reports
    // RX_DROPPED. With "\rX" the second call reads X, returns the CR it owed and holds X for the
    // third call; with "\r\n" the CR is gone for good and only the LF comes out.
    const std::vector<EolCase> cases = {
        {1, "A\r\nB", {'A', LF, RX_DROPPED, 'B', RX_TIMEOUT}},
        {1, "\r\r", {LF, LF, RX_TIMEOUT}},
        {1, "\n", {LF, RX_TIMEOUT}},
        {2, "\rA", {CR, LF, 'A', RX_TIMEOUT}},
        {3, "\r\n", {RX_DROPPED, LF, RX_TIMEOUT}},
        {3, "\rX", {RX_DROPPED, CR, 'X', RX_TIMEOUT}},
        {4, "\r\n\n", {CR, RX_DROPPED, LF, RX_TIMEOUT}},
        {5, "\r\n", {CR, CR, RX_TIMEOUT}},
        {6, "\nA", {CR, LF, 'A', RX_TIMEOUT}},
        {6, "\r", {CR, RX_TIMEOUT}},
        {7, "\r\n\n", {RX_DROPPED, ' ', LF, RX_TIMEOUT}},
        {8, "\r\nA", {RX_DROPPED, RX_DROPPED, 'A', RX_TIMEOUT}},
        {0, "\r\n", {CR, LF, RX_TIMEOUT}},
        {9, "\r\n", {CR, LF, RX_TIMEOUT}},
    };
    // The monitor hooks hang on bits in this word; clearing it keeps flagged hooks away from the
    // test input.
    port_->xl.xlat_flags = 0;
    for (const EolCase& c : cases) {
        // The last raw character is remembered here. After the row "\r\r" a remembered CR could
        // make the lone LF of the next row look like the second half of a CR LF pair and be
        // dropped.
        port_->rx_pending = {};
        ASSERT_EQ(set_rx_xlat(port_, XL_EOL, c.mode), 0);
        port_->xl.rx_xlat_on = 1;  // mode 0 must still take the full path
        ring_put(port_, c.input);
        EXPECT_EQ(read_all(port_, c.expect.size()), c.expect) << "mode " << c.mode << " input "
                                                              << ::testing::PrintToString(c.input);
    }
}

TEST_F(RxTest, StripCaseAndFilter) {
    ASSERT_EQ(set_rx_xlat(port_, XL_STRIP8, 1), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_ECHO, 1), 0);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'a' is
    // one.
    ring_put(port_, "\xC1" "a");
    // A character with the high bit set is dropped whole, not masked: 0xC1 does not come back as
    // 0x41, 'A'.
    EXPECT_EQ(c_getc(port_), RX_DROPPED);
    EXPECT_EQ(c_getc(port_), 'a');
    EXPECT_EQ(written(), "\xC1" "a") << "received characters are echoed, dropped or not";

    ASSERT_EQ(set_rx_xlat(port_, XL_STRIP8, 0), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_ECHO, 0), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_CASE, XL_UPPER), 0);
    // '{' (0x7B) comes right after 'z' and '@' (0x40) right before 'A', so these inputs catch a
    // letter range that is one too wide.
    ring_put(port_, "az{");
    EXPECT_EQ(read_all(port_, 3), (std::vector<std::int16_t>{'A', 'Z', '{'}));
    ASSERT_EQ(set_rx_xlat(port_, XL_CASE, XL_LOWER), 0);
    ring_put(port_, "AZ@");
    EXPECT_EQ(read_all(port_, 3), (std::vector<std::int16_t>{'a', 'z', '@'}));

    // The filter's 16-bit result is used as it comes back; the end-of-line
    // mode compares with it, "last" stays the raw character.
    ASSERT_EQ(set_rx_xlat(port_, XL_CASE, 0), 0);
    // A lambda without captures converts to a plain function pointer, which the setter then takes
    // as an integer.
    rx_filter_fn swap = [](std::int16_t ch, hPORT) -> std::int16_t { return ch == 'x' ? CR : ch; };
    ASSERT_EQ(set_rx_xlat(port_, XL_FILTER, reinterpret_cast<std::intptr_t>(swap)), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 1), 0);
    ring_put(port_, "x\n");
    EXPECT_EQ(c_getc(port_), LF);
    EXPECT_EQ(port_->rx_pending.ch, 'x');
    EXPECT_EQ(c_getc(port_), LF) << "last was 'x', not CR, so the LF is kept";
    EXPECT_EQ(get_rx_xlat(port_, XL_FILTER), reinterpret_cast<std::intptr_t>(swap));
}

TEST_F(RxTest, DisplayAndMonitorHooks) {
    // The hooks are plain function pointers, so their lambdas can't capture locals and must write
    // to statics. Statics survive a repeated run of the test in the same process, hence the
    // clearing.
    static std::vector<std::int16_t> shown, mon1, mon2;
    shown.clear(), mon1.clear(), mon2.clear();
    echo_fn_t show = [](hPORT, std::int16_t ch) { shown.push_back(ch); };
    monitor_fn_t m1 = [](std::int16_t ch, hPORT) -> std::int16_t { mon1.push_back(ch); return 0; };
    monitor_fn_t m2 = [](std::int16_t ch, hPORT) -> std::int16_t { mon2.push_back(ch); return 0; };
    ASSERT_EQ(set_rx_xlat(port_, XL_DISPLAY, reinterpret_cast<std::intptr_t>(show)), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_MONITOR1, reinterpret_cast<std::intptr_t>(m1)), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_MONITOR2, reinterpret_cast<std::intptr_t>(m2)), 0);
    // Mode 2 makes two results of one CR, which gives the hooks a held character to see as well as
    // a received one.
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 2), 0);
    ring_put(port_, "\r");
    c_getc(port_);
    c_getc(port_);  // the held LF is shown and monitored too
    EXPECT_EQ(shown, (std::vector<std::int16_t>{CR, LF}));
    EXPECT_EQ(mon1, shown);
    EXPECT_EQ(mon2, shown);
    // The display setting reads back as on or off, while a monitor setting reads back as the
    // hook's pointer.
    EXPECT_EQ(get_rx_xlat(port_, XL_DISPLAY), 1);
    EXPECT_EQ(get_rx_xlat(port_, XL_MONITOR1), reinterpret_cast<std::intptr_t>(m1));

    // Value 1 keeps the current hook; 0 clears the bit and the pointer.
    ASSERT_EQ(set_rx_xlat(port_, XL_DISPLAY, 1), 0);
    EXPECT_EQ(port_->echo_fn, show);
    ASSERT_EQ(set_rx_xlat(port_, XL_MONITOR1, 0), 0);
    EXPECT_EQ(port_->monitor_fn1, nullptr);
    EXPECT_EQ(port_->xl.xlat_flags & XF_RX_MONITOR1, 0);
}

// The expected counts are the milliseconds divided by 55 and rounded up: 55 fits in one tick, 56
// needs two, and 1000 needs 19 because 18 ticks cover only 990.
TEST_F(RxTest, TimeOutsInTicks) {
    struct Row { std::uint16_t timeout; std::uint32_t ticks; };
    for (const Row& r : {Row{1000, 19}, Row{30, 1}, Row{55, 1}, Row{56, 2}}) {
        ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, r.timeout), 0);
        const std::uint32_t t0 = pc_bios_ticks();
        EXPECT_EQ(c_getc(port_), RX_TIMEOUT);
        EXPECT_EQ(pc_bios_ticks() - t0, r.ticks) << "time-out " << r.timeout;
    }
}

// A carrier lost behind a received character: the character is read
// first (a line drops DCD behind the last characters it delivered), then
// the loss is reported.
TEST_F(RxTest, CarrierWatchAfterWhatArrivedBeforeTheLoss) {
    ASSERT_EQ(set_rx_xlat(port_, XL_CARRIER, 1), 0);
    EXPECT_EQ(get_rx_xlat(port_, XL_CARRIER), 1);
    // Carrier watch by itself is enough to switch on the full receive path.
    EXPECT_EQ(port_->xl.rx_xlat_on, 1);
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 1000), 0);
    ring_put(port_, "A");
    // The carrier is already gone before the first read, so the order of the two results comes
    // from c_getc and not from the timing of the test.
    line_.dcd = false;
    EXPECT_EQ(c_getc(port_), 'A');
    EXPECT_EQ(c_getc(port_), RX_NO_CARRIER);
}

// Esc typed by another thread while c_getc waits (real clock: the wait
// would last ten seconds).
TEST(RxAbort, EscTypedIntoARunningWait) {
    vpc::Machine machine;
    FakeLine line;
    // The fake operations reach the line through this global, so it must point at the local line
    // before the port is used and be cleared before that line goes out of scope.
    g_line = &line;
    hPORT port = port_alloc();
    ASSERT_NE(port, nullptr);
    wire_fake_receive(port, line);
    ASSERT_EQ(set_rx_xlat(port, XL_TIMEOUT, 10000), 0);
    // The ASSERT checks, which return early, all come before this point. Leaving the function with
    // the thread still joinable would end the whole program through std::terminate.
    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        vpc::key_push(vpc::KEY_ESC);
    });
    const std::uint32_t t0 = GETTICKCOUNT();
    EXPECT_EQ(c_getc(port), RX_USER_ABORT);
    typist.join();
    // Staying below 5000 ms shows that the key ended the wait, since the time-out would have taken
    // 10000.
    EXPECT_LT(GETTICKCOUNT() - t0, 5000u);
    EXPECT_TRUE(port->status & ST_ABORT_SEEN);
    // The ring bytes belong to the local line, not to the port, so they are detached before the
    // port is freed.
    port->rx_ring.buf = nullptr;
    port_free(port);
    g_line = nullptr;
}

TEST_F(RxTest, OtherKeyDoesNotAbort) {
    // 110 ms is two ticks, so the call really waits with the foreign key in the buffer.
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 110), 0);
    vpc::key_push(0x1E61);  // 'a'
    EXPECT_EQ(c_getc(port_), RX_TIMEOUT);
    EXPECT_EQ(key_ready(), 0x1E61) << "kbd_clear_ is 0: the key stays";
}

TEST_F(RxTest, ThrottledRemoteIsReleasedWhenTheRingDrains) {
    // With head at or past tail, the remote is released when fewer characters than low_free are
    // waiting. The "abcd" row is not released although its read leaves only three, so the count is
    // taken before the character is removed.
    struct Row {
        std::uint16_t mode;
        std::string waiting;   // in the ring when c_getc runs
        std::uint16_t low_free, high_water;
        bool released;
    };
    const std::vector<Row> rows = {
        {0x70, "", 10, 50, true},          // empty ring: 0 < low_free
        {0x70, "", 0, 50, false},
        {0x10, "abc", 4, 50, true},        // head > tail, 3 < 4
        {0x10, "abcd", 4, 50, false},
    };
    for (const Row& r : rows) {
        // The log and counters belong to the fixture and add up over the rows, so each row starts
        // them again.
        line_.written.clear();
        line_.rts_raised = line_.dtr_raised = line_.raised_with_interrupts_on = 0;
        // Rewinding both indexes empties the ring and keeps the row's text unwrapped, so that the
        // low_free rule applies.
        port_->rx_ring.head.store(0);
        port_->rx_ring.tail.store(0);
        ring_put(port_, r.waiting);
        port_->flow_mode.store(r.mode);
        // All the throttle marks are set at the start, whatever the row's mode, so the check below
        // also shows which of them must be left alone.
        port_->flow_state.store(FS_SENT_XOFF | FS_DROPPED_RTS | FS_DROPPED_DTR | FS_HELD_XOFF);
        port_->rx_low_free.store(r.low_free);
        port_->rx_high_water.store(r.high_water);
        // The result doesn't matter here; the call is made for the release it may trigger.
        c_getc(port_);
        const bool xon = r.released && (r.mode & FLOW_THROTTLE_XOFF);
        EXPECT_EQ(written(), xon ? std::string("\x11") : std::string()) << r.mode << " " << r.waiting;
        EXPECT_EQ(line_.rts_raised, r.released && (r.mode & FLOW_THROTTLE_RTS) ? 1 : 0);
        EXPECT_EQ(line_.dtr_raised, r.released && (r.mode & FLOW_THROTTLE_DTR) ? 1 : 0);
        // Raised together with the end of the throttle, no routine between.
        EXPECT_EQ(line_.raised_with_interrupts_on, 0);
        // Mode bits are used directly as state bits, which relies on each throttle method having
        // the same bit in flow_mode and flow_state.
        const std::uint16_t cleared = r.released ? (r.mode & FS_THROTTLED_MASK) : 0;
        EXPECT_EQ(port_->flow_state.load(),
                  static_cast<std::uint16_t>((FS_SENT_XOFF | FS_DROPPED_RTS | FS_DROPPED_DTR | FS_HELD_XOFF) & ~cleared));
    }

    // Wrapped ring (head < tail): released when tail - head > high water.
    port_->flow_mode.store(FLOW_THROTTLE_XOFF);
    for (bool release : {false, true}) {
        line_.written.clear();
        port_->flow_state.store(FS_SENT_XOFF);
        // Tail 40 and head 10 leave a gap of 30 in the 64-byte ring. A high-water mark of 29 is
        // exceeded and releases the remote, while 30 is only equalled and does not.
        port_->rx_ring.tail.store(40);
        port_->rx_ring.head.store(10);
        port_->rx_high_water.store(release ? 29 : 30);
        c_getc(port_);
        EXPECT_EQ(written(), release ? "\x11" : "");
    }
}

// The terminator ends a line and is neither stored nor counted, except as the very first
// character: "\rOK" returns 1 with the CR in the buffer. A full buffer leaves the rest in the
// ring, and a terminator of -1 means that only the maximum or a time-out ends the line.
TEST_F(RxTest, GetsLines) {
    struct Row {
        std::string input;
        std::uint16_t max;
        std::int16_t term;
        std::int16_t result;
        std::string line;
        std::string left;
    };
    const std::vector<Row> rows = {
        {"OK\rxy", 10, CR, 2, "OK", "xy"},
        {"\rOK", 10, CR, 1, "\r", "OK"},
        {"ABCDEF", 4, CR, 4, "ABCD", "EF"},
        {"AB", 10, -1, 2, "AB", ""},
        {"", 10, CR, 0, "", ""},
    };
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 100), 0);
    port_->xl.xlat_flags = 0;
    for (const Row& r : rows) {
        // Rewinding throws away what the previous row left unread, such as "xy".
        port_->rx_ring.head.store(0);
        port_->rx_ring.tail.store(0);
        ring_put(port_, r.input);
        char buf[16];
        // The 'Z' fill shows that c_gets writes the closing NUL itself. The maximum doesn't
        // include that byte, so a maximum of 4 can write five bytes.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(c_gets(port_, buf, r.max, r.term), r.result) << ::testing::PrintToString(r.input);
        EXPECT_EQ(std::string(buf), r.line);
        EXPECT_EQ(ring_contents(port_), r.left);
    }
    ring_put(port_, "Q");
    // A maximum of 0 still writes the NUL, so even then the buffer needs one byte.
    char one[1] = {'Z'};
    EXPECT_EQ(c_gets(port_, one, 0, -1), 0) << "no room: nothing is read";
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(ring_contents(port_), "Q");
    EXPECT_EQ(port_->xl.rx_first_timeout, 100) << "first time-out taken from the receive time-out";
    EXPECT_EQ(port_->xl.rx_timeout, 100);
}

TEST_F(RxTest, GetsAbortAndDroppedCharacters) {
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 100), 0);
    // Mode 8 drops both LFs. A dropped character neither ends the line nor counts, so four input
    // bytes give a length of 2.
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 8), 0);
    port_->xl.xlat_flags = 0;
    ring_put(port_, "\nA\nB");
    char buf[8];
    EXPECT_EQ(c_gets(port_, buf, 7, -1), 2);
    EXPECT_STREQ(buf, "AB");
    ring_put(port_, "CD");
    vpc::key_push(vpc::KEY_ESC);
    // The abort code replaces the count, even though two characters were waiting.
    EXPECT_EQ(c_gets(port_, buf, 7, -1), RX_USER_ABORT);
}

TEST_F(RxTest, FirstCharacterTimeOut) {
    // With a first-character time-out already set, c_gets waits 19 ticks for the first character
    // instead of the two that 100 ms would give, and the ordinary time-out still reads 100
    // afterwards.
    port_->xl.rx_first_timeout = 1000;
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 100), 0);
    char buf[8];
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_gets(port_, buf, 7, -1), 0);
    EXPECT_EQ(pc_bios_ticks() - t0, 19u);
    EXPECT_EQ(port_->xl.rx_timeout, 100);
}

TEST_F(RxTest, Parameters) {
    // With 1000 bytes, one percent is ten bytes: the marks are set and read as percentages but
    // stored as byte counts, so 75 becomes 750.
    static std::uint8_t ring[1000];
    port_->rx_ring.buf = ring;
    port_->rx_ring.size = sizeof ring;
    port_->rx_high_water.store(800);
    port_->rx_low_free.store(200);

    // A mark that is refused still returns 0, so a caller can only tell by reading it back.
    EXPECT_EQ(set_rx_xlat(port_, XL_HIGH_WATER, 150), 0);
    EXPECT_EQ(port_->rx_high_water.load(), 800) << "out of range: unchanged";
    EXPECT_EQ(set_rx_xlat(port_, XL_HIGH_WATER, 15), 0);
    EXPECT_EQ(port_->rx_high_water.load(), 800) << "not above the low mark: unchanged";
    EXPECT_EQ(set_rx_xlat(port_, XL_HIGH_WATER, 75), 0);
    EXPECT_EQ(port_->rx_high_water.load(), 750);
    EXPECT_EQ(get_rx_xlat(port_, XL_HIGH_WATER), 75);
    EXPECT_EQ(set_rx_xlat(port_, XL_LOW_WATER, 80), 0);
    EXPECT_EQ(port_->rx_low_free.load(), 200) << "above the high mark: unchanged";
    EXPECT_EQ(set_rx_xlat(port_, XL_LOW_WATER, 30), 0);
    EXPECT_EQ(port_->rx_low_free.load(), 300);
    // 301 of 1000 bytes is 30.1 percent, which reads as 31.
    port_->rx_low_free.store(301);
    EXPECT_EQ(get_rx_xlat(port_, XL_LOW_WATER), 31) << "rounded up";
    EXPECT_EQ(get_tx_xlat(port_, XL_LOW_WATER), 31);
    // A port with no ring reads as 0 percent, where a plain division would divide by zero.
    port_->rx_ring.size = 0;
    EXPECT_EQ(get_rx_xlat(port_, XL_HIGH_WATER), 0);
    port_->rx_ring.size = sizeof ring;

    // A nonzero value adds to the obey bits already set, so 0x30 and then 0x40 read back as 0x70.
    // Zero clears those bits but keeps the throttle bits.
    EXPECT_EQ(set_rx_xlat(port_, XL_FLOW, 0x30), 0);
    EXPECT_EQ(port_->flow_mode.load(), FLOW_OBEY_XON | FLOW_OBEY_CTS);
    EXPECT_EQ(port_->flow_state.load(), 0) << "CTS is high";
    // Setting a mode also looks at the modem line at once: DSR is already low, so the port starts
    // out held.
    line_.dsr = false;
    EXPECT_EQ(set_rx_xlat(port_, XL_FLOW, 0x40), 0);
    EXPECT_EQ(port_->flow_state.load(), FS_HELD_DSR);
    EXPECT_EQ(get_rx_xlat(port_, XL_FLOW), 0x70);
    port_->flow_mode.fetch_or(FLOW_THROTTLE_XOFF);
    EXPECT_EQ(set_rx_xlat(port_, XL_FLOW, 0), 0);
    EXPECT_EQ(port_->flow_mode.load(), FLOW_THROTTLE_XOFF);
    EXPECT_EQ(port_->flow_state.load(), FS_HELD_DSR) << "flow state is left as it is";

    EXPECT_EQ(set_rx_xlat(port_, XL_XON, 0x51), 0);
    // The XON character is shared by both directions: set on the receive side, it reads back on
    // the transmit side.
    EXPECT_EQ(get_tx_xlat(port_, XL_XON), 0x51);
    EXPECT_EQ(set_rx_xlat(port_, XL_ABORT_KEY, 0x1C0D), 0);
    EXPECT_EQ(get_rx_xlat(port_, XL_ABORT_KEY), 0x1C0D);
    // Parameters 95 and 96 can be written but not read back.
    EXPECT_EQ(set_rx_xlat(port_, 95, 7), 0);
    EXPECT_EQ(port_->rx_param95, 7);
    EXPECT_EQ(get_rx_xlat(port_, 95), -1);
    EXPECT_EQ(set_rx_xlat(port_, 96, 9), 0);
    EXPECT_EQ(get_rx_xlat(port_, 96), -1);

    // These ids can't be set, and of them XL_ACTIVE alone can be read; it gives 1 because earlier
    // nonzero settings switched the full path on.
    for (std::int16_t id : {0, 3, 5, 81, 86, 90, 100, 101, 103}) {
        EXPECT_EQ(set_rx_xlat(port_, id, 1), -1) << id;
        EXPECT_EQ(get_rx_xlat(port_, id), id == XL_ACTIVE ? 1 : -1) << id;
    }
    // The fake driver's usual answer of -1 leaves the setting to the general code. This answer is
    // handed back to the caller instead, and the setting stays as it was.
    line_.set_xlat_answer = ERR_XLAT_REFUSED;
    EXPECT_EQ(set_rx_xlat(port_, XL_EOL, 3), ERR_XLAT_REFUSED);
    EXPECT_EQ(port_->xl.rx_eol_mode, 0);
    port_->rx_ring.buf = line_.ring_buf;
    port_->rx_ring.size = sizeof line_.ring_buf;
}

TEST_F(RxTest, ActiveFlagFollowsTheSettings) {
    EXPECT_EQ(isrxxlat(port_), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_XOFF, 19), 0);
    EXPECT_EQ(port_->xl.rx_xlat_on, 1) << "any nonzero value switches the full path on";
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 0), 0);
    EXPECT_EQ(port_->xl.rx_xlat_on, 0) << "value 0: on only while some setting is active";
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 1), 0);
    // Setting the case to 0 makes the flag be worked out again, and the end-of-line mode still in
    // force keeps it at 1.
    ASSERT_EQ(set_rx_xlat(port_, XL_CASE, 0), 0);
    EXPECT_EQ(port_->xl.rx_xlat_on, 1);
    EXPECT_EQ(get_rx_xlat(port_, XL_ACTIVE), 1);
}

TEST_F(RxTest, SaveRestoreRoundTrip) {
    port_->slot = 3;
    ASSERT_EQ(set_rx_xlat(port_, XL_EOL, 2), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_PAUSE_CHAR, '~'), 0);
    XlatSave save{};
    ASSERT_EQ(save_xlat(port_, &save), 0);
    // This plain copy is what the restored block is compared with, so the check doesn't depend on
    // the layout of XlatSave.
    const XlatSettings before = port_->xl;

    port_->xl.rx_xlat_on = 1;
    port_->xl.rx_timeout = 5000;
    port_->xl.tx_case = XL_UPPER;
    port_->xl.abort_key = 0;
    port_->xl.rx_filter = [](std::int16_t ch, hPORT) { return ch; };
    // The slot is saved along with the settings, so the restore must bring back 3.
    port_->slot = 9;
    port_->rx_pending = {'Q', 1};
    ASSERT_EQ(restore_xlat(port_, &save), 0);
    EXPECT_TRUE(same_settings(port_->xl, before));
    EXPECT_EQ(port_->slot, 3);
    EXPECT_EQ(port_->rx_pending.ch, 'Q') << "held characters are not part of the save";
    EXPECT_EQ(port_->rx_pending.flag, 1);
}

// Both readers set the stored value to 0 as they return it, so a caller that needs the result
// twice must keep it from the first call.
TEST_F(RxTest, StatusReaders) {
    port_->xfer_result = -105;
    EXPECT_EQ(vdx_get_status(port_), -105);
    EXPECT_EQ(vdx_get_status(port_), 0);
    zb_errno.store(-105);
    EXPECT_EQ(vdx_get_errno(), -105);
    EXPECT_EQ(vdx_get_errno(), 0);
}

}  // namespace
