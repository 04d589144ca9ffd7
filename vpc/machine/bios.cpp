// The BIOS: timer tick count, keyboard services of INT 16h and the data
// area bytes the library reads.
//
// The tick count is derived from the virtual clock (18.2065 Hz since
// virtual midnight) rather than counted by a timer interrupt, so IRQ 0 is
// never raised; the count at 0040:006C reads the same through the data
// area. Keys live in a BIOS-like buffer of 15 codes (scan code in the high
// byte, ASCII in the low byte) stored as the enhanced services give them.
#include <cstring>

#include "vpc/machine/internal.h"

namespace vpc {

namespace {

constexpr std::uint16_t BDA_TICKS = 0x6C;   // 4 bytes, little endian
constexpr std::uint16_t BDA_MIDNIGHT = 0x70;
constexpr std::uint16_t BDA_SHIFT_FLAGS2 = 0x18;
constexpr std::uint8_t GREY_KEY = 0xE0;     // enhanced keyboard's extra keys
constexpr std::uint16_t KEY_CTRL_C = 0x2E03;

enum KeyService : int {
    KBD_READ = 0x00,
    KBD_PEEK = 0x01,
    KBD_SHIFT = 0x02,
    KBD_EXT_READ = 0x10,
    KBD_EXT_PEEK = 0x11,
    KBD_EXT_SHIFT = 0x12,
};

// Scan codes of the US keyboard for printable ASCII 0x20..0x7E.
constexpr std::array<std::uint8_t, 95> SCAN_OF_ASCII = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //  !"#$%&'
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ()*+,-./
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 01234567
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 89:;<=>?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ABCDEFG
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // HIJKLMNO
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // PQRSTUVW
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // XYZ[\]^_
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // `abcdefg
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // hijklmno
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // pqrstuvw
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // xyz{|}~
};

// Key code the standard services (0, 1) give for an enhanced code.
std::uint16_t standard_code(std::uint16_t code) {
    if ((code & 0xFF) == GREY_KEY && (code >> 8) != 0) return static_cast<std::uint16_t>(code & 0xFF00);
    return code;
}

bool key_waiting_locked(const MachineState& m) { return m.key_head != m.key_tail; }

}  // namespace

std::uint16_t bios_code_of(char ch) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '\r':
    case '\n': return 0x1C0D;
    case 0x1B: return KEY_ESC;
    case '\b': return 0x0E08;
    case 0x7F: return 0x0E08;
    case '\t': return 0x0F09;
    default: break;
    }
    if (c >= 0x20 && c <= 0x7E) return static_cast<std::uint16_t>((SCAN_OF_ASCII[c - 0x20] << 8) | c);
    if (c >= 0x01 && c <= 0x1A) {
        // Ctrl+letter: the letter's scan code with the control character.
        return static_cast<std::uint16_t>((SCAN_OF_ASCII['a' + c - 1 - 0x20] << 8) | c);
    }
    return c;
}

void key_push_locked(MachineState& m, std::uint16_t code) {
    unsigned next = (m.key_head + 1) % m.keys.size();
    if (next == m.key_tail) return;  // buffer full: the BIOS beeps and drops the key
    m.keys[m.key_head] = code;
    m.key_head = next;
    m.keys_waiting.store(true, std::memory_order_release);
}

void key_push(std::uint16_t bios_code) {
    MachineState* m = machine();
    if (!m) return;
    if (bios_code == KEY_CTRL_C) {
        // A typed Ctrl-C reaches DOS's break check, not the program's reads.
        g_pending.fetch_or(PENDING_CTRL_C);
    } else {
        release_routine_devices();
        std::lock_guard<std::mutex> l(m->dev_mx);
        key_push_locked(*m, bios_code);
    }
    m->activity.ring();
}

void key_push_text(const char* text) {
    if (!text) return;
    for (const char* p = text; *p; ++p) key_push(bios_code_of(*p));
}

std::uint32_t bios_ticks() {
    MachineState* m = machine();
    if (!m) return 0;
    foreground_checks(*m);
    // Not counted as polling: every library wait reads the tick and the
    // keyboard once per turn and calls pc_idle() itself, while a busy reader
    // reads them once per character it takes from a ring.
    return ticks_at(m->clock, clock_now(m->clock));
}

namespace {

int keyboard_service(MachineState* m, int service) {
    release_routine_devices();
    switch (service) {
    case KBD_READ:
    case KBD_EXT_READ:
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m->dev_mx);
                if (key_waiting_locked(*m)) {
                    std::uint16_t code = m->keys[m->key_tail];
                    m->key_tail = (m->key_tail + 1) % m->keys.size();
                    m->keys_waiting.store(key_waiting_locked(*m), std::memory_order_release);
                    return service == KBD_READ ? standard_code(code) : code;
                }
            }
            idle_wait(*m);
            if (m->stopping.load()) return 0;
        }
    case KBD_PEEK:
    case KBD_EXT_PEEK: {
        std::uint16_t code = 0;
        {
            std::lock_guard<std::mutex> l(m->dev_mx);
            if (key_waiting_locked(*m)) code = m->keys[m->key_tail];
        }
        if (service == KBD_PEEK) code = standard_code(code);
        return code;
    }
    case KBD_SHIFT:
        return m->bda[PC_BDA_SHIFT_FLAGS].load();
    case KBD_EXT_SHIFT:
        return m->bda[PC_BDA_SHIFT_FLAGS].load() | (m->bda[BDA_SHIFT_FLAGS2].load() << 8);
    default:
        return 0;
    }
}

}  // namespace

int bios_keybrd(int service) {
    MachineState* m = machine();
    if (!m) return 0;
    foreground_checks(*m);
    // A busy reader checks the keyboard once per character it takes: a peek
    // with no key waiting is answered from the flag alone.
    const bool peek = service == KBD_PEEK || service == KBD_EXT_PEEK;
    if (peek && !m->keys_waiting.load(std::memory_order_acquire)) return 0;
    return keyboard_service(m, service);
}

std::uint8_t bda_read(std::uint16_t offset) {
    MachineState* m = machine();
    if (!m || offset > 0xFF) return 0;
    std::uint8_t v;
    if (offset >= BDA_TICKS && offset < BDA_TICKS + 4) {
        std::uint32_t t = ticks_at(m->clock, clock_now(m->clock));
        v = static_cast<std::uint8_t>(t >> (8 * (offset - BDA_TICKS)));
    } else if (offset == BDA_MIDNIGHT) {
        v = 0;
    } else {
        v = m->bda[offset].load();
    }
    return v;
}

void bda_write(std::uint16_t offset, std::uint8_t value) {
    MachineState* m = machine();
    if (!m || offset > 0xFF) return;
    m->bda[offset].store(value);
}

}  // namespace vpc

std::uint32_t pc_bios_ticks() { return vpc::bios_ticks(); }
int pc_bios_keybrd(int service) { return vpc::bios_keybrd(service); }
std::uint8_t pc_bda_read8(std::uint16_t offset) { return vpc::bda_read(offset); }
void pc_bda_write8(std::uint16_t offset, std::uint8_t value) { vpc::bda_write(offset, value); }
