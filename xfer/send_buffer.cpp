// The send buffer: a window on the file being sent.
//
// Bytes [buffer, buffer + valid) hold file data and `position` is the next
// byte to deliver. A refill keeps the last (up to) 1024 bytes already
// delivered at the start of the buffer, so an engine may step back that far
// without touching the disk; fseekbuf_ serves larger jumps by reloading the
// window from the file.
//
//   load_state XR_LOAD_NEEDED --c_fpeekc_ reads n > 0--> XR_LOADED
//   XR_LOADED  --window used up, refill reads n > 0-->  XR_LOADED
//   XR_LOADED  --refill reads nothing-->                XR_LOAD_END
//   any        --a read fails-->                        XR_LOAD_FAILED
//   any        --fseekbuf_-->                           XR_LOAD_NEEDED
//
// A failed read is not the end of the file: from then on every read
// reports ERR_NO_FILE, which the engines take for a read failure, so a
// file is never ended early as if it were complete.
#include <algorithm>
#include <cstring>

#include "platform/pc.h"
#include "xfer/xfer.h"

namespace {

// The file wrappers return 16-bit counts; a count above 32767 comes back
// negative. Only -1 means failure (no buffer is 65535 bytes long).
std::int32_t io_count(std::int16_t r) { return r == -1 ? -1 : static_cast<std::uint16_t>(r); }

std::int32_t read_into(XferRecord* xr, std::uint8_t* dst, std::uint16_t n) {
    return io_count(vdx_file_read_(xr->handle, dst, n));
}

// First load of the window (load state XR_LOAD_NEEDED): opens the file if
// needed. 0 when loaded, -1 at the end of the file, ERR_NO_FILE when the
// file cannot be opened or read.
std::int16_t load_window(XferRecord* xr) {
    if (xr->handle == 0) {
        xr->handle = vdx_file_open_(xr->name, VF_SEND);
        if (xr->handle == 0) return ERR_NO_FILE;
    }
    const std::int32_t n = read_into(xr, xr->buffer, xr->buffer_size);
    if (n < 0) {
        xr->load_state = XR_LOAD_FAILED;
        return ERR_NO_FILE;
    }
    if (n == 0) return -1;
    xr->position = xr->buffer;
    xr->valid = static_cast<std::uint16_t>(n);
    xr->load_state = XR_LOADED;
    return 0;
}

// Refill of a used-up window: keeps the delivered bytes the buffer holds, up
// to 1024 of them, and reads behind them. 0 when more data came, -1 at the
// end of the file, ERR_NO_FILE when the read failed.
std::int16_t refill_window(XferRecord* xr) {
    const std::uint16_t keep = std::min<std::uint16_t>(XFER_HISTORY, xr->valid);
    std::memmove(xr->buffer, xr->buffer + (xr->valid - keep), keep);
    xr->valid = keep;
    const std::int32_t n =
        read_into(xr, xr->buffer + keep, static_cast<std::uint16_t>(xr->buffer_size - keep));
    if (n <= 0) {
        xr->load_state = n < 0 ? XR_LOAD_FAILED : XR_LOAD_END;
        return n < 0 ? ERR_NO_FILE : -1;
    }
    xr->valid = static_cast<std::uint16_t>(keep + n);
    xr->position = xr->buffer + keep;
    return 0;
}

}  // namespace

std::int16_t fmakebuf_(XferRecord* xr, std::uint16_t requested) {
    if (xr == nullptr || xr->head == nullptr) return ERR_NO_FILE;
    if (xr->buffer != nullptr) return ERR_NO_MEMORY;
    xr->name = xr->head->name;
    xr->current = xr->head;
    if (vdx_file_stat_(xr->name, &xr->status) != 0) return -1;

    const std::int32_t available = memavail() - XFER_MEM_RESERVE;
    if (available < XFER_MIN_BUFFER) return ERR_NO_MEMORY;
    std::uint16_t size = XFER_MIN_BUFFER;
    if (requested > XFER_MIN_BUFFER) {
        const std::int32_t cap = std::min<std::int32_t>(available, 0xFFFF);
        size = static_cast<std::uint16_t>(std::min<std::int32_t>(requested, cap));
    }
    auto* block = static_cast<std::uint8_t*>(pc_calloc(size));
    if (block == nullptr) return ERR_NO_MEMORY;
    xr->buffer = block;
    xr->position = block;
    xr->buffer_size = size;
    if (xr->status.st_size < static_cast<std::int32_t>(size)) {
        xr->valid = static_cast<std::uint16_t>(std::max<std::int32_t>(xr->status.st_size, 0));
        xr->flags |= XR_WHOLE_FILE;
    } else {
        xr->valid = size;
        xr->flags &= static_cast<std::uint16_t>(~XR_WHOLE_FILE);
    }
    xr->load_state = XR_LOAD_NEEDED;
    return 0;
}

std::int16_t c_fpeekc_(XferRecord* xr) {
    if (xr == nullptr || xr->buffer == nullptr) return -1;
    if (xr->load_state == XR_LOAD_FAILED) return ERR_NO_FILE;
    if (xr->load_state == XR_LOAD_NEEDED) {
        if (std::int16_t rc = load_window(xr); rc != 0) return rc;
    }
    const std::uint8_t* end = xr->buffer + xr->valid;
    if (xr->position >= xr->buffer && xr->position < end) return *xr->position;
    if ((xr->flags & XR_WHOLE_FILE) != 0 || xr->load_state == XR_LOAD_END) return -1;
    if (std::int16_t rc = refill_window(xr); rc != 0) return rc;
    return *xr->position;
}

std::int16_t c_fgetc_(XferRecord* xr) {
    if (xr == nullptr || xr->buffer == nullptr) return -1;
    const std::int16_t c = c_fpeekc_(xr);
    ++xr->position;
    return c;
}

std::uint16_t c_fgetn_(XferRecord* xr, std::uint8_t* out, std::uint16_t n, std::int16_t* stop) {
    *stop = 0;
    std::uint16_t got = 0;
    while (got < n) {
        // A loaded window's bytes are what c_fpeekc_ gives one at a time.
        const bool loaded = xr != nullptr && xr->buffer != nullptr &&
                            (xr->load_state == XR_LOADED || xr->load_state == XR_LOAD_END);
        if (loaded && xr->position >= xr->buffer && xr->position < xr->buffer + xr->valid) {
            const auto run = static_cast<std::uint16_t>(
                std::min<std::ptrdiff_t>(n - got, xr->buffer + xr->valid - xr->position));
            std::memcpy(out + got, xr->position, run);
            xr->position += run;
            got = static_cast<std::uint16_t>(got + run);
            continue;
        }
        // A load, a refill, the end or a failure: the byte-wise path.
        const std::int16_t c = c_fgetc_(xr);
        if (c < 0) {
            *stop = c;
            break;
        }
        out[got++] = static_cast<std::uint8_t>(c);
    }
    return got;
}

std::int32_t fseekbuf_(XferRecord* xr, std::int32_t offset) {
    if (xr == nullptr || xr->buffer == nullptr) return -1;
    if (xr->handle != 0) {
        const std::int16_t rc = vdx_file_close_(xr->handle);
        xr->handle = 0;
        if (rc != 0) return rc;
    }
    xr->load_state = XR_LOAD_NEEDED;
    xr->handle = vdx_file_open_(xr->name, VF_SEND);
    if (xr->handle == 0) return ERR_NO_FILE;
    if (offset == 0) return 0;
    if (offset < 0 || vdx_file_seek_(xr->handle, offset - 1, 0) < 0) return -1;
    // Loads the window from offset - 1 and steps over that byte, so one byte
    // of history precedes the requested one.
    return c_fgetc_(xr) < 0 ? -1 : 0;
}

std::int16_t ffreebuf_(XferRecord* xr) {
    if (xr != nullptr && xr->buffer != nullptr) {
        pc_free(xr->buffer);
        xr->buffer = nullptr;
        xr->position = nullptr;
    }
    return 0;
}

std::int16_t funload(std::int16_t n, const char* name) {
    if (n < 0 || n >= XFER_QUEUES) return -1;
    XferRecord* xr = a_queue[n];
    if (xr == nullptr || xr->head == nullptr) return -1;
    ffreebuf_(xr);
    if (xr->handle != 0) {
        const std::int16_t rc = vdx_file_close_(xr->handle);
        xr->handle = 0;
        if (rc != 0) return rc;
    }
    return funqueue(n, name);
}
