// B Plus packet reading over a scripted line, with what packets carry: the
// input's first byte picks the protocol (101..103) and the check, the rest
// is what the host sends, read packet after packet with bp_read_. A "+"
// packet goes through the transport-parameter exchange (bp_transport_parms_,
// which reads the host's acknowledgement from the line too), a TI packet
// through the file-information parser, a TD packet through the receive
// name.
//
// Must hold: 0 or -1 from the reader; a packet's data within its buffer;
// the negotiated window within what the history holds; file-information
// fields and the receive name terminated, the name staying in the receive
// directory; progress on every call.
#include <cstring>

#include "bplus/bplus.h"
#include "memory_files.h"
#include "support.h"

namespace {

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

void check_packet(hPORT port, const BpPacket* p) {
    BplusState* st = port->bplus;
    FUZZ_CHECK(p->length < BP_DATA_MAX);
    if (p->type == BP_TYPE_PARMS) {
        const std::int16_t r = bp_transport_parms_(port, p);
        FUZZ_CHECK(r == 0 || r == -1);
        FUZZ_CHECK(st->effect[BP_WS] <= BP_MAX_SEND_AHEAD);
    } else if (p->type == BP_TYPE_TRANSFER && p->length > 0 && p->data[0] == BP_T_INFO) {
        BpFileInfo info;
        FUZZ_CHECK(bp_parse_file_information(p, &info) == 0);
        FUZZ_CHECK(terminated(info.size) && terminated(info.field2) && terminated(info.field3) &&
                   terminated(info.field4) && terminated(info.field5) && terminated(info.field6));
    } else if (p->type == BP_TYPE_TRANSFER && p->length > 0 && p->data[0] == BP_T_DOWNLOAD) {
        char name[BP_NAME_SIZE];
        std::memset(name, 0x7F, sizeof name);
        bp_download_name(p, name, sizeof name);
        FUZZ_CHECK(terminated(name));
        FUZZ_CHECK(name[0] == '\0' || fuzz::stays_in_directory(name));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    hPORT port = fuzz::open_port(data + 1, size - 1);
    fuzz::carrier_ends_line(port);
    FUZZ_CHECK(b_set(port, XPARM_INIT, 0) == 0);
    BplusState* st = port->bplus;
    st->protocol = static_cast<std::int16_t>(XFER_PROTO_BPLUS_0 + (data[0] & 0x0F) % 3);
    (void)bp_login_enq(port);
    st->effect[BP_CM] = (data[0] >> 4) & 1;
    std::memset(&st->received, 0, sizeof st->received);
    st->rx = &st->received;
    for (std::size_t calls = 0; calls <= size; ++calls) {
        const std::size_t before = fuzz::line_left();
        const std::int16_t r = bp_read_(port, st->rx, false);
        FUZZ_CHECK(r == 0 || r == -1);
        if (r == 0) check_packet(port, st->rx);
        FUZZ_CHECK(fuzz::line_left() < before || r != 0);
        if (fuzz::line_left() == 0) break;
    }
    (void)b_set(port, XPARM_RELEASE, 0);
    fuzz::close_port(port);
    return 0;
}
