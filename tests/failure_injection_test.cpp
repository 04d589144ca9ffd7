// Every platform file and heap call of a whole transfer failed in turn: for
// each engine, one receive from and one send to a real peer on an exec:
// line, counted once, then run again once per call with that call failing.
// Only the documented outcomes pass: success with a byte-exact file, or a
// failure reported by the return value and xfer_result; no block or file
// handle left behind; a partial file kept or deleted as the keep-partial
// setting says; every run over well within the time-outs.
#include "caravel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/call_faults.h"
#include "support/lrzsz.h"
#include "vpc/machine/machine.h"

namespace {

using call_faults::Call;

// Fast lines, slower for our receivers under the sanitizers (the peer's
// output is buffered ahead of them).
constexpr double kClockSend = 32;
constexpr double kClockReceive = lrzsz::sanitized() ? 1 : 8;
// Larger than the transfer buffer, so that reads and writes repeat; whole
// XMODEM-1K blocks, so that XMODEM's padding leaves it byte-exact.
constexpr std::size_t kFileSize = 5 * 1024;
constexpr std::uint16_t kBuffer = XFER_MIN_BUFFER;
// One run (its peer included) ends well within this.
constexpr auto kRunLimit = std::chrono::seconds(lrzsz::thread_sanitized() ? 40 : 20);
constexpr int kPeerWaitMs = 10000;

enum class Partial {
    Deleted,  // a failed reception leaves no file
    Kept,     // a failed reception may leave the file's beginning
};

// One engine against one peer program. The peers read or write "f.bin" in
// their own directory.
struct EngineCase {
    const char* label;
    std::int16_t protocol;
    const char* receive_peer;  // sends f.bin to us
    const char* send_peer;     // takes what we send into f.bin; null: no send row
    bool send_peer_exits;      // the send peer ends by itself after the file
    bool text;                 // the file is text (a text transfer translates control bytes)
    // What a send delivers past the file: 0 nothing; n: our XMODEM
    // sender's padding, a SUB and NULs up to a multiple of n bytes.
    std::size_t pad_to;
    Partial partial;
    // Sets the engine up for the run (block made before counting starts).
    void (*setup)(hPORT port, bool receiving, Partial partial);
};

void zmodem_setup(hPORT port, bool, Partial partial) {
    ASSERT_EQ(zmodem_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(zmodem_set(port, XPARM_ZM_CHAR_TIMEOUT, 2000), 0);
    ASSERT_EQ(zmodem_set(port, XPARM_KEEP_PARTIAL, partial == Partial::Kept ? 1 : 0), 0);
}

void ascii_setup(hPORT port, bool receiving, Partial) {
    ASSERT_EQ(ascii_set(port, XPARM_INIT, 0), 0);
    if (receiving) {
        // The peer writes the whole file at once; a moment of silence after
        // it ends the capture (longer under the sanitizers, whose stalls
        // could pass for the end).
        ASSERT_EQ(ascii_set(port, XPARM_TIMEOUT, lrzsz::sanitized() ? 1000 : 250), 0);
        ASSERT_EQ(ascii_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin")), 0);
    }
}

void kermit_setup(hPORT port, bool, Partial partial) {
    ASSERT_EQ(kermit_set(port, XPARM_INIT, 0), 0);
    ASSERT_EQ(kermit_set(port, XPARM_KEEP_PARTIAL, partial == Partial::Kept ? 1 : 0), 0);
}

// bplus_host, the host side of a B Plus session, as a program on the line
// (under AddressSanitizer it must accept the line's preload library ahead
// of the sanitizer's runtime).
const std::string kBplusHost = std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" '") +
                               CARAVEL_BINARY_DIR + "/bplus_host'";
const std::string kBplusHostSends = kBplusHost + " send f.bin";
const std::string kBplusHostTakes = kBplusHost + " receive --as f.bin";

void bplus_setup(hPORT port, bool, Partial) { ASSERT_EQ(b_set(port, XPARM_INIT, 0), 0); }

void xmodem_setup(hPORT port, bool receiving, Partial) {
    ASSERT_EQ(xmodem_set(port, XPARM_INIT, 0), 0);
    if (receiving) {
        ASSERT_EQ(xmodem_set(port, XPARM_FILENAME, reinterpret_cast<std::intptr_t>("f.bin")), 0);
    }
}

constexpr const char* kCatWhenReady =
    "i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; cat f.bin; sleep 10";

const EngineCase kEngines[] = {
    {"zmodem", XFER_PROTO_ZMODEM, "sz -q f.bin", "rz -q -y", true, false, 0, Partial::Deleted, zmodem_setup},
    {"zmodem_keep_partial", XFER_PROTO_ZMODEM, "sz -q f.bin", nullptr, true, false, 0, Partial::Kept, zmodem_setup},
    // G-Kermit with names as they are (-P).
    {"kermit", XFER_PROTO_KERMIT, "gkermit -i -q -P -s f.bin", "gkermit -i -q -r", true, false, 0, Partial::Deleted,
     kermit_setup},
    {"kermit_keep_partial", XFER_PROTO_KERMIT, "gkermit -i -q -P -s f.bin", nullptr, true, false, 0, Partial::Kept,
     kermit_setup},
    // The XMODEM family: YMODEM's batch receive (block 0), XMODEM-1K both
    // ways (the family's one sender: rb answers the end of a batch seconds
    // late, which would make every YMODEM send row slow).
    {"ymodem", XFER_PROTO_YMODEM, "sb -q f.bin", nullptr, true, false, 0, Partial::Kept, xmodem_setup},
    {"xmodem_1k", XFER_PROTO_XMODEM_1K, "sx -q -k f.bin", "rx -q -c f.bin", true, false, 1024, Partial::Kept,
     xmodem_setup},
    // B Plus keeps a partial download (a later session may resume it).
    {"bplus", XFER_PROTO_BPLUS_2, kBplusHostSends.c_str(), kBplusHostTakes.c_str(), true, false, 0, Partial::Kept,
     bplus_setup},
    // A capture keeps what it has when it ends early. cat waits for the
    // file "go" (made once the port is ready: bytes that reach a UART
    // before its rings are installed overflow its FIFO).
    {"ascii", XFER_PROTO_ASCII, kCatWhenReady, "cat > f.bin", false, true, 0, Partial::Kept, ascii_setup},
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.label; }

// What one run left behind.
struct Outcome {
    std::int16_t result = 0;       // fsend's / freceive's (fqueue's when it refused)
    std::int16_t xfer_result = 0;
    bool queued = true;            // send: fqueue took the file
    std::uint32_t calls = 0;
    bool failed = false;           // the chosen call was made
    Call failed_call = Call::open;
    std::size_t live_blocks = 0;   // after the port was closed
    int open_files = 0;            // after the transfer
    std::chrono::steady_clock::duration took{};
    std::string trace;
    std::string peer_file;         // what the peer has (send) after the run
    std::string line_output;       // send: what the UART handed to the line
    bool ours_exists = false;      // receive: our f.bin
    std::string ours;
};

// Where two files first differ, for a failure message.
std::string difference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

std::string describe(const Outcome& r) {
    std::string s = "result " + std::to_string(r.result) + ", xfer_result " + std::to_string(r.xfer_result);
    if (r.failed) s += std::string(", failed call: ") + call_name(r.failed_call);
    return s + "; calls: " + r.trace;
}

class FailureInjection : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
        data_ = GetParam().text ? lrzsz::text_data(kFileSize, 42)
                                : lrzsz::random_data(kFileSize / 2, 41) + lrzsz::text_data(kFileSize - kFileSize / 2, 42);
    }

    // One whole receive from the peer into a fresh directory, the call
    // numbered fail_at failing (0: none), with disk_room bytes left on the
    // disk (negative: no limit).
    Outcome receive(std::uint32_t fail_at, std::int64_t disk_room = -1) {
        Outcome run;
        const std::string ours = apptest::make_temp_dir(), theirs = apptest::make_temp_dir();
        apptest::write_file(theirs + "/f.bin", data_);
        const auto start = std::chrono::steady_clock::now();
        {
            vpc::Machine machine{};
            lrzsz::PeerLine line(theirs, GetParam().receive_peer, kClockReceive);
            EXPECT_TRUE(line.ok()) << line.error();
            if (!line.ok()) return run;
            hPORT port = line.port();
            watch_carrier(port);
            GetParam().setup(port, true, GetParam().partial);
            apptest::write_file(theirs + "/go", "");  // the port is ready
            injector_.arm(fail_at);
            vpc::set_disk_write_limit(disk_room);
            run.result = lrzsz::in_dir(ours, [&] { return freceive(port, GetParam().protocol, kBuffer, nullptr); });
            vpc::set_disk_write_limit(-1);
            run.xfer_result = port->xfer_result;
            run.open_files = injector_.open_files();
        }
        finish(run, start);
        run.ours_exists = apptest::file_exists(ours + "/f.bin");
        if (run.ours_exists) run.ours = apptest::read_file(ours + "/f.bin");
        apptest::remove_tree(ours);
        apptest::remove_tree(theirs);
        return run;
    }

    // One whole send of f.bin to the peer, queued and sent with the call
    // numbered fail_at failing (0: none).
    Outcome send(std::uint32_t fail_at) {
        Outcome run;
        const std::string ours = apptest::make_temp_dir(), theirs = apptest::make_temp_dir();
        apptest::write_file(ours + "/f.bin", data_);
        const std::string path = ours + "/f.bin";
        const auto start = std::chrono::steady_clock::now();
        {
            vpc::Machine machine{};
            lrzsz::PeerLine line(theirs, GetParam().send_peer, kClockSend);
            EXPECT_TRUE(line.ok()) << line.error();
            if (!line.ok()) return run;
            hPORT port = line.port();
            watch_carrier(port);
            GetParam().setup(port, false, GetParam().partial);
            injector_.arm(fail_at);
            run.result = fqueue(0, path.c_str());
            if (run.result != 0) {
                run.queued = false;
                EXPECT_EQ(a_queue[0], nullptr) << "a refused first file leaves no queue";
            } else {
                run.result = fsend(port, 0, GetParam().protocol, kBuffer, nullptr);
                run.xfer_result = port->xfer_result;
                EXPECT_EQ(a_queue[0], nullptr) << "fsend consumes the queue";
            }
            run.open_files = injector_.open_files();
            if (run.queued && run.result == 0) wait_for_peer(line, theirs + "/f.bin");
            run.line_output = line.line_output();
        }
        finish(run, start);
        const std::string got = theirs + "/f.bin";
        if (apptest::file_exists(got)) run.peer_file = apptest::read_file(got);
        apptest::remove_tree(ours);
        apptest::remove_tree(theirs);
        return run;
    }

    // After a send that reports success: the peer may still be storing the
    // last bytes. Waits for its exit, or for the whole file from a peer that
    // does not end by itself.
    void wait_for_peer(const lrzsz::PeerLine& line, const std::string& got) {
        if (GetParam().send_peer_exits) {
            EXPECT_EQ(line.peer_status(kPeerWaitMs), 0) << "the peer's exit status";
            return;
        }
        for (int i = 0; i < kPeerWaitMs / 20; ++i) {
            if (apptest::file_exists(got) && apptest::read_file(got).size() >= sent_data().size()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Watches the carrier, as xfer does: a peer that has gone (its exec:
    // line's carrier drops) ends every wait at once.
    static void watch_carrier(hPORT port) {
        for (int i = 0; i < 500 && get_dcd(port) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(get_dcd(port), 1) << "the peer's line is up";
        ASSERT_EQ(set_tx_xlat(port, XL_CARRIER, 1), 0);
    }

    // Takes the books once the port is closed and the machine gone.
    void finish(Outcome& run, std::chrono::steady_clock::time_point start) {
        run.took = std::chrono::steady_clock::now() - start;
        run.calls = injector_.calls();
        run.failed = injector_.failed();
        run.failed_call = injector_.failed_call();
        run.live_blocks = injector_.live_blocks();
        run.trace = injector_.trace();
    }

    // The outcomes every run must have, failing or not.
    void check_common(const Outcome& run) {
        EXPECT_EQ(run.live_blocks, 0u) << "blocks allocated and never freed";
        EXPECT_EQ(run.open_files, 0) << "files left open";
        EXPECT_LT(run.took, kRunLimit) << "the run outlasted its time-outs";
        // A failure is reported by the result; a success leaves no failure
        // behind in xfer_result.
        if (run.result == 0) {
            EXPECT_EQ(run.xfer_result, 0) << "success with a failure in xfer_result";
        }
    }

    void check_receive(const Outcome& run) {
        SCOPED_TRACE(describe(run));
        check_common(run);
        // A file that cannot be closed may not hold what was written (a full
        // disk at the last flush): no engine takes it for a complete one.
        if (run.failed && run.failed_call == Call::close) {
            EXPECT_NE(run.result, 0) << "a failed close is a failed reception";
            EXPECT_NE(run.xfer_result, 0) << "a failed close is reported in xfer_result";
        }
        if (run.result == 0) {
            EXPECT_TRUE(run.ours_exists && run.ours == data_)
                << "a completed reception is byte-exact: " << difference(run.ours, data_);
            return;
        }
        if (!run.ours_exists) return;
        const bool delete_failed = run.failed && run.failed_call == Call::remove;
        if (GetParam().partial == Partial::Deleted && !delete_failed) {
            ADD_FAILURE() << "the partial file is deleted without keep-partial";
        }
        EXPECT_TRUE(run.ours.size() <= data_.size() && data_.compare(0, run.ours.size(), run.ours) == 0)
            << "what is kept is the file's beginning (" << run.ours.size() << " bytes)";
    }

    // What the peer holds after a complete send.
    std::string sent_data() const {
        std::string d = data_;
        if (const std::size_t block = GetParam().pad_to; block != 0) {
            d.push_back('\x1A');
            d.resize((d.size() + block - 1) / block * block, '\0');
        }
        return d;
    }

    void check_send(const Outcome& run) {
        SCOPED_TRACE(describe(run));
        check_common(run);
        if (run.result == 0) {
            // ASCII puts the file on the line as it is: where a byte went
            // missing, before the line boundary (what the UART handed to the
            // line differs too) or after it.
            const std::string line = GetParam().protocol == XFER_PROTO_ASCII
                                         ? "; the UART handed the line " + difference(run.line_output, sent_data())
                                         : "";
            EXPECT_TRUE(run.peer_file == sent_data())
                << "a completed send arrived byte-exact: " << difference(run.peer_file, sent_data()) << line;
        }
    }

    // `run(0)` with no call failing, then `run(i)` with call i failing for
    // every call the clean run made; `check` judges each outcome.
    template <typename Run, typename Check>
    void fail_each_call_in_turn(Run run, Check check) {
        const Outcome clean = run(0);
        {
            SCOPED_TRACE("no call failing");
            check(clean);
            ASSERT_EQ(clean.result, 0);
        }
        ASSERT_GT(clean.calls, 0u);
        for (std::uint32_t i = 1; i <= clean.calls; ++i) {
            SCOPED_TRACE("call " + std::to_string(i) + " of " + std::to_string(clean.calls) + " failing");
            const Outcome failed = run(i);
            EXPECT_TRUE(failed.failed) << "the same run makes the same calls";
            check(failed);
        }
    }

    call_faults::Injector injector_;
    std::string data_;
};

TEST_P(FailureInjection, EveryCallOfAReceiveFailedInTurn) {
    fail_each_call_in_turn([this](std::uint32_t i) { return receive(i); },
                           [this](const Outcome& run) { check_receive(run); });
}

// A write that stores fewer bytes than asked (a full disk) fails the
// reception, whether the disk fills in mid-file or at the file's last write.
TEST_P(FailureInjection, ADiskThatFillsUpFailsTheReceive) {
    for (const std::int64_t room : {static_cast<std::int64_t>(kFileSize / 2), static_cast<std::int64_t>(kFileSize - 1)}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        const Outcome run = receive(0, room);
        EXPECT_NE(run.result, 0) << "a file cut short by a full disk is not a success";
        EXPECT_NE(run.xfer_result, 0);
        check_receive(run);
    }
}

TEST_P(FailureInjection, EveryCallOfASendFailedInTurn) {
    if (GetParam().send_peer == nullptr) GTEST_SKIP() << "another row of this engine sends";
    fail_each_call_in_turn([this](std::uint32_t i) { return send(i); },
                           [this](const Outcome& run) { check_send(run); });
}

INSTANTIATE_TEST_SUITE_P(Engines, FailureInjection, ::testing::ValuesIn(kEngines),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
