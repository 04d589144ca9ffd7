// `xfer`'s argument handling: the input's NUL-separated parts are argv[1..].
//
// Must hold: a refusal gives its reason; an acceptance gives a
// command, for a transfer a known protocol, a line and a speed in
// range, and a --as name that cannot leave the receive directory.
#include "args.h"
#include "tools/xfer/xfer_tool.h"
#include "xfer/xfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Argv args("xfer", data, size, 64);
    xfer_tool::Options o;
    std::string error;
    if (!xfer_tool::parse_options(args.argc(), args.argv(), &o, &error)) {
        // (The reason quotes the argument it refuses as it was given.)
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (o.command == xfer_tool::Command::Help || o.command == xfer_tool::Command::Version) return 0;
    FUZZ_CHECK(o.protocol >= XFER_PROTO_ASCII && o.protocol <= XFER_PROTO_ZMODEM);
    FUZZ_CHECK(xfer_tool::protocol_number(o.protocol_name) == o.protocol);
    FUZZ_CHECK(o.speed > 0);
    FUZZ_CHECK(o.as.find_first_of("/\\:") == std::string::npos && o.as != "..");
    if (o.command == xfer_tool::Command::Send) FUZZ_CHECK(!o.files.empty());
    FUZZ_CHECK(xfer_tool::check_text_options(o, &error) || !error.empty());
    return 0;
}
