// Child processes and files for the application's process-level tests.
#include "support/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

// Starts programs for tests, waits for them or for text in their files, and cleans up afterwards.
// A pid from spawn stays the caller's to reap through wait_exit, try_exit or kill_and_reap. The
// waiting functions poll about every 10 ms and add up their sleeps instead of reading a clock, so
// a timeout is approximate. start_hostsim combines these parts, and the HostSim destructor undoes
// its work.
extern char** environ;

namespace apptest {

pid_t spawn(const SpawnOptions& s) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string cur = *e;
        bool replaced = false;
        for (const auto& add : s.env) {
            // The key keeps its = sign, so an entry for PATH does not also replace a variable such
            // as PATHEXT. Each added entry therefore needs an = sign.
            std::string key = add.substr(0, add.find('=') + 1);
            if (cur.compare(0, key.size(), key) == 0) replaced = true;
        }
        if (!replaced) env.push_back(cur);
    }
    for (const auto& add : s.env) env.push_back(add);
    std::vector<char*> argv, envp;
    for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Opened and truncated before the fork, so text from an earlier run is gone by the time spawn
    // returns.
    int out = open(s.out_file.empty() ? "/dev/null" : s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        // Has to come before TIOCSCTTY, as only a session leader can take a controlling terminal.
        if (s.new_session) setsid();
        if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
        if (s.stdio_fd >= 0) {
            dup2(s.stdio_fd, 0);
            dup2(s.stdio_fd, 1);
            if (s.new_session) ioctl(0, TIOCSCTTY, 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
        }
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    close(out);
    return pid;
}

// Returns the exit status, or 128 plus the signal number, so a SIGKILL gives 137. A child that
// outlasts the timeout is killed and gives -1.
int wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) return -1;
        if (waited >= timeout_ms) {
            kill_and_reap(pid);
            return -1;
        }
        usleep(10000);
    }
}

// A result other than -1 also reaps the child, so it can be had only once; -1 covers a child that
// is still running.
int try_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void kill_and_reap(pid_t pid) {
    // kill treats 0 as the caller's own process group and -1, the value of a failed fork, as every
    // process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::string binary(const char* name) { return std::string(CARAVEL_BINARY_DIR) + "/" + name; }

std::string make_temp_dir() {
    char tmpl[] = "/tmp/caravel-test.XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

std::vector<std::string> files_written(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = e.path().string();
        // rfind with position 0 is a prefix test: it leaves out everything below src, and only the
        // top-level out.txt.
        if (e.is_regular_file() && path.rfind(dir + "/src/", 0) != 0 && path != dir + "/out.txt") {
            files.push_back(path);
        }
    }
    return files;
}

void remove_tree(const std::string& dir) {
    std::error_code ec;
    // With an error code, remove_all reports a failure without throwing, which suits the call from
    // a destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    // The standard fixes the mt19937 sequence, so a seed gives the same bytes on each run.
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string wait_for_file(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::string s = read_file(path);
        // The final newline is taken as the sign that the line is complete; a half-written file is
        // read again.
        if (!s.empty() && s.back() == '\n') return s;
        usleep(10000);
    }
    return "";
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (read_file(path).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

HostSim::~HostSim() {
    // The process goes first, so it cannot write into the directory while that is being deleted.
    kill_and_reap(pid);
    remove_tree(dir);
}

bool start_hostsim(HostSim* h, const std::vector<std::string>& options) {
    h->dir = make_temp_dir();
    h->upload_dir = h->dir + "/upload";
    h->updates = h->dir + "/updates.bin";
    h->out = h->dir + "/out.txt";
    mkdir(h->upload_dir.c_str(), 0755);
    write_file(h->updates, random_bytes(8000, 77));
    SpawnOptions s;
    s.argv = {binary("hostsim"), "--port-file", h->dir + "/port", "--upload-dir", h->upload_dir,
              "--updates", h->updates, "--timeout", "20"};
    s.argv.insert(s.argv.end(), options.begin(), options.end());
    s.env = {"HOSTSIM_PASSWORD=opensesame"};
    s.out_file = h->out;
    h->pid = spawn(s);
    std::string port = wait_for_file(h->dir + "/port", 10000);
    // On failure the pid and directory stay in h, and its destructor cleans them up.
    if (port.empty()) return false;
    h->port = std::atoi(port.c_str());
    return h->port > 0;
}

}  // namespace apptest
