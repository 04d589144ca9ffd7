// The interrupt vector and the 8259 controllers: hooking an IRQ's vector
// with one of the four entry routines and masking or unmasking the IRQ.
//
// Per port: unhooked -> hooked (isr_entry set, zb_isr entry taken, IRQ
// unmasked) -> unhooked, when the last interrupt routine is removed or by a
// direct deinstall_isr.
#include "port/port.h"
#include "uart/uart8250.h"
#include "platform/uart_regs.h"

hPORT zb_isr[MAX_ISR] = {};
const pc_isr_t zb_isr_entry[MAX_ISR] = {com_isr0_, com_isr1_, com_isr2_, com_isr3_};

namespace {

constexpr std::int16_t kIrqCount = 16;
constexpr std::int16_t kSlaveFirstIrq = 8;

std::uint16_t controller_of(std::int16_t irq) { return irq < kSlaveFirstIrq ? pic::MASTER : pic::SLAVE; }

std::uint8_t vector_of(std::int16_t irq) {
    return irq < kSlaveFirstIrq ? static_cast<std::uint8_t>(pic::MASTER_VECTOR_BASE + irq)
                                : static_cast<std::uint8_t>(pic::SLAVE_VECTOR_BASE + irq - kSlaveFirstIrq);
}

}  // namespace

// irq must be 0..15 (a larger number has no vector): -1 otherwise, as for a
// full entry table or a port whose vector is already hooked.
std::int16_t install_isr(hPORT port, std::int16_t irq, pc_isr_t entry) {
    if (port == nullptr) return ERR_NO_PORT;
    if (irq < 0 || irq >= kIrqCount || port->isr_entry != nullptr) return -1;
    {
        PcInterruptsOff off;
        int slot = -1;
        for (int i = 0; i < MAX_ISR; ++i) {
            if (zb_isr[i] == nullptr) {
                slot = i;
                break;
            }
        }
        if (slot < 0) return -1;
        zb_isr[slot] = port;
        port->isr_entry = entry != nullptr ? entry : zb_isr_entry[slot];
        port->irq = static_cast<std::uint16_t>(irq);
        port->int_vector = vector_of(irq);
        port->pic_base = controller_of(irq);
        port->old_vector = pc_getvect(static_cast<std::uint8_t>(port->int_vector));
        pc_setvect(static_cast<std::uint8_t>(port->int_vector), port->isr_entry);
    }
    // Only now that the vector is in place may the IRQ come through.
    return irq8259_set(irq, 1);
}

// The IRQ is masked before the old vector goes back, whatever its state was
// before install_isr. A vector that was empty when hooked is emptied again.
std::int16_t deinstall_isr(hPORT port) {
    if (port == nullptr || port->isr_entry == nullptr) return -1;
    PcInterruptsOff off;
    for (auto& entry : zb_isr) {
        if (entry == port) {
            entry = nullptr;
            break;
        }
    }
    (void)irq8259_set(static_cast<std::int16_t>(port->irq), 0);
    pc_setvect(static_cast<std::uint8_t>(port->int_vector), port->old_vector);
    port->int_vector = 0;
    port->irq = 0;
    port->old_vector = nullptr;
    port->isr_entry = nullptr;
    return 0;
}

// on clears the IRQ's mask bit (enabled), 0 sets it. The master's cascade
// input is never touched.
std::int16_t irq8259_set(std::int16_t irq, std::int16_t on) {
    if (irq < 0 || irq >= kIrqCount) return 0;
    const std::uint16_t imr_port = controller_of(irq) + pic::IMR_OFFSET;
    const auto bit = static_cast<std::uint8_t>(1u << (irq & 7));
    PcInterruptsOff off;
    const std::uint8_t imr = pc_inp(imr_port);
    pc_outp(imr_port, on != 0 ? static_cast<std::uint8_t>(imr & ~bit) : static_cast<std::uint8_t>(imr | bit));
    return 0;
}
