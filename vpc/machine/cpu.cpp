// The processor: interrupt flag, vector table, interrupt delivery, idling.
//
// The CPU is a lock with an owner. The foreground owns it from pc_disable()
// (CLI) to pc_enable() (STI); the interrupt thread owns it for the whole of
// an interrupt routine, so the foreground's critical sections and the
// routines exclude each other as on the real machine. A waiting interrupt
// goes first: once the interrupt thread asks for the CPU, a pc_disable()
// waits until the routine has run (an interrupt is taken at the next
// instruction after STI). Inside a routine pc_disable()/pc_enable() only
// mark a thread-local flag: interrupts do not nest.
//
// Delivery: the 8259 pair presents a vector (pic_pending_vector); the
// interrupt thread takes the CPU, acknowledges (IRR -> ISR) and calls the
// routine on that vector. A vector without a routine gets the BIOS default
// treatment: a non-specific EOI and return.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/uart_regs.h"
#include "vpc/machine/internal.h"

namespace vpc {

std::atomic<MachineState*> g_machine{nullptr};
std::atomic<int> g_pending{0};
std::atomic<int> g_exit_signal{0};

namespace {

// Polls without change before the foreground counts as idle.
constexpr int IDLE_POLLS = 16;
// Longest host sleep of one idle wait (the tick boundary may come first).
constexpr std::uint64_t IDLE_MAX_REAL_NS = 5'000'000;
constexpr std::uint64_t QUIESCE_WAIT_REAL_NS = 2'000'000;
// Exit code when the default INT 23h routine ends the program (as the DOS
// Ctrl-C termination reports to a batch file's errorlevel 3 here).
constexpr int CTRL_C_EXIT_CODE = 3;
constexpr int SIGNAL_EXIT_BASE = 128;

thread_local bool tls_in_isr = false;        // running an interrupt routine
thread_local bool tls_isr_if = false;        // the routine's own interrupt flag
thread_local std::uint64_t tls_cpu_gen = 0;  // machine generation whose CPU we own
constexpr int POLL_SOURCES = 8;
thread_local int tls_polls = 0;
thread_local std::array<std::uint64_t, POLL_SOURCES> tls_poll_key{};
thread_local std::array<std::uint32_t, POLL_SOURCES> tls_poll_value{};
thread_local int tls_poll_next = 0;
thread_local std::uint64_t tls_poll_seen = 0;
thread_local std::uint64_t tls_idle_seen = 0;
thread_local bool tls_in_checks = false;

std::array<std::atomic<pc_isr_t>, 256> g_vectors{};

// DOS's INT 1Bh routine: remembers the break so that DOS raises INT 23h.
void default_ctrl_break() { g_pending.fetch_or(PENDING_CTRL_C); }

// DOS's INT 23h routine: ends the program through the exit list.
void default_ctrl_c() { std::exit(CTRL_C_EXIT_CODE); }

bool holds_cpu(const MachineState& m) { return tls_cpu_gen == m.generation; }

void run_vector_in_foreground(std::uint8_t vec) {
    pc_isr_t r = g_vectors[vec].load(std::memory_order_acquire);
    if (r) r();
}

}  // namespace

bool in_interrupt() { return tls_in_isr; }

// The platform's view of the interrupt flag (the CPU lock and the routine's
// own flag); see the file comment.
void cpu_disable() {
    MachineState* m = machine();
    if (!m) return;
    if (tls_in_isr) {
        tls_isr_if = false;
        return;
    }
    foreground_checks();
    if (holds_cpu(*m)) return;
    std::unique_lock<std::mutex> l(m->cpu_mx);
    m->cpu_cv.wait(l, [&] { return m->owner == CpuOwner::None && !m->isr_waiting; });
    m->owner = CpuOwner::Foreground;
    tls_cpu_gen = m->generation;
}

void cpu_enable() {
    MachineState* m = machine();
    if (!m) return;
    if (tls_in_isr) {
        tls_isr_if = true;
        return;
    }
    if (!holds_cpu(*m)) return;
    {
        std::lock_guard<std::mutex> l(m->cpu_mx);
        m->owner = CpuOwner::None;
        tls_cpu_gen = 0;
    }
    m->cpu_cv.notify_all();
}

bool cpu_interrupts_enabled() {
    if (tls_in_isr) return tls_isr_if;
    MachineState* m = machine();
    return !m || !holds_cpu(*m);
}

pc_isr_t vector_get(std::uint8_t vector) { return g_vectors[vector].load(std::memory_order_acquire); }

void vector_set(std::uint8_t vector, pc_isr_t routine) {
    g_vectors[vector].store(routine, std::memory_order_release);
}

void reset_vectors() {
    for (auto& v : g_vectors) v.store(nullptr);
    g_vectors[PC_VEC_CTRL_BREAK].store(default_ctrl_break);
    g_vectors[PC_VEC_CTRL_C].store(default_ctrl_c);
}

// Runs what signals and typed keys asked for, as DOS does during its calls.
void foreground_checks() {
    if (g_pending.load(std::memory_order_relaxed) == 0 || tls_in_isr || tls_in_checks) return;
    tls_in_checks = true;
    int p = g_pending.exchange(0);
    if (p & PENDING_EXIT) {
        int sig = g_exit_signal.load();
        std::exit(SIGNAL_EXIT_BASE + sig);
    }
    if (p & PENDING_BREAK) run_vector_in_foreground(PC_VEC_CTRL_BREAK);
    // The default INT 1Bh routine may have asked for INT 23h just now.
    if ((p & PENDING_CTRL_C) || (g_pending.fetch_and(~PENDING_CTRL_C) & PENDING_CTRL_C)) {
        run_vector_in_foreground(PC_VEC_CTRL_C);
    }
    tls_in_checks = false;
}

void cpu_release_if_held(MachineState& m) {
    if (!holds_cpu(m)) return;
    std::lock_guard<std::mutex> l(m.cpu_mx);
    m.owner = CpuOwner::None;
    tls_cpu_gen = 0;
    m.cpu_cv.notify_all();
}

// ---- the interrupt thread ----------------------------------------------------------

void interrupt_thread_main(MachineState* m) {
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m->dev_mx);
            m->irq_cv.wait(l, [&] { return m->stopping.load() || pic_pending_vector(m->pic) >= 0; });
            if (m->stopping.load()) return;
            m->isr_busy = true;
        }
        {
            std::unique_lock<std::mutex> l(m->cpu_mx);
            m->isr_waiting = true;
            m->cpu_cv.wait(l, [&] { return m->owner == CpuOwner::None || m->stopping.load(); });
            m->isr_waiting = false;
            if (m->stopping.load()) {
                m->cpu_cv.notify_all();
                return;
            }
            m->owner = CpuOwner::Interrupt;
        }
        int vec;
        {
            std::lock_guard<std::mutex> l(m->dev_mx);
            vec = pic_acknowledge(m->pic);
        }
        if (vec >= 0) {
            pc_isr_t r = g_vectors[static_cast<std::uint8_t>(vec)].load(std::memory_order_acquire);
            tls_in_isr = true;
            tls_isr_if = false;
            if (r) {
                r();
            } else {
                // The BIOS's routine for an unexpected interrupt: end it.
                if (vec >= pic::SLAVE_VECTOR_BASE) pc_outp(pic::SLAVE, pic::OCW2_EOI);
                pc_outp(pic::MASTER, pic::OCW2_EOI);
            }
            tls_in_isr = false;
            m->interrupts.fetch_add(1, std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> l(m->cpu_mx);
            m->owner = CpuOwner::None;
        }
        m->cpu_cv.notify_all();
        {
            std::lock_guard<std::mutex> l(m->dev_mx);
            m->isr_busy = false;
        }
        m->activity.ring();
    }
}

std::uint64_t interrupts_delivered() {
    MachineState* m = machine();
    return m ? m->interrupts.load() : 0;
}

// ---- idling ---------------------------------------------------------------------------

void wait_quiescent(MachineState& m) {
    if (tls_in_isr) return;
    for (int round = 0; !m.stopping.load(); ++round) {
        std::uint64_t seen = m.activity.seq();
        bool busy;
        {
            std::lock_guard<std::mutex> l(m.dev_mx);
            service_all_locked(m, clock_now(m.clock));
            // With our own CLI in force nothing can be delivered: quiet.
            busy = !holds_cpu(m) && (m.isr_busy || pic_pending_vector(m.pic) >= 0);
        }
        if (!busy) return;
        m.activity.wait_change(seen, QUIESCE_WAIT_REAL_NS);
    }
}

void manual_step(MachineState& m, std::uint64_t limit) {
    if (tls_in_isr) return;
    wait_quiescent(m);
    std::uint64_t seq = m.activity.seq();
    if (seq != tls_idle_seen) {
        // Something happened since the last look: let the caller see it first.
        tls_idle_seen = seq;
        return;
    }
    {
        std::lock_guard<std::mutex> l(m.dev_mx);
        std::uint64_t now = clock_now(m.clock);
        std::uint64_t next = service_all_locked(m, now);
        next = std::min({next, next_tick_boundary(m.clock, now), limit});
        if (next > now) m.clock.manual_ns.store(next, std::memory_order_release);
        service_all_locked(m, std::max(next, now));
    }
    m.dev_bell.ring();
    wait_quiescent(m);
    tls_idle_seen = m.activity.seq();
}

void idle_wait(MachineState& m) {
    if (tls_in_isr) return;
    foreground_checks();
    if (m.clock.manual) {
        if (m.config.idle_advances) {
            manual_step(m, NO_EVENT);
        } else {
            tls_idle_seen = m.activity.wait_change(m.activity.seq(), IDLE_MAX_REAL_NS);
        }
        return;
    }
    std::uint64_t seq = m.activity.seq();
    if (seq != tls_idle_seen) {
        tls_idle_seen = seq;
        return;
    }
    std::uint64_t now = clock_now(m.clock);
    std::uint64_t to_tick = to_real_ns(m.clock, next_tick_boundary(m.clock, now) - now);
    tls_idle_seen = m.activity.wait_change(seq, std::min(to_tick, IDLE_MAX_REAL_NS));
}

void note_poll(MachineState& m, std::uint32_t key, std::uint32_t value) {
    if (tls_in_isr) return;
    // A poll counts as idle only when it reads what the same source gave last
    // time and nothing was announced in between.
    bool same = false;
    int slot = -1;
    for (int i = 0; i < POLL_SOURCES; ++i) {
        if (tls_poll_key[i] == key + 1) {
            slot = i;
            same = tls_poll_value[i] == value;
            break;
        }
    }
    if (slot < 0) {
        slot = tls_poll_next;
        tls_poll_next = (tls_poll_next + 1) % POLL_SOURCES;
        tls_poll_key[slot] = key + 1;
    }
    tls_poll_value[slot] = value;
    std::uint64_t seq = m.activity.seq();
    if (!same || seq != tls_poll_seen) {
        tls_poll_seen = seq;
        tls_polls = 0;
        return;
    }
    if (++tls_polls < IDLE_POLLS) return;
    tls_polls = 0;
    idle_wait(m);
    tls_poll_seen = m.activity.seq();
}

}  // namespace vpc

// ---- platform operations -------------------------------------------------------------

void pc_disable() { vpc::cpu_disable(); }
void pc_enable() { vpc::cpu_enable(); }
bool pc_interrupts_enabled() { return vpc::cpu_interrupts_enabled(); }
pc_isr_t pc_getvect(std::uint8_t vector) { return vpc::vector_get(vector); }
void pc_setvect(std::uint8_t vector, pc_isr_t routine) { vpc::vector_set(vector, routine); }

void pc_idle() {
    vpc::MachineState* m = vpc::machine();
    if (!m) return;
    vpc::idle_wait(*m);
}
