#include "support/lrzsz.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "uart/uart8250.h"

namespace lrzsz {

std::string random_data(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string text_data(std::size_t n, unsigned seed) {
    static const char* const words[] = {"order", "update", "ZMODEM", "line", "@", "caravel",
                                        "archive", "host", "modem", "the", "a", "of"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof words[0])];
        s += (rng() % 9 == 0) ? "\r\n" : " ";
    }
    s.resize(n);
    return s;
}

std::string tricky_data() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    const unsigned char runs[] = {0x18, 0x11, 0x13, 0x10, 0x98, 0x91, 0x93, 0x90, 0x7F, 0xFF, 0x0D, 0x8D};
    for (unsigned char c : runs) s.append(40, static_cast<char>(c));
    for (int i = 0; i < 50; ++i) s += "@\r";
    for (int i = 0; i < 50; ++i) s += "\xC0\x8D";
    for (int i = 0; i < 50; ++i) s += "\x18\x18\x18\x18\x18\x18*\x18" "B";
    return s;
}

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

bool change_dir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

PeerLine::PeerLine(const std::string& dir, const std::string& peer, double clock_multiple)
    : dir_(dir) {
    const std::string rc = dir + "/.peer_rc";
    (void)unlink(rc.c_str());
    const std::string description = "exec:cd '" + dir + "' && { " + peer + "; echo $? > .peer_rc; }";
    auto line = vpc::make_backend(description, &error_);
    if (!line) return;
    vpc::UartConfig cfg;
    cfg.base = kBase;
    cfg.irq = kIrq;
    cfg.clock_multiple = clock_multiple;
    if (!vpc::attach_uart(cfg, std::move(line), &error_)) return;
    port_ = u8250_init(kBase, 115200, 8, 0, 1);
    if (port_ == nullptr) {
        error_ = "u8250_init failed";
        vpc::detach_uart(kBase);
        return;
    }
    (void)install_ipr(port_, IPR_RX, nullptr, 8192);
    (void)install_ipr(port_, IPR_TX, nullptr, 8192);
    (void)install_isr(port_, kIrq, nullptr);
}

PeerLine::~PeerLine() {
    if (port_ != nullptr) (void)deinit_port(port_, 0);
    vpc::detach_uart(kBase);
}

int PeerLine::peer_status(int timeout_ms) const {
    const std::string rc = dir_ + "/.peer_rc";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::ifstream in(rc);
        int status = -1;
        if (in >> status) return status;
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::int16_t send_files(hPORT port, const std::vector<std::string>& paths, xfer_callback_t callback) {
    for (const std::string& p : paths) {
        if (fqueue(0, p.c_str()) != 0) return -2000;
    }
    return fsend(port, 0, XFER_PROTO_ZMODEM, 8192, callback);
}

std::int16_t receive_files(hPORT port, xfer_callback_t callback) {
    return freceive(port, XFER_PROTO_ZMODEM, 8192, callback);
}

}  // namespace lrzsz
