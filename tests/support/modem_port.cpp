/*
 * Builds the virtual machine first, attaches a UART with its line to it, then opens port 1 and
 * installs the receive and transmit rings and the interrupt handler. Teardown closes the port
 * before the UART and the machine go.
 */
#include "support/modem_port.h"

#include <gtest/gtest.h>

#include <string>

#include "uart/uart8250.h"

namespace modemtest {

namespace {
constexpr std::uint16_t COM1_BASE = 0x3F8;
constexpr int COM1_IRQ = 4;
constexpr std::uint16_t RING_SIZE = 8192;
}  // namespace

PortRig::PortRig(const vpc::MachineConfig& config, std::unique_ptr<vpc::Backend> line, std::int32_t speed,
                 double clock_multiple)
    : machine_(std::make_unique<vpc::Machine>(config)) {
    vpc::UartConfig uart;
    uart.base = COM1_BASE;
    uart.irq = COM1_IRQ;
    uart.clock_multiple = clock_multiple;
    std::string error;
    EXPECT_TRUE(vpc::attach_uart(uart, std::move(line), &error)) << error;
    port = u8250_init(1, speed, 8, 0, 1);
    EXPECT_NE(port, nullptr);
    // The expectation above only records the failure, so a null port must leave here before the
    // handlers are installed.
    if (!port) return;
    (void)install_ipr(port, IPR_RX, nullptr, RING_SIZE);
    (void)install_ipr(port, IPR_TX, nullptr, RING_SIZE);
    (void)install_isr(port, COM1_IRQ, nullptr);
}

PortRig::~PortRig() {
    if (port) deinit_port(port, 0);
    vpc::detach_uart(COM1_BASE);
    machine_.reset();
}

double ms_since(std::uint64_t start_ns) {
    return static_cast<double>(vpc::now_ns() - start_ns) / 1e6;
}

}  // namespace modemtest
