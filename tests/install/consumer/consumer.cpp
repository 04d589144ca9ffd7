// Uses the installed library as another program would: boots the virtual
// PC, opens a UART on a line that echoes (exec:cat), sends a line and waits
// for its echo. Prints "consumer: echo received" and exits 0 when it came.
#include <caravel.h>

#include <cstdio>
#include <string>

#include "vpc/machine/machine.h"

int main() {
    vpc::Machine machine;
    std::string error;
    auto line = vpc::make_backend("exec:cat", &error);
    if (!line || !vpc::attach_uart({}, std::move(line), &error)) {
        std::fprintf(stderr, "consumer: %s\n", error.c_str());
        return 1;
    }
    hPORT port = u8250_init(0x3F8, 9600, 8, 0, 1);
    if (port == nullptr) return 1;
    (void)install_ipr(port, IPR_RX, nullptr, 1024);
    (void)install_ipr(port, IPR_TX, nullptr, 1024);
    (void)install_isr(port, 4, nullptr);
    (void)c_puts(port, "hello caravel\r");
    const bool echoed = c_waits(port, "caravel", 5000) >= 0;
    (void)deinit_port(port, 0);
    std::puts(echoed ? "consumer: echo received" : "consumer: no echo");
    return echoed ? 0 : 1;
}
