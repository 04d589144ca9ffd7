// Programs of the host that tests drive as a person would (socat, picocom,
// tmux, ser2net): finding them, waiting on them, checking what they moved.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace apptest {

// The full path of an installed program (PATH, then /usr/sbin and /sbin),
// "" when there is none.
std::string program_path(const std::string& program);

// What a shell command prints on its standard output.
std::string output_of(const std::string& command);

// Polls pred every 50 ms (sleeping) until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// The file holds exactly `data` (without printing either when not).
::testing::AssertionResult file_holds(const std::string& path, const std::string& data);

// How often `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what);

}  // namespace apptest
