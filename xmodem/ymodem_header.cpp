// The YMODEM file-information block (block 0 of YMODEM, the ZFILE data of
// ZMODEM): its builder, the receiver's parser and the naming of incoming
// files; and the cancel sequence both families send.
#include <cstdio>
#include <cstring>

#include "xmodem/xmodem.h"

namespace {

constexpr std::uint64_t FIELD_MAX = 0x7FFFFFFF;  // fields are 31-bit numbers
constexpr unsigned DECIMAL = 10;
constexpr unsigned OCTAL = 8;

bool is_name_separator(char c) { return c == ':' || c == '\\' || c == '/'; }

// The last component of a path: '/' separates directories on this platform
// as well as '\\' and ':', so no directory ever reaches the other side.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_name_separator(*p)) base = p + 1;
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

bool is_field_separator(std::uint8_t c) { return c == 0 || c == ' '; }

// The next field from *at: separators skipped, then every byte up to the
// next separator or the end of the block. true with the value when the
// field holds only digits of `base` and fits 31 bits; the field is passed
// over either way.
bool number_field(const std::uint8_t* data, std::uint16_t length, std::uint16_t* at, unsigned base,
                  std::int32_t* value) {
    std::uint16_t i = *at;
    while (i < length && is_field_separator(data[i])) ++i;
    std::uint64_t v = 0;
    bool digits = false, usable = true;
    for (; i < length && !is_field_separator(data[i]); ++i) {
        const unsigned d = static_cast<unsigned>(data[i]) - '0';
        if (d >= base) usable = false;
        else if (usable) v = v * base + d;
        if (v > FIELD_MAX) usable = false;
        digits = true;
    }
    *at = i;
    if (!digits || !usable) return false;
    *value = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

std::int16_t ymodem_hdr_build_(std::uint8_t* data, const char* path, const vdx_stat_t* st) {
    std::memset(data, 0, YMODEM_HDR_SIZE);
    if (path == nullptr) return 0;
    const std::size_t at = put_field(data, 0, base_name(path));
    const std::int32_t size = st != nullptr ? st->st_size : 0;
    const std::uint32_t mtime = st != nullptr ? st->st_modtime : 0;
    // Size, date, mode and serial number as one text separated by spaces:
    // receivers such as rz read the fields after the name as one string,
    // so a NUL after the size would lose the date and the mode.
    char fields[64];
    std::snprintf(fields, sizeof fields, "%ld %lo %o %o", static_cast<long>(size), static_cast<unsigned long>(mtime),
                  static_cast<unsigned>(YMODEM_FILE_MODE), static_cast<unsigned>(YMODEM_SERIAL));
    (void)put_field(data, at, fields);
    return 0;
}

std::int16_t ymodem_hdr_parse_(const std::uint8_t* data, std::uint16_t length, YmodemHeader* out) {
    *out = YmodemHeader{};
    const void* nul = std::memchr(data, 0, length);
    if (nul == nullptr) return -1;
    const auto name_length = static_cast<std::uint16_t>(static_cast<const std::uint8_t*>(nul) - data);
    const std::uint16_t kept = name_length < YMODEM_NAME_MAX ? name_length : YMODEM_NAME_MAX;
    std::memcpy(out->name, data, kept);
    out->name[kept] = '\0';

    std::uint16_t at = static_cast<std::uint16_t>(name_length + 1);
    out->has_size = number_field(data, length, &at, DECIMAL, &out->size);
    if (!out->has_size) out->size = 0;
    if (!number_field(data, length, &at, OCTAL, &out->date)) out->date = 0;
    return 0;
}

void x_safe_name_(const char* offered, const char* fallback, char* out, std::size_t out_size) {
    const char* base = base_name(offered);
    if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) base = fallback;
    std::size_t k = 0;
    while (k + 1 < out_size && base[k] != '\0') {
        out[k] = base[k];
        ++k;
    }
    out[k] = '\0';
}

std::int16_t x_can(hPORT port) {
    ms_pause(500);
    return c_puts(port, "\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08");
}
