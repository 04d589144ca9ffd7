/*
 * Gives a transfer test its own working directory and reproducible contents; as that directory
 * becomes the process's current one, relative names given to the file helpers resolve inside it.
 */
#include "support/xfer_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

namespace xfer_test {

ScratchDir::ScratchDir() {
    previous_ = std::filesystem::current_path().string();
    std::string templ = (std::filesystem::temp_directory_path() / "caravel-xfer-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The directory is left before it is removed, and the error_code forms keep a failed step from
    // throwing out of the destructor.
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

// The shifted terms break the period of 256: offset 0 gives 0, while offset 256 gives 0 ^ 1 ^ 0 =
// 1.
std::uint8_t pattern_byte(std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 7u) ^ (i >> 8) ^ (i >> 16));
}

std::vector<std::uint8_t> pattern(std::uint32_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::uint32_t i = 0; i < size; ++i) v[i] = pattern_byte(i);
    return v;
}

void write_file(const std::string& name, const std::vector<std::uint8_t>& data) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + name);
}

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // A file that cannot be opened reads as an empty vector, just like an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

}  // namespace xfer_test
