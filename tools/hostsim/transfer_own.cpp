// hostsim's transfers by the library's own ZMODEM engines (not in this
// build yet: the lrzsz engine is the one in use).
#include "tools/hostsim/hostsim.h"

namespace hostsim {

XferOutcome own_receive(Conn&, const Options&, bool) { return XferOutcome::failed; }
XferOutcome own_send(Conn&, const Options&, bool) { return XferOutcome::failed; }

}  // namespace hostsim
