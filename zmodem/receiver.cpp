// ZMODEM receiver: z_rx_ takes the files a sender offers in one session.
//
// States of the session and who moves on:
//
//   ask_for_file(): ZRINIT (or ZSKIP once) --> ZSINIT / ZFREECNT / ZCOMMAND answered,
//                   ZFILE with its info block --> ZFILE;  ZFIN --> z_ack_fin_ --> ZCOMPL
//   receive_files(): receive_one() per file, ask_for_file() between files
//   receive_one():  name, management rule --> ZSKIP | open --> ZRPOS/ZDATA/data
//                   subpackets/ZEOF exchange --> ZEOF | -1 | ZCAN | receive result
//
// A session ends with 0 (ZCOMPL), or a failure left in xfer_result that
// names its cause: XFER_REMOTE_CANCEL, RX_NO_CARRIER, RX_USER_ABORT,
// XFER_DISK_FULL / XFER_WRITE_ERROR (the file could not be created or
// written), XFER_TIMEOUT (the sender fell silent), XFER_CRC_ERROR (its
// frames kept arriving damaged or overlong), and XFER_NO_START only when no
// file was ever offered. The parameter block stays on the port afterwards.
//
// Where this receiver departs from the plain rules, and why:
//   - A local file is continued from its end only when the sender asks for
//     crash recovery (ZCRESUM); a binary or text offer (ZCBIN, ZCNL) of a
//     name that exists is written from the start, since a fresh file of
//     the same name must not become a mixture of old and new bytes.
//   - Every header read is bounded (header search, frames), and so is the
//     number of headers one invitation or one attempt may take, so that a
//     peer sending endless filler or endless valid-looking headers cannot
//     hold the receiver.
//   - The sender's date is set only on a file received whole: a truncated
//     file must not look complete by its date.
//   - A ZCAN while asking for a file ends with XFER_REMOTE_CANCEL.
//   - What the sender streamed before it could see our ZRPOS is no error:
//     a header search that runs out inside well-formed data subpackets
//     arriving faster than the line's speed (a sender far ahead, its data
//     buffered on the way) searches on without an attempt or a new ZRPOS,
//     and a ZDATA at another position (the answer to an earlier ZRPOS)
//     costs an attempt but no new ZRPOS, since each ZRPOS makes the sender
//     start again and so puts another stream of stale data in flight. On
//     a line that delivers at its own speed a search that runs out is an
//     attempt and a new ZRPOS, so that a lost ZRPOS is repeated in time.
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "chario/chario.h"
#include "xfer/xfer.h"
#include "xmodem/xmodem.h"
#include "zmodem/zmodem.h"

namespace {

constexpr std::uint8_t ZM_RULE_MASK = 0x1F;
constexpr std::uint8_t ZM_SKIP_EXISTING = 0x80;
constexpr std::uint8_t ZM_FREE_NAME = 7;
constexpr std::uint32_t FREE_SPACE_DRIVE = 0;
constexpr std::uint16_t Z_CMD_ANSWERS = 20;
// Headers one invitation takes (ZSINIT, ZFREECNT, a refused ZFILE, ...)
// before it counts as an attempt and ZRINIT goes out again.
constexpr int Z_REPLIES_PER_INVITE = 4;
// Header searches one ZRPOS may spend reading through data in flight
// (each takes the search's allowance, see z_r_h_): room for more than a
// megabyte that a sender far ahead may have put on its way.
constexpr int Z_IN_FLIGHT_SEARCHES = 16;
constexpr std::uint64_t BITS_PER_CHAR = 10;
constexpr std::uint64_t MS_PER_S = 1000;

void send_hex(hPORT port, std::int16_t type, std::uint32_t value) {
    stohdr_(port->zmodem->tx_hdr, value);
    z_s_hh_(port, type, port->zmodem->tx_hdr);
}

void send_attention(hPORT port) { z_m_puts(port, port->zmodem->attention); }

// ZCOMMAND: reported, acknowledged with ZCOMPL until the sender's ZFIN,
// never executed.
std::int16_t answer_command(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    if (cmdzack1flg & 1) stohdr_(zp->tx_hdr, 0);
    // The callback gets a terminated copy of the command text.
    const std::uint16_t len = zp->rx_count < Z_MAX_BLOCK ? zp->rx_count : Z_MAX_BLOCK - 1;
    zp->rx_buf[len] = 0;
    xfer_event(port, port->xfer, XFER_ZFRAME + ZCOMMAND, reinterpret_cast<std::intptr_t>(zp->rx_buf));
    (void)c_rxflush(port, 0);
    zp->errors = 0;
    while (zp->errors < Z_CMD_ANSWERS) {
        z_s_hh_(port, ZCOMPL, zp->tx_hdr);
        ++zp->errors;
        if (z_r_h_(port, zp->rx_hdr) == ZFIN) break;
    }
    (void)z_ack_fin_(port);
    return ZCOMPL;
}

// Handles one header of the ZRINIT exchange. true with *result set when
// the exchange is decided; false to read the next header (*again) or to
// make the next attempt.
bool handle_invite_reply(hPORT port, std::int16_t r, std::int16_t* result, bool* again) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    *again = false;
    switch (r) {
    case ZSINIT: {
        std::memset(zp->attention, 0, sizeof zp->attention);
        zp->escape_request = static_cast<std::int16_t>(zp->rx_hdr[ZF0] & ESCCTL);
        const std::int16_t d = z_r_data(port, zp->attention, Z_ATTN_SIZE);
        if (d == END_ZCRCW) send_hex(port, ZACK, 1);
        else send_hex(port, ZNAK, 0);
        xfer_event(port, xr, XFER_ZFRAME + ZSINIT, reinterpret_cast<std::intptr_t>(zp->attention));
        *again = true;
        return false;
    }
    case ZFILE: {
        xfer_event(port, xr, XFER_ZFRAME + ZFILE, reinterpret_cast<std::intptr_t>(zp->rx_hdr));
        zp->file_conversion = zp->rx_hdr[ZF0];
        zp->answer_type = ZRINIT;
        std::memset(zp->rx_buf, 0, Z_MAX_BLOCK);
        if (z_r_data(port, zp->rx_buf, Z_MAX_BLOCK) == END_ZCRCW) {
            *result = ZFILE;
            return true;
        }
        send_hex(port, ZNAK, 0);
        *again = true;
        return false;
    }
    case ZFIN:
        xfer_event(port, xr, XFER_ZFRAME + ZFIN, ZCOMPL);
        (void)z_ack_fin_(port);
        *result = ZCOMPL;
        return true;
    case ZCOMPL:
        xfer_event(port, xr, XFER_ZFRAME + ZCOMPL, ZCOMPL);
        *again = true;
        return false;
    case ZCAN:
        xfer_event(port, xr, XFER_ZFRAME + ZCAN, ZCOMPL);
        *result = ZCAN;
        return true;
    case ZFREECNT: {
        const std::int32_t space = dfree(FREE_SPACE_DRIVE);
        send_hex(port, ZACK, static_cast<std::uint32_t>(space));
        xfer_event(port, xr, XFER_ZFRAME + ZFREECNT, space);
        *again = true;
        return false;
    }
    case ZCOMMAND:
        cmdzack1flg = zp->rx_hdr[ZF0];
        if (z_r_data(port, zp->rx_buf, Z_MAX_BLOCK) != END_ZCRCW) {
            send_hex(port, ZNAK, 0);
            *again = true;
            return false;
        }
        *result = answer_command(port);
        return true;
    case RX_USER_ABORT:
    case RX_NO_CARRIER:
        *result = r;
        return true;
    default:
        return false;
    }
}

// Invites the sender (ZRINIT, or ZSKIP once after a refused file) until it
// offers a file (ZFILE), ends the session (ZCOMPL), cancels (ZCAN), or the
// attempts run out (0).
std::int16_t ask_for_file(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    for (std::uint16_t attempt = 0; attempt < zp->retries; ++attempt) {
        stohdr_(zp->tx_hdr, 0);
        zp->tx_hdr[ZF0] = static_cast<std::uint8_t>(zp->capabilities | (zp->management & ESCCTL));
        xfer_event(port, port->xfer, XFER_ZFRAME + ZRINIT, 240);
        z_s_hh_(port, zp->answer_type, zp->tx_hdr);
        if (zp->answer_type == ZSKIP) zp->answer_type = ZRINIT;
        std::int16_t result = 0;
        bool again = true;
        for (int reply = 0; again && reply < Z_REPLIES_PER_INVITE; ++reply) {
            const std::int16_t r = z_r_h_(port, zp->rx_hdr);
            if (handle_invite_reply(port, r, &result, &again)) return result;
        }
    }
    return 0;
}

struct Offer {
    char name[Z_NAME_SIZE + 1];
    std::int32_t size;
    std::int32_t date;
};

struct Local {
    bool exists;
    std::int32_t size;
    std::uint32_t mtime;
};

// The receiver's own management rule. true: skip the file. May change the
// name (free name) or the start offset.
bool management_skips(hPORT port, const Offer& offer, const Local& local, std::uint32_t* rxbytes) {
    ZmodemParams* zp = port->zmodem;
    const std::uint8_t rule = zp->management & ZM_RULE_MASK;
    const auto date = static_cast<std::uint32_t>(offer.date);
    switch (rule) {
    case 1:
        if (local.exists && local.size > offer.size && offer.date != 0 && local.mtime > date) return true;
        break;
    case 2:
        if (local.size == offer.size) return true;
        break;
    case 3:
        *rxbytes = static_cast<std::uint32_t>(local.size);
        break;
    case 5:
        if (local.exists && local.mtime > date) return true;
        break;
    case 6:
        if (local.exists && local.mtime == date && local.size == offer.size) return true;
        break;
    case ZM_FREE_NAME:
        if (local.exists && fmodname(zp->file_name) != 0) {
            xfer_event(port, port->xfer, XFER_NO_FREE_NAME, reinterpret_cast<std::intptr_t>(zp->file_name));
            return true;
        }
        break;
    default:
        break;
    }
    if ((zp->management & ZM_SKIP_EXISTING) && local.exists) return true;
    return false;
}

std::int16_t store_bytes(hPORT port, std::uint16_t n, std::uint32_t* rxbytes) {
    const ZmodemParams* zp = port->zmodem;
    if (std::int16_t r = c_fputs_(port, zp->rx_buf, n); r != 0) return r;
    *rxbytes += n;
    return 0;
}

// The ZRPOS / ZDATA / ZEOF exchange of one open file. Returns ZEOF when the
// file is complete, else the outcome that ended it (-1 with the cause in
// the block's `failure` when the attempts ran out). Every good subpacket
// restores the full count of attempts; every header that is not the data
// asked for costs one, so the exchange ends whatever the sender repeats.
enum class Xs { SendPos, ReadHeader, Data };

// The attempts are used up: notes why (for xfer_result) and returns the
// file's result, -1.
std::int16_t give_up(ZmodemParams* zp) {
    zp->failure = zp->timed_out ? XFER_TIMEOUT : XFER_CRC_ERROR;
    return -1;
}

// true when the header search that just failed read data the sender had
// streamed before it could see our ZRPOS: it ran out of characters inside
// well-formed data subpackets, and they came in faster than half the
// line's speed would carry them (`spent_ms` for the search's allowance).
bool read_data_in_flight(const ZmodemParams* zp, std::uint32_t spent_ms) {
    if (!zp->search_ran_out || zp->search_frames == 0 || zp->speed <= 0) return false;
    const std::uint64_t allowance = static_cast<std::uint64_t>(zp->window) + static_cast<std::uint64_t>(zp->speed);
    const std::uint64_t line_ms = allowance * BITS_PER_CHAR * MS_PER_S / static_cast<std::uint64_t>(zp->speed);
    return 2 * static_cast<std::uint64_t>(spent_ms) < line_ms;
}

std::int16_t exchange(hPORT port, std::uint32_t* rxbytes) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    std::int32_t n = zp->retries;
    bool last_round = false;  // one more ZRPOS and header, then the file ends
    int in_flight_searches = 0;  // since the last ZRPOS
    Xs st = Xs::SendPos;
    for (;;) {
        switch (st) {
        case Xs::SendPos:
            send_hex(port, ZRPOS, *rxbytes);
            in_flight_searches = 0;
            st = Xs::ReadHeader;
            break;
        case Xs::ReadHeader: {
            const std::uint32_t began = GETTICKCOUNT();
            const std::int16_t r = z_r_h_(port, zp->rx_hdr);
            if (last_round) return -1;
            st = Xs::SendPos;
            switch (r) {
            case ZDATA:
                if (zp->rx_pos == *rxbytes) {
                    st = Xs::Data;
                } else if (--n < 0) {
                    (void)give_up(zp);
                    last_round = true;
                } else {
                    // The answer to an earlier ZRPOS: the one to ours follows.
                    st = Xs::ReadHeader;
                }
                break;
            case ZEOF:
                if (zp->rx_pos == *rxbytes) {
                    const std::int16_t w = c_fwrite_(port);
                    return w == 0 ? ZEOF : w;
                }
                // An end sent before our ZRPOS reached the sender: no answer.
                if (--n < 0) return give_up(zp);
                zp->errors = 0;
                st = Xs::ReadHeader;
                break;
            case ZFILE:
                (void)z_r_data(port, zp->rx_buf, Z_MAX_BLOCK);
                if (--n < 0) return give_up(zp);
                break;
            case ZNAK:
            case ZSKIP:
                if (--n < 0) return give_up(zp);
                break;
            case ZCAN:
                xfer_event(port, xr, XFER_REMOTE_CANCEL, *rxbytes);
                return ZCAN;
            case RX_NO_CARRIER:
            case RX_USER_ABORT:
                return r;
            default:
                if (in_flight_searches < Z_IN_FLIGHT_SEARCHES &&
                    read_data_in_flight(zp, GETTICKCOUNT() - began)) {
                    ++in_flight_searches;
                    st = Xs::ReadHeader;
                    break;
                }
                xfer_event(port, xr, XFER_NO_START, zp->retries - n);
                if (--n < 0) return give_up(zp);
                send_attention(port);
                break;
            }
            break;
        }
        case Xs::Data: {
            zp->byte_count = *rxbytes;
            xfer_event(port, xr, XFER_BYTES, *rxbytes);
            const std::int16_t d = z_r_data(port, zp->rx_buf, Z_MAX_BLOCK);
            if (d == END_ZCRCG || d == END_ZCRCQ || d == END_ZCRCW || d == END_ZCRCE) {
                n = zp->retries;
                if (std::int16_t w = store_bytes(port, zp->rx_count, rxbytes); w != 0) return w;
                if (d == END_ZCRCQ || d == END_ZCRCW) send_hex(port, ZACK, *rxbytes);
                if (d == END_ZCRCW) (void)c_puts(port, "\x11");
                if (d == END_ZCRCW || d == END_ZCRCE) st = Xs::ReadHeader;
                break;
            }
            st = Xs::SendPos;
            if (d == ZCAN) {
                xfer_event(port, xr, XFER_REMOTE_CANCEL, *rxbytes);
                send_attention(port);
                return ZCAN;
            }
            if (d == RX_USER_ABORT || d == RX_NO_CARRIER) return d;
            if (d == -1) {
                if (--n < 0) {
                    (void)give_up(zp);
                    last_round = true;
                } else {
                    send_attention(port);
                }
            }
            break;
        }
        }
    }
}

// Cuts whatever an older, longer file left behind the received data, so
// that a file never looks complete while holding old bytes.
// Only ever shortens: after a failed write the file may hold less than
// was received, and that must not be padded out.
void cut_at(FHANDLE fh, std::uint32_t size) {
    const std::int32_t end = vdx_file_seek_(fh, 0, 2);
    if (end > static_cast<std::int32_t>(size)) {
        (void)pc_dos_truncate(static_cast<int>(fh & 0xFFFF), static_cast<std::int32_t>(size));
    }
}

// Where a file starts: the local size when the sender asks for crash
// recovery (ZCRESUM) into a shorter file; otherwise where the management
// rule put it (its end under the append rule), or 0. A longer local file
// is rewritten from the start (and cut at the end).
std::uint32_t start_offset(const ZmodemParams* zp, const Offer& offer, const Local& local,
                           std::uint32_t rule_offset) {
    const bool free_named = (zp->management & ZM_RULE_MASK) == ZM_FREE_NAME;
    std::uint32_t at = rule_offset;
    if (zp->file_conversion == ZCRESUM && !free_named) at = static_cast<std::uint32_t>(local.size);
    return at > static_cast<std::uint32_t>(offer.size) ? 0 : at;
}

std::int16_t receive_one(hPORT port) {
    ZmodemParams* zp = port->zmodem;
    XferRecord* xr = port->xfer;
    Offer offer{};
    (void)parse_ymodem_hdr_(zp->rx_buf, zp->rx_count, offer.name, &offer.size, &offer.date);
    if (zp->flags & ZFL_RX_NAME) {
        std::snprintf(zp->file_name, Z_NAME_SIZE, "%s", zp->rx_name);
    } else {
        (void)xfer_store_name(offer.name, zp->rx_name, zp->file_name, Z_NAME_SIZE);
    }
    xr->name = zp->file_name;

    vdx_stat_t st{};
    Local local{};
    local.exists = vdx_file_stat_(zp->file_name, &st) == 0;
    if (local.exists) {
        local.size = st.st_size;
        local.mtime = st.st_modtime;
    }
    std::uint32_t rxbytes = 0;
    if (management_skips(port, offer, local, &rxbytes)) {
        zp->answer_type = ZSKIP;
        return ZSKIP;
    }
    xfer_event(port, xr, XFER_FILE_NAME, reinterpret_cast<std::intptr_t>(zp->file_name));
    xfer_event(port, xr, XFER_FILE_SIZE, offer.size);
    xfer_event(port, xr, XFER_FILE_DATE, offer.date);
    xfer_event(port, xr, XFER_BYTES, 0);
    rxbytes = start_offset(zp, offer, local, rxbytes);

    const FHANDLE fh = vdx_file_open_(zp->file_name, VF_RECEIVE);
    if (fh == 0) {
        (void)ffreebuf_(xr);
        return XFER_DISK_FULL;
    }
    xr->handle = fh;
    xr->position = xr->buffer;
    if (rxbytes != 0) {
        xfer_event(port, xr, XFER_RECOVERY_AT, rxbytes);
        (void)vdx_file_seek_(fh, static_cast<std::int32_t>(rxbytes), 0);
    }
    std::int16_t result = exchange(port, &rxbytes);

    // The last bytes written out and the file closed: a failure of either
    // leaves the file incomplete, whatever the exchange said.
    if (std::int16_t w = c_fwrite_(port); w != 0 && result == ZEOF) result = w;
    cut_at(fh, rxbytes);
    if (result == ZEOF && offer.date != 0) {
        (void)pc_dos_set_ftime(static_cast<int>(fh & 0xFFFF), static_cast<std::uint32_t>(offer.date));
    }
    if (vdx_file_close_(fh) != 0 && result == ZEOF) result = XFER_WRITE_ERROR;
    xr->handle = 0;
    zp->byte_count = rxbytes;
    xfer_event(port, xr, XFER_BYTES, rxbytes);
    // Any end but the whole file (a failure, a cancel, a write error) leaves
    // a partial file, kept only when so asked.
    if (result != ZEOF && !(zp->flags & ZFL_KEEP_PARTIAL)) (void)vdx_file_delete_(zp->file_name);
    return result;
}

// Files until the session ends: ZCOMPL, or the outcome that ended it. A
// sender that neither offers the next file nor ends leaves XFER_TIMEOUT.
std::int16_t receive_files(hPORT port) {
    for (;;) {
        const std::int16_t r = receive_one(port);
        if (r != ZEOF && r != ZSKIP) return r;
        const std::int16_t t = ask_for_file(port);
        if (t == ZFILE) continue;
        if (t == 0) {
            port->zmodem->failure = XFER_TIMEOUT;
            return -1;
        }
        return t;  // ZCOMPL, ZCAN, RX_NO_CARRIER, RX_USER_ABORT
    }
}

// xfer_result of a session that failed after a file was offered: the
// file's own outcome (disk full, write error) or why the receiver gave up.
std::int16_t failure_code(const ZmodemParams* zp, std::int16_t state) {
    if (state == XFER_DISK_FULL || state == XFER_WRITE_ERROR) return state;
    return zp->failure != 0 ? zp->failure : XFER_UNSPECIFIED;
}

}  // namespace

std::int16_t z_rx_(hPORT port) {
    XferRecord* xr = port->xfer;
    port->xfer_result = 0;
    if (port->zmodem == nullptr) {
        if (std::int16_t r = zmodem_set(port, XPARM_INIT, 0); r != 0) return r;
    }
    ZmodemParams* zp = port->zmodem;
    if (get_rx_xlat(port, XL_CARRIER) == 1) (void)zmodem_set(port, XPARM_CARRIER_WATCH, 1);
    zp->answer_type = ZRINIT;
    zp->byte_count = 0;
    zp->failure = 0;
    std::int16_t state = ask_for_file(port);
    std::int16_t previous = 0;
    for (;;) {
        switch (state) {
        case ZFILE:
            previous = ZFILE;
            state = receive_files(port);
            continue;
        case ZCOMPL:
            return 0;
        case ZCAN:
            port->xfer_result = XFER_REMOTE_CANCEL;
            return -1;
        case RX_NO_CARRIER:
            xfer_event(port, xr, RX_NO_CARRIER, zp->byte_count);
            port->xfer_result = RX_NO_CARRIER;
            return RX_NO_CARRIER;
        case RX_USER_ABORT:
            xfer_event(port, xr, RX_USER_ABORT, 0);
            if (previous == ZFILE) send_hex(port, ZABORT, 0);
            else (void)x_can(port);
            port->xfer_result = RX_USER_ABORT;
            return RX_USER_ABORT;
        default:
            // The session failed here; the cancel sequence stops a sender
            // that would otherwise go on waiting for our answers.
            if (previous == ZFILE) (void)x_can(port);
            port->xfer_result = previous == ZFILE ? failure_code(zp, state) : XFER_NO_START;
            return -1;
        }
    }
}

std::int16_t parse_ymodem_hdr_(const std::uint8_t* data, std::uint16_t length, char* name,
                               std::int32_t* size, std::int32_t* date) {
    name[0] = '\0';
    *size = 0;
    *date = 0;
    std::uint16_t i = 0;
    auto skip = [&](bool spaces) {
        while (i < length && (data[i] == 0 || (spaces && data[i] == ' '))) ++i;
    };
    auto token = [&](char* out, bool stop_at_space) {
        std::uint16_t k = 0;
        while (i < length && k < Z_NAME_SIZE && data[i] != 0 && !(stop_at_space && data[i] == ' ')) {
            out[k++] = static_cast<char>(data[i++]);
        }
        out[k] = '\0';
    };
    // The name is what comes before the first NUL: an empty name stays
    // empty (the size must not become the name).
    token(name, false);
    skip(false);
    char text[Z_NAME_SIZE + 1];
    token(text, true);
    *size = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
    skip(true);
    token(text, true);
    *date = aotol(text);
    return 0;
}

std::int32_t aotol(const char* s) {
    std::size_t len = std::strlen(s);
    if (len == 0) return 0;
    std::uint32_t value = static_cast<std::uint32_t>(s[len - 1]) & 0x0F;
    std::uint32_t weight = 8;
    for (std::size_t i = len - 1; i-- > 0;) {
        const char c = s[i];
        if (c < '0' || c > '9') break;
        value += static_cast<std::uint32_t>(c - '0') * weight;
        weight *= 8;
    }
    return static_cast<std::int32_t>(value);
}

void z_m_puts(hPORT port, const std::uint8_t* s) {
    std::uint16_t n = 0;
    while (n < Z_ATTN_SIZE && s[n] != 0) ++n;
    if (n > 0) (void)c_putn(port, n, s);
}
