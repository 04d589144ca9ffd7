// Failure injection for the platform's file and heap calls: a table of
// calls (vpc::PlatformCalls) whose every slot counts the calls the thread
// under test makes and fails the one with a chosen number, with that call's
// own failure result. A test runs a whole transfer once to count its calls,
// then once for each call, failing it (SQLite's fault simulation).
//
// The table also keeps the books a failure must leave straight: the blocks
// the thread under test got from pc_calloc and has not freed, and the files
// it opened and has not closed (frees and closes count from any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace call_faults {

// The calls that are counted, in the table's order.
enum class Call { open, close, read, write, seek, stat, fstat, remove, rename, set_ftime, truncate,
                  diskfree, calloc };
const char* call_name(Call c);

// Puts the counting table in force for its lifetime; the host's table is put
// back by the destructor. One at a time.
class Injector {
public:
    explicit Injector(std::thread::id thread = std::this_thread::get_id());
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // Starts counting afresh; the call numbered `fail_at` (1 for the first)
    // fails, 0 fails none. The books start empty.
    void arm(std::uint32_t fail_at);

    std::uint32_t calls() const;          // counted since arm()
    bool failed() const;                  // the chosen call was made (and failed)
    Call failed_call() const;             // which one, when failed()
    std::size_t live_blocks() const;      // allocated since arm(), not freed
    int open_files() const;               // opened since arm(), not closed
    // The calls counted since arm(), one name a call ("open calloc read ...").
    std::string trace() const;
};

}  // namespace call_faults
