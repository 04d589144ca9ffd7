// The YMODEM file-information block (block 0 of YMODEM, the ZFILE data of
// ZMODEM) and the cancel sequence both families send.
#include <cstdio>
#include <cstring>

#include "xmodem/xmodem.h"

namespace {

// The name offered to the peer: the last component of the path. '/'
// separates directories on this platform as well as '\\' and ':', so a
// local directory never reaches the peer.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == ':' || *p == '\\' || *p == '/') base = p + 1;
    }
    return base;
}

// Appends text and its NUL inside [0, YMODEM_HDR_SIZE); the last byte of
// the block always stays 0.
std::size_t put_field(std::uint8_t* data, std::size_t at, const char* text) {
    const std::size_t room = YMODEM_HDR_SIZE - 1;
    for (const char* p = text; *p != '\0' && at < room; ++p) data[at++] = static_cast<std::uint8_t>(*p);
    if (at < room) data[at++] = 0;
    return at;
}

}  // namespace

std::int16_t ymodem_hdr_build_(std::uint8_t* data, const char* path, const vdx_stat_t* st) {
    std::memset(data, 0, YMODEM_HDR_SIZE);
    if (path == nullptr) return 0;
    char num[24];
    std::size_t at = put_field(data, 0, base_name(path));
    const std::int32_t size = st != nullptr ? st->st_size : 0;
    const std::uint32_t mtime = st != nullptr ? st->st_modtime : 0;
    std::snprintf(num, sizeof num, "%ld", static_cast<long>(size));
    at = put_field(data, at, num);
    std::snprintf(num, sizeof num, "%lo", static_cast<unsigned long>(mtime));
    at = put_field(data, at, num);
    std::snprintf(num, sizeof num, "%o", static_cast<unsigned>(YMODEM_FILE_MODE));
    at = put_field(data, at, num);
    std::snprintf(num, sizeof num, "%o", static_cast<unsigned>(YMODEM_SERIAL));
    (void)put_field(data, at, num);
    return 0;
}

std::int16_t x_can(hPORT port) {
    ms_pause(500);
    return c_puts(port, "\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08");
}
