/*
 * Emulates a flat file system on three shared tables: file contents by name, open handles by
 * number, and a log of names opened for writing. An open handle holds a name and a position rather
 * than a pointer to the data, so each read or write looks the file up again. Failures come back as
 * -1. Clearing resets the tables together, so one input's run does not depend on the one before.
 */
#include "memory_files.h"

#include <algorithm>
#include <map>

#include "vpc/machine/machine.h"

namespace fuzz {

namespace {

struct MemoryFile {
    std::string data;
    std::uint32_t mtime = 0;
};

struct OpenFile {
    std::string name;
    std::int32_t pos = 0;
    bool append = false;
};

constexpr int FIRST_HANDLE = 5;

std::map<std::string, MemoryFile> g_files;
std::map<int, OpenFile> g_open;
std::vector<std::string> g_created;
int g_next = FIRST_HANDLE;

OpenFile* find(int handle) {
    auto it = g_open.find(handle);
    return it == g_open.end() ? nullptr : &it->second;
}

int m_open(const char* name, std::uint16_t flags) {
    if (name == nullptr) return -1;
    const bool writing = (flags & (PC_O_WRONLY | PC_O_RDWR)) != 0;
    auto it = g_files.find(name);
    if (it == g_files.end()) {
        if (!(flags & PC_O_CREAT)) return -1;
        it = g_files.emplace(name, MemoryFile{}).first;
    } else if ((flags & PC_O_CREAT) && (flags & PC_O_EXCL)) {
        return -1;
    }
    // Logged for an existing file too, and once per open, so the list can hold a name twice.
    if (writing) g_created.push_back(name);
    if (flags & PC_O_TRUNC) it->second.data.clear();
    // Numbers are not reused after a close, so a stale handle finds nothing and gets -1 until the
    // tables are cleared.
    const int h = g_next++;
    g_open[h] = OpenFile{name, 0, (flags & PC_O_APPEND) != 0};
    return h;
}

int m_close(int handle) { return g_open.erase(handle) == 1 ? 0 : -1; }

int m_read(int handle, void* buf, std::uint16_t n) {
    OpenFile* f = find(handle);
    if (f == nullptr) return -1;
    const std::string& d = g_files[f->name].data;
    if (f->pos >= static_cast<std::int32_t>(d.size())) return 0;
    // The check above keeps this subtraction from wrapping. With 10 bytes, position 8 and a
    // request for 4, k is 2.
    const std::size_t k = std::min<std::size_t>(n, d.size() - static_cast<std::size_t>(f->pos));
    std::copy_n(d.data() + f->pos, k, static_cast<char*>(buf));
    f->pos += static_cast<std::int32_t>(k);
    return static_cast<int>(k);
}

int m_write(int handle, const void* buf, std::uint16_t n) {
    OpenFile* f = find(handle);
    if (f == nullptr) return -1;
    std::string& d = g_files[f->name].data;
    // In append mode an earlier seek has no effect on where the bytes land.
    if (f->append) f->pos = static_cast<std::int32_t>(d.size());
    // A position past the end leaves a gap of NUL bytes: with 10 bytes, position 12 and n = 3, the
    // file grows to 15.
    if (static_cast<std::size_t>(f->pos) + n > d.size()) d.resize(static_cast<std::size_t>(f->pos) + n);
    std::copy_n(static_cast<const char*>(buf), n, d.begin() + f->pos);
    f->pos += n;
    return n;
}

std::int32_t m_seek(int handle, std::int32_t offset, int whence) {
    OpenFile* f = find(handle);
    if (f == nullptr || whence < 0 || whence > 2) return -1;
    const std::int64_t base = whence == 0 ? 0 : whence == 1 ? f->pos : static_cast<std::int64_t>(g_files[f->name].data.size());
    // Summed in 64 bits so that position 2147483647 plus 1 is refused rather than overflowing; a
    // refusal leaves the position alone.
    const std::int64_t to = base + offset;
    if (to < 0 || to > INT32_MAX) return -1;
    f->pos = static_cast<std::int32_t>(to);
    return f->pos;
}

void fill(const MemoryFile& m, pc_stat_t* st) {
    st->size = static_cast<std::int32_t>(std::min<std::size_t>(m.data.size(), INT32_MAX));
    st->mtime = m.mtime;
    st->is_dir = false;
}

int m_stat(const char* name, pc_stat_t* st) {
    if (name == nullptr || st == nullptr) return -1;
    auto it = g_files.find(name);
    if (it == g_files.end()) return -1;
    fill(it->second, st);
    return 0;
}

int m_fstat(int handle, pc_stat_t* st) {
    OpenFile* f = find(handle);
    if (f == nullptr || st == nullptr) return -1;
    fill(g_files[f->name], st);
    return 0;
}

int m_remove(const char* name) { return name != nullptr && g_files.erase(name) == 1 ? 0 : -1; }

int m_rename(const char* from, const char* to) {
    // An existing target is refused rather than replaced, even when both names are the same.
    if (from == nullptr || to == nullptr || g_files.count(to) != 0) return -1;
    auto it = g_files.find(from);
    if (it == g_files.end()) return -1;
    g_files[to] = it->second;
    g_files.erase(from);
    return 0;
}

int m_set_ftime(int handle, std::uint32_t mtime) {
    OpenFile* f = find(handle);
    if (f == nullptr) return -1;
    g_files[f->name].mtime = mtime;
    return 0;
}

int m_truncate(int handle, std::int32_t size) {
    OpenFile* f = find(handle);
    if (f == nullptr || size < 0) return -1;
    // Also grows a file, with NUL bytes; open handles keep their positions.
    g_files[f->name].data.resize(static_cast<std::size_t>(size));
    return 0;
}

// A roomy disk: 32 MiB free in 512-byte sectors.
void m_diskfree(int, std::uint16_t* spc, std::uint16_t* clusters, std::uint16_t* bps) {
    if (spc) *spc = 64;
    if (clusters) *clusters = 1024;
    if (bps) *bps = 512;
}

}  // namespace

void use_memory_files() {
    static vpc::PlatformCalls table = [] {
        // Starts from the host's table, so calls not replaced below stay the host's.
        vpc::PlatformCalls t = vpc::host_platform_calls();
        t.open = m_open;
        t.close = m_close;
        t.read = m_read;
        t.write = m_write;
        t.seek = m_seek;
        t.stat = m_stat;
        t.fstat = m_fstat;
        t.remove = m_remove;
        t.rename = m_rename;
        t.set_ftime = m_set_ftime;
        t.truncate = m_truncate;
        t.diskfree = m_diskfree;
        return t;
    }();
    vpc::set_platform_calls(&table);
}

void clear_memory_files() {
    g_files.clear();
    g_open.clear();
    g_created.clear();
    g_next = FIRST_HANDLE;
}

void add_memory_file(const std::string& name, const std::string& data) { g_files[name] = MemoryFile{data, 0}; }

const std::vector<std::string>& created_names() { return g_created; }

int open_memory_files() { return static_cast<int>(g_open.size()); }

bool stays_in_directory(const std::string& name) {
    // Only the exact names "." and ".." are refused, so "..a" passes; the colon rules out a drive
    // prefix such as "C:F.BIN".
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace fuzz
