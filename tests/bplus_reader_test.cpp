// The B Plus reader and sender against a scripted host: what the host sends
// is prepared in advance, what the terminal answers is recorded. The
// virtual clock is manual, so time-outs pass without waiting.
#include "caravel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bplus/bplus.h"
#include "support/app_process.h"
#include "support/lrzsz.h"
#include "support/zmodem_fake.h"
#include "tools/bplus_host/host.h"
#include "vpc/machine/machine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::pair<std::int16_t, std::intptr_t>> g_events;
std::int16_t record(hPORT, std::int16_t code, std::intptr_t value) {
    g_events.emplace_back(code, value);
    return 0;
}
int count_of(std::int16_t code, std::intptr_t value) {
    int n = 0;
    for (const auto& e : g_events) n += e.first == code && e.second == value;
    return n;
}

// A packet as a host puts it on the line: every C0 and C1 control quoted,
// the check by the host's own functions.
Bytes host_packet(std::uint8_t seq, std::uint8_t type, const Bytes& data, bool crc, bool damaged = false) {
    Bytes w{BP_DLE, 'B', static_cast<std::uint8_t>('0' + seq), type};
    std::uint16_t c = crc ? 0xFFFF : 0;
    auto add = [&](std::uint8_t b) {
        c = crc ? bplus_host::crc16(c, b) : bplus_host::checksum(static_cast<std::uint8_t>(c), b);
    };
    auto quote = [&](std::uint8_t b) {
        if (b < 0x20) {
            w.push_back(BP_DLE);
            w.push_back(static_cast<std::uint8_t>(b + 0x40));
        } else if (b >= 0x80 && b < 0xA0) {
            w.push_back(BP_DLE);
            w.push_back(static_cast<std::uint8_t>(b - 0x80 + 0x60));
        } else {
            w.push_back(b);
        }
    };
    add(w[2]);
    add(type);
    for (std::uint8_t b : data) {
        quote(b);
        add(b);
    }
    w.push_back(BP_ETX);
    add(BP_ETX);
    if (damaged) c ^= 0x01;
    if (crc) quote(static_cast<std::uint8_t>(c >> 8));
    quote(static_cast<std::uint8_t>(c));
    return w;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class BReader : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        port = zfake::open_port();
        ASSERT_EQ(b_set(port, XPARM_INIT, 0), 0);
        st = port->bplus;
        st->rx = &st->received;
        st->protocol = XFER_PROTO_BPLUS_2;
        // The terminal quotes every byte it can: the C0 and C1 controls.
        std::memset(st->quote, 1, 0x20);
        std::memset(st->quote + 0x80, 1, 0x20);
        xr.callback = record;
        port->xfer = &xr;
        (void)set_rx_xlat(port, XL_TIMEOUT, st->timeout);
    }
    void TearDown() override {
        port->xfer = nullptr;
        (void)b_set(port, XPARM_RELEASE, 0);
        zfake::close_port(port);
    }
    // The terminal has accepted packet `seq` last (and says so on ENQ).
    void accepted(std::uint8_t seq) { st->sequence = st->last_seen = seq; }
    void crc(bool on) { st->effect[BP_CM] = on ? 1 : 0; }
    BpPacket* data_packet(std::size_t n, std::uint8_t fill) {
        std::memset(&out, 0, sizeof out);
        out.type = 'N';
        std::memset(out.data, fill, n);
        out.length = static_cast<std::uint16_t>(n);
        return &out;
    }

    vpc::Machine machine{vpc::MachineConfig{.manual_clock = true}};
    hPORT port = nullptr;
    BplusState* st = nullptr;
    XferRecord xr{};
    BpPacket rec{};
    BpPacket out{};
};

// A packet spoilt on the line is NAKed; the host's ENQ that follows is
// answered with the packet accepted before it, so the host sends the
// spoilt one again.
TEST_F(BReader, SpoiltPacketIsNotTakenAsSeen) {
    crc(true);
    accepted(4);
    zfake::push(cat({host_packet(5, 'N', {1, 2, 3}, true, true), {BP_ENQ}, host_packet(5, 'N', {1, 2, 3}, true)}));
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(rec.type, 'N');
    EXPECT_EQ(rec.sequence, 5);
    EXPECT_EQ(zfake::wire, (Bytes{BP_NAK, BP_DLE, '4'})) << "ENQ answered with the packet accepted last";
    EXPECT_EQ(st->last_seen, 5);
    EXPECT_EQ(count_of(XFER_CRC_ERROR, 0), 1);
}

// A download: the terminal has nothing in flight, so an acknowledgement
// that comes (the host's answer to a NAK that the line turned into ENQ)
// names none of its packets; the ENQ that follows is still answered with
// the packet accepted last, and the host sends the next one.
TEST_F(BReader, StrayAcknowledgementDoesNotChangeWhatWasAccepted) {
    accepted(1);
    zfake::push({BP_DLE, '2'});
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(rec.type, 0) << "only an acknowledgement was read";
    zfake::push(cat({{BP_ENQ}, host_packet(2, 'N', {5}, false)}));
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(zfake::wire, (Bytes{BP_DLE, '1'})) << "ENQ answered with the packet accepted last";
    EXPECT_EQ(rec.sequence, 2);
}

TEST_F(BReader, RepeatedPacketIsAcknowledgedAgainAndNotHandedOn) {
    accepted(2);
    zfake::push(cat({host_packet(2, 'N', {9}, false), host_packet(3, 'N', {7}, false)}));
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(rec.sequence, 3);
    ASSERT_EQ(rec.length, 1);
    EXPECT_EQ(rec.data[0], 7);
    EXPECT_EQ(zfake::wire, (Bytes{BP_DLE, '2'}));
}

TEST_F(BReader, PacketTwoAheadIsNaked) {
    accepted(9);
    zfake::push(cat({host_packet(1, 'N', {1}, false), host_packet(0, 'N', {2}, false)}));
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(rec.sequence, 0) << "9 + 1 wraps to 0";
    EXPECT_EQ(zfake::wire, (Bytes{BP_NAK}));
}

TEST_F(BReader, ExpectedPacketBeginsAtTheDigit) {
    accepted(0);
    Bytes p = host_packet(1, 'T', {'D', 'B', 'x'}, false);
    zfake::push(Bytes(p.begin() + 2, p.end()));
    ASSERT_EQ(bp_read_(port, &rec, true), 0);
    EXPECT_EQ(rec.type, 'T');
    EXPECT_EQ(rec.length, 3);
    EXPECT_TRUE(zfake::wire.empty()) << "the reader never acknowledges what it accepts";
}

TEST_F(BReader, SilentHostEndsWithTimeoutAfterTheResynchronisation) {
    const std::uint32_t t0 = GETTICKCOUNT();
    EXPECT_EQ(bp_read_(port, &rec, false), -1);
    EXPECT_EQ(port->xfer_result, XFER_TIMEOUT);
    EXPECT_EQ(zfake::wire, (Bytes{BP_ENQ, BP_ENQ}));
    // One character time-out, then ten in the resynchronisation.
    const std::uint32_t waited = GETTICKCOUNT() - t0;
    EXPECT_GE(waited, 11u * 10000u - 55u);
    EXPECT_LT(waited, 12u * 10000u);
}

TEST_F(BReader, EighteenthErrorEndsTheRead) {
    zfake::push(Bytes(18, BP_ETX));
    EXPECT_EQ(bp_read_(port, &rec, false), -1);
    EXPECT_EQ(port->xfer_result, -1);
    EXPECT_EQ(zfake::wire, Bytes(17, BP_NAK));
    EXPECT_EQ(count_of(XFER_TIMEOUT, 19), 1);
    EXPECT_EQ(rec.type, 0);
}

TEST_F(BReader, DataCapacity) {
    accepted(0);
    zfake::push(cat({host_packet(1, 'N', Bytes(1028, 0x41), false), host_packet(1, 'N', Bytes(1027, 0x42), false)}));
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(rec.length, 1027);
    EXPECT_EQ(rec.data[1026], 0x42);
    EXPECT_EQ(zfake::wire.front(), BP_NAK) << "1028 data bytes are too many";
}

TEST_F(BReader, NoiseCannotHoldTheReadForEver) {
    zfake::push(Bytes(3 * BP_IDLE_NOISE, 'x'));
    EXPECT_EQ(bp_read_(port, &rec, false), -1);
    EXPECT_EQ(std::count(zfake::wire.begin(), zfake::wire.end(), BP_NAK), 3);
    EXPECT_TRUE(zfake::feed.empty());
}

// Every data byte value, and check bytes of every kind, under both checks:
// what the sender quotes the reader takes back unchanged.
TEST_F(BReader, EveryByteAndEveryCheckRoundTrips) {
    for (bool use_crc : {false, true}) {
        crc(use_crc);
        std::set<std::uint8_t> check_bytes;
        for (int v = 0; v < 256; ++v) {
            zfake::wire.clear();
            BpPacket* p = data_packet(1, static_cast<std::uint8_t>(v));
            p->data[0] = static_cast<std::uint8_t>(v);
            st->outstanding = 0;
            st->effect[BP_WS] = 1;
            accepted(static_cast<std::uint8_t>(v % 10));
            ASSERT_EQ(bp_send_packet_(port, p), 0);
            const Bytes sent = zfake::wire;
            // After DLE "B" seq type: only the closing ETX goes unquoted.
            int raw_controls = 0;
            for (std::size_t i = 4; i < sent.size(); ++i) {
                if (sent[i] == BP_DLE) ++i;
                else raw_controls += sent[i] < 0x20 || (sent[i] >= 0x80 && sent[i] < 0xA0);
            }
            EXPECT_EQ(raw_controls, 1) << "value " << v;
            check_bytes.insert(sent.back());
            // The same bytes read back as the host's packet.
            zfake::wire.clear();
            zfake::push(sent);
            accepted(static_cast<std::uint8_t>(v % 10));
            ASSERT_EQ(bp_read_(port, &rec, false), 0) << "value " << v;
            ASSERT_EQ(rec.length, 1);
            EXPECT_EQ(rec.data[0], v);
            EXPECT_TRUE(zfake::wire.empty());
        }
        EXPECT_GT(check_bytes.size(), 20u);
    }
}

// ---- sending --------------------------------------------------------------------

// With WS in effect 1 two packets may be unacknowledged; the third waits
// for one read.
TEST_F(BReader, WindowOfOneHoldsTheThirdPacket) {
    st->effect[BP_WS] = 1;
    accepted(0);
    zfake::push({BP_DLE, '1'});
    ASSERT_EQ(bp_send_packet_(port, data_packet(10, 1)), 0);
    ASSERT_EQ(bp_send_packet_(port, data_packet(10, 2)), 0);
    EXPECT_EQ(st->outstanding, 2);
    EXPECT_EQ(zfake::feed.size(), 2u) << "nothing read yet";
    ASSERT_EQ(bp_send_packet_(port, data_packet(10, 3)), 0);
    EXPECT_TRUE(zfake::feed.empty());
    EXPECT_EQ(st->outstanding, 2);
    EXPECT_EQ(st->sequence, 3);
}

// An acknowledgement that names none of our packets frees no room in the
// window: the next packet waits for one that does.
TEST_F(BReader, WindowHoldsUntilARealAcknowledgement) {
    st->effect[BP_WS] = 0;
    accepted(0);
    ASSERT_EQ(bp_send_packet_(port, data_packet(10, 1)), 0);
    zfake::wire.clear();
    zfake::push({BP_DLE, '7', BP_DLE, '1'});
    ASSERT_EQ(bp_send_packet_(port, data_packet(10, 2)), 0);
    EXPECT_TRUE(zfake::feed.empty()) << "both acknowledgements read before packet 2 went out";
    EXPECT_EQ(zfake::wire[2], '2');
    EXPECT_EQ(st->outstanding, 1);
}

// The host's acknowledgement settles the packet it names and those before.
TEST_F(BReader, AcknowledgementSettlesEverythingBeforeIt) {
    st->effect[BP_WS] = 3;
    accepted(7);
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(bp_send_packet_(port, data_packet(5, i)), 0);
    EXPECT_EQ(st->outstanding, 4);
    // Packets 8, 9, 0 and 1 are out; 3 is none of them, 0 the third.
    zfake::push({BP_DLE, '3', BP_DLE, '0'});
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(st->outstanding, 4);
    ASSERT_EQ(bp_read_(port, &rec, false), 0);
    EXPECT_EQ(st->outstanding, 1);
    zfake::push({BP_DLE, '1'});
    EXPECT_EQ(bp_wait_acks_(port), 0);
    EXPECT_EQ(st->outstanding, 0);
}

// A NAK: ENQ ENQ; the host answers twice with the last packet it took; the
// packets after it go out again, unchanged.
TEST_F(BReader, NakLeadsToResendOfWhatTheHostMissed) {
    crc(true);
    st->effect[BP_WS] = 2;
    accepted(0);
    std::vector<Bytes> sent;
    for (std::uint8_t fill : {0xA1, 0xA2, 0xA3}) {
        zfake::wire.clear();
        ASSERT_EQ(bp_send_packet_(port, data_packet(20, fill)), 0);
        sent.push_back(zfake::wire);
    }
    zfake::wire.clear();
    zfake::push({BP_NAK, BP_DLE, '1', BP_DLE, '1', BP_DLE, '3'});
    EXPECT_EQ(bp_wait_acks_(port), 0);
    EXPECT_EQ(zfake::wire, cat({{BP_ENQ, BP_ENQ}, sent[1], sent[2]})) << "packets 2 and 3 sent again as they were";
    EXPECT_EQ(st->outstanding, 0);
    EXPECT_EQ(count_of(XFER_NAK_RCVD, 0), 1);
}

TEST_F(BReader, FailurePacketWhileSendingEndsAsRemoteCancel) {
    st->effect[BP_WS] = 0;
    accepted(4);
    ASSERT_EQ(bp_send_packet_(port, data_packet(5, 1)), 0);
    zfake::wire.clear();
    // The host gives up; its failure packet is taken whatever its number.
    zfake::push(host_packet(8, 'F', {'A'}, false));
    EXPECT_EQ(bp_send_packet_(port, data_packet(5, 2)), -1);
    EXPECT_EQ(port->xfer_result, XFER_REMOTE_CANCEL);
    EXPECT_EQ(zfake::wire, (Bytes{BP_DLE, '8'})) << "acknowledged, and nothing more sent";
    EXPECT_EQ(bp_send_failure_(port, BP_FAIL_ABORT), 0);
    EXPECT_EQ(zfake::wire.size(), 2u) << "no failure packet of our own after the host's";
}

TEST_F(BReader, OneFailurePacketPerSession) {
    accepted(3);
    zfake::push({BP_DLE, '4'});
    EXPECT_EQ(bp_send_failure_(port, BP_FAIL_ABORT), 0);
    const Bytes f = zfake::wire;
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{BP_DLE, 'B', '4', 'F', 'A'}));
    EXPECT_EQ(bp_send_failure_(port, BP_FAIL_UNKNOWN), 0);
    EXPECT_EQ(zfake::wire, f);
}

TEST_F(BReader, ResyncWithNoRetriesGivesUpAtOnce) {
    st->retries = 0;
    zfake::push({BP_DLE, '1', BP_DLE, '1'});
    EXPECT_EQ(bp_resync_(port), XFER_TIMEOUT);
    EXPECT_EQ(zfake::feed.size(), 4u);
}

// What the host had in flight when asked, a packet or a noise burst, comes
// before its answer: passed over, its "DLE B digit" no answer. Time-outs
// count, and so does a line that never stops.
TEST_F(BReader, ResyncPassesOverWhatWasInFlight) {
    st->retries = 3;
    Bytes in_flight = host_packet(3, 'N', Bytes(600, 0x41), true);
    in_flight.insert(in_flight.end(), {'x', BP_DLE, 'y', '5', BP_DLE, '6', BP_DLE, BP_DLE, '6'});
    zfake::push(in_flight);
    EXPECT_EQ(bp_resync_(port), 0);
    EXPECT_EQ(st->resync_ack, 6);
    EXPECT_TRUE(zfake::feed.empty()) << "both answers read";
    zfake::push({'a', 'b', 'c'});
    EXPECT_EQ(bp_resync_(port), XFER_TIMEOUT) << "three time-outs after the noise";
    zfake::push(cat({Bytes(3 * BP_IDLE_NOISE, 'x'), Bytes{BP_DLE, '1', BP_DLE, '1'}}));
    EXPECT_EQ(bp_resync_(port), XFER_TIMEOUT) << "noise without end";
}

// ---- whole sessions against a script ----------------------------------------------------

class BScriptedSession : public BReader {
protected:
    void SetUp() override {
        BReader::SetUp();
        dir = apptest::make_temp_dir();
        old_dir = lrzsz::cwd();
        ASSERT_TRUE(lrzsz::change_dir(dir));
        port->xfer = nullptr;
        (void)b_set(port, XPARM_RELEASE, 0);
    }
    void TearDown() override {
        (void)lrzsz::change_dir(old_dir);
        apptest::remove_tree(dir);
        BReader::TearDown();
    }
    // A download session as freceive runs it, on the scripted feed.
    std::int16_t receive() {
        XferRecord rx{};
        EXPECT_EQ(c_calloc_(&rx, 4096), 0);
        rx.callback = record;
        port->xfer = &rx;
        const std::int16_t r = bplus_xfer(port, XFER_PROTO_BPLUS_2, 4096, record);
        (void)ffreebuf_(&rx);
        port->xfer = nullptr;
        return r;
    }
    static Bytes plus_packet(std::uint8_t cm) {
        Bytes p(17, 0);
        p[0] = p[1] = 1;
        p[2] = 8;
        p[3] = cm;
        return p;
    }
    std::string dir, old_dir;
};

// Our acknowledgement of the terminal's "+" is lost; the host goes on with
// TD, which the terminal reads while it still waits for that
// acknowledgement. TD settles the "+" and is handled, not dropped.
TEST_F(BScriptedSession, PacketDuringTheWaitForThePlusAcknowledgement) {
    zfake::push(cat({host_packet(1, '+', plus_packet(0), false), host_packet(3, 'T', {'D', 'B', 'a', '.', 't'}, false),
                     host_packet(4, 'N', {'h', 'i'}, false), host_packet(5, 'T', {'C'}, false)}));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(port->xfer_result, 0);
    EXPECT_EQ(apptest::read_file(dir + "/a.t"), "hi");
    // The answer to ENQ, our "+", then the acknowledgements of TD, N and TC.
    const Bytes acks(zfake::wire.end() - 6, zfake::wire.end());
    EXPECT_EQ(acks, (Bytes{BP_DLE, '3', BP_DLE, '4', BP_DLE, '5'}));
}

TEST_F(BScriptedSession, UnknownTransferSubtypeInADownloadSendsFailureN) {
    zfake::push(cat({host_packet(1, 'T', {'D', 'B', 'x'}, false), host_packet(2, 'T', {'Z'}, false),
                     Bytes{BP_DLE, '3'}}));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(port->xfer_result, -1);
    const Bytes tail(zfake::wire.end() - 7, zfake::wire.end());
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 5), (Bytes{BP_DLE, 'B', '3', 'F', 'N'}));
    EXPECT_EQ(std::count(zfake::wire.begin(), zfake::wire.end(), 'F'), 1) << "one failure packet";
}

}  // namespace
