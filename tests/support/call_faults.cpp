/*
 * Stands between the program and the host's platform calls to fail one chosen call and track what
 * is left open or allocated. Each slot but free asks take() first, which counts the call and says
 * whether to fail it; otherwise the slot passes it to the host's table. All state lives in one
 * global g_state, so a second Injector would share the counts and books of the first. A test
 * constructs an Injector, arms it, runs the code and then reads the counters.
 */
#include "support/call_faults.h"

#include <mutex>
#include <set>
#include <vector>

#include "vpc/machine/machine.h"

namespace call_faults {

namespace {

// Indexed by the numeric value of Call, so a new call needs its name here at the same position as
// in the enum.
constexpr const char* CALL_NAMES[] = {"open",  "close",     "read",     "write",    "seek",
                                      "stat",  "fstat",     "remove",   "rename",   "set_ftime",
                                      "truncate", "diskfree", "calloc"};

// The state of the one injector in force. The slots run on any thread; the
// mutex keeps the books whole.
struct State {
    std::mutex lock;
    // take() compares this without the lock, so the constructor sets it before the table goes into
    // force.
    std::thread::id thread;
    std::uint32_t fail_at = 0;
    std::uint32_t count = 0;
    bool failed = false;
    Call failed_call = Call::open;
    std::set<void*> blocks;
    std::set<int> files;
    std::vector<Call> trace;
};

State g_state;
const vpc::PlatformCalls* g_host = nullptr;

// Counts a call of the thread under test: true when it is the one to fail.
bool take(Call c) {
    // Calls from other threads go straight to the host: neither counted nor failed, so the
    // numbering doesn't depend on how threads interleave.
    if (std::this_thread::get_id() != g_state.thread) return false;
    std::lock_guard<std::mutex> hold(g_state.lock);
    ++g_state.count;
    g_state.trace.push_back(c);
    // The count is raised before the test, so numbering starts at 1 and a fail_at of 0 matches
    // nothing. With arm(3), calls 1 and 2 reach the host, call 3 fails, and call 4 reaches the
    // host again, because only an equal count fails.
    if (g_state.count != g_state.fail_at) return false;
    g_state.failed = true;
    g_state.failed_call = c;
    return true;
}

int open_slot(const char* name, std::uint16_t flags) {
    if (take(Call::open)) return -1;
    const int h = g_host->open(name, flags);
    // Only handles opened by the thread under test enter the books; a failed open returns a value
    // below 1 and leaves no entry.
    if (h >= 1 && std::this_thread::get_id() == g_state.thread) {
        std::lock_guard<std::mutex> hold(g_state.lock);
        g_state.files.insert(h);
    }
    return h;
}

// A failed close still releases the handle, as a close that reports an
// error on the host does.
int close_slot(int handle) {
    // The decision is taken first but the host's close runs either way, so an injected failure
    // doesn't leak a real handle. The entry goes when the host's own close returned 0, even if the
    // caller is told -1.
    const bool fail = take(Call::close);
    const int r = g_host->close(handle);
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        if (r == 0) g_state.files.erase(handle);
    }
    return fail ? -1 : r;
}

int read_slot(int handle, void* buf, std::uint16_t n) {
    // On an injected failure the host isn't called, so the buffer and the file position stay as
    // they were.
    return take(Call::read) ? -1 : g_host->read(handle, buf, n);
}
int write_slot(int handle, const void* buf, std::uint16_t n) {
    return take(Call::write) ? -1 : g_host->write(handle, buf, n);
}
std::int32_t seek_slot(int handle, std::int32_t offset, int whence) {
    return take(Call::seek) ? -1 : g_host->seek(handle, offset, whence);
}
int stat_slot(const char* name, pc_stat_t* st) { return take(Call::stat) ? -1 : g_host->stat(name, st); }
int fstat_slot(int handle, pc_stat_t* st) { return take(Call::fstat) ? -1 : g_host->fstat(handle, st); }
int remove_slot(const char* name) { return take(Call::remove) ? -1 : g_host->remove(name); }
int rename_slot(const char* from, const char* to) {
    return take(Call::rename) ? -1 : g_host->rename(from, to);
}
int set_ftime_slot(int handle, std::uint32_t mtime) {
    return take(Call::set_ftime) ? -1 : g_host->set_ftime(handle, mtime);
}
int truncate_slot(int handle, std::int32_t size) {
    return take(Call::truncate) ? -1 : g_host->truncate(handle, size);
}
// A failed free-space query answers as for a drive that does not exist.
void diskfree_slot(int drive, std::uint16_t* spc, std::uint16_t* clusters, std::uint16_t* bps) {
    if (take(Call::diskfree)) {
        // This call has no return value, so the failure shows only in the outputs, and a caller
        // may pass null for those it doesn't want.
        if (spc) *spc = 0xFFFF;
        if (clusters) *clusters = 0;
        if (bps) *bps = 0;
        return;
    }
    g_host->diskfree(drive, spc, clusters, bps);
}
void* calloc_slot(std::size_t bytes) {
    if (take(Call::calloc)) return nullptr;
    void* block = g_host->calloc(bytes);
    if (block != nullptr && std::this_thread::get_id() == g_state.thread) {
        std::lock_guard<std::mutex> hold(g_state.lock);
        g_state.blocks.insert(block);
    }
    return block;
}
// Has no failure to inject, so it isn't counted or traced. Blocks that aren't in the books, such
// as those of other threads or from before arm(), pass through.
void free_slot(void* block) {
    {
        // The entry is erased before the block is freed. The other way round, another allocation
        // could get the same address in between and have its new entry erased here.
        std::lock_guard<std::mutex> hold(g_state.lock);
        g_state.blocks.erase(block);
    }
    g_host->free(block);
}

const vpc::PlatformCalls COUNTING_CALLS = {
    .open = open_slot,
    .close = close_slot,
    .read = read_slot,
    .write = write_slot,
    .seek = seek_slot,
    .stat = stat_slot,
    .fstat = fstat_slot,
    .remove = remove_slot,
    .rename = rename_slot,
    .set_ftime = set_ftime_slot,
    .truncate = truncate_slot,
    .diskfree = diskfree_slot,
    .calloc = calloc_slot,
    .free = free_slot,
};

}  // namespace

const char* call_name(Call c) { return CALL_NAMES[static_cast<int>(c)]; }

Injector::Injector(std::thread::id thread) {
    // The slots forward through g_host, so it must be set before the table is put in force at the
    // end of this constructor.
    g_host = &vpc::host_platform_calls();
    {
        std::lock_guard<std::mutex> hold(g_state.lock);
        g_state.thread = thread;
    }
    arm(0);
    vpc::set_platform_calls(&COUNTING_CALLS);
}

Injector::~Injector() { vpc::set_platform_calls(nullptr); }

// Clearing the books releases nothing: a block or file held from before simply stops being
// counted. failed_call keeps its old value, so it means something only while failed() is true.
void Injector::arm(std::uint32_t fail_at) {
    std::lock_guard<std::mutex> hold(g_state.lock);
    g_state.fail_at = fail_at;
    g_state.count = 0;
    g_state.failed = false;
    g_state.blocks.clear();
    g_state.files.clear();
    g_state.trace.clear();
}

std::uint32_t Injector::calls() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    return g_state.count;
}

bool Injector::failed() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    return g_state.failed;
}

Call Injector::failed_call() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    return g_state.failed_call;
}

std::size_t Injector::live_blocks() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    return g_state.blocks.size();
}

int Injector::open_files() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    return static_cast<int>(g_state.files.size());
}

std::string Injector::trace() const {
    std::lock_guard<std::mutex> hold(g_state.lock);
    std::string out;
    for (Call c : g_state.trace) {
        if (!out.empty()) out += ' ';
        out += call_name(c);
    }
    return out;
}

}  // namespace call_faults
