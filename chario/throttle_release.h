// Internal to the character I/O layer: the release of a remote that the
// interrupt side has throttled (XOFF sent, RTS or DTR dropped) once the
// receive ring has drained below its marks.
#pragma once

#include "port/port.h"

namespace chario_detail {

// Sends XON, raises RTS and/or DTR as the flow mode says when the remote is
// throttled and the ring has drained; does nothing otherwise (one load of
// flow_state when not throttled, inline). Every foreground read that takes
// from the ring calls it: c_getc on each call, c_waitc on each turn.
void release_throttled(hPORT port);
inline void release_throttle(hPORT port) {
    if ((port->flow_state.load() & FS_THROTTLED_MASK) != 0) release_throttled(port);
}

}  // namespace chario_detail
