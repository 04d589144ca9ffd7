// The receive buffer and the naming of incoming files.
//
// Received bytes collect in the buffer from its start and are written out
// once the position passes the flush mark, 1024 bytes before the end. While
// the disk is busy the remote can be held off with RTS or DTR, as the port's
// flow mode says.
#include <algorithm>
#include <cstring>

#include "platform/pc.h"
#include "xfer/xfer.h"

char ftempname[XFER_TEMPNAME_SIZE] = "temp0000.$$$";

namespace {

// Modem-control lines dropped for the length of a disk write.
struct HeldLines {
    bool rts = false, dtr = false;       // this side throttles with the line
    std::int16_t rts_was = 0, dtr_was = 0;
};

HeldLines hold_remote(hPORT port) {
    HeldLines h;
    const std::uint16_t mode = port->flow_mode.load();
    if ((mode & (FLOW_THROTTLE_XOFF | FLOW_THROTTLE_RTS | FLOW_THROTTLE_DTR |
                 FLOW_DISCARD_THROTTLED)) == 0) {
        return h;
    }
    if ((mode & FLOW_THROTTLE_RTS) != 0) {
        h.rts = true;
        h.rts_was = get_rts(port);
        (void)set_rts(port, 0);
    }
    if ((mode & FLOW_THROTTLE_DTR) != 0) {
        h.dtr = true;
        h.dtr_was = get_dtr(port);
        (void)set_dtr(port, 0);
    }
    return h;
}

// A line the interrupt side dropped meanwhile (the ring passed its high
// water during the write) stays down: the receive path raises it once the
// ring has drained. Raised here, the remote would send on into a full ring
// while the interrupt side, already throttled, never drops it again. The
// look and the raise run with interrupts off, so that no throttle falls
// between them.
void release_remote(hPORT port, const HeldLines& h) {
    if (!h.rts && !h.dtr) return;
    PcInterruptsOff off;
    const std::uint16_t throttled = port->flow_state.load();
    if (h.rts && (throttled & FS_DROPPED_RTS) == 0) (void)set_rts(port, h.rts_was);
    if (h.dtr && (throttled & FS_DROPPED_DTR) == 0) (void)set_dtr(port, h.dtr_was);
}

// Writes n bytes: 0 when every byte was stored, XFER_DISK_FULL when fewer
// were (a full disk stores fewer, and that must not pass for success),
// XFER_WRITE_ERROR when the write failed.
std::int16_t write_all(FHANDLE fh, const std::uint8_t* data, std::uint16_t n) {
    if (fh == 0) return XFER_WRITE_ERROR;
    const std::int16_t r = vdx_file_write_(fh, data, n);
    if (r == -1) return XFER_WRITE_ERROR;
    return static_cast<std::uint16_t>(r) == n ? 0 : XFER_DISK_FULL;
}

bool is_path_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Where the "." of the extension goes: the first "." of the last path
// component, or its end when it has none.
std::size_t extension_dot(const char* name, std::size_t len) {
    std::size_t base = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (is_path_separator(name[i])) base = i + 1;
    }
    const void* dot = std::memchr(name + base, '.', len - base);
    return dot != nullptr ? static_cast<std::size_t>(static_cast<const char*>(dot) - name) : len;
}

bool name_exists(const char* name) {
    const FHANDLE fh = vdx_file_open_(name, VF_UPDATE);
    if (fh == 0) return false;
    (void)vdx_file_close_(fh);
    return true;
}

}  // namespace

std::int16_t c_calloc_(XferRecord* xr, std::uint16_t requested) {
    if (xr == nullptr) return -1;
    ffreebuf_(xr);
    const std::int32_t avail = std::min<std::int32_t>(memavail(), 0xFFFF);
    if (avail < XFER_RX_FLOOR) return -1;
    std::int32_t size = std::max<std::int32_t>(requested, XFER_MIN_BUFFER);
    if (size + XFER_MEM_RESERVE > avail) size = avail - XFER_MEM_RESERVE;
    auto* block = static_cast<std::uint8_t*>(pc_calloc(static_cast<std::size_t>(size)));
    if (block == nullptr) return -1;
    xr->buffer = block;
    xr->position = block;
    xr->buffer_size = static_cast<std::uint16_t>(size);
    xr->flush_mark = block + size - XFER_HISTORY;
    return 0;
}

std::int16_t c_fputc_(hPORT port, std::int16_t byte) {
    XferRecord* xr = port->xfer;
    // No receive buffer (a download inside fsend): nothing may be stored.
    if (xr == nullptr || xr->buffer == nullptr) return XFER_WRITE_ERROR;
    if (xr->position < xr->buffer || xr->position >= xr->buffer + xr->buffer_size) {
        if (std::int16_t rc = c_fwrite_(port); rc != 0) return rc;
    }
    *xr->position++ = static_cast<std::uint8_t>(byte);
    if (xr->position > xr->flush_mark) return c_fwrite_(port);
    return 0;
}

// Each run ends where c_fputc_ would write the buffer out: at the byte that
// passes the flush mark, or at the end of the buffer.
std::int16_t c_fputs_(hPORT port, const std::uint8_t* data, std::uint16_t n) {
    XferRecord* xr = port->xfer;
    if (xr == nullptr || xr->buffer == nullptr) return n > 0 ? XFER_WRITE_ERROR : 0;
    std::uint16_t done = 0;
    while (done < n) {
        if (xr->position < xr->buffer || xr->position >= xr->buffer + xr->buffer_size) {
            if (std::int16_t rc = c_fwrite_(port); rc != 0) return rc;
        }
        std::ptrdiff_t run = std::min<std::ptrdiff_t>(n - done, xr->buffer + xr->buffer_size - xr->position);
        if (xr->position <= xr->flush_mark) run = std::min(run, xr->flush_mark - xr->position + 1);
        else run = 1;
        std::memcpy(xr->position, data + done, static_cast<std::size_t>(run));
        xr->position += run;
        done = static_cast<std::uint16_t>(done + run);
        if (xr->position > xr->flush_mark) {
            if (std::int16_t rc = c_fwrite_(port); rc != 0) return rc;
        }
    }
    return 0;
}

std::int16_t c_fwrite_(hPORT port) {
    XferRecord* xr = port->xfer;
    if (xr == nullptr || xr->buffer == nullptr) return 0;
    const HeldLines held = hold_remote(port);
    const std::ptrdiff_t n = xr->position - xr->buffer;
    xr->position = xr->buffer;
    const std::int16_t result = n > 0 ? write_all(xr->handle, xr->buffer, static_cast<std::uint16_t>(n)) : 0;
    if (result != 0) xfer_event(port, xr, XFER_WRITE_ERROR, 0);
    release_remote(port, held);
    return result;
}

std::int16_t fmodname(char* name) {
    if (name == nullptr) return -1;
    if (!name_exists(name)) return 0;
    std::size_t len = ::strnlen(name, XFER_NAME_FIELD);
    if (len == 0 || len >= XFER_NAME_FIELD) return -1;  // not a name this field can hold

    std::size_t digit_at;
    if (len < XFER_DL_NAME_LIMIT) {
        // NAME.EXT -> NAME.DL?; at most 75 + 4 characters, so it fits 80 bytes.
        const std::size_t dot = extension_dot(name, len);
        name[dot] = '.';
        name[dot + 1] = 'D';
        name[dot + 2] = 'L';
        name[dot + 3] = '\0';
        name[dot + 4] = '\0';
        digit_at = dot + 3;
    } else {
        // No room to append: the digit takes the last character's place and
        // the name keeps its length and its terminator.
        digit_at = len - 1;
    }
    for (char d = '0'; d <= '9'; ++d) {
        name[digit_at] = d;
        if (!name_exists(name)) return 0;
    }
    return -1;
}
