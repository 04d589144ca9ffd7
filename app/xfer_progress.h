// XFER_PROGRESS: the application's transfer event callback, which turns each
// event of a transfer into a console line (the running byte count is
// rewritten in place on one line).
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/port.h"

// Has the callback shape of xfer_callback_t; returns 0 for every code.
std::int16_t XFER_PROGRESS(hPORT port, std::int16_t code, std::intptr_t value);

// 1 from the first start-of-header event of the run on ("Received Start of
// Header" is shown at most once per run). 0 at load, never reset.
extern std::int16_t file_started;

// The text XFER_PROGRESS shows for an event, without the console control
// characters, composed into out (at most out_size - 1 characters, always
// terminated; longer texts are cut). false for a silent event. Changes
// file_started as XFER_PROGRESS does.
bool xfer_progress_text(std::int16_t code, std::intptr_t value, char* out, std::size_t out_size);

// The progress text buffer: 80 characters, so a text keeps at most 79.
inline constexpr std::size_t XFER_PROGRESS_TEXT = 80;
