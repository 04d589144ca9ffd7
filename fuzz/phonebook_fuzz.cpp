// Phonebook parsing and the "HOST:PORT" split: the input's first line is
// the number dialled, the rest the phonebook text.
//
// Must hold: a number found gives a host and a port above 0; a split that
// succeeds gives them too; every input ends in bounded time.
#include "support.h"
#include "vpc/softmodem/core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = fuzz::split(data, size, '\n', 2);
    const std::string& number = parts[0];
    const std::string text = parts.size() > 1 ? parts[1] : std::string();
    std::string host;
    std::uint16_t port = 0;
    if (vpc::softmodem::phonebook_lookup(text, number, &host, &port)) FUZZ_CHECK(!host.empty() && port != 0);
    host.clear();
    port = 0;
    if (vpc::softmodem::split_host_port(number, &host, &port)) FUZZ_CHECK(!host.empty() && port != 0);
    return 0;
}
