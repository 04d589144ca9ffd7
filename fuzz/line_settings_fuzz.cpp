// Line settings from the environment and the soft modem's options: the
// input's lines are the environment ("NAME=VALUE", CARAVEL_COM<n>,
// CARAVEL_UART_<hex>, their _IRQ and _CLOCK), read by read_line_settings;
// each value that starts "modem" also goes through the modem's option
// parser. Nothing is opened or run.
//
// Must hold: a refusal is one line naming what is wrong; an acceptance
// gives UARTs in order of address whose registers do not overlap, IRQs
// 0..15, positive clock multiples up to 65536 and a line description each.
#include "support.h"
#include "vpc/lines/line_backends.h"
#include "vpc/softmodem/softmodem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> environment = fuzz::split(data, size, '\n', size + 1);
    std::vector<vpc::LineSetting> settings;
    std::string error;
    if (!vpc::read_line_settings(environment, &settings, &error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos);
    } else {
        FUZZ_CHECK(error.empty());
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const vpc::LineSetting& s = settings[i];
            FUZZ_CHECK(!s.description.empty());
            FUZZ_CHECK(s.uart.irq >= 0 && s.uart.irq <= 15);
            FUZZ_CHECK(s.uart.clock_multiple > 0 && s.uart.clock_multiple <= 65536);
            if (i > 0) FUZZ_CHECK(settings[i - 1].uart.base + 8 <= s.uart.base);
        }
    }
    for (const std::string& entry : environment) {
        const std::size_t eq = entry.find('=');
        const std::string value = eq == std::string::npos ? entry : entry.substr(eq + 1);
        if (value.rfind("modem,", 0) != 0) continue;
        vpc::SoftModemOptions options;
        std::string why;
        if (!vpc::parse_softmodem_options(value.substr(6), &options, &why)) FUZZ_CHECK(!why.empty());
    }
    return 0;
}
