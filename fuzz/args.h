// An argument vector made from a fuzz input: the program name, then the
// input's parts split at NUL bytes, each its own exact-size string.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace fuzz {

struct Argv {
    Argv(const char* program, const std::uint8_t* data, std::size_t n, std::size_t max_args) {
        add(program);
        for (const std::string& part : split(data, n, '\0', max_args)) add(part);
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers.size() - 1); }
    char** argv() { return pointers.data(); }

private:
    void add(const std::string& s) {
        strings.push_back(std::make_unique<char[]>(s.size() + 1));
        std::copy(s.begin(), s.end(), strings.back().get());
        strings.back()[s.size()] = '\0';
        pointers.push_back(strings.back().get());
    }
    std::vector<std::unique_ptr<char[]>> strings;
    std::vector<char*> pointers;
};

}  // namespace fuzz
