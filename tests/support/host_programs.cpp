/*
 * Lets tests find host programs, run shell commands and check results by polling. program_path
 * builds on output_of, which collects a command's output through a pipe.
 */
#include "support/host_programs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/app_process.h"

namespace apptest {

// Reads until the command closes its output, so it blocks that long. A pipe that can't be opened
// gives "", and the exit status is dropped, so a failed command looks like a silent one.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r"); p != nullptr) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string program_path(const std::string& program) {
    std::string path = output_of("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + program + " 2>/dev/null");
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // The shell ends its answer with a newline, which would otherwise become part of the path.
    return path;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate is tested before the clock, so it runs at least once even with a timeout of 0,
    // and a change during the last sleep still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

::testing::AssertionResult file_holds(const std::string& path, const std::string& data) {
    const std::string got = read_file(path);
    if (got == data) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, not the " << data.size()
                                         << " sent";
}

// Counts without overlap, since the search resumes after each match: "aa" occurs twice in "aaaa".
// `what` must not be empty, or the search would never advance.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace apptest
