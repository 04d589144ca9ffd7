// One transfer between our own two engines on the null-modem pair.
#include "support/pair_transfer.h"

#include <thread>

namespace transfer_test {

::testing::AssertionResult carriers_up(const uart_test::UartPair& pair, bool watch_sender) {
    if (!pair.ok()) return ::testing::AssertionFailure() << pair.error;
    if (!pair.wait_for_carriers()) return ::testing::AssertionFailure() << "both ends' carrier is up";
    if (watch_sender) (void)set_tx_xlat(pair.a, XL_CARRIER, 1);
    // Binds this thread to port B's machine until the function returns.
    const auto on = pair.on_b();
    (void)set_tx_xlat(pair.b, XL_CARRIER, 1);
    kbd_clear_ = 1;
    return ::testing::AssertionSuccess();
}

std::string PairOutcome::describe() const {
    return "sender " + std::to_string(sent) + "/" + std::to_string(sender_result) + ", receiver " +
           std::to_string(received) + "/" + std::to_string(receiver_result);
}

PairOutcome run_transfer(const uart_test::UartPair& pair, std::int16_t protocol,
                         const std::function<std::int16_t(hPORT)>& receive, bool hang_up) {
    // The two threads share this struct but write different fields: the sender thread sets sent,
    // this one sets received.
    PairOutcome o;
    std::thread tx([&] {
        const auto on = pair.on_a();
        o.sent = fsend(pair.a, 0, protocol, 8192, nullptr);
    });
    {
        const auto on = pair.on_b();
        o.received = receive(pair.b);
        // The drop comes before the join, because a sender still retrying may end only once its
        // carrier goes.
        if (hang_up && o.received != 0) (void)set_dtr(pair.b, 0);
    }
    // After the join neither engine is running, so both ports' results can be read without a race.
    tx.join();
    o.sender_result = pair.a->xfer_result;
    o.receiver_result = pair.b->xfer_result;
    return o;
}

void expect_outcome(const PairOutcome& o, Expect expect) {
    if (!o.receiver_ok()) {
        // A receive routine that returned non-zero while its port's xfer_result stayed 0 is caught
        // here.
        EXPECT_NE(o.receiver_result, 0) << "a failed reception is reported";
    }
    if (o.sender_ok()) {
        // A sender at 0/0 with a receiver at 0/5 fails here, while a failed sender beside a good
        // receiver passes.
        EXPECT_TRUE(o.receiver_ok()) << "the sender never claims success alone";
    } else {
        EXPECT_NE(o.sender_result, 0);
    }
    switch (expect) {
    case Expect::Complete: EXPECT_TRUE(o.sender_ok() && o.receiver_ok()); break;
    // Both sides must fail; one failing alone is not enough.
    case Expect::Fail:
        EXPECT_FALSE(o.receiver_ok());
        EXPECT_FALSE(o.sender_ok());
        break;
    case Expect::Either: break;
    }
}

}  // namespace transfer_test
