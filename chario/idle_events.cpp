// The idle hook of every waiting loop.
#include <cstdint>

#include "chario/chario.h"

// Does nothing the library can see; the platform hint lets the virtual PC
// sleep until something changes instead of spinning.
std::int16_t events_do() {
    pc_idle();
    return 0;
}
