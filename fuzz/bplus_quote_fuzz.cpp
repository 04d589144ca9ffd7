// B Plus quoting: the quote table the negotiation builds (the input's first
// byte picks the protocol and quote level, the next eight the quote set in
// effect), then the rest of the input quoted byte by byte with bp_quote and
// read back with bp_unquote.
//
// Must hold: one or two characters a byte; DLE, ETX and every byte the
// table marks travel quoted; every quoted pair decodes to its byte.
#include "bplus/bplus.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + BP_QUOTE_SET_BYTES) return 0;
    const std::int16_t protocol = static_cast<std::int16_t>(XFER_PROTO_BPLUS_0 + (data[0] & 0x0F) % 3);
    BpParms effect{};
    effect[BP_QL] = static_cast<std::uint8_t>((data[0] >> 4) & 0x03);
    for (std::size_t i = 0; i < BP_QUOTE_SET_BYTES; ++i) effect[BP_QS + i] = data[1 + i];
    std::uint8_t table[256];
    bp_build_quote_table(protocol, effect, table);
    for (std::size_t i = 1 + BP_QUOTE_SET_BYTES; i < size; ++i) {
        std::uint8_t out[2] = {0, 0};
        const std::size_t n = bp_quote(table, data[i], out);
        FUZZ_CHECK(n == 1 || n == 2);
        if (n == 1) {
            FUZZ_CHECK(out[0] == data[i] && table[data[i]] == 0 && data[i] != BP_DLE && data[i] != BP_ETX);
        } else {
            FUZZ_CHECK(out[0] == BP_DLE);
            FUZZ_CHECK(bp_unquote(out[1]) == data[i]);
        }
    }
    return 0;
}
