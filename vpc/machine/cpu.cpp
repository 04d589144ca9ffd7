// The processor: interrupt flag, vector table, interrupt delivery, idling.
//
// The CPU is a lock with an owner. The foreground owns it from pc_disable()
// (CLI) to pc_enable() (STI); whoever runs an interrupt routine owns it for
// the whole routine, so the foreground's critical sections and the routines
// exclude each other as on the real machine. A waiting interrupt goes first:
// once the interrupt thread asks for the CPU, a pc_disable() waits until the
// routine has run (an interrupt is taken at the next instruction after STI).
// Inside a routine pc_disable()/pc_enable() only mark a thread-local flag:
// interrupts do not nest.
//
// Delivery: the 8259 pair presents a vector (pic_pending_vector); the
// deliverer takes the CPU, acknowledges (IRR -> ISR) and calls the routine on
// that vector. A vector without a routine gets the BIOS default treatment: a
// non-specific EOI and return.
//
// Where interrupts run: a foreground that waits (pc_idle, a sleep, a BIOS
// keyboard wait, the manual clock's steps) runs the deliverable interrupts
// itself, on its own thread, before it sleeps and when it wakes; that costs a
// function call, not a thread hand-off. The interrupt thread delivers only a
// request that no foreground takes: one left waiting IRQ_GRACE_REAL_NS while
// no foreground made a platform call (the foreground is blocked outside the
// library), or IRQ_MAX_DEFER_REAL_NS in any case (it computes without
// waiting). A routine takes no virtual time (device_now): the devices see the
// time of its delivery for all its register accesses.
#include <algorithm>
#include <chrono>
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
// Longest host sleep of one idle wait: longer than a BIOS tick, so that a
// quiet wait wakes once a tick (at the boundary), not three times. Whatever
// the waiter may see change rings the activity doorbell; a signal's flag is
// seen at the next wake-up, at most a tick late.
constexpr std::uint64_t IDLE_MAX_REAL_NS = 60'000'000;
constexpr std::uint64_t QUIESCE_WAIT_REAL_NS = 2'000'000;
// The manual clock's idle wait without advancing: a short look, as the
// clock moves only by the steps of another thread.
constexpr std::uint64_t MANUAL_IDLE_REAL_NS = 5'000'000;
// How late (host time) an idle foreground may wake for a device event, so
// that one wake-up serves several characters of a paced line...
constexpr std::uint64_t IDLE_BATCH_REAL_NS = 700'000;
// ...and at most, in a long burst (UartModel::idle_slack): well inside the
// gap the transmitter absorbs (5 ms), with room for a loaded host's
// scheduling (at 3 ms a streaming send lost 1 % of the line at load 15).
constexpr std::uint64_t IDLE_BURST_BATCH_REAL_NS = 2'000'000;
// Exit code when the default INT 23h routine ends the program (as the DOS
// Ctrl-C termination reports to a batch file's errorlevel 3 here).
constexpr int CTRL_C_EXIT_CODE = 3;
constexpr int SIGNAL_EXIT_BASE = 128;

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
thread_local std::uint64_t tls_calls = 0;
thread_local bool tls_delivers_next = false;     // this foreground delivers right after its look

// A request waits this long for a foreground that makes no platform calls
// (host time) before the interrupt thread runs it...
constexpr std::uint64_t IRQ_GRACE_REAL_NS = 200'000;
// ...and at most this long for one that keeps calling without waiting.
constexpr std::uint64_t IRQ_MAX_DEFER_REAL_NS = 2'000'000;
// Interrupts one wait runs on the foreground before it looks at its own
// condition again. A routine that took received characters ends the run,
// so that the caller empties its ring between two routines that each may
// catch a receiver up by rx_catchup_chars(); transmit and modem-status
// routines run on, so that one wake-up serves several characters.
constexpr int DELIVER_PER_WAIT = 16;

// The vectors while no machine exists.
std::array<std::atomic<pc_isr_t>, 256> g_loose_vectors{};

std::array<std::atomic<pc_isr_t>, 256>& vectors_here() {
    MachineState* m = machine();
    return m ? m->vectors : g_loose_vectors;
}

// DOS's INT 1Bh routine: remembers the break so that DOS raises INT 23h.
void default_ctrl_break() { g_pending.fetch_or(PENDING_CTRL_C); }

// DOS's INT 23h routine: ends the program through the exit list.
void default_ctrl_c() { std::exit(CTRL_C_EXIT_CODE); }

bool holds_cpu(const MachineState& m) { return tls_cpu_gen == m.generation; }

void run_vector_in_foreground(MachineState& m, std::uint8_t vec) {
    pc_isr_t r = m.vectors[vec].load(std::memory_order_acquire);
    if (r) r();
}

}  // namespace

bool foreground_delivers_next() { return tls_delivers_next; }

void take_routine_devices(MachineState& m) {
    m.dev_mx.lock();
    tls_devices_held = &m;
}

void release_routine_devices() {
    if (!tls_devices_held) return;
    MachineState* m = tls_devices_held;
    tls_devices_held = nullptr;
    tls_routine_uart = nullptr;
    if (m->irq_look_deferred) update_irq_lines_locked(*m);
    if (m->msr_publish_due) publish_msr_snapshots_locked(*m);
    wake_device_for_events_locked(*m, tls_isr_now);
    m->dev_mx.unlock();
}

// The platform's view of the interrupt flag (the CPU lock and the routine's
// own flag); see the file comment.
void cpu_disable() {
    MachineState* m = machine();
    if (!m) return;
    if (tls_in_isr) {
        tls_isr_if = false;
        return;
    }
    foreground_checks(*m);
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

pc_isr_t vector_get(std::uint8_t vector) { return vectors_here()[vector].load(std::memory_order_acquire); }

void vector_set(std::uint8_t vector, pc_isr_t routine) {
    vectors_here()[vector].store(routine, std::memory_order_release);
}

void reset_vectors(MachineState& m) {
    for (auto& v : m.vectors) v.store(nullptr);
    m.vectors[PC_VEC_CTRL_BREAK].store(default_ctrl_break);
    m.vectors[PC_VEC_CTRL_C].store(default_ctrl_c);
}

// Runs what signals and typed keys asked for, as DOS does during its calls;
// they reach only the process's first machine.
void foreground_checks(MachineState& m) {
    if (!tls_in_isr) m.platform_calls.store(++tls_calls, std::memory_order_relaxed);
    if (g_pending.load(std::memory_order_relaxed) == 0 || tls_in_isr || tls_in_checks || !m.primary) return;
    tls_in_checks = true;
    int p = g_pending.exchange(0);
    if (p & PENDING_EXIT) {
        int sig = g_exit_signal.load();
        std::exit(SIGNAL_EXIT_BASE + sig);
    }
    if (p & PENDING_BREAK) run_vector_in_foreground(m, PC_VEC_CTRL_BREAK);
    // The default INT 1Bh routine may have asked for INT 23h just now.
    if ((p & PENDING_CTRL_C) || (g_pending.fetch_and(~PENDING_CTRL_C) & PENDING_CTRL_C)) {
        run_vector_in_foreground(m, PC_VEC_CTRL_C);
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

// ---- delivery ------------------------------------------------------------------------

namespace {

// Acknowledges the presented vector and runs its routine on this thread,
// which owns the CPU. false when nothing was presented any more. The device
// lock taken to acknowledge is kept for the routine's register accesses
// (hold_devices_in_routine).
bool acknowledge_and_run(MachineState& m) {
    m.dev_mx.lock();
    const std::uint64_t now = clock_now(m.clock);
    service_all_locked(m, now);
    const int vec = pic_acknowledge(m.pic);
    m.pic_touched = true;
    update_irq_lines_locked(m);
    if (vec < 0) {
        m.dev_mx.unlock();
        return false;
    }
    tls_devices_held = &m;
    pc_isr_t r = m.vectors[static_cast<std::uint8_t>(vec)].load(std::memory_order_acquire);
    tls_in_isr = true;
    tls_isr_if = false;
    tls_isr_now = now;
    if (r) {
        r();
    } else {
        // The BIOS's routine for an unexpected interrupt: end it.
        if (vec >= pic::SLAVE_VECTOR_BASE) pc_outp(pic::SLAVE, pic::OCW2_EOI);
        pc_outp(pic::MASTER, pic::OCW2_EOI);
    }
    tls_in_isr = false;
    release_routine_devices();
    m.interrupts.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void release_interrupt_cpu(MachineState& m) {
    {
        std::lock_guard<std::mutex> l(m.cpu_mx);
        m.owner = CpuOwner::None;
    }
    m.cpu_cv.notify_all();
}

// Sleeps for a timed look of the interrupt thread without the device lock;
// false when the machine stops.
bool sleep_unlocked(MachineState& m, std::uint64_t ns) {
    std::unique_lock<std::mutex> t(m.irq_timer_mx);
    return !m.irq_timer_cv.wait_for(t, std::chrono::nanoseconds(ns), [&] { return m.stopping.load(); });
}

// Outcome of the interrupt thread's timed looks at a request.
enum class Untaken { Deliver, Rearm, Stop };

// The timed looks at a pending request, without the device lock: it reads
// the atomic mirrors (irq_pending, interrupts, platform_calls), so that a
// foreground busy with its routines never finds the lock taken by one of
// them. While foregrounds take the requests, it keeps looking only after a
// while, and takes the lock again only to arm for a new request.
Untaken look_at_request_unlocked(MachineState& m) {
    for (;;) {
        const std::uint64_t first = host_now_ns();
        std::uint64_t calls = platform_calls(m);
        const std::uint64_t delivered = m.interrupts.load(std::memory_order_relaxed);
        for (;;) {
            if (!sleep_unlocked(m, IRQ_GRACE_REAL_NS)) return Untaken::Stop;
            // A request pending again after routines ran meanwhile is a new
            // one: on a line far faster than the program one is nearly
            // always pending while a foreground delivers them back to back.
            const bool taken = m.interrupts.load(std::memory_order_relaxed) != delivered;
            if (!m.irq_pending.load(std::memory_order_acquire) || taken) break;
            const std::uint64_t now_calls = platform_calls(m);
            if (now_calls == calls || host_now_ns() - first >= IRQ_MAX_DEFER_REAL_NS) return Untaken::Deliver;
            calls = now_calls;
        }
        // A foreground took it and will most likely take the next ones:
        // look again only after a while, not at every request.
        if (!sleep_unlocked(m, IRQ_MAX_DEFER_REAL_NS)) return Untaken::Stop;
        if (!m.irq_pending.load(std::memory_order_acquire)) return Untaken::Rearm;
    }
}

// The interrupt thread's wait for a request that no foreground takes (see
// the file comment). Called and returns with dev_mx held; false when the
// machine stops. Only the untimed wait for a new request holds dev_mx (its
// announcement comes under it).
bool wait_untaken_request(MachineState& m, std::unique_lock<std::mutex>& l) {
    for (;;) {
        // Armed anew before every sleep: whoever announces a request disarms
        // it, and a request taken meanwhile by a foreground sends us back.
        while (!m.stopping.load() && pic_pending_vector(m.pic) < 0) {
            m.irq_thread_armed = true;
            m.irq_cv.wait(l);
        }
        m.irq_thread_armed = false;
        if (m.stopping.load()) return false;
        l.unlock();
        const Untaken look = look_at_request_unlocked(m);
        l.lock();
        if (look == Untaken::Stop || m.stopping.load()) return false;
        // Still presented: the routine is ours to run. Else wait anew.
        if (look == Untaken::Deliver && pic_pending_vector(m.pic) >= 0) return true;
    }
}

}  // namespace

// A request this foreground leaves pending after its own delivery goes to
// whoever else may take it: an idle foreground, else the interrupt thread.
void hand_over_if_pending(MachineState& m) {
    if (!m.irq_pending.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(m.dev_mx);
    if (pic_pending_vector(m.pic) < 0) return;
    if (m.idle_foregrounds > 0) {
        m.activity.ring();
    } else if (m.irq_thread_armed) {
        m.irq_thread_armed = false;
        m.irq_cv.notify_one();
    }
}

int deliver_here(MachineState& m, int max) {
    if (tls_in_isr) return 0;
    if (holds_cpu(m)) {
        hand_over_if_pending(m);
        return 0;
    }
    int ran = 0;
    const std::uint64_t received = m.rx_entered.load(std::memory_order_relaxed);
    while (ran < max && m.irq_pending.load(std::memory_order_acquire) &&
           m.rx_entered.load(std::memory_order_relaxed) == received) {
        {
            std::lock_guard<std::mutex> l(m.cpu_mx);
            if (m.owner != CpuOwner::None || m.isr_waiting || m.stopping.load()) break;
            m.owner = CpuOwner::Interrupt;
        }
        tls_waiting_delivery = true;
        tls_delivers_next = true;
        const bool ran_one = acknowledge_and_run(m);
        tls_delivers_next = false;
        tls_waiting_delivery = false;
        release_interrupt_cpu(m);
        if (!ran_one) break;
        ++ran;
    }
    if (ran > 0) m.activity.ring();
    hand_over_if_pending(m);
    return ran;
}

// ---- the interrupt thread ----------------------------------------------------------

void interrupt_thread_main(MachineState* m) {
    tls_machine = m;  // the routines it runs reach this machine
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m->dev_mx);
            if (!wait_untaken_request(*m, l)) return;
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
        (void)acknowledge_and_run(*m);
        release_interrupt_cpu(*m);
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
            tls_delivers_next = !holds_cpu(m);
            service_all_locked(m, clock_now(m.clock));
            tls_delivers_next = false;
            // With our own CLI in force nothing can be delivered: quiet.
            busy = !holds_cpu(m) && (m.isr_busy || pic_pending_vector(m.pic) >= 0);
        }
        if (!busy) {
            hand_over_if_pending(m);
            return;
        }
        if (deliver_here(m, DELIVER_PER_WAIT) > 0) continue;
        m.activity.wait_change(seen, QUIESCE_WAIT_REAL_NS);
    }
}

namespace {

// Sleeps on the activity doorbell as an idle foreground: a request raised
// meanwhile rings the doorbell instead of waking the interrupt thread, and
// runs here when the sleep ends.
// for_event: the sleep ends at a device event (a little late), which this
// foreground then serves.
std::uint64_t idle_sleep(MachineState& m, std::uint64_t seen, std::uint64_t real_ns, bool for_event = false) {
    {
        std::lock_guard<std::mutex> l(m.dev_mx);
        const std::uint64_t wake = clock_now(m.clock) + static_cast<std::uint64_t>(real_ns * m.clock.scale);
        m.idle_wake_at = m.idle_foregrounds++ == 0 ? wake : std::min(m.idle_wake_at, wake);
        m.foreground_idle.store(true, std::memory_order_seq_cst);
        if (for_event) m.idle_event_wake_at = m.idle_event_waits++ == 0 ? wake : std::min(m.idle_event_wake_at, wake);
    }
    std::uint64_t seq = m.activity.wait_change(seen, real_ns);
    {
        std::lock_guard<std::mutex> l(m.dev_mx);
        if (--m.idle_foregrounds == 0) {
            m.idle_wake_at = NO_EVENT;
            m.foreground_idle.store(false, std::memory_order_relaxed);
        }
        if (for_event && --m.idle_event_waits == 0) m.idle_event_wake_at = NO_EVENT;
    }
    // A request announced only to idle foregrounds while this one was
    // leaving runs here, or goes to the interrupt thread (deliver_here).
    if (deliver_here(m, DELIVER_PER_WAIT) > 0) seq = m.activity.seq();
    return seq;
}

}  // namespace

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
    foreground_checks(m);
    if (m.clock.manual) {
        if (m.config.idle_advances) {
            manual_step(m, NO_EVENT);
        } else if (deliver_here(m, DELIVER_PER_WAIT) == 0) {
            tls_idle_seen = idle_sleep(m, m.activity.seq(), MANUAL_IDLE_REAL_NS);
        }
        return;
    }
    // Bring the devices up to now here rather than wait for the device
    // thread: what is due runs on this thread at once.
    std::uint64_t now, next, slack = 0, burst_slack = 0;
    {
        std::lock_guard<std::mutex> l(m.dev_mx);
        now = clock_now(m.clock);
        tls_delivers_next = !holds_cpu(m);
        next = service_all_locked(m, now, &slack, &burst_slack);
        tls_delivers_next = false;
    }
    if (next == NO_EVENT) m.foreground_services.fetch_add(1, std::memory_order_relaxed);
    m.idle_services.fetch_add(1, std::memory_order_relaxed);
    if (deliver_here(m, DELIVER_PER_WAIT) > 0) {
        tls_idle_seen = m.activity.seq();
        return;
    }
    std::uint64_t seq = m.activity.seq();
    if (seq != tls_idle_seen) {
        tls_idle_seen = seq;
        return;
    }
    std::uint64_t sleep = std::min(to_real_ns(m.clock, next_tick_boundary(m.clock, now) - now), IDLE_MAX_REAL_NS);
    if (next != NO_EVENT) {
        // Wake for the next device event, as late as it allows (batching).
        const std::uint64_t due = next > now ? to_real_ns(m.clock, next - now) : 0;
        const std::uint64_t late =
            std::max(IDLE_BATCH_REAL_NS, std::min(to_real_ns(m.clock, burst_slack), IDLE_BURST_BATCH_REAL_NS));
        sleep = std::min(sleep, due + std::min(to_real_ns(m.clock, slack), late));
    }
    tls_idle_seen = idle_sleep(m, seq, sleep, next != NO_EVENT);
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
