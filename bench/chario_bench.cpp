// Host cost per byte of the character path: c_getc and c_putc with no
// translation (what every transfer engine pays per byte) and with every
// translation that costs no wall time switched on (filter, 8-bit drop, case,
// end-of-line mode, monitor hooks, receive time-out, echo back, output flow
// control checks). The port's operations are in-memory rings, so the figures
// are the layer's own cost. Printed as ns per byte and as the ratio of the
// translated to the untranslated path.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace {

constexpr std::uint16_t RING = 4096;

std::uint8_t g_ring[RING];
std::uint64_t g_sink = 0;

std::int16_t rxstat(hPORT p) {
    const std::uint16_t h = p->rx_ring.head.load(), t = p->rx_ring.tail.load();
    return static_cast<std::int16_t>(h >= t ? h - t : RING - (t - h));
}
std::int16_t rd(hPORT p) {
    const std::uint16_t t = p->rx_ring.tail.load();
    p->rx_ring.tail.store(static_cast<std::uint16_t>((t + 1) % RING));
    return g_ring[t];
}
std::int16_t txstat(hPORT) { return 1; }
std::int16_t wr(hPORT, std::int16_t ch) {
    g_sink += static_cast<std::uint16_t>(ch);
    return 0;
}
std::int16_t drv_get(hPORT, std::int16_t) { return 1; }
std::int16_t monitor(std::int16_t ch, hPORT) { g_sink += static_cast<std::uint16_t>(ch); return 0; }
std::int16_t rx_filter(std::int16_t ch, hPORT) { return ch; }
std::int16_t tx_filter(hPORT, std::int16_t ch) { return ch; }

void refill(hPORT p) {
    p->rx_ring.tail.store(0);
    p->rx_ring.head.store(RING - 1);
}

double ns_per_byte_getc(hPORT p, int rounds) {
    std::uint64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        refill(p);
        for (int i = 0; i < RING - 1; ++i) g_sink += static_cast<std::uint16_t>(c_getc(p));
        bytes += RING - 1;
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return ns / static_cast<double>(bytes);
}

double ns_per_byte_putc(hPORT p, int rounds) {
    std::uint64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < RING - 1; ++i) (void)c_putc(p, static_cast<std::int16_t>(g_ring[i]));
        bytes += RING - 1;
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return ns / static_cast<double>(bytes);
}

void translate_everything(hPORT p) {
    (void)set_rx_xlat(p, XL_FILTER, reinterpret_cast<std::intptr_t>(rx_filter));
    (void)set_rx_xlat(p, XL_STRIP8, 1);
    (void)set_rx_xlat(p, XL_CASE, XL_UPPER);
    (void)set_rx_xlat(p, XL_EOL, 1);
    (void)set_rx_xlat(p, XL_MONITOR1, reinterpret_cast<std::intptr_t>(monitor));
    (void)set_rx_xlat(p, XL_TIMEOUT, 1000);
    (void)set_rx_xlat(p, XL_ECHO, 1);
    p->xl.tx_filter = tx_filter;
    (void)set_tx_xlat(p, XL_STRIP8, 1);
    (void)set_tx_xlat(p, XL_CASE, XL_LOWER);
    (void)set_tx_xlat(p, XL_EOL, 2);
    (void)set_tx_xlat(p, XL_MONITOR2, reinterpret_cast<std::intptr_t>(monitor));
    (void)set_rx_xlat(p, XL_FLOW, 0x70);  // obey XON/XOFF, CTS and DSR: checked per byte
    (void)set_rx_xlat(p, XL_CARRIER, 1);
}

struct Figures {
    double get_raw, put_raw, get_xl, put_xl;
};

// All four figures on one machine; `rounds` rings' worth of bytes each.
Figures measure(bool manual_clock, int rounds) {
    vpc::MachineConfig cfg;
    cfg.manual_clock = manual_clock;
    vpc::Machine machine(cfg);
    hPORT p = port_alloc();
    if (p == nullptr) return {};
    p->rx_ring.buf = g_ring;
    p->rx_ring.size = RING;
    p->op_rxstat = rxstat;
    p->op_read = rd;
    p->op_txstat = txstat;
    p->op_write = wr;
    p->drv_get = drv_get;
    p->xl.abort_key = vpc::KEY_ESC;
    Figures f{};
    f.get_raw = ns_per_byte_getc(p, rounds);
    f.put_raw = ns_per_byte_putc(p, rounds);
    translate_everything(p);
    f.get_xl = ns_per_byte_getc(p, rounds);
    f.put_xl = ns_per_byte_putc(p, rounds);
    p->rx_ring.buf = nullptr;
    port_free(p);
    return f;
}

void print(const char* clock, const Figures& f) {
    std::printf("%s clock:\n", clock);
    std::printf("  c_getc untranslated: %10.1f ns/byte\n", f.get_raw);
    std::printf("  c_putc untranslated: %10.1f ns/byte\n", f.put_raw);
    std::printf("  c_getc translated:   %10.1f ns/byte (%.1f x untranslated)\n", f.get_xl, f.get_xl / f.get_raw);
    std::printf("  c_putc translated:   %10.1f ns/byte (%.1f x untranslated)\n", f.put_xl, f.put_xl / f.put_raw);
}

}  // namespace

int main() {
    for (int i = 0; i < RING; ++i) g_ring[i] = static_cast<std::uint8_t>("Hello, world\r\n\xE9"[i % 15]);
    // Manual clock: the layer's own cost. Real clock: what a reader of a
    // waiting backlog pays on this machine, the machine's idling included
    // (few bytes: each idle may last milliseconds).
    print("manual", measure(true, 2000));
    print("real", measure(false, 1));
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
    return 0;
}
