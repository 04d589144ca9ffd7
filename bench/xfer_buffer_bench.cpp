// Cost of the transfer buffers per byte, which every engine pays: reading a
// file through c_fgetc_ and writing one through c_fputc_, each against the
// file wrappers moving the same bytes in 8192-byte blocks.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "vpc/machine/machine.h"
#include "xfer/xfer.h"

namespace {

// 8 MiB is exactly 1024 blocks of 8192, so the loop in raw_write ends on the last byte of its
// data.
constexpr std::uint32_t kFileSize = 8u << 20;
constexpr std::uint16_t kBlock = 8192;
constexpr const char* kSendName = "xfer_bench_send.bin";
constexpr const char* kReceiveName = "xfer_bench_recv.bin";

// Keeps the byte sums alive so the loops are not optimised away.
volatile std::uint64_t g_sink = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Only the first byte of each block is touched, so the time is nearly all file calls. A read
// result of zero or less ends the loop.
double raw_read() {
    std::vector<std::uint8_t> block(kBlock);
    const auto t0 = std::chrono::steady_clock::now();
    const FHANDLE fh = vdx_file_open_(kSendName, VF_SEND);
    std::uint64_t sum = 0;
    while (vdx_file_read_(fh, block.data(), kBlock) > 0) sum += block[0];
    (void)vdx_file_close_(fh);
    g_sink = sum;
    return seconds_since(t0);
}

double buffered_read() {
    if (fqueue(0, kSendName) != 0) return -1;
    // The queue must be empty on entry, since the file just queued is expected in slot 0.
    XferRecord* xr = a_queue[0];
    if (fmakebuf_(xr, kBlock) != 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    // The signed 16-bit result has room for a byte of 255 as well as the negative value that ends
    // the loop.
    for (std::int16_t c; (c = c_fgetc_(xr)) >= 0;) sum += static_cast<std::uint8_t>(c);
    const double s = seconds_since(t0);
    g_sink = sum;
    (void)funload(0, kSendName);
    return s;
}

double raw_write(const std::vector<std::uint8_t>& data) {
    const auto t0 = std::chrono::steady_clock::now();
    const FHANDLE fh = vdx_file_open_(kReceiveName, VF_RECEIVE);
    for (std::uint32_t off = 0; off < kFileSize; off += kBlock) (void)vdx_file_write_(fh, data.data() + off, kBlock);
    (void)vdx_file_close_(fh);
    return seconds_since(t0);
}

// c_fputc_ is given the port, not the record, so the record is attached to the port before the
// loop. The closing c_fwrite_ and the file close are timed too.
double buffered_write(hPORT port, const std::vector<std::uint8_t>& data) {
    auto* xr = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
    if (xr == nullptr || c_calloc_(xr, kBlock) != 0) return -1;
    port->xfer = xr;
    const auto t0 = std::chrono::steady_clock::now();
    xr->handle = vdx_file_open_(kReceiveName, VF_RECEIVE);
    for (std::uint8_t b : data) (void)c_fputc_(port, b);
    (void)c_fwrite_(port);
    (void)vdx_file_close_(xr->handle);
    const double s = seconds_since(t0);
    // The buffer is released while its record still exists, and port->xfer is then cleared so that
    // the port holds no freed pointer when main calls port_free.
    ffreebuf_(xr);
    pc_free(xr);
    port->xfer = nullptr;
    return s;
}

}  // namespace

int main() {
    vpc::Machine machine;
    std::vector<std::uint8_t> data(kFileSize);
    for (std::uint32_t i = 0; i < kFileSize; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    if (FILE* f = std::fopen(kSendName, "wb"); f != nullptr) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    hPORT port = port_alloc();
    // Initialisers run left to right, so the block pass comes before the buffered one on the same
    // file.
    const double rr = raw_read(), br = buffered_read();
    const double rw = raw_write(data), bw = buffered_write(port, data);
    const double mb = kFileSize / 1e6;
    std::printf("send buffer: c_fgetc_ %.2f ns/byte, %.1fx the block reads (%.0f vs %.0f MB/s)\n",
                br * 1e9 / kFileSize, br / rr, mb / br, mb / rr);
    std::printf("receive buffer: c_fputc_ %.2f ns/byte, %.1fx the block writes (%.0f vs %.0f MB/s)\n",
                bw * 1e9 / kFileSize, bw / rw, mb / bw, mb / rw);
    // (br + bw) / 2 is the mean cost of one buffer. If each took 10 ns a byte, that would be 10 of
    // 86806 ns, about 0.0115 %.
    std::printf("per byte at 115200 bit/s a line gives %.0f ns: the buffers take %.4f%% of it\n",
                1e9 / 11520.0, 100.0 * (br + bw) / 2 / kFileSize / (1.0 / 11520.0));
    port_free(port);
    std::filesystem::remove(kSendName);
    std::filesystem::remove(kReceiveName);
    return 0;
}
