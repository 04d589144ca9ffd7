// The machine: its lifetime, the UARTs attached to it and the device thread
// that runs their timed events in virtual time.
#include <sys/prctl.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "vpc/machine/uart_model.h"
#include "vpc/machine/internal.h"

namespace vpc {

namespace {

// The device thread looks at least this often (host time) even without
// events, so a backend that forgets to post an event is still served.
constexpr std::uint64_t DEVICE_MAX_SLEEP_REAL_NS = 20'000'000;
// At most this late (host time) the device thread serves an event, so that
// one wake-up serves the events of several characters on a paced line.
constexpr std::uint64_t DEVICE_BATCH_REAL_NS = 300'000;
// ...and it never plans a wake-up sooner than this on a busy line: on a line
// far faster than the program the foreground serves itself when it waits.
constexpr std::uint64_t DEVICE_MIN_SLEEP_REAL_NS = 50'000;
// While a foreground keeps making platform calls (more than
// DEVICE_ACTIVE_CALLS between two looks) it serves the devices at its
// register accesses and waits; the device thread then only backs it up, for
// a foreground that blocks outside the library, and looks this often (host
// time) whatever is due, so that accesses need not ring it.
constexpr std::uint64_t DEVICE_ACTIVE_SLEEP_REAL_NS = 2'000'000;
constexpr std::uint64_t DEVICE_ACTIVE_CALLS = 16;
// While a foreground's idle waits serve the devices (each brings every UART
// up to date and sleeps only until the next event, a little late), a look
// of the device thread finds nothing to do: it backs them up this seldom
// (host time), or as often as the events' slack asks, so that a foreground
// that stops waiting (blocks outside the library) is still looked after.
constexpr std::uint64_t DEVICE_SERVED_BACKUP_REAL_NS = 10'000'000;
// On a quiet machine (nothing due, no character on its way, at
// DEVICE_QUIET_LOOKS looks in a row) whose foreground's idle waits find it
// quiet too and serve the devices themselves (each wake-up brings every UART
// up to date), the device thread's look is only the backup of theirs: this
// often. A backend's event or an access that brings an event rings it at
// once. (On a busy line a long sleep at every pause costs more than it
// saves: the accesses that end the pause must ring it.)
constexpr std::uint64_t DEVICE_IDLE_BACKUP_REAL_NS = 200'000'000;
constexpr int DEVICE_QUIET_LOOKS = 2;
// A signal's exit request not picked up by a platform call within this
// host time is carried out by the device thread.
constexpr std::uint64_t EXIT_WATCH_REAL_NS = 1'000'000'000;

std::atomic<std::uint64_t> g_generation{0};

// Every machine of the process, for the exit list.
std::mutex g_machines_mx;
std::vector<MachineState*> g_machines;  // guarded by g_machines_mx

bool ranges_overlap(std::uint16_t a, std::uint16_t b) { return a < b + 8 && b < a + 8; }

void check_exit_watch(MachineState& m) {
    if (!(g_pending.load(std::memory_order_relaxed) & PENDING_EXIT)) {
        m.exit_pending_since.store(0, std::memory_order_relaxed);
        return;
    }
    std::uint64_t now = host_now_ns();
    std::uint64_t since = m.exit_pending_since.load(std::memory_order_relaxed);
    if (since == 0) {
        m.exit_pending_since.store(now, std::memory_order_relaxed);
    } else if (now - since > EXIT_WATCH_REAL_NS) {
        // The foreground makes no platform calls: end the program from here.
        // The request is taken first, so that the exit list's own platform
        // calls on this thread do not start a second exit.
        g_pending.fetch_and(~PENDING_EXIT);
        std::exit(128 + g_exit_signal.load());
    }
}

// Ends the device and interrupt threads and waits for them, except the one
// that is calling (an exit may come from the device thread).
void stop_threads(MachineState& m) {
    {
        std::lock_guard<std::mutex> l(m.dev_mx);
        m.stopping.store(true);
    }
    m.irq_cv.notify_all();
    {
        std::lock_guard<std::mutex> l(m.irq_timer_mx);
    }
    m.irq_timer_cv.notify_all();
    {
        std::lock_guard<std::mutex> l(m.cpu_mx);
    }
    m.cpu_cv.notify_all();
    m.dev_bell.ring();
    m.activity.ring();
    for (std::thread* t : {&m.interrupt_thread, &m.device_thread}) {
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
}

// The program ends through the exit list while machines exist (a
// termination signal, INT 23h, an exit call): after the library's own exit
// routines have restored the UARTs, the console is put back, and on every
// machine the threads end and every line is stopped, so no peer program
// outlives the program. The records stay: the thread that called exit may
// still use them.
void stop_machine_at_exit() {
    release_routine_devices();
    std::lock_guard<std::mutex> g(g_machines_mx);
    for (MachineState* m : g_machines) {
        if (m->primary) console_stop(*m);
        cpu_release_if_held(*m);
        stop_threads(*m);
        std::vector<UartModel*> uarts;
        {
            std::lock_guard<std::mutex> l(m->dev_mx);
            for (auto& u : m->uarts) uarts.push_back(u.get());
        }
        for (UartModel* u : uarts) u->stop();
    }
}

}  // namespace

void update_irq_lines_locked(MachineState& m) {
    // The rises a routine's accesses left unseen are latched first, as they
    // came before the levels below.
    if (m.irq_rises_deferred != 0) {
        for (unsigned rose = m.irq_rises_deferred; rose != 0; rose &= rose - 1) {
            pic_latch_edge(m.pic, std::countr_zero(rose));
        }
        m.irq_rises_deferred = 0;
        m.pic_touched = true;
    }
    std::uint16_t levels = 0;
    for (auto& u : m.uarts) {
        if (u->irq_line()) levels = static_cast<std::uint16_t>(levels | (1u << u->config().irq));
    }
    // Nothing moved at the pair's inputs or in the pair: it presents what it
    // presented.
    if (levels == m.irq_levels && !m.pic_touched) return;
    m.pic_touched = false;
    // A device on IRQ 2 drives the master's IR2 beside the slave's cascade
    // output (the PIC then presents vector 0x0A when the slave has nothing).
    if (levels != m.irq_levels) {
        for (unsigned moved = levels ^ m.irq_levels; moved != 0; moved &= moved - 1) {
            const int irq = std::countr_zero(moved);
            pic_set_line(m.pic, irq, (levels >> irq) & 1);
        }
        m.irq_levels = levels;
    }
    // The edges are latched above as they come; what the pair presents
    // matters only once the routine has ended.
    m.irq_look_deferred = routine_holds_devices(m);
    if (m.irq_look_deferred) {
        m.pic_touched = true;
        return;
    }
    const bool pending = pic_pending_vector(m.pic) >= 0;
    const bool was = m.irq_pending.load(std::memory_order_relaxed);
    if (pending == was) return;
    m.irq_pending.store(pending, std::memory_order_release);
    if (!pending) return;
    // A foreground asleep in an idle wait runs it on its own thread; else
    // the interrupt thread looks whether anyone takes it.
    if (m.idle_foregrounds > 0) {
        m.activity.ring();
    } else if (m.irq_thread_armed && !foreground_delivers_next()) {
        m.irq_thread_armed = false;
        m.irq_cv.notify_one();
    }
}

std::uint64_t service_all_locked(MachineState& m, std::uint64_t now, std::uint64_t* slack, std::uint64_t* idle_slack) {
    bool changed = false;
    std::uint64_t next = NO_EVENT;
    std::uint64_t least_slack = NO_EVENT;
    std::uint64_t least_idle_slack = NO_EVENT;
    for (auto& u : m.uarts) {
        changed |= u->service(now);
        const std::uint64_t e = u->next_event();
        if (e != NO_EVENT || u->line_busy()) least_slack = std::min(least_slack, u->event_slack());
        if (e != NO_EVENT && idle_slack) least_idle_slack = std::min(least_idle_slack, u->idle_slack(now));
        next = std::min(next, e);
    }
    if (slack) *slack = least_slack;
    if (idle_slack) *idle_slack = least_idle_slack == NO_EVENT ? 0 : least_idle_slack;
    update_irq_lines_locked(m);
    if (changed) m.activity.ring();
    return next;
}

namespace {

bool lines_rang_locked(const MachineState& m) {
    for (const auto& u : m.uarts) {
        if (u->line_rang()) return true;
    }
    return false;
}

// The device thread's look: serves every UART and returns how long (host
// time) to sleep until the next look.
std::uint64_t plan_look_locked(MachineState& m, std::uint64_t now, bool foreground_active, bool foreground_serves,
                               bool idle_waits_serve, int* quiet_looks, std::uint64_t* served_backup) {
    std::uint64_t slack = 0;
    std::uint64_t sleep = DEVICE_MAX_SLEEP_REAL_NS;
    *served_backup = 0;
    const std::uint64_t next = service_all_locked(m, now, &slack);
    if (!m.clock.manual && slack != NO_EVENT) {
        // A busy line is looked at every DEVICE_BATCH_REAL_NS at
        // least, so that accesses need not ring for every character.
        const std::uint64_t late = std::min(to_real_ns(m.clock, slack), DEVICE_BATCH_REAL_NS);
        const std::uint64_t due = next == NO_EVENT ? DEVICE_BATCH_REAL_NS
                                                   : (next > now ? to_real_ns(m.clock, next - now) : 0);
        sleep = std::clamp(due + late, DEVICE_MIN_SLEEP_REAL_NS, DEVICE_BATCH_REAL_NS);
    }
    // Looks that spare accesses the doorbell matter only while
    // something is due or on its way; a quiet machine whose
    // foreground serves itself at its waits needs only the backup.
    if (!m.clock.manual && foreground_active) sleep = DEVICE_ACTIVE_SLEEP_REAL_NS;
    // Quiet since the last look too (a full DEVICE_MAX_SLEEP_REAL_NS
    // unless a backend rang), and the foreground's idle waits have
    // found it quiet meanwhile: they are the look, this the backup.
    *quiet_looks = (slack == NO_EVENT && next == NO_EVENT) ? *quiet_looks + 1 : 0;
    if (!m.clock.manual && *quiet_looks >= DEVICE_QUIET_LOOKS && foreground_serves) {
        sleep = DEVICE_IDLE_BACKUP_REAL_NS;
    }
    if (!m.clock.manual && idle_waits_serve && m.idle_event_wake_at != NO_EVENT && slack != NO_EVENT) {
        // A foreground asleep in an idle wait again, after waits that
        // served the devices since the last look: it wakes for the
        // next event and serves it. (Without an event, a program that
        // polls sees received characters at the looks that ring it.)
        *served_backup = std::clamp(to_real_ns(m.clock, slack), DEVICE_ACTIVE_SLEEP_REAL_NS,
                                   DEVICE_SERVED_BACKUP_REAL_NS);
        sleep = std::max(sleep, *served_backup);
    }
    if (!m.clock.manual && m.idle_foregrounds > 0 && m.idle_wake_at != NO_EVENT && m.idle_wake_at > now) {
        // An idle foreground wakes for what is due by then and serves
        // it itself: look only after it, as its backup.
        const std::uint64_t after = to_real_ns(m.clock, m.idle_wake_at - now) + DEVICE_MIN_SLEEP_REAL_NS;
        sleep = std::max(sleep, std::min(after, DEVICE_ACTIVE_SLEEP_REAL_NS));
    }
    return sleep;
}

}  // namespace

void device_thread_main(MachineState* m) {
    tls_machine = m;
    // Character times at 115200 bit/s are 87 us: ask for precise wake-ups.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::uint64_t calls_seen = platform_calls(*m);
    std::uint64_t served_seen = m->foreground_services.load(std::memory_order_relaxed);
    std::uint64_t idle_served_seen = m->idle_services.load(std::memory_order_relaxed);
    int quiet_looks = 0;  // looks in a row that found nothing due and no line busy
    // The backup interval the last look chose for an idle foreground that
    // serves the devices itself, or 0.
    std::uint64_t served_backup = 0;
    while (!m->stopping.load()) {
        m->device_looks.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t seen = m->dev_bell.seq();
        const std::uint64_t calls = platform_calls(*m);
        const bool foreground_active = calls - calls_seen > DEVICE_ACTIVE_CALLS;
        calls_seen = calls;
        const std::uint64_t served = m->foreground_services.load(std::memory_order_relaxed);
        const bool foreground_serves = served != served_seen;
        served_seen = served;
        const std::uint64_t idle_served = m->idle_services.load(std::memory_order_relaxed);
        const bool idle_waits_serve = idle_served != idle_served_seen;
        idle_served_seen = idle_served;
        std::uint64_t sleep = DEVICE_MAX_SLEEP_REAL_NS;
        {
            std::lock_guard<std::mutex> l(m->dev_mx);
            const std::uint64_t now = clock_now(m->clock);
            if (served_backup > 0 && idle_waits_serve && m->idle_event_wake_at != NO_EVENT &&
                m->idle_event_wake_at > now && !lines_rang_locked(*m)) {
                // That foreground is still at it and wakes for the next event
                // by idle_event_wake_at, bringing every UART up to date: a
                // look now would only raise the event's interrupt early and
                // wake it for that.
                sleep = served_backup;
            } else {
                sleep = plan_look_locked(*m, now, foreground_active, foreground_serves, idle_waits_serve,
                                         &quiet_looks, &served_backup);
            }
            // The manual clock moves only by the foreground's steps, which
            // ring the doorbell themselves.
            m->device_wake_at = m->clock.manual ? now : now + static_cast<std::uint64_t>(sleep * m->clock.scale);
        }
        if (m->primary) check_exit_watch(*m);
        if (sleep > 0) m->dev_bell.wait_change(seen, sleep);
    }
}

void line_event(MachineState& m) {
    m.dev_bell.ring();
    if (m.foreground_idle.load(std::memory_order_seq_cst)) m.activity.ring();
}

std::uint64_t device_looks() {
    MachineState* m = machine();
    return m ? m->device_looks.load(std::memory_order_relaxed) : 0;
}

bool device_wakes_soon(const MachineState& m, std::uint64_t now) {
    if (m.clock.manual) return false;
    const auto least = static_cast<std::uint64_t>(DEVICE_ACTIVE_SLEEP_REAL_NS * m.clock.scale);
    return m.device_wake_at <= now + least;
}

void publish_msr_snapshots_locked(MachineState& m) {
    m.msr_publish_due = false;
    for (auto& u : m.uarts) u->publish_msr();
}

void wake_device_for_events_locked(MachineState& m, std::uint64_t now) {
    if (device_wakes_soon(m, now)) return;
    bool ring = false;
    for (auto& u : m.uarts) {
        const std::uint64_t e = u->next_event();
        if (device_wake_needed(m, e, u->event_slack())) {
            m.device_wake_at = e;
            ring = true;
        }
    }
    if (ring) m.dev_bell.ring();
}

bool device_wake_needed(const MachineState& m, std::uint64_t event, std::uint64_t slack) {
    if (event == NO_EVENT) return false;
    if (m.clock.manual) return true;
    // A planned wake-up as late as a busy foreground's backup look serves.
    const auto least = static_cast<std::uint64_t>(DEVICE_ACTIVE_SLEEP_REAL_NS * m.clock.scale);
    return event + std::max(slack, least) < m.device_wake_at;
}

Machine::Machine(const MachineConfig& config) {
    auto* m = new MachineState;
    state_ = m;
    m->config = config;
    m->generation = ++g_generation;
    m->primary = g_machine.load() == nullptr;
    clock_init(m->clock, config);
    pic_reset(m->pic);
    for (auto& b : m->bda) b.store(0);
    reset_vectors(*m);
    // Registered before anything the library registers, so it runs after it.
    static const bool exit_hook = std::atexit(stop_machine_at_exit) == 0;
    (void)exit_hook;
    {
        std::lock_guard<std::mutex> g(g_machines_mx);
        g_machines.push_back(m);
    }
    if (m->primary) {
        g_pending.store(0);
        g_machine.store(m, std::memory_order_release);
    }
    m->device_thread = std::thread(device_thread_main, m);
    m->interrupt_thread = std::thread(interrupt_thread_main, m);
    if (m->primary) console_start(*m);
}

Machine::~Machine() {
    MachineState* m = state_;
    release_routine_devices();
    if (m->primary) console_stop(*m);
    cpu_release_if_held(*m);
    stop_threads(*m);
    std::vector<std::unique_ptr<UartModel>> uarts;
    {
        std::lock_guard<std::mutex> l(m->dev_mx);
        uarts.swap(m->uarts);
    }
    for (auto& u : uarts) u->stop();
    uarts.clear();
    {
        std::lock_guard<std::mutex> g(g_machines_mx);
        std::erase(g_machines, m);
    }
    if (m->primary) {
        forget_first_use(0, true);
        g_machine.store(nullptr, std::memory_order_release);
        set_heap_limit(0);
        fail_next_allocations(0);
        set_disk_free(-1);
        set_disk_write_limit(-1);
    }
    delete m;
}

MachineBinding::MachineBinding(Machine& machine) : previous_(tls_machine) { tls_machine = machine.state_; }

MachineBinding::~MachineBinding() { tls_machine = previous_; }

const char* uart_config_problem_locked(MachineState& m, const UartConfig& config) {
    if (config.irq < 0 || config.irq > 15) return "IRQ out of range 0..15";
    if (config.base > 0xFFF8) return "address out of range";
    for (std::uint16_t p = config.base; p < config.base + 8; ++p) {
        if (pic_owns(p)) return "address range taken by the interrupt controller";
    }
    for (auto& u : m.uarts) {
        if (ranges_overlap(u->config().base, config.base)) return "address range taken";
    }
    if (first_use_claims(config.base)) return "address range taken";
    return nullptr;
}

bool attach_uart(const UartConfig& config, std::unique_ptr<Backend> line, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    MachineState* m = machine();
    if (!m) return fail("no machine");
    if (!line) return fail("no line backend");
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    if (const char* why = uart_config_problem_locked(*m, config)) return fail(why);
    auto u = std::make_unique<UartModel>(config, std::move(line), m);
    u->start();
    m->uarts.push_back(std::move(u));
    service_all_locked(*m, clock_now(m->clock));
    m->dev_bell.ring();
    return true;
}

void detach_uart(std::uint16_t base) {
    forget_first_use(base);
    MachineState* m = machine();
    if (!m) return;
    std::unique_ptr<UartModel> gone;
    release_routine_devices();
    {
        std::lock_guard<std::mutex> l(m->dev_mx);
        for (auto it = m->uarts.begin(); it != m->uarts.end(); ++it) {
            if ((*it)->config().base == base) {
                gone = std::move(*it);
                m->uarts.erase(it);
                break;
            }
        }
        update_irq_lines_locked(*m);
    }
    if (gone) gone->stop();
}

bool uart_present(std::uint16_t base) {
    MachineState* m = machine();
    if (!m) return false;
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    for (auto& u : m->uarts) {
        if (u->config().base == base) return true;
    }
    return first_use_claims(base);
}

Backend* uart_backend(std::uint16_t base) {
    MachineState* m = machine();
    if (!m) return nullptr;
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    for (auto& u : m->uarts) {
        if (u->config().base == base) return u->backend();
    }
    return nullptr;
}

}  // namespace vpc
