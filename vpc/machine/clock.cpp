// The virtual clock: host monotonic time times the time scale, or a manual
// clock that moves only when told. The BIOS tick, the time of day, the date
// and every timed event of the machine read it.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vpc/machine/internal.h"

namespace vpc {

namespace {

// The BIOS counts 1 573 040 ticks in a day (18.2065 Hz).
constexpr std::uint64_t TICKS_PER_DAY = PC_TICKS_PER_DAY;

constexpr const char* TIME_SCALE_VARIABLE = "CARAVEL_TIME_SCALE";

// A program that does not check the setting itself runs at 1 when it is bad.
double scale_from_env() {
    double scale = 1;
    std::string ignored;
    return time_scale_setting(&scale, &ignored) ? scale : 1;
}

// Local time of day now and the unix time of today's local midnight.
void host_local_day(std::int64_t* day_ns, std::int64_t* midnight_unix) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    std::int64_t sod = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    *day_ns = sod * static_cast<std::int64_t>(NS_PER_SEC) + ts.tv_nsec;
    *midnight_unix = static_cast<std::int64_t>(secs) - sod;
}

}  // namespace

bool time_scale_setting(double* scale, std::string* error) {
    const char* s = std::getenv(TIME_SCALE_VARIABLE);
    *scale = 1;
    if (!s || !*s) return true;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (*end != '\0' || !(v > 0) || !std::isfinite(v)) {
        *error = std::string(TIME_SCALE_VARIABLE) + "=" + s + ": not a time scale (a positive number)";
        return false;
    }
    *scale = v;
    return true;
}

// The number moves first and the waiters are counted before they look at it
// (both sequentially consistent), so a ring that sees nobody waiting cannot
// miss a waiter: that one sees the new number before it sleeps. The lock and
// the notification are paid only when someone sleeps.
void Doorbell::ring() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    {
        std::lock_guard<std::mutex> l(mx_);
    }
    cv_.notify_all();
}

std::uint64_t Doorbell::seq() { return seq_.load(std::memory_order_acquire); }

std::uint64_t Doorbell::wait_change(std::uint64_t seen, std::uint64_t real_ns) {
    if (seq_.load(std::memory_order_acquire) != seen || real_ns == 0) return seq_.load(std::memory_order_acquire);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> l(mx_);
        auto changed = [&] { return seq_.load(std::memory_order_seq_cst) != seen; };
        if (!changed()) cv_.wait_for(l, std::chrono::nanoseconds(real_ns), changed);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return seq_.load(std::memory_order_acquire);
}

std::uint64_t host_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_SEC + static_cast<std::uint64_t>(ts.tv_nsec);
}

void clock_init(Clock& c, const MachineConfig& cfg) {
    c.manual = cfg.manual_clock;
    c.scale = cfg.time_scale > 0 ? cfg.time_scale : scale_from_env();
    c.host_start_ns = static_cast<std::int64_t>(host_now_ns());
    c.manual_ns.store(0);
    std::int64_t day_ns = 0, midnight = 0;
    host_local_day(&day_ns, &midnight);
    c.midnight_unix = midnight;
    // The real clock starts at the host's local time of day; the manual one
    // at midnight (tick 0) unless clock_set_ticks says otherwise.
    c.day_offset_ns.store(c.manual ? 0 : day_ns);
}

std::uint64_t clock_now(const Clock& c) {
    if (c.manual) return c.manual_ns.load(std::memory_order_acquire);
    auto host = static_cast<std::int64_t>(host_now_ns()) - c.host_start_ns;
    if (host <= 0) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(host) * c.scale);
}

std::uint64_t clock_day_pos(const Clock& c, std::uint64_t vns) {
    std::int64_t pos = c.day_offset_ns.load(std::memory_order_acquire) + static_cast<std::int64_t>(vns);
    return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

std::uint32_t ticks_at(const Clock& c, std::uint64_t vns) {
    unsigned __int128 in_day = clock_day_pos(c, vns) % NS_PER_DAY;
    return static_cast<std::uint32_t>(in_day * TICKS_PER_DAY / NS_PER_DAY);
}

std::uint64_t next_tick_boundary(const Clock& c, std::uint64_t vns) {
    unsigned __int128 pos = clock_day_pos(c, vns);
    unsigned __int128 k = pos * TICKS_PER_DAY / NS_PER_DAY + 1;
    // The first ns at which the tick count reaches k: ceil(k * day / ticks).
    unsigned __int128 at = (k * NS_PER_DAY + TICKS_PER_DAY - 1) / TICKS_PER_DAY;
    return vns + static_cast<std::uint64_t>(at - pos);
}

std::uint64_t to_real_ns(const Clock& c, std::uint64_t virtual_ns) {
    if (virtual_ns == NO_EVENT) return NO_EVENT;
    double r = std::ceil(static_cast<double>(virtual_ns) / c.scale);
    if (r >= 1.8e19) return NO_EVENT;
    return static_cast<std::uint64_t>(r);
}

// ---- host-side control -------------------------------------------------------------

std::uint64_t now_ns() {
    MachineState* m = machine();
    if (!m) return host_now_ns();
    return clock_now(m->clock);
}

double time_scale() {
    MachineState* m = machine();
    if (!m) return scale_from_env();
    return m->clock.scale;
}

void clock_set_ticks(std::uint32_t ticks) {
    MachineState* m = machine();
    if (!m) return;
    release_routine_devices();
    std::lock_guard<std::mutex> l(m->dev_mx);
    unsigned __int128 at = (static_cast<unsigned __int128>(ticks % TICKS_PER_DAY) * NS_PER_DAY +
                            TICKS_PER_DAY - 1) / TICKS_PER_DAY;
    std::uint64_t now = clock_now(m->clock);
    // Keep whole days already counted so the date does not step back.
    std::uint64_t days = clock_day_pos(m->clock, now) / NS_PER_DAY;
    std::int64_t target = static_cast<std::int64_t>(days * NS_PER_DAY + static_cast<std::uint64_t>(at));
    m->clock.day_offset_ns.store(target - static_cast<std::int64_t>(now));
}

void clock_advance_ns(std::uint64_t ns) {
    MachineState* m = machine();
    if (!m || !m->clock.manual) return;
    std::uint64_t target = clock_now(m->clock) + ns;
    while (clock_now(m->clock) < target) manual_step(*m, target);
    wait_quiescent(*m);
}

bool run_until(bool (*pred)(void*), void* ctx, std::uint64_t limit_ns) {
    MachineState* m = machine();
    if (!m) return pred(ctx);
    std::uint64_t end = clock_now(m->clock) + limit_ns;
    for (;;) {
        if (pred(ctx)) return true;
        if (clock_now(m->clock) >= end) return false;
        if (m->clock.manual) {
            manual_step(*m, end);
        } else {
            idle_wait(*m);
        }
    }
}

}  // namespace vpc
