// Preloaded into the programs an exec: line runs (LD_PRELOAD).
//
// A peer program that ends a session the way a serial-port program does
// (write the last bytes, tcdrain(), tcflush(TCIOFLUSH), exit) loses them on
// a pseudo-terminal: tcdrain() there does not wait for the other side to
// read, and flushing the output discards what the exec: backend has not
// read yet. On a real port the transmitter would have sent those bytes
// before tcdrain() returned. On pseudo-terminal slaves this library
// therefore leaves the output queue alone when asked to flush it (the
// backend reads the master eagerly, so there is never stale output worth
// discarding); the input queue is flushed as asked, and every other
// descriptor is passed through unchanged.
//
// Built without sanitizers and without the C++ runtime: it is loaded into
// arbitrary programs.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace {

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143.
constexpr unsigned PTS_MAJOR_FIRST = 136;
constexpr unsigned PTS_MAJOR_LAST = 143;

bool is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= PTS_MAJOR_FIRST && m <= PTS_MAJOR_LAST;
}

using tcflush_fn = int (*)(int, int);
tcflush_fn real_tcflush = nullptr;

// Resolved once at load time, before the program runs any thread.
__attribute__((constructor)) void resolve_real_calls() {
    real_tcflush = reinterpret_cast<tcflush_fn>(dlsym(RTLD_NEXT, "tcflush"));
}

}  // namespace

extern "C" int tcflush(int fd, int queue_selector) {
    if (is_pty_slave(fd)) {
        if (queue_selector == TCOFLUSH) return 0;
        if (queue_selector == TCIOFLUSH) queue_selector = TCIFLUSH;
    }
    return real_tcflush ? real_tcflush(fd, queue_selector) : -1;
}
