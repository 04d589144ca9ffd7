// B Plus upload: after the host's TU packet (which is not acknowledged:
// the first "N" packet follows it) the first file of the queue goes out in
// "N" packets of the block size in effect, then TC.
//
//   bp_upload_(): fmakebuf_ --> N packets until the end of the file (a
//   file whose length is a multiple of the block ends with an empty one)
//   --> TC --> every packet acknowledged --> 0
//   The send window, resending and a failure packet from the host are
//   bp_send_packet_'s and bp_wait_acks_'s.
#include <cstring>

#include "bplus/bplus.h"

namespace {

std::uint16_t block_size(const BplusState* st) {
    return st->effect[BP_BS] != 0 ? static_cast<std::uint16_t>(st->effect[BP_BS] * BP_BLOCK_UNIT)
                                  : BP_DEFAULT_BLOCK;
}

// Fills the data of an "N" packet. 1 when the end of the file was met, 0
// when the block is full, or the failing code of c_fgetc_ (the file could
// not be opened).
std::int16_t fill_block(XferRecord* xr, BpPacket* p, std::uint16_t block) {
    p->length = 0;
    while (p->length < block) {
        const std::int16_t c = c_fgetc_(xr);
        if (c == -1) return 1;
        if (c < 0) return c;
        p->data[p->length++] = static_cast<std::uint8_t>(c);
    }
    return 0;
}

std::int16_t send_file(hPORT port, BplusState* st, XferRecord* xr) {
    std::uint32_t total = 0;
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(xr->name));
    xfer_event(port, xr, XFER_TX_START, xr->flags & XR_WHOLE_FILE);
    xfer_event(port, xr, XFER_BYTES, 0);
    const std::uint16_t block = block_size(st);
    BpPacket* p = &st->build;
    for (;;) {
        std::memset(p, 0, sizeof *p);
        p->type = BP_TYPE_DATA;
        const std::int16_t filled = fill_block(xr, p, block);
        // A file that cannot be read ends the upload with the reason
        // c_fgetc_ gave; the session tells the host with a failure packet.
        if (filled < 0) return filled;
        total += p->length;
        xfer_event(port, xr, XFER_TX_BYTES, total);
        const std::int16_t r = bp_send_packet_(port, p);
        if (st->effect[BP_WS] != 0) xfer_event(port, xr, XFER_WINDOW, st->outstanding);
        if (r < 0) return r;
        if (filled == 1) break;
    }
    std::memset(p, 0, sizeof *p);
    p->type = BP_TYPE_TRANSFER;
    p->data[0] = BP_T_COMPLETE;
    p->length = 1;
    if (std::int16_t r = bp_send_packet_(port, p); r != 0) return r;
    return bp_wait_acks_(port);
}

}  // namespace

std::int16_t bp_upload_(hPORT port) {
    BplusState* st = port->bplus;
    XferRecord* xr = port->xfer;
    if (xr == nullptr) return ERR_NO_FILE;
    if (std::int16_t r = fmakebuf_(xr, xr->buffer_size); r != 0) return r;
    xr->byte_count = 0;
    const std::int16_t r = send_file(port, st, xr);
    (void)ffreebuf_(xr);
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    return r;
}
