// The port record, its operation tables, the port registry and the library's
// status codes and shared parameter ids.
//
// Every serial port the library opens is one Port record; hPORT points to it
// and every library call takes it first. The record is shared with the
// interrupt side: the fields the interrupt routines write or that both sides
// change are std::atomic, so each access is one indivisible load, store or
// read-modify-write (the ring indices have one writer each; flow_state,
// tx_active and tx_kick are changed from both sides by fetch_or/fetch_and).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

struct Port;
using hPORT = Port*;

// Blocks that other layers hang on the record.
struct ModemProfile;   // modem/
struct XferRecord;     // xfer/
struct BplusState;     // bplus/
struct AsciiParams;    // ascii/
struct KermitParams;   // kermit/
struct XmodemParams;   // xmodem/
struct ZmodemParams;   // zmodem/

// ---- status codes -----------------------------------------------------------
inline constexpr std::int16_t RX_TIMEOUT = -1;
inline constexpr std::int16_t RX_DROPPED = -2;
inline constexpr std::int16_t ERR_IPR_INSTALLED = -2;
inline constexpr std::int16_t ERR_NO_FILE = -100;
inline constexpr std::int16_t ERR_NO_PORT = -101;
inline constexpr std::int16_t ERR_NO_MEMORY = -102;
inline constexpr std::int16_t ERR_NOT_OPEN = -103;
inline constexpr std::int16_t ERR_ALREADY_OPEN = -104;
inline constexpr std::int16_t RX_USER_ABORT = -105;
inline constexpr std::int16_t RX_NO_CARRIER = -106;
inline constexpr std::int16_t ERR_XLAT_REFUSED = -107;
inline constexpr std::int16_t ERR_NO_IRQ = -108;

// ---- driver parameter ids (u8250_get_ / u8250_set_) ---------------------------
// 0..7 address the UART's raw registers base+0 .. base+7.
inline constexpr std::int16_t UPARM_DATABITS = 100;
inline constexpr std::int16_t UPARM_PARITY = 101;
inline constexpr std::int16_t UPARM_STOPBITS = 103;
inline constexpr std::int16_t UPARM_BREAK = 104;
inline constexpr std::int16_t UPARM_DTR = 105;
inline constexpr std::int16_t UPARM_RTS = 106;
inline constexpr std::int16_t UPARM_OUT1 = 107;
inline constexpr std::int16_t UPARM_OUT2 = 108;
inline constexpr std::int16_t UPARM_CTS = 109;
inline constexpr std::int16_t UPARM_DCD = 110;
inline constexpr std::int16_t UPARM_DSR = 111;
inline constexpr std::int16_t UPARM_RI = 112;
inline constexpr std::int16_t UPARM_LOOPBACK = 113;

// ---- interrupt source ids (install_ipr / deinstall_ipr) ----------------------
// The short forms 1, 2, 4, 8 are accepted too.
inline constexpr std::int16_t IPR_RX = 1001;
inline constexpr std::int16_t IPR_TX = 1002;
inline constexpr std::int16_t IPR_LINE = 1004;
inline constexpr std::int16_t IPR_MODEM = 1008;

// `ipr` slots, indexed by the UART's interrupt identification (IIR bits 1-2).
inline constexpr int IPR_SLOT_MODEM = 0;
inline constexpr int IPR_SLOT_TX = 1;
inline constexpr int IPR_SLOT_RX = 2;
inline constexpr int IPR_SLOT_LINE = 3;

// ---- translation parameter ids (set_rx_xlat / set_tx_xlat) ---------------------
inline constexpr std::int16_t XL_DISPLAY = 1;
inline constexpr std::int16_t XL_ECHO = 2;
inline constexpr std::int16_t XL_MONITOR1 = 4;
inline constexpr std::int16_t XL_MONITOR2 = 8;
inline constexpr std::int16_t XL_UPPER = 21;  // values of XL_CASE
inline constexpr std::int16_t XL_LOWER = 22;
inline constexpr std::int16_t XL_ACTIVE = 81;
inline constexpr std::int16_t XL_EOL = 82;
inline constexpr std::int16_t XL_CASE = 83;
inline constexpr std::int16_t XL_STRIP8 = 84;
inline constexpr std::int16_t XL_TIMEOUT = 85;
inline constexpr std::int16_t XL_AFTER_DELAY = 86;
inline constexpr std::int16_t XL_AFTER_CHAR = 87;
inline constexpr std::int16_t XL_FLOW = 89;
inline constexpr std::int16_t XL_PAUSE_DELAY = 90;
inline constexpr std::int16_t XL_PAUSE_CHAR = 91;
inline constexpr std::int16_t XL_XON = 92;
inline constexpr std::int16_t XL_XOFF = 93;
inline constexpr std::int16_t XL_ABORT_KEY = 94;
inline constexpr std::int16_t XL_HIGH_WATER = 97;
inline constexpr std::int16_t XL_LOW_WATER = 98;
inline constexpr std::int16_t XL_CARRIER = 99;
inline constexpr std::int16_t XL_FILTER = 102;

// `xlat_flags` bits.
inline constexpr std::uint16_t XF_RX_DISPLAY = 0x01;
inline constexpr std::uint16_t XF_RX_ECHO = 0x02;
inline constexpr std::uint16_t XF_RX_MONITOR1 = 0x04;
inline constexpr std::uint16_t XF_RX_MONITOR2 = 0x08;
inline constexpr std::uint16_t XF_TX_DISPLAY = 0x10;
inline constexpr std::uint16_t XF_TX_ECHO_WAIT = 0x20;
inline constexpr std::uint16_t XF_TX_MONITOR1 = 0x40;
inline constexpr std::uint16_t XF_TX_MONITOR2 = 0x80;

// `flow_mode` bits.
inline constexpr std::uint16_t FLOW_OBEY_XON = 0x01;
inline constexpr std::uint16_t FLOW_OBEY_CTS = 0x02;
inline constexpr std::uint16_t FLOW_OBEY_DSR = 0x04;
inline constexpr std::uint16_t FLOW_THROTTLE_XOFF = 0x10;
inline constexpr std::uint16_t FLOW_THROTTLE_RTS = 0x20;
inline constexpr std::uint16_t FLOW_THROTTLE_DTR = 0x40;
inline constexpr std::uint16_t FLOW_DISCARD_THROTTLED = 0x80;
inline constexpr std::uint16_t FLOW_MODE_OBEY_MASK = 0x0F;  // the FLOW_OBEY_* bits

// `flow_state` bits. Any of 0x0F holds the transmitter; any of 0xF0 means
// input is throttled.
inline constexpr std::uint16_t FS_HELD_XOFF = 0x01;
inline constexpr std::uint16_t FS_HELD_CTS = 0x02;
inline constexpr std::uint16_t FS_HELD_DSR = 0x04;
inline constexpr std::uint16_t FS_HELD_MASK = 0x0F;
inline constexpr std::uint16_t FS_SENT_XOFF = 0x10;
inline constexpr std::uint16_t FS_DROPPED_RTS = 0x20;
inline constexpr std::uint16_t FS_DROPPED_DTR = 0x40;
inline constexpr std::uint16_t FS_THROTTLED_MASK = 0xF0;

// `tx_active` bits.
inline constexpr std::uint16_t TXA_RUNNING = 0x01;  // interrupt-driven transmitter running
inline constexpr std::uint16_t TXA_HOLD = 0x02;     // transmit hold of the put path

// `status` bits.
inline constexpr std::uint32_t ST_CARRIER_WATCH = 0x01;
inline constexpr std::uint32_t ST_ABORT_SEEN = 0x04;

// ---- operation signatures --------------------------------------------------
// A 32-bit parameter or event value that may carry a pointer is pointer-sized
// (std::intptr_t); numbers in it keep their 32-bit meaning.
using op_stat_fn = std::int16_t (*)(hPORT);                    // rxstat / txstat
using op_read_fn = std::int16_t (*)(hPORT);                    // one character 0..255
using op_write_fn = std::int16_t (*)(hPORT, std::int16_t ch);
using op_txstart_fn = void (*)(hPORT);
using op_flush_fn = std::int16_t (*)(hPORT, std::uint16_t n);  // txflush ignores n
using op_putn_fn = std::int32_t (*)(hPORT, std::uint32_t n, const std::uint8_t* buf);
using op_puts_fn = std::int16_t (*)(hPORT, const char* s);
using ipr_fn = void (*)(hPORT);

using echo_fn_t = void (*)(hPORT, std::int16_t ch);
using monitor_fn_t = std::int16_t (*)(std::int16_t ch, hPORT);
using rx_filter_fn = std::int16_t (*)(std::int16_t ch, hPORT);
using tx_filter_fn = std::int16_t (*)(hPORT, std::int16_t ch);
using cleanup_fn = void (*)(void* user_data);

// Driver slots.
using drv_set_fn = std::int16_t (*)(hPORT, std::int16_t id, std::int16_t value);
using drv_get_fn = std::int16_t (*)(hPORT, std::int16_t id);
using drv_set_xlat_fn = std::int16_t (*)(hPORT, std::int16_t id, std::intptr_t value);
using drv_get_xlat_fn = std::intptr_t (*)(hPORT, std::int16_t id);
using drv_set_speed_fn = std::int16_t (*)(hPORT, std::int32_t speed);
using drv_get_speed_fn = std::int32_t (*)(hPORT);
using drv_install_ipr_fn = std::int16_t (*)(hPORT, std::int16_t id, ipr_fn routine,
                                            std::uint16_t size);
using drv_deinstall_ipr_fn = std::int16_t (*)(hPORT, std::int16_t id);
using drv_deinit_fn = std::int16_t (*)(hPORT, std::int16_t keep);
using drv_int_fn = std::int16_t (*)(hPORT, std::int16_t bits);

// ---- records ---------------------------------------------------------------
// Ring descriptor: empty when head == tail; one slot always stays free.
// The receive ring's head and the transmit ring's tail belong to the
// interrupt side, the other two indices to the foreground.
struct Ring {
    std::uint8_t* buf = nullptr;
    std::atomic<std::uint16_t> head{0};  // next index to write
    std::atomic<std::uint16_t> tail{0};  // next index to read
    std::uint16_t size = 0;
};

// The 20 translation settings of both directions; save_xlat/restore_xlat copy
// them, with the port's slot word, as one unit (XlatSave).
struct XlatSettings {
    std::uint16_t rx_xlat_on = 0;
    rx_filter_fn rx_filter = nullptr;
    std::uint16_t rx_eol_mode = 0;
    std::uint16_t rx_case = 0;
    std::uint16_t rx_strip8 = 0;
    std::uint16_t rx_first_timeout = 0;
    std::uint16_t rx_timeout = 0;
    std::uint16_t rx_param96 = 0;
    std::uint16_t tx_xlat_on = 0;
    tx_filter_fn tx_filter = nullptr;
    std::uint16_t tx_eol_mode = 0;
    std::uint16_t tx_case = 0;
    std::uint16_t tx_strip8 = 0;
    std::uint16_t tx_char_delay = 0;
    std::uint16_t tx_pause_delay = 0;
    std::uint16_t tx_pause_char = 0;
    std::uint16_t tx_after_delay = 0;
    std::uint16_t tx_after_char = 0;
    std::uint16_t xlat_flags = 0;
    std::uint16_t abort_key = 0;
};

// A save area of save_xlat: the settings block and the slot that follows it.
struct XlatSave {
    XlatSettings xl;
    std::int16_t slot = 0;
};

// A character held back by a translation, or the last character seen.
struct PendingChar {
    std::uint16_t ch = 0;
    std::uint16_t flag = 0;
};

// Attached terminal record (none is created in this system; term_deinit
// still knows how to take one down).
struct Terminal {
    std::uint8_t* buffers[4] = {};
    std::uint16_t active = 0;
    op_write_fn saved_write = nullptr;
    echo_fn_t saved_echo = nullptr;
};

struct Port {
    Ring rx_ring;
    Ring tx_ring;
    ipr_fn ipr[4] = {};                       // by IIR id: modem, tx, rx, line
    std::atomic<std::uint16_t> rx_high_water{0};
    std::atomic<std::uint16_t> rx_low_free{0};
    pc_isr_t old_vector = nullptr;            // vector replaced by install_isr
    std::atomic<std::uint16_t> flow_state{0}; // FS_* bits
    std::atomic<std::uint16_t> flow_mode{0};  // FLOW_* bits
    std::uint16_t rx_param95 = 0;
    std::atomic<std::uint16_t> xon_char{0};
    std::atomic<std::uint16_t> xoff_char{0};
    std::uint16_t uart_base = 0;
    std::atomic<std::uint8_t> last_msr{0};
    std::atomic<std::uint8_t> last_lsr{0};
    // LSR error bits (read-to-clear) that a read other than the line-status
    // routine's cleared; that routine takes them (u8250_read_lsr).
    std::atomic<std::uint8_t> lsr_saved_errors{0};
    std::atomic<std::uint16_t> tx_active{0};  // TXA_* bits
    std::atomic<std::uint16_t> tx_kick{0};    // bit 0: call the transmit routine again
    std::uint16_t pic_base = 0;
    std::uint16_t device_type = 0;            // 1: 8250-family UART
    std::uint16_t reg_ier = 0, reg_iir = 0, reg_lcr = 0, reg_mcr = 0, reg_lsr = 0, reg_msr = 0;
    std::uint8_t saved_regs[6] = {};          // IER, IIR, LCR, MCR, LSR, MSR at init
    std::uint16_t reg_data = 0;

    // Current operations: driver primitives in polled mode, ring versions
    // once the interrupt routines are installed.
    op_stat_fn op_rxstat = nullptr;
    op_stat_fn op_txstat = nullptr;
    op_read_fn op_read = nullptr;
    op_write_fn op_write = nullptr;

    ModemProfile* modem = nullptr;
    echo_fn_t echo_fn = nullptr;
    monitor_fn_t monitor_fn1 = nullptr;
    monitor_fn_t monitor_fn2 = nullptr;
    op_txstart_fn op_txstart = nullptr;
    op_putn_fn op_putn = nullptr;
    op_puts_fn op_puts = nullptr;

    // Line settings recorded by the setters and applied at open.
    std::uint16_t databits = 0;
    std::uint16_t parity = 0;                 // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint16_t stopbits = 0;               // 1, 2, or 15 for one and a half
    std::int32_t speed = 0;
    std::uint16_t dtr = 0;
    std::uint16_t rts = 0;
    std::uint16_t out1 = 0;
    std::uint16_t out2 = 0;
    std::uint16_t int_vector = 0;
    std::uint16_t irq = 0;

    XlatSettings xl;                          // translation settings block
    std::int16_t slot = 0;                    // registry index; -1 after close
    std::uint16_t is_open = 0;
    std::int32_t saved_speed = 0;
    Terminal* terminal = nullptr;
    XferRecord* xfer = nullptr;
    std::uint16_t queue_index = 0;
    pc_isr_t isr_entry = nullptr;
    std::uint16_t int_enabled = 0;            // IER bits 0..3 enabled

    // Driver primitives.
    op_stat_fn drv_txstat = nullptr;
    op_write_fn drv_write = nullptr;
    op_stat_fn drv_rxstat = nullptr;
    op_read_fn drv_read = nullptr;
    op_flush_fn drv_rxflush = nullptr;
    op_flush_fn drv_txflush = nullptr;

    PendingChar rx_pending;
    PendingChar tx_pending;

    // Driver control operations.
    drv_set_fn drv_set = nullptr;
    drv_get_fn drv_get = nullptr;
    drv_set_xlat_fn drv_set_rx_xlat = nullptr;
    drv_get_xlat_fn drv_get_rx_xlat = nullptr;
    drv_set_xlat_fn drv_set_tx_xlat = nullptr;
    drv_get_xlat_fn drv_get_tx_xlat = nullptr;
    drv_set_speed_fn drv_set_speed = nullptr;
    drv_get_speed_fn drv_get_speed = nullptr;
    drv_install_ipr_fn drv_install_ipr = nullptr;
    drv_deinstall_ipr_fn drv_deinstall_ipr = nullptr;
    drv_deinit_fn drv_deinit = nullptr;
    drv_int_fn drv_enable_int = nullptr;
    drv_int_fn drv_disable_int = nullptr;

    op_flush_fn op_rxflush = nullptr;
    op_flush_fn op_txflush = nullptr;

    std::int16_t xfer_result = 0;             // outcome of the last transfer
    void* user_data = nullptr;
    cleanup_fn cleanup_hook = nullptr;
    BplusState* bplus = nullptr;
    AsciiParams* ascii = nullptr;
    KermitParams* kermit = nullptr;
    XmodemParams* xmodem = nullptr;
    ZmodemParams* zmodem = nullptr;
    std::uint32_t status = 0;                 // ST_* bits
};

// Allocation of a record: zero-filled (every field above starts at 0 or
// null) from the platform heap; nullptr when the heap is exhausted.
[[nodiscard]] hPORT port_alloc();
void port_free(hPORT port);

// ---- registry (globals) ------------------------------------------------------
inline constexpr int MAX_PORTS = 32;
extern hPORT zbport[MAX_PORTS];
extern std::int16_t portindex;
extern std::int16_t f_atexit;
extern std::int16_t vdx_save_status;   // 1 at load
extern std::int16_t vdx_use_ctrl_brk;  // 1 at load
extern std::atomic<std::int16_t> zb_errno;

// ---- port core ---------------------------------------------------------------
// The blocks deinit_port frees (ascii, bplus, xmodem, zmodem, kermit and a
// modem profile the modem layer allocated) come from pc_calloc. The Kermit block
// owns three buffers whose layout only the Kermit layer knows: it sets this
// hook, which frees them, when it first hangs a block on a port.
extern void (*port_kermit_release)(KermitParams* block);

[[nodiscard]] std::int16_t c_open_(hPORT port);
std::int16_t c_close_(hPORT port, std::int16_t keep);
std::int16_t deinit_port(hPORT port, std::int16_t keep);
void deinit_all_ports();
std::int16_t kermit_deinit(hPORT port);
std::int16_t term_deinit(hPORT port);
std::int16_t vdx_is_abort(hPORT port);

// ---- calls of the layers above that the port core makes --------------------------
// Declared here so the port core needs no header above its own; each is
// defined by the layer named beside it.

// Character layer: the default display of received characters (the echo
// routine a port gets when it opens) and the idle hook of every waiting loop.
void conoutc(hPORT port, std::int16_t ch);
std::int16_t events_do();

// Interrupt service: raises IRQ `level` (1..7) to the master 8259's top
// priority; 0 restores the normal order. 0, or -1 for a level above 7.
// Closing the last port restores the order.
std::int16_t set_warpdrive(std::int16_t level);
extern std::uint8_t vdx_warpdrive;

// Modem layer: whether the modem layer allocated this profile itself, so
// that it is freed with the port.
bool modem_profile_owned_(const ModemProfile* profile);

// The character layer's echo wait reports its time-out with the transfer
// event code of a time-out (the rest of the event codes: xfer/xfer_codes.h).
inline constexpr std::int16_t XFER_TIMEOUT = 0x4017;

// ---- line format and modem-control lines --------------------------------------
std::int16_t get_databits(hPORT port);
std::int16_t get_parity(hPORT port);
std::int16_t get_stopbits(hPORT port);
std::int16_t get_loopback(hPORT port);
std::int32_t get_speed(hPORT port);
std::int16_t set_databits(hPORT port, std::int16_t n);
std::int16_t set_parity(hPORT port, std::int16_t p);
std::int16_t set_stopbits(hPORT port, std::int16_t s);
std::int16_t set_loopback(hPORT port, std::int16_t on);
std::int16_t set_speed(hPORT port, std::int32_t speed);
std::int16_t get_cts(hPORT port);
std::int16_t get_dcd(hPORT port);
std::int16_t get_dsr(hPORT port);
std::int16_t get_ri(hPORT port);
std::int16_t get_dtr(hPORT port);
std::int16_t get_rts(hPORT port);
std::int16_t send_break(hPORT port, std::int16_t value);
std::int16_t set_dtr(hPORT port, std::int16_t on);
std::int16_t set_rts(hPORT port, std::int16_t on);

// ---- timing and Ctrl-Break ---------------------------------------------------
std::uint32_t GETTICKCOUNT();
void ms_pause(std::uint32_t ms);
std::int16_t install_ctrl_brk_(pc_isr_t handler);
std::int16_t deinstall_ctrl_brk_(pc_isr_t handler);
void vdx_ctrl_brk_();
extern std::atomic<std::uint32_t> tick_last;
