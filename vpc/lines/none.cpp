// "none": a connector with nothing plugged in. What the UART sends vanishes,
// nothing is ever received, and CTS, DSR and DCD read off.
#include "vpc/lines/line_backends.h"

namespace vpc {

namespace {

class NoneBackend final : public Backend {
public:
    void start(LineEvents*) override {}
    void stop() override {}
    // Large enough that the transmitter never waits.
    std::size_t tx_room() override { return 1u << 20; }
    void tx_write(const std::uint8_t*, std::size_t) override {}
    int rx_pop(std::uint8_t* errors) override {
        if (errors) *errors = 0;
        return -1;
    }
    void set_format(const LineFormat&) override {}
    void set_outputs(bool, bool) override {}
    void set_break(bool) override {}
    ModemInputs inputs() override { return {.cts = false, .dsr = false, .dcd = false, .ri = false}; }
    bool inputs_posted() const override { return true; }
    const char* kind() const override { return "none"; }
};

}  // namespace

std::unique_ptr<Backend> make_none_backend() { return std::make_unique<NoneBackend>(); }

}  // namespace vpc
