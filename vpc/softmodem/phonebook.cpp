// The numbers a soft-modem dial accepts: HOST:PORT, or a number listed in
// the phonebook file.

#include <cctype>
#include <sstream>

#include "vpc/softmodem/core.h"

namespace vpc::softmodem {

namespace {

// Turns dialled text into a host and port, either by splitting HOST:PORT itself or by finding the
// number in phonebook text and splitting its target the same way. Both sides of a phonebook
// comparison are normalised first, so "555-1234" matches "(555)1234". The outputs are written only
// on success.
bool is_dial_filler(char c) {
    return c == ' ' || c == '-' || c == '(' || c == ')' || c == ',';
}

std::string normalise_number(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (!is_dial_filler(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

bool split_host_port(const std::string& text, std::string* host, std::uint16_t* port) {
    // The last colon separates the port, so "[::1]:23" gives host "::1" and port 23.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    }
    unsigned long value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        // At most five digits pass, leading zeros included, so value stays within 99999 and cannot
        // overflow before the range check.
        if (!std::isdigit(static_cast<unsigned char>(text[i])) || i - colon > 5) return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (value == 0 || value > 65535) return false;
    for (char c : h) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
            return false;
        }
    }
    *host = h;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool phonebook_lookup(const std::string& text, const std::string& number, std::string* host,
                      std::uint16_t* port) {
    const std::string wanted = normalise_number(number);
    // A number made only of fillers would otherwise match an entry such as "-".
    if (wanted.empty()) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string num;
        std::string target;
        // Fields end at whitespace, so a listed number cannot contain spaces: "555 1234 host:23"
        // takes "1234" as the target.
        if (!(words >> num >> target) || num[0] == '#') continue;
        // The first match decides, even when its target is malformed; later duplicates are not
        // tried.
        if (normalise_number(num) == wanted) return split_host_port(target, host, port);
    }
    return false;
}

}  // namespace vpc::softmodem
