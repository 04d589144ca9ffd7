// Host CPU of a program that waits for a prompt that never comes: it loops
// on the tick count (as GETTICKCOUNT reads it, with interrupts disabled), a
// key check, a look at the UART's line status, and the idle hook, for 15 s
// of real time. Prints the CPU used as a share of one core (goal: < 2 %).
//
//   idle_cpu_bench [seconds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "platform/uart_regs.h"
#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

using bench::cpu_seconds;

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 15;
    vpc::MachineConfig cfg;
    cfg.time_scale = 1;
    vpc::Machine machine(cfg);
    auto [line, peer] = vpc::make_null_modem();
    std::string err;
    if (!vpc::attach_uart({0x3F8, 4, 1, vpc::UartType::U16550A}, std::move(line), &err)) {
        std::fprintf(stderr, "attach: %s\n", err.c_str());
        return 1;
    }
    pc_outp(0x3F8 + uart::MCR, uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);

    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    std::uint32_t deadline_ms = 0;
    unsigned long turns = 0;
    for (;;) {
        pc_disable();
        std::uint32_t now_ms = pc_bios_ticks() * 55;
        pc_enable();
        if (deadline_ms == 0) deadline_ms = now_ms + static_cast<std::uint32_t>(seconds * 1000);
        if (now_ms >= deadline_ms) break;
        if (pc_bios_keybrd(1) != 0) break;
        if (pc_inp(0x3F8 + uart::LSR) & uart::LSR_DR) break;
        pc_idle();
        ++turns;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu0;
    std::printf("idle wait %.1f s: CPU %.2f %% of one core (%lu turns of the wait loop)\n", wall,
                100.0 * cpu / wall, turns);
    return 0;
}
