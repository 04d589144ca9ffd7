// A port record with a scripted line under it, for the character I/O tests.
//
// The record comes from port_alloc(); its current operations and driver
// slots are test functions: received bytes come from a receive ring the test
// fills (the same descriptor the interrupt layer uses, so look-ahead and
// wrap can be tested), every written byte is logged with the BIOS tick at
// which it went out, and the modem-status inputs (CTS, DSR, DCD) are plain
// flags. A manual-clock machine gives exact tick counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace chario_test {

struct Written {
    std::int16_t ch;
    std::uint32_t tick;
};

struct FakeLine {
    std::vector<Written> written;
    bool cts = true, dsr = true, dcd = true;
    int dcd_drops_after = -1;     // >= 0: DCD reads true that many more times, then false
    int tx_room = -1;             // >= 0: bytes the transmitter takes before it is held full
    int rts_raised = 0, dtr_raised = 0;
    int raised_with_interrupts_on = 0;  // RTS or DTR raised outside pc_disable()
    int txstarts = 0;
    bool echo = false;            // the remote echoes every written byte
    std::int16_t set_xlat_answer = -1;
    std::uint8_t ring_buf[64] = {};
};

inline FakeLine* g_line = nullptr;

inline std::uint16_t ring_count(const Ring& r) {
    const std::uint16_t h = r.head.load(), t = r.tail.load();
    return h >= t ? static_cast<std::uint16_t>(h - t) : static_cast<std::uint16_t>(r.size - (t - h));
}

// Appends bytes as the interrupt side would (head moves).
inline void ring_put(hPORT port, const std::string& bytes) {
    Ring& r = port->rx_ring;
    for (unsigned char c : bytes) {
        const std::uint16_t h = r.head.load();
        r.buf[h] = c;
        r.head.store(static_cast<std::uint16_t>((h + 1) % r.size));
    }
}

// What the ring holds, oldest first.
inline std::string ring_contents(hPORT port) {
    std::string s;
    const Ring& r = port->rx_ring;
    for (std::uint16_t t = r.tail.load(); t != r.head.load(); t = static_cast<std::uint16_t>((t + 1) % r.size)) {
        s.push_back(static_cast<char>(r.buf[t]));
    }
    return s;
}

inline std::int16_t fake_rxstat(hPORT port) { return static_cast<std::int16_t>(ring_count(port->rx_ring)); }

inline std::int16_t fake_read(hPORT port) {
    Ring& r = port->rx_ring;
    const std::uint16_t t = r.tail.load();
    const std::int16_t c = r.buf[t];
    r.tail.store(static_cast<std::uint16_t>((t + 1) % r.size));
    return c;
}

inline std::int16_t fake_txstat(hPORT) { return g_line->tx_room != 0 ? 1 : 0; }

inline std::int16_t fake_write(hPORT port, std::int16_t ch) {
    g_line->written.push_back({ch, pc_bios_ticks()});
    if (g_line->tx_room > 0) --g_line->tx_room;
    if (g_line->echo) ring_put(port, std::string(1, static_cast<char>(ch & 0xFF)));
    return 0;
}

// The ring version's flush: c_getc with translation and display off, up to
// n characters, stopping at the first that is not there.
inline std::int16_t fake_rxflush(hPORT port, std::uint16_t n) {
    const std::uint16_t saved_on = port->xl.rx_xlat_on;
    port->xl.rx_xlat_on = 0;
    std::int16_t count = 0;
    while (static_cast<std::uint16_t>(count) < n && c_getc(port) >= 0) ++count;
    port->xl.rx_xlat_on = saved_on;
    return count;
}

inline std::int16_t fake_txflush(hPORT, std::uint16_t) { return 0; }

inline void fake_txstart(hPORT) { ++g_line->txstarts; }

inline std::int16_t fake_drv_get(hPORT, std::int16_t id) {
    switch (id) {
    case UPARM_CTS: return g_line->cts ? 1 : 0;
    case UPARM_DSR: return g_line->dsr ? 1 : 0;
    case UPARM_DCD:
        if (g_line->dcd_drops_after == 0) g_line->dcd = false;
        if (g_line->dcd_drops_after > 0) --g_line->dcd_drops_after;
        return g_line->dcd ? 1 : 0;
    default: return -1;
    }
}

inline std::int16_t fake_drv_set(hPORT, std::int16_t id, std::int16_t value) {
    if (id == UPARM_RTS && value == 1) ++g_line->rts_raised;
    if (id == UPARM_DTR && value == 1) ++g_line->dtr_raised;
    if ((id == UPARM_RTS || id == UPARM_DTR) && value == 1 && pc_interrupts_enabled()) {
        ++g_line->raised_with_interrupts_on;
    }
    return 0;
}

inline std::int16_t fake_set_xlat(hPORT, std::int16_t, std::intptr_t) { return g_line->set_xlat_answer; }
inline std::intptr_t fake_get_xlat(hPORT, std::int16_t) { return -1; }

// Wires the receive side of `port` to `line`: its ring, the fake receive
// status and read, the modem-line reads, and Esc as the abort key.
inline void wire_fake_receive(hPORT port, FakeLine& line) {
    port->rx_ring.buf = line.ring_buf;
    port->rx_ring.size = sizeof line.ring_buf;
    port->op_rxstat = fake_rxstat;
    port->op_read = fake_read;
    port->drv_get = fake_drv_get;
    port->xl.abort_key = vpc::KEY_ESC;
}

// Fixture: a manual-clock machine and one fake port in the state u8250_init
// and c_open_ leave (abort key Esc, display hook conoutc), with a 64-byte
// receive ring.
class FakePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        tick_last = 0;
        kbd_clear_ = 0;
        g_line = &line_;
        port_ = port_alloc();
        ASSERT_NE(port_, nullptr);
        Port* p = port_;
        p->rx_ring.buf = line_.ring_buf;
        p->rx_ring.size = sizeof line_.ring_buf;
        p->op_rxstat = fake_rxstat;
        p->op_read = fake_read;
        p->op_txstat = fake_txstat;
        p->op_write = fake_write;
        p->op_rxflush = fake_rxflush;
        p->op_txflush = fake_txflush;
        p->op_puts = c_puts_;
        p->op_putn = c_putn_;
        p->drv_get = fake_drv_get;
        p->drv_set = fake_drv_set;
        p->drv_set_rx_xlat = fake_set_xlat;
        p->drv_get_rx_xlat = fake_get_xlat;
        p->drv_set_tx_xlat = fake_set_xlat;
        p->drv_get_tx_xlat = fake_get_xlat;
        p->xon_char.store(17);
        p->xoff_char.store(19);
        p->xl.abort_key = vpc::KEY_ESC;
        p->echo_fn = conoutc;
    }
    void TearDown() override {
        port_->rx_ring.buf = nullptr;  // the test owns the ring's bytes
        port_free(port_);
        g_line = nullptr;
        machine_.reset();
    }

    // The bytes written so far, as a string.
    std::string written() const {
        std::string s;
        for (const Written& w : line_.written) s.push_back(static_cast<char>(w.ch & 0xFF));
        return s;
    }

    std::unique_ptr<vpc::Machine> machine_;
    FakeLine line_;
    hPORT port_ = nullptr;
};

}  // namespace chario_test
