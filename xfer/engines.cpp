// Which transfer engines are built in, and how fsend and freceive call them.
//
// The adapters below are inline: an adapter is only emitted, and so only
// needs its engine's entry points at link time, once a row of kEngines uses
// it. Each engine has one row in kEngines, kept apart by the comments so
// that changes to different engines merge. The set calls are the engines'
// own (declared in xfer.h with the shape every engine shares).
#include "xfer/engines.h"

namespace {

inline std::int16_t ascii_send(hPORT port, std::int16_t, std::uint16_t size, xfer_callback_t cb) {
    return ascii_tx_(port, size, cb);
}
inline std::int16_t ascii_receive(hPORT port, std::int16_t, std::uint16_t, xfer_callback_t) {
    return ascii_rx_(port);
}
inline std::int16_t bplus_send(hPORT port, std::int16_t protocol, std::uint16_t size,
                               xfer_callback_t cb) {
    return bplus_xfer(port, protocol, size, cb);
}
inline std::int16_t bplus_receive(hPORT port, std::int16_t protocol, std::uint16_t size,
                                  xfer_callback_t cb) {
    return bplus_xfer(port, protocol, size, cb);
}
inline std::int16_t kermit_send(hPORT port, std::int16_t, std::uint16_t size, xfer_callback_t cb) {
    return k_tx_(port, size, cb);
}
inline std::int16_t kermit_receive(hPORT port, std::int16_t, std::uint16_t, xfer_callback_t) {
    return k_rcv_(port);
}
inline std::int16_t xmodem_send(hPORT port, std::int16_t protocol, std::uint16_t size,
                                xfer_callback_t cb) {
    return xmodem_tx_(port, protocol, size, cb);
}
inline std::int16_t xmodem_receive(hPORT port, std::int16_t protocol, std::uint16_t,
                                   xfer_callback_t) {
    return xmodem_rx_(port, protocol);
}
inline std::int16_t zmodem_send(hPORT port, std::int16_t, std::uint16_t size, xfer_callback_t cb) {
    return z_tx_(port, size, cb);
}
inline std::int16_t zmodem_receive(hPORT port, std::int16_t, std::uint16_t, xfer_callback_t) {
    return z_rx_(port);
}

constexpr XferEngine kEngines[] = {
    // ASCII
    {XFER_PROTO_ASCII, XFER_PROTO_ASCII, ascii_send, ascii_receive, ascii_set},
    // B Plus
    {XFER_PROTO_BPLUS_0, XFER_PROTO_BPLUS_2, bplus_send, bplus_receive, b_set},
    // Kermit
    {XFER_PROTO_KERMIT, XFER_PROTO_KERMIT, kermit_send, kermit_receive, kermit_set},
    // XMODEM/YMODEM
    {XFER_PROTO_XMODEM, XFER_PROTO_YMODEM_G, xmodem_send, xmodem_receive, xmodem_set},
    // ZMODEM
    {XFER_PROTO_ZMODEM, XFER_PROTO_ZMODEM, zmodem_send, zmodem_receive, zmodem_set},
};

}  // namespace

const XferEngine* xfer_find_engine(std::int16_t protocol) {
    for (const XferEngine& e : kEngines) {
        if (e.send != nullptr && protocol >= e.first && protocol <= e.last) return &e;
    }
    return nullptr;
}

bool xfer_engine_built(std::int16_t protocol) {
    return xfer_find_engine(protocol) != nullptr;
}

std::int16_t xfer_engine_set(hPORT port, std::int16_t protocol, std::int16_t id,
                             std::intptr_t value) {
    const XferEngine* engine = xfer_find_engine(protocol);
    if (engine == nullptr || engine->set == nullptr) return -1;
    return engine->set(port, id, value);
}
