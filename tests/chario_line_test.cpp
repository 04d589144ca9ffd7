// The character layer over real UARTs: two ports on the virtual PC's
// null-modem cable, in interrupt mode with 8192-byte rings. Commands and
// replies cross the line with c_puts/c_waits, translated reads see what
// the remote sent, and carrier watch follows the remote's DTR (wired to DCD).
#include <gtest/gtest.h>

#include <string>

#include "support/uart_fixture.h"

namespace {

uart_test::PairConfig manual_pair() {
    uart_test::PairConfig cfg;
    cfg.machine.manual_clock = true;
    return cfg;
}

TEST(CharioLine, CommandAndReplyThroughTheRings) {
    uart_test::UartPair pair(manual_pair());
    ASSERT_TRUE(pair.ok()) << pair.error;
    ASSERT_EQ(c_puts(pair.a, "ATX3\r\n"), 0);
    EXPECT_EQ(c_waits(pair.b, "ATX3", 5000), 0);
    ASSERT_EQ(c_printf(pair.b, "%s\r\nOK\r\nyy", "noise"), 0);
    EXPECT_EQ(c_waits(pair.a, "OK", 5000), 0);

    // What followed the reply is still there for the translated reader.
    ASSERT_EQ(set_rx_xlat(pair.a, XL_TIMEOUT, 200), 0);
    ASSERT_EQ(set_rx_xlat(pair.a, XL_EOL, 1), 0);
    char line[32];
    EXPECT_EQ(c_gets(pair.a, line, sizeof line - 1, -1), 3);
    EXPECT_STREQ(line, "\nyy") << "CR LF arrives as one LF";
}

TEST(CharioLine, TranslatedBlockArrivesWhole) {
    uart_test::UartPair pair(manual_pair());
    ASSERT_TRUE(pair.ok()) << pair.error;
    std::string text;
    for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i % 10) + "\r\n";  // 4800 bytes
    ASSERT_EQ(set_tx_xlat(pair.a, XL_CASE, XL_UPPER), 0);
    ASSERT_EQ(c_putn(pair.a, static_cast<std::uint32_t>(text.size()), reinterpret_cast<const std::uint8_t*>(text.data())),
              static_cast<std::int32_t>(text.size()));
    ASSERT_EQ(set_rx_xlat(pair.b, XL_TIMEOUT, 1000), 0);
    ASSERT_EQ(set_rx_xlat(pair.b, XL_EOL, 4), 0);  // CR LF becomes CR
    std::string got;
    for (;;) {
        const std::int16_t c = c_getc(pair.b);
        if (c == RX_TIMEOUT) break;
        if (c >= 0) got.push_back(static_cast<char>(c));
    }
    std::string expect;
    for (int i = 0; i < 600; ++i) expect += "LINE " + std::to_string(i % 10) + "\r";
    EXPECT_EQ(got, expect);
}

TEST(CharioLine, CarrierWatchFollowsTheRemote) {
    uart_test::UartPair pair(manual_pair());
    ASSERT_TRUE(pair.ok()) << pair.error;
    ASSERT_EQ(set_rx_xlat(pair.a, XL_CARRIER, 1), 0);
    ASSERT_EQ(set_rx_xlat(pair.a, XL_TIMEOUT, 200), 0);
    EXPECT_EQ(c_getc(pair.a), RX_TIMEOUT) << "carrier up: an ordinary time-out";
    ASSERT_EQ(set_dtr(pair.b, 0), 0);
    ms_pause(110);  // the line change reaches the other UART
    EXPECT_EQ(c_getc(pair.a), RX_NO_CARRIER);
    ASSERT_EQ(set_tx_xlat(pair.a, XL_CARRIER, 1), 0);  // the put checks with its translation on
    EXPECT_EQ(c_putc(pair.a, 'x'), RX_NO_CARRIER);
    EXPECT_EQ(c_waits(pair.a, "OK", 1000), RX_NO_CARRIER);
    ASSERT_EQ(set_dtr(pair.b, 1), 0);
    ms_pause(110);
    EXPECT_EQ(c_getc(pair.a), RX_TIMEOUT);
}

}  // namespace
