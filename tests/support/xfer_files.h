// Files for the transfer tests: a scratch directory the test runs in, and
// patterned file contents whose every byte tells its offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xfer_test {

// Creates a fresh directory under the system's temporary directory and
// makes it the current one; the destructor goes back and removes it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Byte at offset i of a patterned file: not periodic in 256, so a byte from
// the wrong place shows.
std::uint8_t pattern_byte(std::uint32_t i);
std::vector<std::uint8_t> pattern(std::uint32_t size);

void write_file(const std::string& name, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> read_file(const std::string& name);
bool file_exists(const std::string& name);

}  // namespace xfer_test
