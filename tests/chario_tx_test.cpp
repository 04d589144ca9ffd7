// Transmit path: end-of-line modes, case and 8-bit drop, pause character
// and pacing measured in ticks, echo wait, output flow-control waits with
// the abort key, carrier check, the string and block puts, c_printf and the
// transmit parameters.
#include "chario_fake_port.h"

using namespace chario_test;

namespace {

// Sets options on a port wired to a fake line, sends text through the put calls and compares the
// bytes that reached the line, the return code and, for pacing, the tick of each byte. The
// fixture's port_ and line_ are shared by the steps of a test, so a setting stays in force until a
// later step changes it, and the table-driven tests reset what their rows depend on. Where Esc has
// to end a wait, the key is pushed before the put, because the put does not return until its wait
// is over.
class TxTest : public FakePortTest {};

TEST_F(TxTest, NoSettingsIsTheRawPut) {
    EXPECT_EQ(c_puts(port_, "AT\r"), 0);
    EXPECT_EQ(written(), "AT\r");
    EXPECT_EQ(istxxlat(port_), 0);
    EXPECT_EQ(port_->tx_pending.ch, 0) << "the raw path keeps no last character";
}

// Modes 1 and 3 can't decide about a CR until the next character is known, so the CR is held back.
// With "A\r" nothing follows and only "A" goes out, while "\rX" in mode 3 releases the CR
// unchanged. Mode 6 looks backwards instead: in "A\n\n" the first LF becomes CR LF, but the
// second, which follows an LF, goes out as it is.
TEST_F(TxTest, EndOfLineModesOnTheSequencesThatTellThemApart) {
    struct Row { std::uint16_t mode; std::string in, out; };
    const std::vector<Row> rows = {
        {1, "A\rB", "A\nB"},       {1, "\r\n", "\r\n"},      {1, "A\r", "A"},
        {1, "\r\r\n", "\n\r\n"},   {2, "\r", "\r\n"},        {2, "\n", "\n"},
        {3, "\r\n", "\n"},         {3, "\r\r", "\r\r"},      {3, "\rX", "\rX"},
        {3, "A\r", "A"},           {4, "\r\n", "\r"},        {4, "\n", "\n"},
        {5, "\n", "\r"},           {5, "\r\n", "\r\n"},      {6, "A\n\n", "A\r\n\n"},
        {6, "\r", "\r"},           {7, "\r\n", " "},         {7, "A\rB\nC", "A B C"},
        {8, "A\r\nB", "AB"},       {0, "\r\n", "\r\n"},      {9, "\r\n", "\r\n"},
    };
    for (const Row& r : rows) {
        line_.written.clear();
        // A character held or remembered from the previous row would change how this row's first
        // CR or LF is treated.
        port_->tx_pending = {};
        ASSERT_EQ(set_tx_xlat(port_, XL_EOL, r.mode), 0);
        // Set by hand so that the row for mode 0, which asks for no change, is also sent with
        // translation switched on.
        port_->xl.tx_xlat_on = 1;
        EXPECT_EQ(c_puts(port_, r.in.c_str()), 0);
        EXPECT_EQ(written(), r.out) << "mode " << r.mode << " input " << ::testing::PrintToString(r.in);
        // Even after a trailing CR no character stays marked as held once c_puts is done, so it
        // can't leak into the next string.
        EXPECT_EQ(port_->tx_pending.flag, 0);
    }
}

// Tick by tick: "a" goes out at 0 and "t" at 1, and the delay after "t" ends at 2. The pause
// character then costs 10 + 1 ticks, so "z" goes out at 13. Its delay ends at 14, and the dropped
// 0xE9 still costs one more, giving 15.
TEST_F(TxTest, ModemPacing) {
    ASSERT_EQ(set_tx_xlat(port_, XL_CASE, XL_UPPER), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_STRIP8, 1), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_TIMEOUT, 50), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_PAUSE_DELAY, 500), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_PAUSE_CHAR, '~'), 0);
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_puts(port_, "at~z\xE9"), 0);
    ASSERT_EQ(written(), "ATZ") << "the pause character and the 8-bit character are not sent";
    // 50 ms is one tick; 500 ms are ten ticks, plus the tick of the
    // character delay.
    EXPECT_EQ(line_.written[0].tick - t0, 0u);
    EXPECT_EQ(line_.written[1].tick - t0, 1u);
    EXPECT_EQ(line_.written[2].tick - t0, 13u);
    EXPECT_EQ(pc_bios_ticks() - t0, 15u) << "dropped characters are paced too";
}

// "A" goes out at 0 and the CR one tick later. The long delay replaces the ordinary character
// delay after the CR and is not added to it: 1 + 19 = 20, where adding both would put "B" at 21.
TEST_F(TxTest, DelayAfterOneCharacter) {
    ASSERT_EQ(set_tx_xlat(port_, XL_AFTER_CHAR, 13), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_AFTER_DELAY, 1000), 0);
    ASSERT_EQ(set_tx_xlat(port_, XL_TIMEOUT, 50), 0);
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_puts(port_, "A\rB"), 0);
    ASSERT_EQ(written(), "A\rB");
    EXPECT_EQ(line_.written[1].tick - t0, 1u);
    EXPECT_EQ(line_.written[2].tick - t0, 20u) << "1000 ms after the CR: 19 ticks";
}

TEST_F(TxTest, EchoWait) {
    ASSERT_EQ(set_tx_xlat(port_, XL_ECHO, 1), 0);
    // The echo wait is bounded by the receive time-out, not by the transmit XL_TIMEOUT, which is
    // the delay between characters.
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 1000), 0);
    const std::uint32_t t0 = pc_bios_ticks();
    EXPECT_EQ(c_putc(port_, 'A'), XFER_TIMEOUT) << "remote silent";
    EXPECT_EQ(pc_bios_ticks() - t0, 19u);
    // The byte is already on the line when the time-out is reported, so a caller that repeats the
    // put after XFER_TIMEOUT sends it twice.
    EXPECT_EQ(written(), "A");

    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 0), 0);
    const std::uint32_t t1 = pc_bios_ticks();
    EXPECT_EQ(c_putc(port_, 'B'), XFER_TIMEOUT) << "time-out 0 checks once";
    EXPECT_EQ(pc_bios_ticks(), t1);

    // From here the fake line answers each byte with its echo, so the puts succeed and must take
    // those echoes out of the receive ring themselves.
    line_.echo = true;
    line_.written.clear();
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 1000), 0);
    EXPECT_EQ(c_puts(port_, "OK\xE9"), 0) << "8-bit characters are echoed as bytes too";
    EXPECT_EQ(written(), "OK\xE9");
    EXPECT_EQ(ring_contents(port_), "") << "the echoes are consumed";
}

TEST_F(TxTest, EchoWaitAbort) {
    ASSERT_EQ(set_tx_xlat(port_, XL_ECHO, 1), 0);
    ASSERT_EQ(set_rx_xlat(port_, XL_TIMEOUT, 1000), 0);
    // The remote stays silent, so the wait for the echo of "A" is what meets the key. "B" is never
    // tried.
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_puts(port_, "AB"), RX_USER_ABORT);
    EXPECT_EQ(written(), "A") << "the failing character ends the string";
}

TEST_F(TxTest, FlowControlWaitWithAbortKey) {
    // Run with both values of kbd_clear_, since a put that simply left it at 0 or at 1 would pass
    // with one of them.
    for (std::int16_t outside : {0, 1}) {
        kbd_clear_ = outside;
        ASSERT_EQ(set_rx_xlat(port_, XL_FLOW, 0x10), 0);  // obey XON/XOFF
        // Nothing in the test sends an XON, so the pushed Esc is what ends the wait. The character
        // is not written.
        port_->flow_state.store(FS_HELD_XOFF);
        vpc::key_push(vpc::KEY_ESC);
        EXPECT_EQ(c_putc(port_, 'A'), RX_USER_ABORT);
        EXPECT_EQ(kbd_clear_, outside) << "kbd_clear_ gets its old value back";
        EXPECT_EQ(written(), "");
    }
    // With the transmit interrupt enabled the interrupt side holds output:
    // no wait here.
    port_->int_enabled = 0x02;
    // The port is still held by XOFF here. The put succeeds at once because holding the output is
    // left to the interrupt side.
    EXPECT_EQ(c_putc(port_, 'B'), 0);
    EXPECT_EQ(written(), "B");
}

TEST_F(TxTest, FlowControlWaitsForCtsAndDsr) {
    ASSERT_EQ(set_rx_xlat(port_, XL_FLOW, 0x60), 0);  // obey CTS and DSR
    line_.cts = false;
    // CTS stays down for the whole call, so only the key can end this wait.
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_putc(port_, 'A'), RX_USER_ABORT);
    line_.cts = true;
    line_.dsr = false;
    ASSERT_EQ(set_tx_xlat(port_, XL_CARRIER, 1), 0);
    line_.dcd = false;
    // Both reasons to give up are present at the same time, which fixes their order: the carrier
    // is looked at before the keyboard.
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(c_putc(port_, 'A'), RX_NO_CARRIER) << "carrier loss wins over the abort key";
    EXPECT_EQ(written(), "");
}

TEST_F(TxTest, CarrierCheckBeforeWriting) {
    ASSERT_EQ(set_tx_xlat(port_, XL_CARRIER, 1), 0);
    EXPECT_EQ(get_tx_xlat(port_, XL_CARRIER), 1);
    EXPECT_EQ(c_puts(port_, "AB"), 0);
    line_.dcd = false;
    EXPECT_EQ(c_puts(port_, "CD"), RX_NO_CARRIER);
    const std::uint8_t block[] = {'E', 'F'};
    // A block put that fails returns the error code, not the number of bytes sent so far, which
    // would be 0 here.
    EXPECT_EQ(c_putn(port_, 2, block), RX_NO_CARRIER);
    EXPECT_EQ(written(), "AB");
}

// With only the carrier watch on, a put skips the translation steps: what
// it writes, returns and keeps as the last character must be what the full
// path gives (an identity filter sends the same puts through it).
TEST_F(TxTest, CarrierWatchAloneIsTheFullPathOnItsOwn) {
    struct Row {
        const char* name;
        std::string bytes;
        bool carrier;
    };
    const Row rows[] = {
        {"text", "AT\r\n", true},
        {"every high byte", std::string("\x80\xE9\xFF\0", 4), true},
        {"carrier down", "xyz", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string wrote[2];
        std::int32_t result[2];
        std::uint16_t last[2];
        // The bool doubles as the array index: 0 holds the results of the short path, 1 those of
        // the full path.
        for (const bool full : {false, true}) {
            line_.written.clear();
            line_.dcd = row.carrier;
            // Cleared on each pass, or the last character kept by the first pass could hide that
            // the second one stored none.
            port_->tx_pending.ch = 0;
            ASSERT_EQ(set_tx_xlat(port_, XL_CARRIER, 1), 0);
            // Returns each character unchanged, so installing it alters the path taken but not the
            // bytes. Having no captures, the lambda converts to the plain function pointer that
            // tx_filter needs.
            const tx_filter_fn same = [](hPORT, std::int16_t ch) { return ch; };
            port_->xl.tx_filter = full ? same : nullptr;
            // The length is passed explicitly because one row holds a NUL, at which c_puts would
            // stop.
            result[full] = c_putn(port_, static_cast<std::uint32_t>(row.bytes.size()),
                                  reinterpret_cast<const std::uint8_t*>(row.bytes.data()));
            wrote[full] = written();
            last[full] = port_->tx_pending.ch;
        }
        EXPECT_EQ(wrote[0], wrote[1]);
        EXPECT_EQ(wrote[0], row.carrier ? row.bytes : "");
        EXPECT_EQ(result[0], result[1]);
        EXPECT_EQ(last[0], last[1]);
    }
}

// A block put is the single puts of its bytes, stopping at the first that
// fails: the same bytes out, the same result and the same last character,
// with the carrier lost before any byte of the block (it is seen at the
// byte it drops before), with and without a translation that holds a
// character back, with output flow control obeyed by an interrupt-driven
// and by a polled transmitter.
TEST_F(TxTest, BlockPutIsTheSinglePutsOfItsBytes) {
    constexpr std::uint16_t kTxInterrupt = 0x02;  // IER's transmit-interrupt bit in int_enabled
    struct Row {
        const char* name;
        bool carrier_watch;
        std::int16_t eol;        // XL_EOL mode, 0 none
        // One DCD read is spent per byte in the plain rows, so a value of 5 lets five bytes out
        // and the sixth put sees the loss.
        int drop_after;          // DCD reads that stay true, -1 never drops
        std::uint16_t flow;      // flow_mode: FLOW_OBEY_CTS or 0
        std::uint16_t enabled;   // int_enabled
        int room = -1;           // bytes the transmitter takes before output is held, -1 all
    };
    const Row rows[] = {
        {"raw", false, 0, -1, 0, 0},
        {"carrier watch", true, 0, -1, 0, 0},
        {"carrier lost at once", true, 0, 0, 0, 0},
        {"carrier lost after one", true, 0, 1, 0, 0},
        {"carrier lost inside", true, 0, 5, 0, 0},
        {"carrier lost at the last", true, 0, 8, 0, 0},
        {"CR to CR LF", true, 2, -1, 0, 0},
        {"CR to CR LF, carrier lost after the CR", true, 2, 3, 0, 0},
        {"CTS obeyed, interrupt transmitter", false, 0, -1, FLOW_OBEY_CTS, kTxInterrupt},
        {"CTS obeyed, interrupt transmitter, carrier lost inside", true, 0, 5, FLOW_OBEY_CTS, kTxInterrupt},
        {"CTS obeyed, polled transmitter, carrier lost inside", true, 0, 5, FLOW_OBEY_CTS, 0},
        {"CTS obeyed, output held after 4, carrier lost meanwhile", true, 0, 7, FLOW_OBEY_CTS, kTxInterrupt, 4},
    };
    // Nine bytes with a lone CR, a CR LF pair, high bytes and a final NUL. The explicit length
    // keeps that NUL in the string.
    const std::string block = std::string("ab\r\x80\xFFz\r\n\0", 9);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string wrote[2];
        std::int32_t result[2];
        std::uint16_t last[2];
        for (const bool single : {false, true}) {
            line_.written.clear();
            line_.dcd = true;
            line_.dcd_drops_after = row.drop_after;
            port_->tx_pending = {};
            ASSERT_EQ(set_tx_xlat(port_, XL_CARRIER, row.carrier_watch ? 1 : 0), 0);
            ASSERT_EQ(set_tx_xlat(port_, XL_EOL, row.eol), 0);
            // Stored directly because setting flow 0 through set_tx_xlat leaves
            // FLOW_DISCARD_THROTTLED on, as the Parameters test shows.
            port_->flow_mode.store(row.flow);
            port_->int_enabled = row.enabled;
            line_.tx_room = row.room;
            if (single) {
                std::int32_t r = 0;
                std::uint32_t i = 0;
                // Stops at the first failing put, as the block put must. The cast makes bytes such
                // as 0x80 negative, the form in which c_putc takes them.
                for (; i < block.size() && r == 0; ++i) r = c_putc(port_, static_cast<std::int8_t>(bytes[i]));
                // Mirrors c_putn's result: the count when all bytes went out, 9 for this block,
                // otherwise the error of the put that failed.
                result[1] = r == 0 ? static_cast<std::int32_t>(i) : r;
            } else {
                result[0] = c_putn(port_, static_cast<std::uint32_t>(block.size()), bytes);
            }
            wrote[single] = written();
            last[single] = port_->tx_pending.ch;
        }
        EXPECT_EQ(wrote[0], wrote[1]);
        EXPECT_EQ(result[0], result[1]);
        EXPECT_EQ(last[0], last[1]);
        // Four bytes fit, so "ab\r\x80" goes out. The remaining good DCD reads are used up while
        // output is held, and the put then ends with the carrier loss instead of waiting on.
        if (row.room >= 0) {
            EXPECT_EQ(wrote[0], block.substr(0, static_cast<std::size_t>(row.room)));
            // Rows with an end-of-line mode are left out: an added LF makes the output differ from
            // a prefix of the block. For them the comparison of the two ways of sending has to do.
            EXPECT_EQ(result[0], RX_NO_CARRIER);
        } else if (row.drop_after >= 0 && row.eol == 0) {
            EXPECT_EQ(wrote[0], block.substr(0, static_cast<std::size_t>(row.drop_after)));
        }
    }
    line_.dcd_drops_after = -1;
    line_.tx_room = -1;
    port_->flow_mode.store(0);
    port_->int_enabled = 0;
}

TEST_F(TxTest, PutsAndPutnStartTheTransmitter) {
    port_->op_txstart = fake_txstart;
    // The hold bit is set beforehand to see that a put clears it while leaving the running bit
    // alone.
    port_->tx_active.store(TXA_HOLD | TXA_RUNNING);
    EXPECT_EQ(c_puts(port_, "xy"), 0);
    // One start per call, not one per character: two characters were put.
    EXPECT_EQ(line_.txstarts, 1);
    EXPECT_EQ(port_->tx_active.load(), TXA_RUNNING) << "the hold bit is cleared";
    const std::uint8_t block[] = {0, 0xFF, 'z'};
    // On success c_putn returns the byte count, whereas c_puts returns 0. NUL and 0xFF are
    // ordinary data in a block.
    EXPECT_EQ(c_putn(port_, 3, block), 3);
    EXPECT_EQ(line_.txstarts, 2);
    EXPECT_EQ(written(), std::string("xy\0\xFFz", 5));
    EXPECT_EQ(c_putn(port_, 0, block), 0);
}

TEST_F(TxTest, HighByteOfSignedBytesReachesTheHooks) {
    // Static because the hook has to be a function pointer, so its lambda can't capture a local.
    // It therefore outlives the test and is cleared before use.
    static std::vector<std::int16_t> shown;
    shown.clear();
    echo_fn_t show = [](hPORT, std::int16_t ch) { shown.push_back(ch); };
    ASSERT_EQ(set_tx_xlat(port_, XL_DISPLAY, reinterpret_cast<std::intptr_t>(show)), 0);
    EXPECT_EQ(c_puts(port_, "a\xE9"), 0);
    // 0xE9 is -23 as a signed byte and is widened with its sign, so a hook sees 0xFFE9. A hook
    // that wants the plain byte has to mask it.
    EXPECT_EQ(shown, (std::vector<std::int16_t>{'a', static_cast<std::int16_t>(0xFFE9)}));
    tx_filter_fn upper_half = [](hPORT, std::int16_t ch) -> std::int16_t { return static_cast<std::int16_t>(ch + 1); };
    port_->xl.tx_filter = upper_half;
    EXPECT_EQ(c_putc(port_, 'a'), 0);
    EXPECT_EQ(written().back(), 'b');
}

TEST_F(TxTest, PrintfShortAndLong) {
    EXPECT_EQ(c_printf(port_, "ATDT%s\r\n", "5551234"), 0);
    EXPECT_EQ(written(), "ATDT5551234\r\n");
    line_.written.clear();
    // With the angle brackets 602 characters go out, and the result is still 0, not a length as
    // with the C library's printf.
    const std::string longtext(600, 'x');
    EXPECT_EQ(c_printf(port_, "<%s>", longtext.c_str()), 0);
    EXPECT_EQ(written(), "<" + longtext + ">") << "a long text is sent whole";
}

TEST_F(TxTest, Parameters) {
    ASSERT_EQ(set_tx_xlat(port_, XL_FLOW, 0x90), 0);
    EXPECT_EQ(get_tx_xlat(port_, XL_FLOW), 0x90);
    // Writing 0 clears the XON/XOFF bit 0x10 of the earlier 0x90 but not bit 0x80, which can be
    // cleared only by storing to flow_mode directly, as done further down.
    ASSERT_EQ(set_tx_xlat(port_, XL_FLOW, 0), 0);
    EXPECT_EQ(port_->flow_mode.load(), FLOW_DISCARD_THROTTLED) << "discard-while-throttled stays on";
    EXPECT_EQ(port_->xl.tx_xlat_on, 1) << "flow mode bit 0x80 keeps the translation active";

    struct Row { std::int16_t id; std::uint16_t XlatSettings::*field; };
    const std::vector<Row> rows = {
        {XL_EOL, &XlatSettings::tx_eol_mode},        {XL_CASE, &XlatSettings::tx_case},
        {XL_STRIP8, &XlatSettings::tx_strip8},       {XL_TIMEOUT, &XlatSettings::tx_char_delay},
        {XL_AFTER_DELAY, &XlatSettings::tx_after_delay}, {XL_AFTER_CHAR, &XlatSettings::tx_after_char},
        {XL_PAUSE_DELAY, &XlatSettings::tx_pause_delay}, {XL_PAUSE_CHAR, &XlatSettings::tx_pause_char},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(set_tx_xlat(port_, r.id, 0x12345), 0) << r.id;
        EXPECT_EQ(port_->xl.*r.field, 0x2345) << "low 16 bits, id " << r.id;
        EXPECT_EQ(get_tx_xlat(port_, r.id), 0x2345) << r.id;
        // Put back to 0 so that no setting is left to make istxxlat answer 1 at the end of the
        // test.
        ASSERT_EQ(set_tx_xlat(port_, r.id, 0), 0);
    }
    // Ids that can't be set. XL_ACTIVE is the one among them that can be read, and it gives 1
    // because flow mode bit 0x80 is still on.
    for (std::int16_t id : {0, 3, 5, 6, 7, 81, 88, 95, 96, 100, 102}) {
        EXPECT_EQ(set_tx_xlat(port_, id, 1), -1) << id;
        EXPECT_EQ(get_tx_xlat(port_, id), id == XL_ACTIVE ? 1 : -1) << id;
    }
    port_->flow_mode.store(0);
    // No set call comes between the store and this query, so the answer is worked out from the
    // current settings.
    EXPECT_EQ(istxxlat(port_), 0);
    port_->xl.tx_filter = [](hPORT, std::int16_t ch) { return ch; };
    EXPECT_EQ(istxxlat(port_), 0) << "the filter does not count";
    port_->xl.xlat_flags = XF_RX_DISPLAY;
    EXPECT_EQ(istxxlat(port_), 1) << "receive flags count";
    // When the driver refuses, its code is handed to the caller and the setting keeps its old
    // value.
    line_.set_xlat_answer = ERR_XLAT_REFUSED;
    EXPECT_EQ(set_tx_xlat(port_, XL_CASE, XL_UPPER), ERR_XLAT_REFUSED);
    EXPECT_EQ(port_->xl.tx_case, 0);
}

}  // namespace
