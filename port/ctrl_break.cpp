// The Ctrl-Break and Ctrl-C guard.
//
// While a port is open, a Ctrl-Break (INT 1Bh) or Ctrl-C (INT 23h) must not
// let DOS end the program with the UART's vector still hooked, so both
// vectors point at a routine that does nothing. Each vector is saved and
// hooked once; it is put back only while it still holds our routine.
#include "port/port.h"

namespace {

struct BreakVector {
    std::uint8_t vector;
    pc_isr_t saved;  // the routine found there; meaningful while hooked
    bool hooked;
};

BreakVector g_break_vectors[] = {
    {PC_VEC_CTRL_BREAK, nullptr, false},
    {PC_VEC_CTRL_C, nullptr, false},
};

}  // namespace

// Returns how many of the two vectors this call hooked (0, 1 or 2).
std::int16_t install_ctrl_brk_(pc_isr_t handler) {
    std::int16_t count = 0;
    for (auto& bv : g_break_vectors) {
        if (bv.hooked) continue;
        bv.saved = pc_getvect(bv.vector);
        bv.hooked = true;
        pc_setvect(bv.vector, handler);
        ++count;
    }
    return count;
}

// A vector someone else has taken over since is left alone (and stays
// remembered as ours, so a later install does not hook it twice).
std::int16_t deinstall_ctrl_brk_(pc_isr_t handler) {
    for (auto& bv : g_break_vectors) {
        if (!bv.hooked || pc_getvect(bv.vector) != handler) continue;
        pc_setvect(bv.vector, bv.saved);
        bv.saved = nullptr;
        bv.hooked = false;
    }
    return 0;
}

// The break is ignored: nothing to do at interrupt time.
void vdx_ctrl_brk_() {}
