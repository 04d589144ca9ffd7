// Keyboard: the BIOS keyboard services, the non-waiting key test of every
// waiting loop (is_key) and the enhanced-keyboard detection.
//
// Key codes are the BIOS's 16-bit codes: scan code in the high byte, ASCII
// (or 0, or 0xE0 for enhanced keys) in the low byte.
#include <cstdint>

#include "chario/chario.h"

std::int16_t kbd_clear_ = 0;
std::int16_t stuffed_key = 0;
std::int16_t enhanced_kbd = 0;

namespace {

constexpr int KBD_READ = 0x00;
constexpr int KBD_READY = 0x01;
constexpr int KBD_SHIFT = 0x02;
constexpr int KBD_ENHANCED = 0x10;        // added to 0..2 for the enhanced services
constexpr int KBD_EXT_SHIFT = 0x12;
constexpr std::uint8_t SHIFT_INSERT = 0x80;

// The enhanced shift-status service agrees with the BIOS shift-flag byte.
bool kbd_ext_shift_ok_() {
    const int ax = pc_bios_keybrd(KBD_EXT_SHIFT);
    return static_cast<std::uint8_t>(ax & 0xFF) == pc_bda_read8(PC_BDA_SHIFT_FLAGS);
}

}  // namespace

// The odd services answer 0 when no key waits, else the key code; the even
// ones answer AX, with 0 given as -1.
int bios_key(int service) {
    if (enhanced_kbd && service >= KBD_READ && service <= KBD_SHIFT) service += KBD_ENHANCED;
    const int r = pc_bios_keybrd(service);
    if ((service & 1) == 0 && r == 0) return -1;
    return r;
}

int key_read() { return bios_key(KBD_READ); }

int key_ready() { return bios_key(KBD_READY); }

// The shift services report "no flag" as -1 (AX was 0); that reads as no
// flag here too, not as every flag.
int kbd_state(int service, int mask) {
    int r = bios_key(service);
    if (r == -1) r = 0;
    return r & mask;
}

int key_stuff() { return 0; }

int inkey() { return key_ready() != 0 ? key_read() : 0; }

// Looks only at the key at the head of the BIOS buffer: the wanted key is
// removed and reported; another key is thrown away while kbd_clear_ is set
// and otherwise stays (hiding the wanted key behind it). Key 0 means "no
// abort key".
int is_key(int key) {
    if (key == 0) return 0;
    const int k = key_ready();
    if (k != 0 && k != -1) {
        if (k == key) {
            (void)key_read();
            return 1;
        }
        if (kbd_clear_ != 0) (void)key_read();
    }
    if (static_cast<std::uint16_t>(stuffed_key) == static_cast<std::uint16_t>(key)) {
        stuffed_key = 0;
        return 1;
    }
    return 0;
}

void kbd_clear() {
    while (key_ready() != 0) (void)key_read();
}

// The enhanced services are present when their shift status agrees with the
// shift-flag byte, also after Insert is toggled (and toggled back).
int kbd_type() {
    if (!kbd_ext_shift_ok_()) return 0;
    pc_bda_write8(PC_BDA_SHIFT_FLAGS, pc_bda_read8(PC_BDA_SHIFT_FLAGS) ^ SHIFT_INSERT);
    const bool ok = kbd_ext_shift_ok_();
    pc_bda_write8(PC_BDA_SHIFT_FLAGS, pc_bda_read8(PC_BDA_SHIFT_FLAGS) ^ SHIFT_INSERT);
    if (!ok) return 0;
    enhanced_kbd = 1;
    return 1;
}
