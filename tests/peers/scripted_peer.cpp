// scripted_peer: a line peer for tests that plays a fixed script of crafted
// bytes on its standard input and output (an exec: line's pseudo-terminal),
// to be a hostile sender or receiver that no real program would be.
//
//   scripted_peer STEP...
//     w:HH[*N]   read until byte 0xHH has come (N times, default once)
//     s:FILE     write FILE's bytes
//     p:MS       pause MS milliseconds
//     d:MS       read and drop whatever comes for MS milliseconds
//     r:MS:HH:FILE  write FILE, then read until byte 0xHH has come; FILE
//                goes again whenever MS milliseconds pass without a byte
//                (a sender that speaks first: what reaches a port before
//                it is opened is lost)
//
// It ends after the last step (the line is cut: DCD drops), or with status
// 3 when a wait has seen nothing for 30 seconds or its input has ended, so
// that a script the program under test does not follow never holds the
// test.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kQuietLimitMs = 30000;
constexpr int kExitStuck = 3;
constexpr int kExitUsage = 2;
constexpr int kMaxRepeats = 50;

// One byte from standard input within `timeout_ms`: 0..255, -1 after the
// time-out, -2 when the input has ended.
int read_byte(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return -1;
    unsigned char b = 0;
    if (ready < 0 || ::read(STDIN_FILENO, &b, 1) != 1) return -2;
    return b;
}

bool wait_for(int byte, long count) {
    for (long seen = 0; seen < count;) {
        const int b = read_byte(kQuietLimitMs);
        if (b < 0) return false;
        if (b == byte) ++seen;
    }
    return true;
}

bool send_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `path` until an answer starts within `ms`, then waits for `byte`.
bool send_until_answered(long ms, int byte, const std::string& path) {
    for (int round = 0; round < kMaxRepeats; ++round) {
        if (!send_file(path)) return false;
        const int b = read_byte(static_cast<int>(ms));
        if (b == -2) return false;
        if (b == byte) return true;
        if (b >= 0) return wait_for(byte, 1);
    }
    return false;
}

void drain(long ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        if (read_byte(static_cast<int>(left) + 1) == -2) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.size() < 3 || step[1] != ':') {
            std::fprintf(stderr, "scripted_peer: bad step '%s'\n", step.c_str());
            return kExitUsage;
        }
        const std::string arg = step.substr(2);
        switch (step[0]) {
        case 'w': {
            const std::size_t star = arg.find('*');
            const int byte = static_cast<int>(std::strtol(arg.substr(0, star).c_str(), nullptr, 16));
            const long count = star == std::string::npos ? 1 : std::strtol(arg.c_str() + star + 1, nullptr, 10);
            if (!wait_for(byte, count)) return kExitStuck;
            break;
        }
        case 's':
            if (!send_file(arg)) return kExitStuck;
            break;
        case 'r': {
            const std::size_t colon = arg.find(':');
            const std::size_t second = colon == std::string::npos ? colon : arg.find(':', colon + 1);
            if (second == std::string::npos) {
                std::fprintf(stderr, "scripted_peer: bad step '%s'\n", step.c_str());
                return kExitUsage;
            }
            const long ms = std::strtol(arg.c_str(), nullptr, 10);
            const int byte = static_cast<int>(std::strtol(arg.substr(colon + 1, second - colon - 1).c_str(), nullptr, 16));
            if (!send_until_answered(ms, byte, arg.substr(second + 1))) return kExitStuck;
            break;
        }
        case 'p': std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(arg.c_str(), nullptr, 10))); break;
        case 'd': drain(std::strtol(arg.c_str(), nullptr, 10)); break;
        default:
            std::fprintf(stderr, "scripted_peer: bad step '%s'\n", step.c_str());
            return kExitUsage;
        }
    }
    return 0;
}
