// One file transfer between our own two engines on the ends of the
// in-process null-modem pair (port A sends, port B receives), as the line
// fault tests of every engine run it, and the checks they all make of how
// it ended. What the received file must hold is each engine's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "caravel.h"
#include "support/uart_fixture.h"

namespace transfer_test {

// What a fault row expects of the transfer as a whole.
enum class Expect { Complete, Either, Fail };

// Success when the pair opened and both carriers came up; then carrier
// watch is on at the receiving end (and at the sending end with
// `watch_sender`) and the keyboard-setting global is held at 1, the value
// both engines give it, so that neither thread writes it.
::testing::AssertionResult carriers_up(const uart_test::UartPair& pair, bool watch_sender = true);

struct PairOutcome {
    std::int16_t sent = 0;             // fsend's result
    std::int16_t received = 0;         // the receive routine's result
    std::int16_t sender_result = 0;    // each port's xfer_result afterwards
    std::int16_t receiver_result = 0;

    bool sender_ok() const { return sent == 0 && sender_result == 0; }
    bool receiver_ok() const { return received == 0 && receiver_result == 0; }
    // "sender <result>/<xfer_result>, receiver <result>/<xfer_result>"
    std::string describe() const;
};

// Sends the queued file from pair.a with `protocol` in a thread of its own
// while `receive` runs on pair.b in this one (each thread bound to its
// end's machine). With `hang_up`, a receiver
// that gave up drops DTR, so that a sender still trying sees its carrier go.
PairOutcome run_transfer(const uart_test::UartPair& pair, std::int16_t protocol,
                         const std::function<std::int16_t(hPORT)>& receive, bool hang_up = true);

// The checks every engine's fault row makes whatever the file holds: each
// side that failed says so, the sender never claims success alone, and the
// row's expectation holds.
void expect_outcome(const PairOutcome& o, Expect expect);

}  // namespace transfer_test
