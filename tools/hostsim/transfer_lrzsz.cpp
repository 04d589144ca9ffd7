// hostsim's lrzsz transfers: rz and sz run as child processes on one end of
// a socket pair, and the host relays between that and the caller's socket.
// Relaying (rather than handing the caller's socket to the child) lets the
// host cut the line at a chosen moment and keeps the bytes the dialogue
// read ahead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/hostsim/hostsim.h"

namespace hostsim {

bool DataFrameScanner::feed(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint8_t ZPAD = '*', ZDLE = 24, ZDATA = 10;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = p[i];
        switch (state) {
        case 0: state = (b == ZPAD) ? 1 : 0; break;
        case 1: state = (b == ZDLE) ? 2 : (b == ZPAD ? 1 : 0); break;
        case 2: state = (b == 'A' || b == 'C') ? 3 : (b == ZPAD ? 1 : 0); break;
        case 3:
            if (b == ZDATA) return true;
            state = (b == ZPAD) ? 1 : 0;
            break;
        }
    }
    return false;
}

namespace {

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Starts argv in dir with standard input and output on *child_fd's peer.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir, int* child_fd) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(sp[1], 0);
        dup2(sp[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        close(sp[0]);
        close(sp[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(sp[1]);
    if (pid < 0) {
        close(sp[0]);
        return -1;
    }
    set_nonblock(sp[0]);
    *child_fd = sp[0];
    return pid;
}

// Writes as much of buf as fd takes now; false on a broken connection.
bool flush_some(int fd, std::vector<std::uint8_t>& buf) {
    while (!buf.empty()) {
        ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n > 0) {
            buf.erase(buf.begin(), buf.begin() + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

enum class Stop { none, cut_line, abort };

struct RelayRules {
    DataFrameScanner* cut_on_data = nullptr;  // drop mode
    long abort_after = -1;                    // bytes to the caller before aborting
};

// Relays until the child is done or a rule stops it.
XferOutcome relay(Conn& c, pid_t pid, int child, const Options& o, const RelayRules& rules) {
    std::vector<std::uint8_t> to_child(c.pending.begin(), c.pending.end()), to_caller;
    c.pending.clear();
    set_nonblock(c.fd);
    bool child_eof = false;
    long sent_to_caller = 0;
    Stop stop = Stop::none;
    int idle_ms = 0;
    std::uint8_t buf[4096];
    if (rules.cut_on_data && rules.cut_on_data->feed(to_child.data(), to_child.size()))
        stop = Stop::cut_line;
    while (stop == Stop::none && !(child_eof && to_caller.empty())) {
        if (!flush_some(child, to_child) && !child_eof) to_child.clear();
        if (!flush_some(c.fd, to_caller)) break;
        pollfd p[2] = {{c.fd, POLLIN, 0}, {child, 0, 0}};
        if (!to_caller.empty()) p[0].events |= POLLOUT;
        if (!child_eof) p[1].events = POLLIN | (to_child.empty() ? 0 : POLLOUT);
        int r = poll(p, child_eof ? 1 : 2, 100);
        if (r < 0 && errno != EINTR) break;
        if (r == 0) {
            idle_ms += 100;
            if (idle_ms > o.timeout_s * 1000) break;
            continue;
        }
        idle_ms = 0;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) {
                std::size_t old = to_child.size();
                to_child.insert(to_child.end(), buf, buf + n);
                if (rules.cut_on_data && rules.cut_on_data->feed(to_child.data() + old, n)) {
                    stop = Stop::cut_line;
                    break;
                }
            }
        }
        if (!child_eof && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(child, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                child_eof = true;
            } else if (n > 0) {
                to_caller.insert(to_caller.end(), buf, buf + n);
                sent_to_caller += n;
                if (rules.abort_after >= 0 && sent_to_caller >= rules.abort_after) stop = Stop::abort;
            }
        }
    }
    if (stop != Stop::none || !child_eof) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(child);
    int fl = fcntl(c.fd, F_GETFL);
    fcntl(c.fd, F_SETFL, fl & ~O_NONBLOCK);
    if (stop == Stop::cut_line) return XferOutcome::dropped;
    if (stop == Stop::abort) {
        send(c.fd, ZMODEM_ABORT, sizeof ZMODEM_ABORT, MSG_NOSIGNAL);
        return XferOutcome::failed;
    }
    if (!child_eof) return XferOutcome::failed;
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? XferOutcome::ok : XferOutcome::failed;
}

}  // namespace

XferOutcome lrzsz_receive(Conn& c, const Options& o, bool drop) {
    int child = -1;
    pid_t pid = spawn({"rz", "-q", "-y", "-u"}, o.upload_dir, &child);
    if (pid < 0) return XferOutcome::failed;
    DataFrameScanner scanner;
    RelayRules rules;
    if (drop) rules.cut_on_data = &scanner;
    return relay(c, pid, child, o, rules);
}

XferOutcome lrzsz_send(Conn& c, const Options& o, bool abort_half) {
    // sz sends the file's own name; a private directory holds a link named
    // UPDATES.ZIP to whatever file the host offers.
    char tmpl[] = "/tmp/hostsim.XXXXXX";
    if (!mkdtemp(tmpl)) return XferOutcome::failed;
    std::string dir = tmpl;
    std::string link = dir + "/UPDATES.ZIP";
    char real[PATH_MAX];
    XferOutcome out = XferOutcome::failed;
    struct stat st {};
    if (realpath(o.updates.c_str(), real) && stat(real, &st) == 0 && symlink(real, link.c_str()) == 0) {
        int child = -1;
        pid_t pid = spawn({"sz", "-q", "UPDATES.ZIP"}, dir, &child);
        if (pid >= 0) {
            RelayRules rules;
            if (abort_half) rules.abort_after = st.st_size / 2;
            out = relay(c, pid, child, o, rules);
        }
    }
    unlink(link.c_str());
    rmdir(dir.c_str());
    return out;
}

}  // namespace hostsim
