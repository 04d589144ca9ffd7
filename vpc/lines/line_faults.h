// Seeded line faults: bit errors, lost bytes and noise bursts on any line.
//
// apply_line_faults() damages a buffer of bytes in place. Whether a byte
// is hit is decided from the seed and the byte's offset in its stream
// alone, so a run is reproducible whatever the sizes of the buffers the
// bytes pass in. with_line_faults() puts the filter between a UART and
// its backend (what the UART receives, what it sends, or both). The faults
// are those of LineFaults (machine.h); the in-process null-modem cable
// applies the same ones to each of its directions.
//
// The setting "CARAVEL_COM<n>_FAULTS" (and "CARAVEL_UART_<hex>_FAULTS")
// holds comma-separated KEY:VALUE items:
//   ber:P        probability per byte of one flipped bit (0..1)
//   drop:P       probability per byte of losing it (0..1)
//   noise:AT+N   N random bytes replace the stream from byte offset AT
//   flip:AT      the lowest bit of the byte at offset AT is flipped
//   seed:S       the seed (a whole number, default 1)
//   dir:D        rx (what the UART receives, the default), tx or both
// Host-side only: tools and tests may include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vpc/lines/backend.h"
#include "vpc/machine/machine.h"

namespace vpc {

// A fault setting: what it does to each direction of the UART's line.
struct LineFaultSetting {
    LineFaults rx;  // on what the UART receives
    LineFaults tx;  // on what the UART sends
};

// true when `f` changes anything that passes (carrier loss aside).
bool faults_active(const LineFaults& f);

// Damages bytes [data, data + n), the bytes at stream offsets offset ..
// offset + n - 1, in place: bits flipped, noise written, lost bytes taken
// out (what follows moves up). Returns how many bytes remain.
std::size_t apply_line_faults(const LineFaults& f, std::uint64_t offset, std::uint8_t* data, std::size_t n);

// Parses a fault setting's value ("ber:1e-5,seed:7,dir:both"). false with
// the reason in *reason (without the variable and value).
bool parse_line_faults(const std::string& text, LineFaultSetting* setting, std::string* reason);

// A fault variable (CARAVEL_COM1_FAULTS, ...): true with *setting when it
// holds a good value; true with *setting unchanged when it is unset or
// empty; false with one line in *error naming the variable and its value.
bool line_faults_setting(const std::string& variable, LineFaultSetting* setting, std::string* error);

// `line` with the setting's faults between it and its UART; `line` itself
// when neither direction has any.
std::unique_ptr<Backend> with_line_faults(std::unique_ptr<Backend> line, const LineFaultSetting& setting);

}  // namespace vpc
