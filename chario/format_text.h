// Internal to the character I/O layer: the bounded formatting behind
// c_printf and conoutf.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace chario_detail {

// The formatting buffer of c_printf and conoutf.
inline constexpr int FORMAT_BUFFER = 256;

using text_sink_fn = std::int16_t (*)(const char* text, void* ctx);

// Formats fmt with args into a FORMAT_BUFFER-byte buffer or, for a longer
// text, into a heap block sized for it, and hands the text whole to emit.
// Returns emit's result; ERR_NO_MEMORY when the block cannot be had and -1
// for a format the standard library rejects (emit is not called then).
// Nothing is ever written past a buffer.
std::int16_t format_text(const char* fmt, va_list args, text_sink_fn emit, void* ctx);

}  // namespace chario_detail
