// B Plus download: the host's TD packet names a file and its "N" packets
// bring the data; TC ends it.
//
//   bp_download(): name from TD --> free space, protected name
//     --> DR in effect and the file exists: Tr (resume request) in place of
//         the acknowledgement, append behind the existing data
//     --> otherwise acknowledge TD, write the file new
//   loop, one bp_read_() per step:
//     N   store (the file opens at the first one), acknowledge
//     TI  file information events, acknowledge
//     Tf  resume refused: the file is written new from its start
//     TD  acknowledge;  "+" ignored;  TC acknowledge, end
//     F   acknowledge, cancelled by the host
//     other T subtype: failure packet "N"
//   end: the receive buffer is written out, the file closed (a close that
//   fails is a write error); the outcome goes to xfer_result and the state
//   block.
//
// A packet is stored once: the reader acknowledges a repeated packet itself
// and never hands it on.
#include <cstdio>
#include <cstring>

#include "bplus/bplus.h"
#include "chario/chario.h"

namespace {

constexpr std::uint16_t OPEN_NEW = VF_RECEIVE | PC_O_TRUNC;  // created, or emptied
constexpr std::uint16_t OPEN_APPEND = VF_RESUME;
constexpr std::int16_t CURRENT_DRIVE = 0;
constexpr std::uint16_t NAME_FIRST = 2;       // TD data: "D", the file type, the name
constexpr std::uint16_t CHECK_CHUNK = 512;

struct Download {
    hPORT port;
    BplusState* st;
    XferRecord* xr;
    BpPacket* rec;
    std::uint16_t mode = OPEN_NEW;
    std::int16_t outcome = 0;
};

void raise(const Download& d, std::int16_t code, std::intptr_t value) { xfer_event(d.port, d.xr, code, value); }

void ack(const Download& d) { bp_send_ack_(d.port, d.st->last_seen); }

bool file_open(const Download& d) { return d.xr->handle != 0; }

// The check of an existing file, as CM in effect computes it for a packet.
// false when the file cannot be read.
bool file_check(BplusState* st, const char* name, std::uint16_t* check) {
    const FHANDLE fh = vdx_file_open_(name, VF_SEND);
    if (fh == 0) return false;
    bp_start_check(st);
    std::uint8_t chunk[CHECK_CHUNK];
    std::int16_t n;
    while ((n = vdx_file_read_(fh, chunk, CHECK_CHUNK)) > 0) {
        for (std::int16_t i = 0; i < n; ++i) st->check = st->check_fn(st->check, chunk[i]);
    }
    (void)vdx_file_close_(fh);
    *check = st->check;
    return n == 0;
}

// Tr in place of the acknowledgement of TD. false when it could not be sent.
bool ask_resume(Download& d, const char* name) {
    std::uint16_t check = 0;
    if (!file_check(d.st, name, &check)) return false;
    vdx_stat_t status{};
    if (vdx_file_stat_(name, &status) != 0) return false;
    const auto size = static_cast<std::uint32_t>(status.st_size);
    raise(d, XFER_RESUME_AT, size);
    BpPacket* p = &d.st->build;
    std::memset(p, 0, sizeof *p);
    p->type = BP_TYPE_TRANSFER;
    p->length = static_cast<std::uint16_t>(bp_resume_request(size, check, p->data, BP_DATA_MAX));
    if (bp_send_packet_(d.port, p) != 0) {
        d.outcome = -1;
        return true;
    }
    d.xr->byte_count = size;
    d.mode = OPEN_APPEND;
    return true;
}

// Steps 2 to 5: the name, the checks before storing, and the answer to TD.
// false when the download ends here (the outcome says why).
bool prepare(Download& d) {
    BplusState* st = d.st;
    if ((st->flags & BPF_NAME_GIVEN) == 0) {
        char offered[BP_NAME_SIZE];
        bp_download_name(d.rec, offered, sizeof offered);
        if (offered[0] != '\0') std::memcpy(st->name, offered, sizeof offered);
    }
    d.xr->name = st->name;
    raise(d, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(st->name));
    if (st->effect[BP_FI] != 0 && dfree(CURRENT_DRIVE) < 1) {
        d.outcome = XFER_DISK_FULL;
        return false;
    }
    if (st->flags & BPF_PROTECT_FILES) {
        if (fmodname(st->name) != 0) {
            d.outcome = XFER_NO_FREE_NAME;
            return false;
        }
        raise(d, XFER_RENAMED, reinterpret_cast<std::intptr_t>(st->name));
    }
    const std::uint8_t td_sequence = d.rec->sequence;
    bool asked = false;
    if (st->effect[BP_DR] != 0) {
        const FHANDLE probe = vdx_file_open_(st->name, VF_SEND);
        if (probe != 0) {
            (void)vdx_file_close_(probe);
            asked = ask_resume(d, st->name);
        }
    }
    if (!asked) bp_send_ack_(d.port, td_sequence);
    return d.outcome == 0;
}

std::int32_t leading_number(const char* text) {
    std::int32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + (*text - '0');
    return n;
}

void raise_file_info(const Download& d, const BpFileInfo& info) {
    raise(d, XFER_BP_FILE_INFO + 0, info.type);
    raise(d, XFER_BP_FILE_INFO + 1, info.second);
    raise(d, XFER_FILE_SIZE, leading_number(info.size));
    raise(d, XFER_BP_FILE_INFO + 2, leading_number(info.field2));
    raise(d, XFER_BP_FILE_INFO + 3, reinterpret_cast<std::intptr_t>(info.field3));
    raise(d, XFER_BP_FILE_INFO + 4, leading_number(info.field4));
    raise(d, XFER_BP_FILE_INFO + 5, reinterpret_cast<std::intptr_t>(info.field5));
    raise(d, XFER_BP_FILE_INFO + 6, leading_number(info.field6));
    raise(d, XFER_BP_FILE_INFO + 7, reinterpret_cast<std::intptr_t>(info.field7));
}

// An "N" packet. false when the download ends (the outcome says why).
bool store(Download& d) {
    if (!file_open(d)) {
        d.xr->handle = vdx_file_open_(d.st->name, d.mode);
        if (d.xr->handle == 0) {
            d.outcome = XFER_WRITE_ERROR;
            return false;
        }
    }
    for (std::uint16_t i = 0; i < d.rec->length; ++i) {
        if (std::int16_t r = c_fputc_(d.port, d.rec->data[i]); r != 0) {
            d.outcome = r;
            return false;
        }
    }
    d.xr->byte_count += d.rec->length;
    raise(d, XFER_RX_BYTES, d.xr->byte_count);
    ack(d);
    return true;
}

// Tf: the host will send the file from its start. A file a data packet
// already opened for appending is started again too, its buffered bytes
// dropped, so that nothing is stored behind the old data.
bool restart(Download& d) {
    d.xr->byte_count = 0;
    raise(d, XFER_BP_RCVD_TYPE, BP_T_REFUSED);
    d.mode = OPEN_NEW;
    if (file_open(d)) {
        (void)vdx_file_close_(d.xr->handle);
        d.xr->position = d.xr->buffer;
        d.xr->handle = vdx_file_open_(d.st->name, OPEN_NEW);
        if (d.xr->handle == 0) {
            d.outcome = XFER_WRITE_ERROR;
            return false;
        }
    }
    ack(d);
    return true;
}

// A "T" packet inside the download. false when the download ends.
bool transfer_packet(Download& d) {
    const std::uint8_t subtype = d.rec->length > 0 ? d.rec->data[0] : 0;
    switch (subtype) {
    case BP_T_COMPLETE: ack(d); return false;
    case BP_T_DOWNLOAD: ack(d); return true;
    case BP_T_INFO: {
        raise(d, XFER_BP_RCVD_TYPE, BP_T_INFO);
        BpFileInfo info;
        (void)bp_parse_file_information(d.rec, &info);
        raise_file_info(d, info);
        ack(d);
        return true;
    }
    case BP_T_REFUSED: return restart(d);
    default:
        (void)bp_send_failure_(d.port, BP_FAIL_UNKNOWN);
        d.outcome = -1;
        return false;
    }
}

// Step 6: packets until TC, F or a failure.
void receive_packets(Download& d) {
    for (;;) {
        if (bp_read_(d.port, d.rec, false) != 0) {
            d.outcome = -1;
            return;
        }
        raise(d, XFER_BP_RCVD_TYPE, d.rec->type);
        switch (d.rec->type) {
        case 0: break;
        case BP_TYPE_DATA:
            if (!store(d)) return;
            break;
        case BP_TYPE_FAILURE:
            ack(d);
            d.outcome = XFER_REMOTE_CANCEL;
            return;
        case BP_TYPE_TRANSFER:
            if (!transfer_packet(d)) return;
            break;
        default: break;  // "+": nothing to answer
        }
    }
}

// Copies field text: NULs skipped first, then up to the field's room less
// its terminator, stopping at a NUL, a space or the end of the data.
void text_field(const BpPacket* p, std::uint16_t* at, char* field, std::size_t size) {
    std::uint16_t i = *at;
    while (i < p->length && p->data[i] == 0) ++i;
    std::size_t k = 0;
    while (i < p->length && p->data[i] != 0 && p->data[i] != ' ' && k + 1 < size) {
        field[k++] = static_cast<char>(p->data[i++]);
    }
    field[k] = '\0';
    *at = i;
}

}  // namespace

void bp_download_name(const BpPacket* packet, char* out, std::size_t size) {
    out[0] = '\0';
    if (size == 0) return;
    std::uint16_t end = NAME_FIRST;
    while (end < packet->length && packet->data[end] != 0) ++end;
    std::uint16_t base = NAME_FIRST;
    for (std::uint16_t i = NAME_FIRST; i < end; ++i) {
        const std::uint8_t c = packet->data[i];
        if (c == ':' || c == '\\' || c == '/') base = static_cast<std::uint16_t>(i + 1);
    }
    std::size_t k = 0;
    const std::size_t room = size - 1 < BP_NAME_SIZE - 1 ? size - 1 : BP_NAME_SIZE - 1;
    for (std::uint16_t i = base; i < end && k < room; ++i) out[k++] = static_cast<char>(packet->data[i]);
    out[k] = '\0';
    if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) out[0] = '\0';
}

std::size_t bp_resume_request(std::uint32_t size, std::uint16_t check, std::uint8_t* out, std::size_t room) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%c%lu %d ", BP_T_RESUME, static_cast<unsigned long>(size),
                                static_cast<int>(static_cast<std::int16_t>(check)));
    const std::size_t len = n > 0 && static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : 0;
    std::memcpy(out, text, len);
    return len;
}

std::int16_t bp_parse_file_information(const BpPacket* packet, BpFileInfo* info) {
    std::memset(info, 0, sizeof *info);
    std::uint16_t i = 1;  // after "I"
    if (i < packet->length) info->type = packet->data[i++];
    if (i < packet->length) info->second = packet->data[i++];
    text_field(packet, &i, info->size, sizeof info->size);
    text_field(packet, &i, info->field2, sizeof info->field2);
    text_field(packet, &i, info->field3, sizeof info->field3);
    return 0;
}

std::int16_t bp_download(hPORT port) {
    BplusState* st = port->bplus;
    XferRecord* xr = port->xfer;
    Download d{port, st, xr, st->rx};
    if (xr == nullptr || xr->buffer == nullptr) {
        // A session that has no receive buffer (started by fsend) cannot
        // store a file: the download is refused.
        (void)bp_send_failure_(port, BP_FAIL_ABORT);
        st->outcome = port->xfer_result = XFER_WRITE_ERROR;
        return 0;
    }
    xr->byte_count = 0;
    if (prepare(d)) receive_packets(d);

    const std::int16_t f = c_fwrite_(port);
    std::int16_t closed = 0;
    if (xr->handle != 0) {
        closed = vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    if (d.outcome == 0) d.outcome = f;
    // A file that cannot be closed may not hold what was written (a full
    // disk at the last flush): the download failed, though the host has
    // already had its acknowledgements. The file stays for a resume.
    if (d.outcome == 0 && closed != 0) d.outcome = XFER_WRITE_ERROR;
    st->outcome = port->xfer_result = d.outcome;
    return f != 0 ? -1 : 0;
}
