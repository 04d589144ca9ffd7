// DOS services on the host: files, free disk space, date and time on the
// virtual clock, the sleep, the exit list and the heap.
//
// The file and heap services reach the host through a table of calls, one
// slot each (as SQLite reaches its system calls), so that a test can put a
// failing version in any slot and run a whole transfer once per call.
//
// Handles are the host's file descriptors (always >= 1). The open flags of
// the run time map one to one onto POSIX; text mode needs no translation.
// rename keeps DOS's rule that an existing target is not replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "vpc/machine/internal.h"

namespace vpc {

namespace {

constexpr std::uint16_t NO_DRIVE = 0xFFFF;
constexpr int DRIVE_CURRENT = 0;
constexpr int DRIVE_C = 3;
constexpr std::uint16_t SECTOR_BYTES = 512;
constexpr std::uint32_t MAX_CLUSTERS = 0xFFFF;

std::atomic<std::int64_t> g_disk_free{-1};
std::atomic<std::int64_t> g_write_room{-1};  // bytes still writable; -1 unlimited
std::atomic<std::size_t> g_heap_limit{0};
std::atomic<int> g_fail_allocs{0};

int open_flags(std::uint16_t f) {
    int flags = O_RDONLY;
    if (f & PC_O_RDWR) {
        flags = O_RDWR;
    } else if (f & PC_O_WRONLY) {
        flags = O_WRONLY;
    }
    if (f & PC_O_CREAT) flags |= O_CREAT;
    if (f & PC_O_TRUNC) flags |= O_TRUNC;
    if (f & PC_O_EXCL) flags |= O_EXCL;
    if (f & PC_O_APPEND) flags |= O_APPEND;
    return flags | O_CLOEXEC;
}

void fill_stat(const struct stat& s, pc_stat_t* st) {
    st->size = s.st_size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(s.st_size);
    st->mtime = s.st_mtime < 0 ? 0
                : s.st_mtime > static_cast<time_t>(UINT32_MAX) ? UINT32_MAX
                                                                 : static_cast<std::uint32_t>(s.st_mtime);
    st->is_dir = S_ISDIR(s.st_mode);
}

std::int64_t host_free_bytes() {
    struct statvfs v {};
    if (statvfs(".", &v) != 0) return 0;
    return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
}

}  // namespace

// Splits a byte figure into the three 16-bit factors DOS reports. The
// product never exceeds INT32_MAX (callers multiply in a signed 32-bit
// long): a larger figure saturates instead of wrapping negative.
void diskfree_factors(std::int64_t bytes, std::uint16_t* spc, std::uint16_t* clusters, std::uint16_t* bps) {
    bytes = std::clamp<std::int64_t>(bytes, 0, INT32_MAX);
    if (bytes <= MAX_CLUSTERS) {
        // Small figures exactly: one-byte sectors, one sector a cluster.
        *spc = 1;
        *bps = 1;
        *clusters = static_cast<std::uint16_t>(bytes);
        return;
    }
    std::uint32_t sectors = 1;
    while (static_cast<std::uint64_t>(bytes) / (SECTOR_BYTES * sectors) > MAX_CLUSTERS) sectors *= 2;
    *spc = static_cast<std::uint16_t>(sectors);
    *bps = SECTOR_BYTES;
    *clusters = static_cast<std::uint16_t>(static_cast<std::uint64_t>(bytes) / (SECTOR_BYTES * sectors));
}

int atexit_add(void (*fn)()) { return std::atexit(fn); }

void sleep_seconds(std::uint32_t seconds) {
    MachineState* m = machine();
    if (!m) return;
    std::uint64_t end = clock_now(m->clock) + seconds * NS_PER_SEC;
    while (clock_now(m->clock) < end && !m->stopping.load()) {
        foreground_checks(*m);
        if (m->clock.manual) {
            if (m->config.idle_advances) {
                manual_step(*m, end);
            } else {
                idle_wait(*m);
            }
            continue;
        }
        std::uint64_t left = end - clock_now(m->clock);
        if (left > end) break;
        if (deliver_here(*m, 1) > 0) continue;
        m->activity.wait_change(m->activity.seq(), std::min<std::uint64_t>(to_real_ns(m->clock, left), 20'000'000));
    }
}

std::int64_t virtual_unix_ns() {
    MachineState* m = machine();
    if (!m) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * static_cast<std::int64_t>(NS_PER_SEC) + ts.tv_nsec;
    }
    return m->clock.midnight_unix * static_cast<std::int64_t>(NS_PER_SEC) +
           static_cast<std::int64_t>(clock_day_pos(m->clock, clock_now(m->clock)));
}

}  // namespace vpc

using namespace vpc;

namespace {

// The host's side of each file and heap service; the platform calls reach
// them through the call table at the end of this file.
int host_open(const char* name, std::uint16_t flags) {
    if (!name) return -1;
    int fd = ::open(name, open_flags(flags), 0666);
    if (fd == 0) {
        // Handle 0 is not a valid DOS file handle: move it.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved;
    }
    return fd < 0 ? -1 : fd;
}

int host_close(int handle) { return handle >= 1 && ::close(handle) == 0 ? 0 : -1; }

int host_read(int handle, void* buf, std::uint16_t n) {
    if (handle < 1) return -1;
    for (;;) {
        ssize_t r = ::read(handle, buf, n);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR) return -1;
    }
}

int host_write(int handle, const void* buf, std::uint16_t n) {
    if (handle < 1) return -1;
    std::size_t want = n;
    std::int64_t room = g_write_room.load();
    if (room >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(room, n));
    if (want == 0) return 0;
    for (;;) {
        ssize_t r = ::write(handle, buf, want);
        if (r >= 0) {
            if (room >= 0) g_write_room.fetch_sub(r);
            return static_cast<int>(r);
        }
        // A full disk (or a file-size limit) stores fewer bytes than asked,
        // as DOS reports it, rather than failing.
        if (errno == ENOSPC || errno == EFBIG) return 0;
        if (errno != EINTR) return -1;
    }
}

std::int32_t host_seek(int handle, std::int32_t offset, int whence) {
    if (handle < 1 || whence < 0 || whence > 2) return -1;
    static constexpr int WHENCE[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t r = ::lseek(handle, offset, WHENCE[whence]);
    if (r < 0 || r > INT32_MAX) return -1;
    return static_cast<std::int32_t>(r);
}

int host_stat(const char* name, pc_stat_t* st) {
    struct stat s {};
    if (!name || !st || ::stat(name, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

int host_fstat(int handle, pc_stat_t* st) {
    struct stat s {};
    if (handle < 1 || !st || ::fstat(handle, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

int host_delete(const char* name) { return name && ::unlink(name) == 0 ? 0 : -1; }

int host_rename(const char* from, const char* to) {
    if (!from || !to) return -1;
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace rename: check, then rename.
    struct stat s {};
    if (::lstat(to, &s) == 0) return -1;
    return ::rename(from, to) == 0 ? 0 : -1;
}

int host_set_ftime(int handle, std::uint32_t mtime) {
    if (handle < 1) return -1;
    timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    return ::futimens(handle, times) == 0 ? 0 : -1;
}

int host_truncate(int handle, std::int32_t size) {
    if (handle < 1 || size < 0) return -1;
    return ::ftruncate(handle, size) == 0 ? 0 : -1;
}

void host_diskfree(int drive, std::uint16_t* sectors_per_cluster, std::uint16_t* free_clusters,
                     std::uint16_t* bytes_per_sector) {
    std::uint16_t spc = NO_DRIVE, clusters = 0, bps = 0;
    if (drive == DRIVE_CURRENT || drive == DRIVE_C) {
        std::int64_t bytes = g_disk_free.load();
        diskfree_factors(bytes >= 0 ? bytes : host_free_bytes(), &spc, &clusters, &bps);
    }
    if (sectors_per_cluster) *sectors_per_cluster = spc;
    if (free_clusters) *free_clusters = clusters;
    if (bytes_per_sector) *bytes_per_sector = bps;
}

}  // namespace

void pc_dos_getdate(pc_date_t* d) {
    if (!d) return;
    time_t secs = static_cast<time_t>(virtual_unix_ns() / static_cast<std::int64_t>(NS_PER_SEC));
    tm local{};
    localtime_r(&secs, &local);
    d->year = local.tm_year + 1900;
    d->month = local.tm_mon + 1;
    d->day = local.tm_mday;
    d->weekday = local.tm_wday;
}

std::uint32_t pc_time_of_day_seconds() {
    MachineState* m = machine();
    if (!m) {
        time_t secs = std::time(nullptr);
        tm local{};
        localtime_r(&secs, &local);
        return static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    }
    return static_cast<std::uint32_t>((clock_day_pos(m->clock, clock_now(m->clock)) % NS_PER_DAY) / NS_PER_SEC);
}

std::uint32_t pc_unix_time() {
    return static_cast<std::uint32_t>(virtual_unix_ns() / static_cast<std::int64_t>(NS_PER_SEC));
}

void pc_sleep(std::uint32_t seconds) { sleep_seconds(seconds); }

int pc_atexit(void (*fn)()) { return atexit_add(fn); }

namespace {

void* host_calloc(std::size_t bytes) {
    int fails = g_fail_allocs.load();
    while (fails > 0) {
        if (g_fail_allocs.compare_exchange_weak(fails, fails - 1)) return nullptr;
    }
    std::size_t limit = g_heap_limit.load();
    if (limit != 0 && bytes > limit) return nullptr;
    return std::calloc(bytes ? bytes : 1, 1);
}

void host_free(void* block) { std::free(block); }

constexpr PlatformCalls HOST_CALLS = {
    .open = host_open,
    .close = host_close,
    .read = host_read,
    .write = host_write,
    .seek = host_seek,
    .stat = host_stat,
    .fstat = host_fstat,
    .remove = host_delete,
    .rename = host_rename,
    .set_ftime = host_set_ftime,
    .truncate = host_truncate,
    .diskfree = host_diskfree,
    .calloc = host_calloc,
    .free = host_free,
};

// The table in force: the host's, or one a test put in its place.
std::atomic<const PlatformCalls*> g_calls{&HOST_CALLS};

const PlatformCalls& calls() { return *g_calls.load(std::memory_order_acquire); }

}  // namespace

// The platform's file and heap calls: each goes through its slot of the
// table, so that a test can fail any one of them.
int pc_dos_open(const char* name, std::uint16_t flags) { return calls().open(name, flags); }
int pc_dos_close(int handle) { return calls().close(handle); }
int pc_dos_read(int handle, void* buf, std::uint16_t n) { return calls().read(handle, buf, n); }
int pc_dos_write(int handle, const void* buf, std::uint16_t n) { return calls().write(handle, buf, n); }
std::int32_t pc_dos_seek(int handle, std::int32_t offset, int whence) {
    return calls().seek(handle, offset, whence);
}
int pc_dos_stat(const char* name, pc_stat_t* st) { return calls().stat(name, st); }
int pc_dos_fstat(int handle, pc_stat_t* st) { return calls().fstat(handle, st); }
int pc_dos_delete(const char* name) { return calls().remove(name); }
int pc_dos_rename(const char* from, const char* to) { return calls().rename(from, to); }
int pc_dos_set_ftime(int handle, std::uint32_t mtime) { return calls().set_ftime(handle, mtime); }
int pc_dos_truncate(int handle, std::int32_t size) { return calls().truncate(handle, size); }
void pc_dos_diskfree(int drive, std::uint16_t* sectors_per_cluster, std::uint16_t* free_clusters,
                     std::uint16_t* bytes_per_sector) {
    calls().diskfree(drive, sectors_per_cluster, free_clusters, bytes_per_sector);
}
void* pc_calloc(std::size_t bytes) { return calls().calloc(bytes); }
void pc_free(void* block) { calls().free(block); }

namespace vpc {

void set_disk_free(std::int64_t bytes) { g_disk_free.store(bytes); }
void set_disk_write_limit(std::int64_t bytes) { g_write_room.store(bytes < 0 ? -1 : bytes); }
void set_heap_limit(std::size_t largest_block) { g_heap_limit.store(largest_block); }
void fail_next_allocations(int count) { g_fail_allocs.store(count < 0 ? 0 : count); }

const PlatformCalls& host_platform_calls() { return HOST_CALLS; }
void set_platform_calls(const PlatformCalls* table) { g_calls.store(table ? table : &HOST_CALLS, std::memory_order_release); }

}  // namespace vpc
