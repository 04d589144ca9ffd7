// The port registry: opening, closing and freeing port records.
//
// A record is created zero-filled by a driver (u8250_init), registered by
// c_open_, taken out of the registry by c_close_ and freed, with every block
// still hung on it, by deinit_port. deinit_all_ports runs at program exit so
// that every UART is restored and every vector unhooked even after an early
// return.
#include <new>

#include "port/port.h"

hPORT zbport[MAX_PORTS] = {};
std::int16_t portindex = 0;
std::int16_t f_atexit = 0;
std::int16_t vdx_save_status = 1;
std::int16_t vdx_use_ctrl_brk = 1;
std::atomic<std::int16_t> zb_errno{0};

void (*port_kermit_release)(KermitParams* block) = nullptr;

hPORT port_alloc() {
    void* mem = pc_calloc(sizeof(Port));
    if (mem == nullptr) return nullptr;
    return new (mem) Port();
}

void port_free(hPORT port) {
    if (port == nullptr) return;
    port->~Port();
    pc_free(port);
}

// Applies the recorded line settings in the order the chip needs them:
// loopback off first, so the lines reach the connector, then the outputs,
// then the format. Failures leave the recorded values in place.
static void apply_line_settings(hPORT port) {
    (void)set_loopback(port, 0);
    (void)set_dtr(port, static_cast<std::int16_t>(port->dtr));
    (void)set_rts(port, static_cast<std::int16_t>(port->rts));
    (void)set_speed(port, port->speed);
    (void)set_parity(port, static_cast<std::int16_t>(port->parity));
    (void)set_stopbits(port, static_cast<std::int16_t>(port->stopbits));
    (void)set_databits(port, static_cast<std::int16_t>(port->databits));
}

inline constexpr std::uint16_t DEVICE_NO_LINE_SETTINGS = 6;

std::int16_t c_open_(hPORT port) {
    if (port == nullptr) return ERR_NO_PORT;
    if (port->is_open == 1) return ERR_ALREADY_OPEN;
    int free_slot = -1;
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (zbport[i] == nullptr) {
            free_slot = i;
            break;
        }
    }
    if (free_slot < 0) return ERR_NO_PORT;
    zbport[free_slot] = port;
    port->slot = static_cast<std::int16_t>(free_slot);
    port->is_open = 1;
    ++portindex;

    if (port->device_type != DEVICE_NO_LINE_SETTINGS) apply_line_settings(port);
    if (port->echo_fn == nullptr) port->echo_fn = conoutc;
    if (vdx_use_ctrl_brk != 0 && portindex == 1) (void)install_ctrl_brk_(vdx_ctrl_brk_);
    if (f_atexit == 0) {
        pc_atexit(deinit_all_ports);
        f_atexit = 1;
    }
    return 0;
}

std::int16_t c_close_(hPORT port, std::int16_t keep) {
    if (port == nullptr || port->is_open != 1) return ERR_NOT_OPEN;
    const std::int16_t result = port->drv_deinit != nullptr ? port->drv_deinit(port, keep) : 0;
    if (port->slot >= 0 && port->slot < MAX_PORTS && zbport[port->slot] == port) {
        zbport[port->slot] = nullptr;
    }
    --portindex;
    port->is_open = 0;
    port->slot = -1;
    if (portindex == 0) {
        if (vdx_warpdrive != 0) (void)set_warpdrive(0);
        if (vdx_use_ctrl_brk != 0) (void)deinstall_ctrl_brk_(vdx_ctrl_brk_);
    }
    return result;
}

std::int16_t deinit_port(hPORT port, std::int16_t keep) {
    if (port == nullptr) return ERR_NOT_OPEN;
    if (port->modem != nullptr && modem_profile_owned_(port->modem)) {
        pc_free(port->modem);
        port->modem = nullptr;
    }
    if (port->terminal != nullptr) (void)term_deinit(port);
    if (port->ascii != nullptr) {
        pc_free(port->ascii);
        port->ascii = nullptr;
    }
    if (port->kermit != nullptr) (void)kermit_deinit(port);
    if (port->xmodem != nullptr) {
        pc_free(port->xmodem);
        port->xmodem = nullptr;
    }
    if (port->zmodem != nullptr) {
        pc_free(port->zmodem);
        port->zmodem = nullptr;
    }
    // A B Plus block set up for a session that never ran: its engine frees
    // it only at a session's end.
    if (port->bplus != nullptr) {
        pc_free(port->bplus);
        port->bplus = nullptr;
    }
    const std::int16_t result = c_close_(port, keep);
    if (port->cleanup_hook != nullptr) port->cleanup_hook(port->user_data);
    port_free(port);
    return result;
}

void deinit_all_ports() {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (zbport[i] != nullptr) (void)deinit_port(zbport[i], 0);
    }
    f_atexit = 0;
}

std::int16_t kermit_deinit(hPORT port) {
    if (port == nullptr || port->kermit == nullptr) return -1;
    if (port_kermit_release != nullptr) port_kermit_release(port->kermit);
    pc_free(port->kermit);
    port->kermit = nullptr;
    return 0;
}

std::int16_t term_deinit(hPORT port) {
    if (port == nullptr || port->terminal == nullptr) return -1;
    Terminal* term = port->terminal;
    for (auto& buffer : term->buffers) {
        if (buffer != nullptr) {
            pc_free(buffer);
            buffer = nullptr;
        }
    }
    if (term->active != 0) {
        term->active = 0;
        port->op_write = term->saved_write;
        port->echo_fn = term->saved_echo;
    }
    pc_free(term);
    port->terminal = nullptr;
    return 0;
}

std::int16_t vdx_is_abort(hPORT port) {
    if (port == nullptr || (port->status & ST_ABORT_SEEN) == 0) return 0;
    port->status &= ~ST_ABORT_SEEN;
    return 1;
}
