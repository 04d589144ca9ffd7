// Runs a program on a pseudo-terminal that is its controlling terminal, for
// tests of console-keyboard behaviour: the test types into the master side,
// reads what the program writes, and can inspect the terminal's modes through
// the slave side it keeps open.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class PtyProgram {
public:
    PtyProgram() = default;
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    // Starts argv[0] with argv and the current environment plus `env`
    // ("NAME=value" entries) in a new session on a fresh pseudo-terminal.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

    // Reads until `text` has appeared in the output or `timeout_ms` passes.
    bool read_until(const std::string& text, int timeout_ms);
    // Writes to the terminal as if typed.
    bool type(const std::string& keys);
    // Waits for the program to end; its exit status as waitpid gives it, or
    // -1 after `timeout_ms` (the program is then killed).
    int wait_exit(int timeout_ms);

    // The terminal's current modes, read through the slave side.
    bool modes(struct termios* out) const;
    // The program's process id while it runs (for signals), else -1.
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    void drain(int ms);  // reads whatever arrives within ms

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
};

}  // namespace test_support
