// The millisecond clock and the millisecond pause.
//
// GETTICKCOUNT counts the BIOS timer ticks since midnight as 55 ms each, so
// every time-out of the library is only as fine as one tick. When the BIOS
// count has been reset at midnight the clock keeps counting on from the last
// value seen before midnight instead of jumping back.
#include "port/port.h"

inline constexpr std::uint32_t MS_PER_TICK = 55;

// Atomic: ports transferring at once each read the clock (and a pause
// resets the mark) from their own thread of the virtual PC.
std::atomic<std::uint32_t> tick_last{0};

// A count more than half a day below the last one seen is the midnight
// reset; a smaller step back is not (a reader that saw the tick just
// before another one recorded the next), and must not make the clock leap
// a day ahead, or every deadline taken then lies a day away.
inline constexpr std::uint32_t MIDNIGHT_STEP_MS = PC_TICKS_PER_DAY / 2 * MS_PER_TICK;

// The BIOS timer interrupt updates the two words of the count, so it is read
// with interrupts disabled. The caller's interrupt state is kept: a caller
// that already runs with interrupts disabled stays so.
std::uint32_t GETTICKCOUNT() {
    PcInterruptsOff off;
    const std::uint32_t now = pc_bios_ticks() * MS_PER_TICK;
    std::uint32_t result = now;
    const std::uint32_t last = tick_last.load();
    if (now >= last) {
        tick_last.store(now);
    } else if (last - now > MIDNIGHT_STEP_MS) {
        result = now + last;
    } else {
        result = last;
    }
    return result;
}

// Waits until `ms` counted milliseconds have passed or the user abort has
// been flagged, running the background events each turn. 1..55 ms lasts
// until the next tick; 0 returns at once.
void ms_pause(std::uint32_t ms) {
    tick_last.store(0);
    const std::uint32_t deadline = GETTICKCOUNT() + ms;
    while (GETTICKCOUNT() < deadline && zb_errno.load() != RX_USER_ABORT) {
        (void)events_do();
    }
}
