// Inside the virtual PC: the machine record shared by its modules.
//
// Machines: a process has one machine, the global one, and may build more
// beside it (the second PC of a null-modem pair). Each has its own CPU,
// interrupt flag, vectors, devices, clock and threads. A thread bound to a
// machine (tls_machine: its device and interrupt threads, a foreground under
// a MachineBinding) sees only that one; any other thread sees the global
// one. Signals, Ctrl-Break, the console keyboard and the lines opened on
// first use belong to the process's first machine (`primary`).
//
// Threads and locks:
//   - the foreground: whoever calls the library (usually one thread; a test
//     or benchmark may drive two ports from two threads);
//   - interrupts run on the foreground's own thread when it waits (pc_idle,
//     sleeps, the manual clock's steps); the interrupt thread runs only those
//     that a foreground leaves waiting (see cpu.cpp);
//   - the device thread: runs the timed events of the UART models (character
//     times, FIFO time-outs) in virtual time (see machine.cpp).
// Lock order: the CPU (cpu_mx, held only briefly; ownership is the `owner`
// field) before the device lock dev_mx; the device thread never takes the
// CPU. Backends' own threads only ring doorbells and never take dev_mx.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace vpc {

class UartModel;

inline constexpr std::uint64_t NS_PER_SEC = 1'000'000'000ULL;
inline constexpr std::uint64_t NS_PER_DAY = 86'400ULL * NS_PER_SEC;
inline constexpr std::uint64_t NO_EVENT = UINT64_MAX;
inline constexpr int MSR_SNAPSHOT_SLOTS = 8;
inline constexpr std::uint32_t MSR_SNAPSHOT_VALID = 0x100;

// A wake-up channel: a sequence number that only grows, with a condition
// variable. Ringing never loses a wake-up: a waiter compares the number it
// saw before looking at the state with the current one.
class Doorbell {
public:
    void ring();
    std::uint64_t seq();
    // Waits until the number differs from `seen` or `real_ns` of host time
    // has passed. Returns the current number.
    std::uint64_t wait_change(std::uint64_t seen, std::uint64_t real_ns);

private:
    std::mutex mx_;
    std::condition_variable cv_;
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<int> waiters_{0};  // threads inside wait_change
};

// ---- clock (clock.cpp) -----------------------------------------------------
struct Clock {
    bool manual = false;
    double scale = 1;                          // virtual ns per host ns
    std::int64_t host_start_ns = 0;            // steady clock at machine start
    std::atomic<std::uint64_t> manual_ns{0};   // manual clock: virtual now
    std::atomic<std::int64_t> day_offset_ns{0};  // virtual time of day at now 0
    std::int64_t midnight_unix = 0;            // unix seconds of day 0's midnight
};
void clock_init(Clock& c, const MachineConfig& cfg);
std::uint64_t clock_now(const Clock& c);
std::uint64_t host_now_ns();
// Position in virtual days since day 0's midnight, in ns.
std::uint64_t clock_day_pos(const Clock& c, std::uint64_t vns);
std::uint32_t ticks_at(const Clock& c, std::uint64_t vns);
std::uint64_t next_tick_boundary(const Clock& c, std::uint64_t vns);
// Host ns that `virtual_ns` of virtual time take (rounded up, saturating).
std::uint64_t to_real_ns(const Clock& c, std::uint64_t virtual_ns);

// ---- the 8259 pair (pic8259.cpp) ----------------------------------------------
struct Pic8259 {
    std::uint8_t irr = 0, isr = 0, imr = 0xFF;
    std::uint8_t vector_base = 0;
    std::uint8_t lowest = 7;       // priority rotation: this level is lowest
    std::uint8_t lines = 0;        // input levels seen last, for edge detection
    bool read_isr = false;         // OCW3: the command port reads ISR
    bool rotate_on_eoi = false;
    int init_step = 0;             // 0 operational; 2..4 expecting ICW2..ICW4
    bool icw4_needed = false;
    bool single = false;
};
struct PicPair {
    Pic8259 master, slave;
};
void pic_reset(PicPair& p);
// Sets the input level of IRQ 0..15; a rising edge latches the request.
// (Inline: a transmit routine moves its UART's line twice a byte.)
inline void pic_set_line(PicPair& p, int irq, bool level) {
    Pic8259& c = irq < 8 ? p.master : p.slave;
    const auto bit = static_cast<std::uint8_t>(1u << (irq & 7));
    const bool was = (c.lines & bit) != 0;
    if (level && !was) c.irr |= bit;
    c.lines = static_cast<std::uint8_t>(level ? (c.lines | bit) : (c.lines & ~bit));
}
// Latches a rising edge of IRQ 0..15 that came and went unseen by the pair
// (see MachineState::irq_rises_deferred): as pic_set_line(true) then back.
inline void pic_latch_edge(PicPair& p, int irq) {
    Pic8259& c = irq < 8 ? p.master : p.slave;
    c.irr = static_cast<std::uint8_t>(c.irr | (1u << (irq & 7)));
}
// The vector the pair would present now, or -1 (nothing unmasked and above
// the priority of the interrupts in service).
int pic_pending_vector(const PicPair& p);
// INTA: moves the highest request to in-service; returns its vector or -1.
int pic_acknowledge(PicPair& p);
std::uint8_t pic_read(PicPair& p, std::uint16_t port);
void pic_write(PicPair& p, std::uint16_t port, std::uint8_t value);
inline bool pic_owns(std::uint16_t port) {
    return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1;
}

// ---- the machine -----------------------------------------------------------------
enum class CpuOwner { None, Foreground, Interrupt };

enum PendingBits : int {
    PENDING_BREAK = 1,    // Ctrl-Break / SIGINT: run INT 1Bh
    PENDING_CTRL_C = 2,   // a typed Ctrl-C: run INT 23h
    PENDING_EXIT = 4,     // SIGTERM / SIGHUP: run the exit list and end
};

struct MachineState {
    MachineConfig config;
    std::uint64_t generation = 0;
    // The process's first machine: it takes the signals, Ctrl-Break, the
    // console and the lines opened on first use.
    bool primary = true;
    Clock clock;
    std::array<std::atomic<pc_isr_t>, 256> vectors{};
    // A number that moves at every platform call of one of its foregrounds.
    std::atomic<std::uint64_t> platform_calls{0};

    // Device state, under dev_mx.
    std::mutex dev_mx;
    std::condition_variable irq_cv;  // with dev_mx: a request may be deliverable
    // The interrupt thread's timed looks sleep here, not on dev_mx, so that
    // they never contend with a routine for the device lock; rung at stop.
    std::mutex irq_timer_mx;
    std::condition_variable irq_timer_cv;
    std::vector<std::unique_ptr<UartModel>> uarts;
    PicPair pic;
    std::array<std::uint16_t, 16> keys{};  // BIOS key buffer (one slot stays free)
    unsigned key_head = 0, key_tail = 0;
    // The buffer holds a key (mirrors key_head != key_tail, written with
    // them): a keyboard check finds it empty without the lock.
    std::atomic<bool> keys_waiting{false};
    bool tracing = false, trace_isr = false;
    // Mirrors `tracing`: an MSR snapshot read would go unrecorded.
    std::atomic<bool> tracing_on{false};
    // What an MSR read would give now, per UART, while reading it changes
    // nothing (see UartModel::publish_msr): a carrier watch reads MSR once
    // per character without the device lock. A word is the MSR's I/O port
    // << 16 | MSR_SNAPSHOT_VALID | the value; 0 in a free slot.
    std::array<std::atomic<std::uint32_t>, MSR_SNAPSHOT_SLOTS> msr_snapshots{};
    std::atomic<std::uint32_t> msr_slots_taken{0};  // a bit per slot in use
    // Bit n: some snapshot's MSR port ends in n (port & 7), so that other
    // registers' reads skip the look at the slots.
    std::atomic<std::uint8_t> msr_port_ends{0};
    // A snapshot turned valid while a routine held dev_mx: it is stored
    // when the routine gives the lock back.
    bool msr_publish_due = false;
    std::vector<PortAccess> trace;
    bool isr_busy = false;  // the interrupt thread is delivering or running a routine
    int idle_foregrounds = 0;    // foreground threads asleep in an idle wait
    // Mirrors idle_foregrounds > 0, for a backend's event without the lock.
    std::atomic<bool> foreground_idle{false};
    // Virtual time by which an idle foreground wakes (the earliest), or
    // NO_EVENT: the events due before it are that foreground's to serve.
    std::uint64_t idle_wake_at = NO_EVENT;
    // The same for the idle foregrounds whose sleep ends at a device event
    // they then serve (the device thread leaves that event to them).
    int idle_event_waits = 0;
    std::uint64_t idle_event_wake_at = NO_EVENT;
    bool irq_thread_armed = false;  // the interrupt thread waits for a new request
    // Virtual time by which the device thread will have looked again; an
    // access that brings an event before it rings dev_bell.
    std::uint64_t device_wake_at = 0;
    std::uint16_t irq_levels = 0;  // the IRQ inputs as last set at the 8259 pair
    // The 8259 pair was written or acknowledged since update_irq_lines_locked
    // last looked at what it presents.
    bool pic_touched = true;
    // A routine holding dev_mx moved the pair's inputs or wrote it: what the
    // pair presents is looked at once, when the routine gives the lock back
    // (nothing can be delivered while it runs).
    bool irq_look_deferred = false;
    // IRQ lines that rose (bit n: IRQ n) in a routine holding dev_mx since
    // the pair last saw the lines: a routine's UART moves its line twice a
    // character, and the pair is shown the edges and the levels once, by
    // update_irq_lines_locked (each rise latches a request as it would have
    // at the time; nothing looks at the pair in between).
    std::uint16_t irq_rises_deferred = 0;
    // A vector is deliverable (mirrors pic_pending_vector >= 0, for cheap
    // looks without the lock).
    std::atomic<bool> irq_pending{false};
    // Characters entered into a receiver (RBR or FIFO) in all: a routine that
    // moved some ends a run of interrupts on a waiting foreground.
    std::atomic<std::uint64_t> rx_entered{0};

    // Idle waits of a foreground that brought the devices up to date and
    // found nothing due (while it moves, the device thread on a quiet
    // machine only backs them up).
    std::atomic<std::uint64_t> foreground_services{0};
    // Idle waits of a foreground that brought the devices up to date, found
    // or not: while they go on, the device thread's look is only their
    // backup.
    std::atomic<std::uint64_t> idle_services{0};
    std::atomic<std::uint64_t> device_looks{0};  // the device thread's looks (statistics)

    Doorbell dev_bell;   // wakes the device thread: new work or a backend event
    Doorbell activity;   // wakes an idle foreground: something visible changed

    // The CPU: who owns it. The foreground owns it between pc_disable and
    // pc_enable, the interrupt thread while it runs a routine.
    std::mutex cpu_mx;
    std::condition_variable cpu_cv;
    CpuOwner owner = CpuOwner::None;
    bool isr_waiting = false;

    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> interrupts{0};
    std::atomic<std::uint64_t> exit_pending_since{0};
    std::array<std::atomic<std::uint8_t>, 256> bda{};

    std::thread device_thread, interrupt_thread;
};

extern std::atomic<MachineState*> g_machine;
extern std::atomic<int> g_pending;      // PendingBits, set from signal handlers too
extern std::atomic<int> g_exit_signal;  // the signal that asked to end the program

// The machine this thread is bound to, or nullptr: the global one's.
inline thread_local MachineState* tls_machine = nullptr;

// The machine this thread works on. Read at every platform call: inline.
inline MachineState* machine() {
    if (MachineState* m = tls_machine) return m;
    return g_machine.load(std::memory_order_acquire);
}

// Where this thread stands. Read at every register access: inline.
inline thread_local bool tls_in_isr = false;          // running an interrupt routine
inline thread_local std::uint64_t tls_isr_now = 0;    // virtual time of this routine's delivery
inline thread_local MachineState* tls_devices_held = nullptr;  // a routine here holds that machine's dev_mx
// The UART a routine here reached last (valid while tls_devices_held is set:
// no UART is detached while a routine holds dev_mx).
inline thread_local UartModel* tls_routine_uart = nullptr;
inline bool in_interrupt() { return tls_in_isr; }
// A number that moves at every platform call of one of m's foregrounds.
inline std::uint64_t platform_calls(const MachineState& m) {
    return m.platform_calls.load(std::memory_order_relaxed);
}
// This foreground runs the deliverable interrupts itself right after its
// current look at the devices (a request raised meanwhile need not wake the
// interrupt thread; deliver_here hands over what it leaves).
bool foreground_delivers_next();
void hand_over_if_pending(MachineState& m);
// Virtual time as the devices see it from this thread: inside an interrupt
// routine the time at which it was delivered (a routine takes no virtual
// time, as on an emulated CPU much faster than the line), else the clock.
inline std::uint64_t device_now(const MachineState& m) { return tls_in_isr ? tls_isr_now : clock_now(m.clock); }
// How many characters a receiver behind its schedule may catch up within
// what runs now: many in a routine that a waiting foreground runs (it reads
// the ring empty before it waits again), a FIFO's worth in one the interrupt
// thread runs for a foreground that is busy or blocked elsewhere (so a
// receive ring is not flooded while nobody empties it).
// (Looked up at every character a receiver takes: inline.)
inline thread_local bool tls_waiting_delivery = false;  // a waiting foreground runs this routine
inline constexpr std::uint64_t CATCHUP_WAITING = 1024;
inline constexpr std::uint64_t CATCHUP_UNATTENDED = 16;
inline std::uint64_t rx_catchup_chars() {
    return !tls_in_isr || tls_waiting_delivery ? CATCHUP_WAITING : CATCHUP_UNATTENDED;
}
// A routine's register accesses share one hold of dev_mx: the deliverer
// keeps the lock it acknowledged under, and the routine's accesses take it
// again only if something gave it back; it is released when the routine
// ends. A platform call that takes dev_mx itself calls
// release_routine_devices() first, so a routine never waits for its own
// lock. hold_devices_in_routine: only inside a routine.
void take_routine_devices(MachineState& m);
inline void hold_devices_in_routine(MachineState& m) {
    if (tls_devices_held != &m) take_routine_devices(m);
}
void release_routine_devices();
// Whether this thread runs a routine that holds m's dev_mx.
inline bool routine_holds_devices(const MachineState& m) { return tls_devices_held == &m; }
// Runs the interrupts that are deliverable now on the calling foreground
// thread, at most `max` of them; returns how many ran. Nothing runs inside
// an interrupt routine, inside the caller's own pc_disable() section, or
// while another thread owns the CPU.
int deliver_here(MachineState& m, int max);
// The foreground's checks at each platform call: Ctrl-Break, Ctrl-C, exit
// (on the process's first machine).
void foreground_checks(MachineState& m);

// The foreground polled without anything changing: sleeps (real clock) or
// moves the manual clock once the machine is quiescent.
// `key` names the source (the I/O port of a line-status register), `value`
// what it gave.
void note_poll(MachineState& m, std::uint32_t key, std::uint32_t value);
void idle_wait(MachineState& m);
// Manual clock: one idle step. Waits for quiescence, then moves the clock to
// the next device event or tick boundary (not beyond `limit`).
void manual_step(MachineState& m, std::uint64_t limit);
void wait_quiescent(MachineState& m);

// Device work under dev_mx: brings every UART up to `now`, recomputes the
// IRQ lines and wakes whoever must know. Returns the next event's time.
// *idle_slack: the least UartModel::idle_slack of the UARTs with an event.
std::uint64_t service_all_locked(MachineState& m, std::uint64_t now, std::uint64_t* slack = nullptr,
                                 std::uint64_t* idle_slack = nullptr);
void update_irq_lines_locked(MachineState& m);
// Under dev_mx: whether an event at `event` (allowed `slack` of lateness)
// comes too early for the device thread's planned wake-up.
bool device_wake_needed(const MachineState& m, std::uint64_t event, std::uint64_t slack);
// Under dev_mx: the device thread looks again soon enough for any event
// found at `now` (no need to compute the next one).
bool device_wakes_soon(const MachineState& m, std::uint64_t now);
// Under dev_mx: stores every UART's MSR snapshot (msr_publish_due).
void publish_msr_snapshots_locked(MachineState& m);
// Under dev_mx: rings the device thread when a UART's next event at `now`
// comes too early for its planned wake-up (after a routine's accesses).
void wake_device_for_events_locked(MachineState& m, std::uint64_t now);

// A backend's event at one of m's UARTs (from any thread, no lock): rings
// the device thread, and a foreground asleep in an idle wait, which serves
// the devices itself when it wakes (one hand-off instead of two).
void line_event(MachineState& m);

// Threads (machine.cpp / cpu.cpp).
void device_thread_main(MachineState* m);
void interrupt_thread_main(MachineState* m);
void cpu_release_if_held(MachineState& m);
void cpu_disable();
void cpu_enable();
bool cpu_interrupts_enabled();
pc_isr_t vector_get(std::uint8_t vector);
void vector_set(std::uint8_t vector, pc_isr_t routine);
void reset_vectors(MachineState& m);

// The I/O bus (bus.cpp).
// An MSR read answered from the UART's snapshot, without the device lock:
// true with *v when the snapshot at `port` is valid.
bool msr_snapshot_read(const MachineState& m, std::uint16_t port, std::uint8_t* v);
std::uint8_t bus_read(std::uint16_t port);
void bus_write(std::uint16_t port, std::uint8_t value);

// Why a UART cannot be attached with `config` (IRQ, address, a range taken
// or claimed), or nullptr (machine.cpp; dev_mx held).
const char* uart_config_problem_locked(MachineState& m, const UartConfig& config);

// UARTs whose line opens on first use (first_use.cpp). The foreground calls
// open_on_first_use before each bus access, holding no lock: it opens the
// line of a UART waiting at `port` and attaches it.
void open_on_first_use(std::uint16_t port);
// Whether a waiting UART's registers overlap those at `base`.
bool first_use_claims(std::uint16_t base);
// Drops the waiting UART at `base`, or every one with `all`.
void forget_first_use(std::uint16_t base, bool all = false);

// Keyboard (bios.cpp).
void key_push_locked(MachineState& m, std::uint16_t code);
std::uint16_t bios_code_of(char ch);  // the BIOS code of a typed character

// Console and signals (console.cpp).
void console_start(MachineState& m);
void console_stop(MachineState& m);
// Hands standard input over to a line that carries data on it (stdio): the
// keyboard reader stops and the terminal gets its own settings back.
void console_yield_stdin();

}  // namespace vpc
