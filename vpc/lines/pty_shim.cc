// Preloaded into the programs an exec: line runs (LD_PRELOAD).
//
// A peer program that ends a session the way a serial-port program does
// (write the last bytes, tcdrain(), tcflush(TCIOFLUSH), exit) loses them on
// a pseudo-terminal: tcdrain() there does not wait for the other side to
// read, and flushing the output discards what the exec: backend has not
// read yet. On a real port the transmitter would have sent those bytes
// before tcdrain() returned. On pseudo-terminal slaves this library
// therefore leaves the output queue alone when asked to flush it (what
// waits there is what the line has not carried yet, not stale output).
// Every other descriptor is passed through unchanged.
//
// The input queue has the opposite race. A peer that writes and then
// flushes its input before it reads the answer (rx sends "C" or ACK, then
// purges) would, on a real port, throw away only what was waiting before it
// wrote: the answer cannot arrive before its output has crossed the wire.
// On a pseudo-terminal the answer can be there already when the peer is
// descheduled between the two calls, and the flush throws it away. So a
// flush of the input that follows a write with no read between discards
// only the bytes that were waiting when the peer wrote; after a read (a
// purge of the rest of a damaged packet) or before any write it flushes
// everything, as asked.
//
// Built without sanitizers and without the C++ runtime: it is loaded into
// arbitrary programs.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143.
constexpr unsigned PTS_MAJOR_FIRST = 136;
constexpr unsigned PTS_MAJOR_LAST = 143;

// The device number of the pseudo-terminal slave `fd` is open on, or 0.
dev_t pty_slave_device(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    unsigned m = major(st.st_rdev);
    return m >= PTS_MAJOR_FIRST && m <= PTS_MAJOR_LAST ? st.st_rdev : 0;
}

using tcflush_fn = int (*)(int, int);
using ioctl_fn = int (*)(int, unsigned long, void*);
using fflush_fn = int (*)(FILE*);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
tcflush_fn real_tcflush = nullptr;
ioctl_fn real_ioctl = nullptr;
fflush_fn real_fflush = nullptr;
read_fn real_read = nullptr;
write_fn real_write = nullptr;

// The peer's last write to a pseudo-terminal slave: which terminal, how
// many input bytes were waiting then, and whether it has read since.
// Peers are single-threaded programs; the atomics keep a threaded one safe.
dev_t written_device = 0;
int waiting_at_write = 0;
bool read_since_write = true;

// Resolved once at load time, before the program runs any thread.
__attribute__((constructor)) void resolve_real_calls() {
    real_tcflush = reinterpret_cast<tcflush_fn>(dlsym(RTLD_NEXT, "tcflush"));
    real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    real_fflush = reinterpret_cast<fflush_fn>(dlsym(RTLD_NEXT, "fflush"));
    real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
}

// Reads away the first `n` bytes of the input queue (n were waiting, so no
// read blocks).
void discard_input(int fd, int n) {
    char scratch[256];
    while (n > 0) {
        const ssize_t got = real_read(fd, scratch, static_cast<size_t>(n) < sizeof scratch ? n : sizeof scratch);
        if (got <= 0) return;
        n -= static_cast<int>(got);
    }
}

// Before output to a pseudo-terminal slave: remembers how much input is
// waiting now, which a flush that follows may throw away.
void note_write(int fd) {
    const dev_t dev = pty_slave_device(fd);
    if (dev == 0) return;
    int waiting = 0;
    if (real_ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    __atomic_store_n(&waiting_at_write, waiting, __ATOMIC_RELAXED);
    __atomic_store_n(&written_device, dev, __ATOMIC_RELAXED);
    __atomic_store_n(&read_since_write, false, __ATOMIC_RELEASE);
}

// Flushes the input of pseudo-terminal slave `fd` (device `dev`): all of it,
// or after a write with no read since only what was waiting at that write.
int flush_input(int fd, dev_t dev) {
    const bool answer_may_be_waiting = !__atomic_load_n(&read_since_write, __ATOMIC_ACQUIRE) &&
                                       __atomic_load_n(&written_device, __ATOMIC_RELAXED) == dev;
    termios modes;
    int waiting = 0;
    if (!answer_may_be_waiting || tcgetattr(fd, &modes) != 0 || (modes.c_lflag & ICANON) != 0 ||
        real_ioctl(fd, FIONREAD, &waiting) != 0) {
        return real_ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<long>(TCIFLUSH)));
    }
    const int stale = __atomic_load_n(&waiting_at_write, __ATOMIC_RELAXED);
    discard_input(fd, waiting < stale ? waiting : stale);
    return 0;
}

// A flush request for pseudo-terminal slave `dev`: the output is kept, the
// input flushed as flush_input says. false when the request is not a flush
// of the input or the output.
bool pty_flush(int fd, dev_t dev, int queue_selector, int* result) {
    if (queue_selector == TCOFLUSH) {
        *result = 0;
        return true;
    }
    if (queue_selector != TCIFLUSH && queue_selector != TCIOFLUSH) return false;
    *result = flush_input(fd, dev);
    return true;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t n) {
    if (real_write == nullptr) return -1;
    note_write(fd);
    return real_write(fd, data, n);
}

// Standard I/O writes through the C library's own write (not this one).
extern "C" int fflush(FILE* stream) {
    if (real_fflush == nullptr) return EOF;
    note_write(stream != nullptr ? fileno(stream) : STDOUT_FILENO);  // nullptr: every stream
    return real_fflush(stream);
}

extern "C" ssize_t read(int fd, void* data, size_t n) {
    if (real_read == nullptr) return -1;
    const ssize_t got = real_read(fd, data, n);
    if (got > 0 && !__atomic_load_n(&read_since_write, __ATOMIC_ACQUIRE) &&
        pty_slave_device(fd) == __atomic_load_n(&written_device, __ATOMIC_RELAXED)) {
        __atomic_store_n(&read_since_write, true, __ATOMIC_RELEASE);
    }
    return got;
}

extern "C" int tcflush(int fd, int queue_selector) {
    if (real_tcflush == nullptr) return -1;
    int result = 0;
    if (const dev_t dev = pty_slave_device(fd); dev != 0 && pty_flush(fd, dev, queue_selector, &result)) {
        return result;
    }
    return real_tcflush(fd, queue_selector);
}

// Programs that flush with ioctl(TCFLSH) themselves (lrzsz does).
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (real_ioctl == nullptr) return -1;
    int result = 0;
    if (request == TCFLSH) {
        const dev_t dev = pty_slave_device(fd);
        if (dev != 0 && pty_flush(fd, dev, static_cast<int>(reinterpret_cast<long>(arg)), &result)) return result;
    }
    return real_ioctl(fd, request, arg);
}
