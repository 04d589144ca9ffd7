// Modem reply parsing: the input is what the modem answers. The first byte
// picks the reader — a command reply (modem_getn, with the reply length
// from the byte) or a dial reply with its connection facts
// (modem_wait_dial_response) — and the rest arrives on the line. The whole
// input is also parsed as one reply text.
//
// Must hold: results are a result code of the table, -1, RX_USER_ABORT or
// ERR_NO_MEMORY; the reply fields stay terminated inside the profile; the
// carrier speed is one a reply can state or none.
#include <cstring>
#include <string>

#include "modem/modem.h"
#include "support.h"

namespace {

bool result_code(std::int16_t r) {
    for (const ReplyCode* e = a_rc; e->text != nullptr; ++e) {
        if (r == static_cast<std::int16_t>(std::atoi(e->numeric))) return true;
    }
    return false;
}

bool documented(std::int16_t r) { return r == -1 || r == RX_USER_ABORT || r == ERR_NO_MEMORY || result_code(r); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    FUZZ_CHECK(documented(modem_parse_reply(text.c_str())));

    hPORT port = fuzz::open_port(data + 1, size - 1);
    FUZZ_CHECK(modem_profile_init_(port) == 0);
    ModemProfile* m = port->modem;
    // No waits: a reply ends where the line does, a dial reply that does not
    // come at once ends the dial (S7=0).
    m->reply_char_timeout = 0;
    m->reply_first_timeout = 0;
    std::strcpy(m->carrier_wait_reg, "S7=0");
    std::int16_t r;
    if (data[0] & 0x80) {
        r = modem_wait_dial_response(port);
        FUZZ_CHECK(std::memchr(m->dial_reply, '\0', sizeof m->dial_reply) != nullptr);
        FUZZ_CHECK(m->carrier_speed >= 0);
    } else {
        r = modem_getn(port, static_cast<std::int16_t>(data[0] & 0x3F));
        FUZZ_CHECK(std::memchr(m->cmd_reply, '\0', sizeof m->cmd_reply) != nullptr);
    }
    FUZZ_CHECK(documented(r));
    fuzz::close_port(port);
    return 0;
}
