// The 8259A pair of the PC/AT: master at 0x20/0x21 with IRQ 0-7, slave at
// 0xA0/0xA1 with IRQ 8-15 cascaded on the master's IR2.
//
// Modelled: the ICW1..ICW4 initialisation sequence (accepted; ICW2 sets the
// vector base), the mask register, edge-triggered request latching (a rising
// edge of an IRQ line sets its IRR bit whatever the mask), fully nested
// priority with rotation by OCW2 set-priority, non-specific and specific EOI,
// rotate on non-specific EOI, and OCW3 read IRR / read ISR.
// Departures from the data sheet: a request whose line drops before the
// acknowledge stays latched (no spurious IRQ 7); poll mode, special mask
// mode and automatic EOI are not modelled. The slave's INT output drives the
// master's IR2 as a level, so IR2 is pending while the slave has a
// deliverable request.
#include <bit>

#include "vpc/machine/internal.h"
#include "platform/uart_regs.h"

namespace vpc {

namespace {

constexpr std::uint8_t ICW1_FLAG = 0x10;     // command port: bit 4 starts initialisation
constexpr std::uint8_t ICW1_IC4 = 0x01;      // ICW4 follows
constexpr std::uint8_t ICW1_SINGLE = 0x02;   // no ICW3 (single controller)
constexpr std::uint8_t OCW3_FLAG = 0x08;     // bit 3 set, bit 4 clear: OCW3
constexpr std::uint8_t OCW3_RR = 0x02;       // read register command
constexpr std::uint8_t OCW3_RIS = 0x01;      // 1: ISR, 0: IRR
constexpr std::uint8_t OCW2_CMD_MASK = 0xE0;
constexpr std::uint8_t OCW2_LEVEL_MASK = 0x07;
constexpr std::uint8_t OCW2_NS_EOI = 0x20;
constexpr std::uint8_t OCW2_SPECIFIC_EOI = 0x60;
constexpr std::uint8_t OCW2_ROTATE_NS_EOI = 0xA0;
constexpr std::uint8_t OCW2_ROTATE_AEOI_SET = 0x80;
constexpr std::uint8_t OCW2_ROTATE_AEOI_CLEAR = 0x00;
constexpr std::uint8_t OCW2_SET_PRIO = 0xC0;
constexpr std::uint8_t OCW2_ROTATE_SPECIFIC = 0xE0;
constexpr std::uint8_t CASCADE_BIT = 1u << pic::CASCADE_IRQ;

// Priority rank of level `irq` (0 highest) given the lowest-priority level.
int rank(const Pic8259& c, int irq) { return (irq - (c.lowest + 1) + 16) % 8; }

// The highest-priority level set in `bits`, or -1: the bits rotated so that
// the level after the lowest one comes first, then the first bit set.
int highest(const Pic8259& c, std::uint8_t bits) {
    if (bits == 0) return -1;
    const unsigned first = (c.lowest + 1u) & 7u;
    const unsigned both = bits | (static_cast<unsigned>(bits) << 8);
    const auto rotated = static_cast<std::uint8_t>(both >> first);
    return static_cast<int>((static_cast<unsigned>(std::countr_zero(rotated)) + first) & 7u);
}

// The level this controller would request the CPU for, or -1: the highest
// unmasked request ranked above every level in service.
int request_level(const Pic8259& c, std::uint8_t extra_irr) {
    if (c.init_step != 0) return -1;
    int req = highest(c, static_cast<std::uint8_t>((c.irr | extra_irr) & ~c.imr));
    if (req < 0) return -1;
    int in_service = highest(c, c.isr);
    if (in_service >= 0 && rank(c, in_service) <= rank(c, req)) return -1;
    return req;
}

std::uint8_t slave_int(const PicPair& p) { return request_level(p.slave, 0) >= 0 ? CASCADE_BIT : 0; }

void eoi_level(Pic8259& c, int level, bool rotate) {
    if (level < 0) return;
    c.isr = static_cast<std::uint8_t>(c.isr & ~(1u << level));
    if (rotate) c.lowest = static_cast<std::uint8_t>(level);
}

void write_command(Pic8259& c, std::uint8_t v) {
    if (v & ICW1_FLAG) {
        // ICW1: the controller clears its mask and in-service state and
        // expects ICW2 (and ICW3/ICW4 as ICW1 says).
        c.init_step = 2;
        c.icw4_needed = (v & ICW1_IC4) != 0;
        c.single = (v & ICW1_SINGLE) != 0;
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.lowest = 7;
        c.read_isr = false;
        c.rotate_on_eoi = false;
        return;
    }
    if (v & OCW3_FLAG) {
        if (v & OCW3_RR) c.read_isr = (v & OCW3_RIS) != 0;
        return;
    }
    int level = v & OCW2_LEVEL_MASK;
    switch (v & OCW2_CMD_MASK) {
    case OCW2_NS_EOI: eoi_level(c, highest(c, c.isr), false); break;
    case OCW2_ROTATE_NS_EOI: eoi_level(c, highest(c, c.isr), true); break;
    case OCW2_SPECIFIC_EOI: eoi_level(c, level, false); break;
    case OCW2_ROTATE_SPECIFIC: eoi_level(c, level, true); break;
    case OCW2_SET_PRIO: c.lowest = static_cast<std::uint8_t>(level); break;
    case OCW2_ROTATE_AEOI_SET: c.rotate_on_eoi = true; break;
    case OCW2_ROTATE_AEOI_CLEAR: c.rotate_on_eoi = false; break;
    default: break;
    }
}

void write_data(Pic8259& c, std::uint8_t v) {
    switch (c.init_step) {
    case 2:
        c.vector_base = static_cast<std::uint8_t>(v & 0xF8);
        c.init_step = c.single ? (c.icw4_needed ? 4 : 0) : 3;
        return;
    case 3:
        c.init_step = c.icw4_needed ? 4 : 0;
        return;
    case 4:
        c.init_step = 0;
        return;
    default:
        c.imr = v;
        return;
    }
}

}  // namespace

void pic_reset(PicPair& p) {
    p.master = Pic8259{};
    p.slave = Pic8259{};
    p.master.vector_base = pic::MASTER_VECTOR_BASE;
    p.slave.vector_base = pic::SLAVE_VECTOR_BASE;
    // As the BIOS leaves it: timer, keyboard and the cascade open.
    p.master.imr = 0xF8;
    p.slave.imr = 0xFF;
}

int pic_pending_vector(const PicPair& p) {
    int lvl = request_level(p.master, slave_int(p));
    if (lvl < 0) return -1;
    if (lvl == pic::CASCADE_IRQ) {
        int s = request_level(p.slave, 0);
        if (s >= 0) return p.slave.vector_base + s;
    }
    return p.master.vector_base + lvl;
}

int pic_acknowledge(PicPair& p) {
    int lvl = request_level(p.master, slave_int(p));
    if (lvl < 0) return -1;
    std::uint8_t bit = static_cast<std::uint8_t>(1u << lvl);
    p.master.isr |= bit;
    p.master.irr = static_cast<std::uint8_t>(p.master.irr & ~bit);
    if (lvl != pic::CASCADE_IRQ) return p.master.vector_base + lvl;
    int s = request_level(p.slave, 0);
    if (s < 0) {
        // Nothing behind the cascade after all (a device wired to IR2 itself).
        return p.master.vector_base + lvl;
    }
    std::uint8_t sbit = static_cast<std::uint8_t>(1u << s);
    p.slave.isr |= sbit;
    p.slave.irr = static_cast<std::uint8_t>(p.slave.irr & ~sbit);
    return p.slave.vector_base + s;
}

std::uint8_t pic_read(PicPair& p, std::uint16_t port) {
    bool master = port < 0x80;
    Pic8259& c = master ? p.master : p.slave;
    if (port & pic::IMR_OFFSET) return c.imr;
    if (c.read_isr) return c.isr;
    return static_cast<std::uint8_t>(c.irr | (master ? slave_int(p) : 0));
}

void pic_write(PicPair& p, std::uint16_t port, std::uint8_t value) {
    Pic8259& c = port < 0x80 ? p.master : p.slave;
    if (port & pic::IMR_OFFSET) {
        write_data(c, value);
    } else {
        write_command(c, value);
    }
}

}  // namespace vpc
