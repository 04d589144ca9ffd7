// Our ZMODEM sender and receiver on the two ends of the in-process
// null-modem cable at a high UART clock multiple with RTS/CTS flow control,
// set as `xfer --flow rts` sets it: the receiver throttles with RTS when its
// ring passes the high-water mark (the engines read with c_waitc, and a disk
// write holds RTS down too), the sender obeys CTS through the modem-status
// routine. The transfer completes byte-exact: the remote is let go again,
// the transmitter never stops for good, and what the cable holds after an
// RTS drop fits in the ring above its high-water mark. Both ends on one
// machine, and each on its own (two PCs on the cable), each way.
#include "caravel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/transfer_dirs.h"
#include "support/uart_fixture.h"
#include "support/zmodem_receive.h"
#include "uart/uart8250.h"

namespace {

// Far beyond what either end's host thread keeps pace with, so that the
// ring fills and the throttle works all through the transfer.
constexpr double kClock = lrzsz::sanitized() ? 64 : 1024;
constexpr std::size_t kSize = lrzsz::sanitized() ? (256u << 10) : (2u << 20);
constexpr std::intptr_t kFlowRts = 0x20;  // XL_FLOW: obey CTS, throttle with RTS

struct Row {
    const char* name;
    bool two_machines;
    bool a_sends;  // else B sends to A
};

class PairFlow : public transfer_test::SrcDstTest<::testing::TestWithParam<Row>> {};

TEST_P(PairFlow, ZmodemWithRtsCtsAtHighMultipleIsExact) {
    const Row row = GetParam();
    const std::string data = lrzsz::random_data(kSize, 41);
    apptest::write_file(src + "/f.bin", data);
    ASSERT_TRUE(lrzsz::change_dir(dst));

    uart_test::PairConfig pc;
    pc.clock_multiple = kClock;
    pc.interrupts = false;
    pc.two_machines = row.two_machines;
    uart_test::UartPair pair(pc);
    ASSERT_TRUE(pair.ok()) << pair.error;
    for (hPORT p : {pair.a, pair.b}) {
        const auto on = p == pair.a ? pair.on_a() : pair.on_b();
        ASSERT_EQ(install_ipr(p, IPR_RX, nullptr, uart_test::kRingSize), 0);
        ASSERT_EQ(install_ipr(p, IPR_TX, nullptr, uart_test::kRingSize), 0);
        ASSERT_EQ(install_ipr(p, IPR_MODEM, nullptr, 0), 0);
        ASSERT_EQ(install_isr(p, p == pair.a ? uart_test::kIrqA : uart_test::kIrqB, nullptr), 0);
        ASSERT_EQ(set_rx_xlat(p, XL_FLOW, kFlowRts), 0);
        ASSERT_EQ(set_tx_xlat(p, XL_FLOW, kFlowRts), 0);
    }
    hPORT sender = row.a_sends ? pair.a : pair.b;
    hPORT receiver = row.a_sends ? pair.b : pair.a;
    kbd_clear_ = 1;  // both engines hold it at 1; neither thread writes it then
    ASSERT_EQ(fqueue(0, (src + "/f.bin").c_str()), 0);

    std::int16_t sent = -1;
    std::thread tx([&] {
        const auto on = row.a_sends ? pair.on_a() : pair.on_b();
        sent = fsend(sender, 0, XFER_PROTO_ZMODEM, 8192, nullptr);
    });
    std::int16_t received = -1;
    {
        const auto on = row.a_sends ? pair.on_b() : pair.on_a();
        received = xfer_support::zmodem_receive_direct(receiver);
        if (received != 0) (void)set_dtr(receiver, 0);  // a sender still streaming sees its carrier go
    }
    tx.join();

    EXPECT_EQ(sent, 0) << "xfer_result " << sender->xfer_result;
    EXPECT_EQ(received, 0) << "xfer_result " << receiver->xfer_result << "; receiver flow_state "
                           << receiver->flow_state << ", sender flow_state " << sender->flow_state
                           << " tx_active " << sender->tx_active;
    EXPECT_TRUE(apptest::read_file(dst + "/f.bin") == data) << "byte-exact";
    EXPECT_EQ(receiver->flow_state & FS_THROTTLED_MASK, 0) << "the remote is let go at the end";
}

INSTANTIATE_TEST_SUITE_P(Pairs, PairFlow,
                         ::testing::Values(Row{"one_machine", false, true}, Row{"two_machines_a_to_b", true, true},
                                           Row{"two_machines_b_to_a", true, false}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
