// Two UARTs on the null-modem cable exchange 1 MB each way at 115200 bit/s
// with 16550A FIFOs and a minimal interrupt routine. Prints the virtual
// time taken as a ratio of the line time (10 bits a byte; goal within 2 %).
//
//   vpc_line_bench [time scale]   (default 4: 91 s of line time in ~23 s;
//                                  1 runs at true speed)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

using namespace uart;

constexpr std::uint32_t TOTAL = 1u << 20;

// The interrupt routine advances the counters while main polls received, hence the atomics. sent
// and received also serve as the pattern index of the next byte.
struct End {
    std::uint16_t base;
    int irq;
    std::atomic<std::uint32_t> sent{0}, received{0}, bad{0};
};
End g_a{0x3F8, 4}, g_b{0x2F8, 3};

// The second term shifts the sequence every 512 bytes, as i * 7 alone repeats after 256:
// pattern(0) and pattern(256) are both 0, but pattern(512) is 1.
std::uint8_t pattern(std::uint32_t i) { return static_cast<std::uint8_t>(i * 7u + (i >> 9)); }

void service(End& me) {
    for (int guard = 0; guard < 64; ++guard) {
        std::uint8_t iir = pc_inp(me.base + IIR);
        if (iir & IIR_NO_INT) break;
        switch (iir & IIR_ID_MASK) {
        case IIR_RDI:
        case IIR_CTI:
            // Emptying the FIFO serves both the trigger level and the timeout. Bytes are checked
            // by position, so after one lost byte the later ones are compared out of step.
            while (pc_inp(me.base + LSR) & LSR_DR) {
                std::uint32_t n = me.received.load(std::memory_order_relaxed);
                if (pc_inp(me.base + RBR) != pattern(n)) me.bad++;
                me.received.store(n + 1, std::memory_order_release);
            }
            break;
        case IIR_THRI:
            // THRI means the 16550A's transmit FIFO is empty, so 16 writes fit without testing
            // LSR. Once sent reaches TOTAL nothing is written and the transmit interrupts stop.
            for (int k = 0; k < 16 && me.sent.load() < TOTAL; ++k) {
                std::uint32_t n = me.sent.load(std::memory_order_relaxed);
                pc_outp(me.base + THR, pattern(n));
                me.sent.store(n + 1, std::memory_order_release);
            }
            break;
        default:
            if (pc_inp(me.base + LSR) & LSR_ERRORS) me.bad++;
            (void)pc_inp(me.base + MSR);
            break;
        }
    }
    pc_outp(pic::MASTER, pic::OCW2_EOI);
}
void isr_a() { service(g_a); }
void isr_b() { service(g_b); }

void program(const End& e) {
    // DLL and DLM share addresses with the data and IER registers, so the second LCR write must
    // clear DLAB before IER is set. Divisor 1 gives 115200 bit/s.
    pc_outp(e.base + LCR, LCR_DLAB);
    pc_outp(e.base + DLL, 1);
    pc_outp(e.base + DLM, 0);
    pc_outp(e.base + LCR, 0x03);
    pc_outp(e.base + FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | 0xC0);
    pc_outp(e.base + MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    // Enabling THRI on an empty transmitter raises an interrupt, which starts the sending; no
    // first byte is written here.
    pc_outp(e.base + IER, IER_RDI | IER_RLSI | IER_THRI);
}

}  // namespace

int main(int argc, char** argv) {
    vpc::MachineConfig cfg;
    cfg.time_scale = argc > 1 ? std::atof(argv[1]) : 4;
    if (!(cfg.time_scale > 0)) cfg.time_scale = 4;
    vpc::Machine machine(cfg);
    auto [a, b] = vpc::make_null_modem();
    std::string err;
    if (!vpc::attach_uart({g_a.base, g_a.irq, 1, vpc::UartType::U16550A}, std::move(a), &err) ||
        !vpc::attach_uart({g_b.base, g_b.irq, 1, vpc::UartType::U16550A}, std::move(b), &err)) {
        std::fprintf(stderr, "attach: %s\n", err.c_str());
        return 1;
    }
    pc_setvect(pic::MASTER_VECTOR_BASE + g_a.irq, isr_a);
    pc_setvect(pic::MASTER_VECTOR_BASE + g_b.irq, isr_b);
    // Interrupts stay off until both ends are programmed and the start time is taken, so no byte
    // leaves before the clock runs.
    pc_disable();
    program(g_a);
    program(g_b);
    pc_outp(pic::MASTER + 1, pc_inp(pic::MASTER + 1) & ~((1 << g_a.irq) | (1 << g_b.irq)));
    std::uint64_t start = vpc::now_ns();
    auto host_start = std::chrono::steady_clock::now();
    pc_enable();
    while (g_a.received.load() < TOTAL || g_b.received.load() < TOTAL) pc_idle();
    double took = (vpc::now_ns() - start) / 1e9;
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    // Both directions run at once, so only one counts: 1048576 * 10 / 115200 is about 91.02 s.
    double line = TOTAL * 10.0 / 115200;
    std::printf("1 MB each way at 115200 bit/s (time scale %g): %.3f s virtual for %.3f s of line time, "
                "ratio %.4f; %.1f s on the host; %u bad bytes; %llu interrupts\n",
                cfg.time_scale, took, line, took / line, host, g_a.bad.load() + g_b.bad.load(),
                static_cast<unsigned long long>(vpc::interrupts_delivered()));
    return 0;
}
