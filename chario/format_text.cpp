// Bounded formatting for c_printf and conoutf.
#include "chario/format_text.h"

#include <cstdio>

#include "port/port.h"
#include "platform/pc.h"

namespace chario_detail {

// The first pass also measures the text, and only one too long for the buffer is formatted again;
// emit must not keep its pointer, which is dead after the return.
std::int16_t format_text(const char* fmt, va_list args, text_sink_fn emit, void* ctx) {
    char text[FORMAT_BUFFER];
    va_list again;
    // The first vsnprintf uses args up, so the second pass needs this copy.
    va_copy(again, args);
    const int len = std::vsnprintf(text, sizeof text, fmt, args);
    std::int16_t r;
    if (len < 0) {
        r = -1;
    } else if (len < FORMAT_BUFFER) {
        r = emit(text, ctx);
    } else {
        // len leaves out the NUL: 256 characters need 257 bytes.
        const auto size = static_cast<std::size_t>(len) + 1;
        char* big = static_cast<char*>(pc_calloc(size));
        if (big == nullptr) {
            r = ERR_NO_MEMORY;
        } else {
            std::vsnprintf(big, size, fmt, again);
            r = emit(big, ctx);
            pc_free(big);
        }
    }
    va_end(again);
    return r;
}

}  // namespace chario_detail
