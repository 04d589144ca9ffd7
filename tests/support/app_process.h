// Running programs of this project (caravel, hostsim) and peers as child
// processes in tests: spawn with extra environment, bounded waits, files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace apptest {

struct SpawnOptions {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment
    std::string cwd;               // empty: the test's own
    std::string out_file;          // stdout and stderr; empty: /dev/null
    int stdio_fd = -1;             // when >= 0: stdin and stdout of the child
    bool new_session = false;      // setsid (and the stdio_fd terminal as controlling one)
};

pid_t spawn(const SpawnOptions& s);
// Exit status (0..255, 128+signal), or -1 after timeout_ms (the process is
// then killed).
int wait_exit(pid_t pid, int timeout_ms);
void kill_and_reap(pid_t pid);
// Exit status when the process has ended, -1 while it runs.
int try_exit(pid_t pid);

std::string binary(const char* name);  // path of a program of this build
std::string make_temp_dir();
void remove_tree(const std::string& dir);
// Every regular file under dir, except those under dir/src/ and the file
// dir/out.txt (a test's inputs and the tool's captured output): what a run
// wrote.
std::vector<std::string> files_written(const std::string& dir);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string random_bytes(std::size_t n, unsigned seed);
// Waits (bounded) until the file exists and holds a line; its contents.
std::string wait_for_file(const std::string& path, int timeout_ms);
// Waits (bounded) until `text` appears in the file.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms);

// A hostsim process on a free loopback port.
struct HostSim {
    pid_t pid = -1;
    int port = 0;
    std::string dir;         // its working directory (upload/, updates.bin, out.txt)
    std::string upload_dir;
    std::string updates;     // the file it offers
    std::string out;         // its output file
    ~HostSim();
};
// Starts hostsim with extra options; the password is "opensesame" (from
// HOSTSIM_PASSWORD) and the updates file 30000 random bytes.
bool start_hostsim(HostSim* h, const std::vector<std::string>& options);

}  // namespace apptest
