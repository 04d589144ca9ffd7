// Transfer file buffering: the send window (fmakebuf_, c_fgetc_, c_fpeekc_,
// fseekbuf_, funload), the receive buffer (c_calloc_, c_fputc_, c_fputs_,
// c_fwrite_) and incoming-file names (fmodname).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/call_faults.h"
#include "support/xfer_files.h"
#include "vpc/machine/machine.h"
#include "xfer/xfer.h"

namespace {

using namespace xfer_test;

// memavail answers in steps of 1024 from 65534: capping the largest heap
// block at one of these values makes it the free-memory figure.
constexpr std::size_t memavail_step(int k) { return 65534 - 1024 * static_cast<std::size_t>(k); }

class XferBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        dir_ = std::make_unique<ScratchDir>();
    }
    void TearDown() override {
        vpc::set_heap_limit(0);
        vpc::set_disk_write_limit(-1);
        for (auto& q : a_queue) {
            if (q != nullptr) {
                if (q->handle != 0) (void)vdx_file_close_(q->handle);
                ffreebuf_(q);
                if (q->head != nullptr) (void)ll_delete_list(&q->head->link);
                pc_free(q);
                q = nullptr;
            }
        }
        dir_.reset();
        machine_.reset();
    }

    // Queues one patterned file of `size` bytes as queue 0 and makes its
    // send buffer.
    XferRecord* send_record(std::uint32_t size, std::uint16_t request) {
        write_file("send.bin", pattern(size));
        EXPECT_EQ(fqueue(0, "send.bin"), 0);
        XferRecord* xr = a_queue[0];
        EXPECT_EQ(fmakebuf_(xr, request), 0);
        return xr;
    }

    std::unique_ptr<vpc::Machine> machine_;
    std::unique_ptr<ScratchDir> dir_;
};

TEST_F(XferBuffer, SmallFileFitsTheBufferWhole) {
    XferRecord* xr = send_record(100, 8192);
    EXPECT_EQ(xr->buffer_size, 8192);
    EXPECT_EQ(xr->valid, 100);
    EXPECT_EQ(xr->flags & XR_WHOLE_FILE, XR_WHOLE_FILE);
    EXPECT_EQ(xr->load_state, XR_LOAD_NEEDED);
    EXPECT_EQ(xr->handle, 0u);  // the first read opens the file
    EXPECT_STREQ(xr->name, "send.bin");
    EXPECT_EQ(xr->current, xr->head);
    EXPECT_EQ(xr->status.st_size, 100);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c_fgetc_(xr), -1);
    EXPECT_EQ(c_fpeekc_(xr), -1);
}

TEST_F(XferBuffer, RefillKeepsTheLast1024BytesDelivered) {
    XferRecord* xr = send_record(5000, 2048);
    ASSERT_EQ(xr->buffer_size, 2048);
    EXPECT_EQ(xr->flags & XR_WHOLE_FILE, 0);
    for (std::uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(xr->valid, 2048);

    EXPECT_EQ(c_fpeekc_(xr), pattern_byte(2048));  // refill: bytes 1024..2047 + 1024 more
    EXPECT_EQ(xr->valid, 2048);
    EXPECT_EQ(xr->position, xr->buffer + 1024);
    EXPECT_EQ(std::memcmp(xr->buffer, pattern(5000).data() + 1024, 2048), 0);

    xr->position -= 1024;  // an engine stepping back within the history
    EXPECT_EQ(c_fgetc_(xr), pattern_byte(1024));
    xr->position += 1023;
    for (std::uint32_t i = 2048; i < 5000; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(c_fgetc_(xr), -1);
    EXPECT_EQ(xr->load_state, XR_LOAD_END);
    EXPECT_EQ(c_fgetc_(xr), -1);
}

TEST_F(XferBuffer, SeekWithinAndBeyondTheFile) {
    XferRecord* xr = send_record(5000, 2048);
    (void)c_fgetc_(xr);
    struct Row {
        std::int32_t offset;
        std::int32_t status;
        int next;  // byte c_fgetc_ gives next
    };
    const Row rows[] = {
        {3000, 0, pattern_byte(3000)}, {0, 0, pattern_byte(0)},       {4999, 0, pattern_byte(4999)},
        {5000, 0, -1},                 {5001, -1, -1},                {100000, -1, -1},
        {1, 0, pattern_byte(1)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(fseekbuf_(xr, r.offset), r.status) << "offset " << r.offset;
        EXPECT_EQ(c_fgetc_(xr), r.next) << "offset " << r.offset;
    }
    EXPECT_EQ(fseekbuf_(xr, 1500), 0);  // and the window then runs on to the end
    for (std::uint32_t i = 1500; i < 5000; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(c_fgetc_(xr), -1);
}

TEST_F(XferBuffer, RefillAfterAShortWindowCopiesOnlyWhatTheBufferHolds) {
    // Repositioned 10 bytes before the end: the window holds 10 bytes when
    // it runs out, fewer than the 1024 of history.
    XferRecord* xr = send_record(5000, 2048);
    ASSERT_EQ(fseekbuf_(xr, 4990), 0);
    for (std::uint32_t i = 4990; i < 5000; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(c_fgetc_(xr), -1);
    EXPECT_EQ(xr->valid, 11);  // loaded from 4989, one byte of history

    // A first read shorter than the buffer (the file shrank after its size
    // was taken).
    ASSERT_EQ(funload(0, "send.bin"), 0);
    xr = send_record(3000, 2048);
    std::filesystem::resize_file("send.bin", 500);
    for (std::uint32_t i = 0; i < 500; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(c_fgetc_(xr), -1);
}

TEST_F(XferBuffer, LargeBuffersReadWhole) {
    // Counts above 32767 do not fit the file wrappers' 16-bit results.
    XferRecord* xr = send_record(50000, 60000);
    ASSERT_EQ(xr->buffer_size, 60000);
    for (std::uint32_t i = 0; i < 50000; ++i) ASSERT_EQ(c_fgetc_(xr), pattern_byte(i)) << i;
    EXPECT_EQ(c_fgetc_(xr), -1);
}

TEST_F(XferBuffer, UnopenableFileGivesNoFileOnEveryRead) {
    XferRecord* xr = send_record(100, 2048);
    std::filesystem::remove("send.bin");
    EXPECT_EQ(c_fgetc_(xr), ERR_NO_FILE);
    EXPECT_EQ(c_fpeekc_(xr), ERR_NO_FILE);
    EXPECT_EQ(xr->load_state, XR_LOAD_NEEDED);
    write_file("send.bin", pattern(100));  // a later read tries again
    EXPECT_EQ(c_fgetc_(xr), pattern_byte(0));
}

// A read that fails is not the end of the file: the first load or a refill
// that fails gives ERR_NO_FILE, on that call and every later one.
TEST_F(XferBuffer, FailedReadIsNeverTheEndOfTheFile) {
    for (const std::uint32_t failing_read : {1u, 2u}) {
        SCOPED_TRACE("read " + std::to_string(failing_read) + " fails");
        XferRecord* xr = send_record(5000, 2048);
        call_faults::Injector faults;
        faults.arm(failing_read + 1);  // the open comes first
        std::uint32_t delivered = 0;
        std::int16_t c = 0;
        while ((c = c_fgetc_(xr)) >= 0) ASSERT_EQ(c, pattern_byte(delivered++));
        EXPECT_EQ(c, ERR_NO_FILE);
        EXPECT_EQ(delivered, (failing_read - 1) * 2048u);
        EXPECT_EQ(c_fpeekc_(xr), ERR_NO_FILE);
        EXPECT_EQ(xr->load_state, XR_LOAD_FAILED);
        EXPECT_EQ(funload(0, "send.bin"), 0);
    }
}

// c_fgetn_ copies runs out of the window: it must deliver what the same
// number of c_fgetc_ calls would, and leave the window as they do, across
// refills, the end of the file and a failed read.
TEST_F(XferBuffer, BlockReadDeliversWhatByteReadsWould) {
    struct Row {
        const char* name;
        std::uint32_t size;
        std::uint16_t request;
        std::uint32_t failing_read;  // 0: none
        std::vector<std::uint16_t> chunks;
    };
    const Row rows[] = {
        {"empty file", 0, 2048, 0, {10, 10}},
        {"whole file, end inside a chunk", 100, 8192, 0, {40, 40, 40, 5}},
        {"refills at chunk ends", 5000, 2048, 0, {1024, 1024, 1024, 1024, 1024, 1024}},
        {"refills inside chunks", 5000, 2048, 0, {1000, 1, 2047, 3000, 7}},
        {"first load fails", 5000, 2048, 1, {100, 100}},
        {"a refill fails", 5000, 2048, 2, {1500, 1500, 1500}},
    };
    struct Step {
        std::vector<std::uint8_t> bytes;
        std::int16_t stop;
        std::ptrdiff_t position;
        std::uint16_t valid, load_state;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Step> steps[2];
        for (const bool block : {false, true}) {
            XferRecord* xr = send_record(row.size, row.request);
            call_faults::Injector faults;
            if (row.failing_read != 0) faults.arm(row.failing_read + 1);  // the open comes first
            for (const std::uint16_t n : row.chunks) {
                Step s{std::vector<std::uint8_t>(n), 0, 0, 0, 0};
                std::uint16_t got = 0;
                if (block) {
                    got = c_fgetn_(xr, s.bytes.data(), n, &s.stop);
                } else {
                    while (got < n) {
                        const std::int16_t c = c_fgetc_(xr);
                        if (c < 0) {
                            s.stop = c;
                            break;
                        }
                        s.bytes[got++] = static_cast<std::uint8_t>(c);
                    }
                }
                s.bytes.resize(got);
                s.position = xr->position - xr->buffer;
                s.valid = xr->valid;
                s.load_state = xr->load_state;
                steps[block].push_back(s);
            }
            EXPECT_EQ(funload(0, "send.bin"), 0);
        }
        ASSERT_EQ(steps[0].size(), steps[1].size());
        for (std::size_t i = 0; i < steps[0].size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            EXPECT_EQ(steps[1][i].bytes, steps[0][i].bytes);
            EXPECT_EQ(steps[1][i].stop, steps[0][i].stop);
            EXPECT_EQ(steps[1][i].position, steps[0][i].position);
            EXPECT_EQ(steps[1][i].valid, steps[0][i].valid);
            EXPECT_EQ(steps[1][i].load_state, steps[0][i].load_state);
        }
    }
}

TEST_F(XferBuffer, SendBufferSizedAgainstFreeMemory) {
    struct Row {
        std::size_t heap_limit;  // 0: no limit
        std::uint16_t request;
        std::int16_t status;
        std::uint16_t size;  // when made
    };
    const Row rows[] = {
        {0, 100, 0, 2048},
        {0, 2048, 0, 2048},
        {0, 65535, 0, 65534 - 256},
        {memavail_step(25), 60000, 0, memavail_step(25) - 256},  // 39934 free -> 39678
        {memavail_step(25), 8192, 0, 8192},
        {memavail_step(62), 100, ERR_NO_MEMORY, 0},  // 2046 free: 1790 available
    };
    write_file("send.bin", pattern(10));
    for (const Row& r : rows) {
        ASSERT_EQ(fqueue(0, "send.bin"), 0);
        vpc::set_heap_limit(r.heap_limit);
        XferRecord* xr = a_queue[0];
        EXPECT_EQ(fmakebuf_(xr, r.request), r.status) << "request " << r.request;
        if (r.status == 0) {
            EXPECT_EQ(xr->buffer_size, r.size) << "request " << r.request;
        }
        EXPECT_EQ(xr->buffer == nullptr, r.status != 0);
        vpc::set_heap_limit(0);
        EXPECT_EQ(funload(0, "send.bin"), 0);
        EXPECT_EQ(xr->buffer, nullptr);
    }
}

TEST_F(XferBuffer, MakeBufferRefusals) {
    EXPECT_EQ(fmakebuf_(nullptr, 2048), ERR_NO_FILE);
    XferRecord* xr = send_record(10, 2048);
    EXPECT_EQ(fmakebuf_(xr, 2048), ERR_NO_MEMORY);  // it has one already
    ffreebuf_(xr);
    std::filesystem::remove("send.bin");
    EXPECT_EQ(fmakebuf_(xr, 2048), -1);  // no status
    EXPECT_EQ(ffreebuf_(nullptr), 0);
    EXPECT_EQ(funload(9, "send.bin"), -1);  // no queue
}

TEST_F(XferBuffer, UnloadClosesAndUnqueues) {
    write_file("two.bin", pattern(4));
    XferRecord* xr = send_record(10, 2048);
    ASSERT_EQ(fqueue(0, "two.bin"), 0);
    ASSERT_EQ(c_fgetc_(xr), pattern_byte(0));
    EXPECT_NE(xr->handle, 0u);
    EXPECT_EQ(funload(0, xr->name), 0);
    EXPECT_EQ(xr->name, nullptr);  // it lived in the entry just freed
    EXPECT_EQ(xr->current, nullptr);
    EXPECT_EQ(xr->handle, 0u);
    EXPECT_EQ(xr->buffer, nullptr);
    EXPECT_EQ(xr->count, 1);
    EXPECT_STREQ(xr->head->name, "two.bin");
    ASSERT_EQ(fmakebuf_(xr, 2048), 0);  // the next file
    EXPECT_STREQ(xr->name, "two.bin");
    EXPECT_EQ(c_fgetc_(xr), pattern_byte(0));
}

// ---- receive side ---------------------------------------------------------------

// A port record whose driver slots log the modem-control lines, and with each
// change the size the receive file had then.
struct LineLog {
    std::vector<std::string> events;
    std::int16_t rts = 1, dtr = 1;
};
LineLog* g_log = nullptr;

std::int16_t log_set(hPORT, std::int16_t id, std::int16_t value) {
    const char* line = id == UPARM_RTS ? "RTS" : id == UPARM_DTR ? "DTR" : "?";
    (id == UPARM_RTS ? g_log->rts : g_log->dtr) = value;
    std::error_code ec;
    const auto size = std::filesystem::file_size("recv.bin", ec);
    g_log->events.push_back(std::string(line) + "=" + std::to_string(value) + "@" +
                            std::to_string(ec ? 0 : size));
    return 0;
}
std::int16_t log_get(hPORT, std::int16_t id) {
    if (id == UPARM_RTS) return g_log->rts;
    if (id == UPARM_DTR) return g_log->dtr;
    return -1;
}

struct Events {
    std::vector<std::pair<std::int16_t, std::intptr_t>> seen;
};
Events* g_events = nullptr;
std::int16_t record_event(hPORT, std::int16_t code, std::intptr_t value) {
    g_events->seen.emplace_back(code, value);
    return 0;
}

class XferReceive : public XferBuffer {
protected:
    void SetUp() override {
        XferBuffer::SetUp();
        port_ = port_alloc();
        ASSERT_NE(port_, nullptr);
        port_->drv_set = log_set;
        port_->drv_get = log_get;
        g_log = &log_;
        g_events = &events_;
        xr_ = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
        ASSERT_NE(xr_, nullptr);
        xr_->callback = record_event;
        port_->xfer = xr_;
    }
    void TearDown() override {
        if (xr_->handle != 0) (void)vdx_file_close_(xr_->handle);
        ffreebuf_(xr_);
        pc_free(xr_);
        port_->xfer = nullptr;
        port_free(port_);
        g_log = nullptr;
        g_events = nullptr;
        XferBuffer::TearDown();
    }
    void open_receive_file() {
        xr_->handle = vdx_file_open_("recv.bin", VF_RECEIVE);
        ASSERT_NE(xr_->handle, 0u);
    }
    std::int16_t put_pattern(std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            if (std::int16_t rc = c_fputc_(port_, pattern_byte(i)); rc != 0) return rc;
        }
        return 0;
    }

    hPORT port_ = nullptr;
    XferRecord* xr_ = nullptr;
    LineLog log_;
    Events events_;
};

TEST_F(XferReceive, ReceiveBufferSizedAgainstFreeMemory) {
    struct Row {
        std::size_t heap_limit;
        std::uint16_t request;
        std::int16_t status;
        std::uint16_t size;
    };
    const Row rows[] = {
        {0, 100, 0, 2048},
        {0, 8192, 0, 8192},
        {0, 65535, 0, 65534 - 256},
        {memavail_step(61), 8192, 0, memavail_step(61) - 256},  // 3070 free -> 2814
        {memavail_step(61), 2000, 0, 2048},
        {memavail_step(62), 100, -1, 0},  // 2046 free: below the floor of 2304
    };
    for (const Row& r : rows) {
        vpc::set_heap_limit(r.heap_limit);
        EXPECT_EQ(c_calloc_(xr_, r.request), r.status) << "request " << r.request;
        vpc::set_heap_limit(0);
        if (r.status == 0) {
            EXPECT_EQ(xr_->buffer_size, r.size) << "request " << r.request;
            EXPECT_EQ(xr_->position, xr_->buffer);
            EXPECT_EQ(xr_->flush_mark, xr_->buffer + r.size - 1024);
        } else {
            EXPECT_EQ(xr_->buffer, nullptr);
        }
        ffreebuf_(xr_);
    }
}

TEST_F(XferReceive, BytesAreWrittenOutPastTheFlushMark) {
    ASSERT_EQ(c_calloc_(xr_, 2048), 0);
    open_receive_file();
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(c_fputc_(port_, pattern_byte(i)), 0);
    EXPECT_EQ(read_file("recv.bin").size(), 0u);
    ASSERT_EQ(c_fputc_(port_, pattern_byte(1024)), 0);  // passes the mark
    EXPECT_EQ(read_file("recv.bin").size(), 1025u);
    EXPECT_EQ(xr_->position, xr_->buffer);

    for (std::uint32_t i = 1025; i < 5000; ++i) ASSERT_EQ(c_fputc_(port_, pattern_byte(i)), 0);
    ASSERT_EQ(c_fwrite_(port_), 0);
    EXPECT_EQ(c_fwrite_(port_), 0);  // nothing left: nothing written
    EXPECT_EQ(read_file("recv.bin"), pattern(5000));
    EXPECT_TRUE(events_.seen.empty());
}

// A block stored at once (c_fputs_) does what storing it byte by byte does:
// the same results block by block, the same file, the same events and the
// same position afterwards, around the flush mark and the buffer's end and
// through a disk that fills up.
TEST_F(XferReceive, BlockStoreMatchesByteByByte) {
    struct Row {
        const char* name;
        std::uint16_t request;
        std::int64_t disk_limit;  // negative: none
        std::vector<std::uint16_t> blocks;
    };
    const Row rows[] = {
        {"small", 2048, -1, {1, 2, 3, 1000}},
        {"at_the_mark", 2048, -1, {1024, 1, 1023, 1025}},
        {"across_the_mark", 2048, -1, {1000, 1000, 3000, 5}},
        {"larger_than_the_buffer", 2048, -1, {5000, 4096, 1}},
        {"empty_blocks", 4096, -1, {0, 3072, 0, 3073}},
        {"disk_full", 2048, 1500, {1024, 1024, 1024, 1024}},
    };
    struct Outcome {
        std::vector<std::int16_t> results;
        std::vector<std::uint8_t> file;
        std::size_t events;
        std::ptrdiff_t position;
    };
    auto run = [&](const Row& r, bool by_byte) {
        Outcome o;
        (void)std::remove("recv.bin");
        EXPECT_EQ(c_calloc_(xr_, r.request), 0);
        open_receive_file();
        vpc::set_disk_write_limit(r.disk_limit);
        events_.seen.clear();
        std::uint32_t next = 0;
        for (const std::uint16_t n : r.blocks) {
            std::vector<std::uint8_t> block(n);
            for (auto& b : block) b = static_cast<std::uint8_t>(pattern_byte(next++));
            std::int16_t rc = 0;
            if (by_byte) {
                for (std::uint16_t i = 0; i < n && rc == 0; ++i) rc = c_fputc_(port_, block[i]);
            } else {
                rc = c_fputs_(port_, block.data(), n);
            }
            o.results.push_back(rc);
        }
        o.position = xr_->position - xr_->buffer;
        o.results.push_back(c_fwrite_(port_));  // what is left
        vpc::set_disk_write_limit(-1);
        (void)vdx_file_close_(xr_->handle);
        xr_->handle = 0;
        o.file = read_file("recv.bin");
        o.events = events_.seen.size();
        ffreebuf_(xr_);
        return o;
    };
    for (const Row& r : rows) {
        const Outcome bytes = run(r, true), block = run(r, false);
        EXPECT_EQ(block.results, bytes.results) << r.name;
        EXPECT_EQ(block.file, bytes.file) << r.name;
        EXPECT_EQ(block.events, bytes.events) << r.name;
        EXPECT_EQ(block.position, bytes.position) << r.name;
        std::size_t total = 0;
        for (const std::uint16_t n : r.blocks) total += n;
        if (r.disk_limit < 0) {
            EXPECT_EQ(bytes.file.size(), total) << r.name;
        }
    }
    EXPECT_EQ(c_fputs_(port_, nullptr, 0), 0);
    std::uint8_t b = 'x';
    EXPECT_EQ(c_fputs_(port_, &b, 1), XFER_WRITE_ERROR);  // a record without a receive buffer
}

// A write that stores fewer bytes than it was given: the disk is full, and
// the result says so (the event is the write error's, as for any failure).
TEST_F(XferReceive, ShortWriteIsADiskFull) {
    ASSERT_EQ(c_calloc_(xr_, 2048), 0);
    open_receive_file();
    vpc::set_disk_write_limit(1000);
    EXPECT_EQ(put_pattern(1025), XFER_DISK_FULL);
    ASSERT_EQ(events_.seen.size(), 1u);
    EXPECT_EQ(events_.seen[0], std::make_pair(XFER_WRITE_ERROR, std::intptr_t{0}));
    EXPECT_EQ(xr_->position, xr_->buffer);  // emptied all the same
}

TEST_F(XferReceive, NoFileOrNoBufferIsAWriteError) {
    ASSERT_EQ(c_calloc_(xr_, 2048), 0);
    EXPECT_EQ(put_pattern(1025), XFER_WRITE_ERROR);  // no file was opened
    EXPECT_EQ(events_.seen.size(), 1u);
    ffreebuf_(xr_);
    EXPECT_EQ(c_fputc_(port_, 'x'), XFER_WRITE_ERROR);  // a record without a receive buffer
    EXPECT_EQ(c_fwrite_(port_), 0);
}

TEST_F(XferReceive, RemoteIsHeldOffDuringTheWrite) {
    struct Row {
        std::uint16_t flow_mode;
        std::int16_t rts_before, dtr_before;
        bool disk_full;
        std::vector<std::string> events;  // line changes, each with the file size then
        std::uint16_t flow_state = 0;     // throttled by the interrupt side meanwhile
    };
    const Row rows[] = {
        {0, 1, 1, false, {}},
        {FLOW_OBEY_CTS | FLOW_OBEY_XON, 1, 1, false, {}},
        {FLOW_THROTTLE_XOFF, 1, 1, false, {}},
        {FLOW_THROTTLE_RTS, 1, 1, false, {"RTS=0@0", "RTS=1@1500"}},
        {FLOW_THROTTLE_DTR, 1, 1, false, {"DTR=0@0", "DTR=1@1500"}},
        {FLOW_THROTTLE_RTS | FLOW_THROTTLE_DTR, 1, 1, false,
         {"RTS=0@0", "DTR=0@0", "RTS=1@1500", "DTR=1@1500"}},
        {FLOW_THROTTLE_RTS, 0, 1, false, {"RTS=0@0", "RTS=0@1500"}},  // back as it was
        {FLOW_THROTTLE_RTS, 1, 1, true, {"RTS=0@0", "RTS=1@100"}},    // restored after a failure
        // The ring passed its high water meanwhile: the line stays down until
        // the receive path has drained the ring.
        {FLOW_THROTTLE_RTS, 1, 1, false, {"RTS=0@0"}, FS_DROPPED_RTS},
        {FLOW_THROTTLE_RTS | FLOW_THROTTLE_DTR, 1, 1, false, {"RTS=0@0", "DTR=0@0", "DTR=1@1500"}, FS_DROPPED_RTS},
    };
    ASSERT_EQ(c_calloc_(xr_, 8192), 0);
    for (const Row& r : rows) {
        std::filesystem::remove("recv.bin");
        open_receive_file();
        port_->flow_mode = r.flow_mode;
        port_->flow_state = r.flow_state;
        log_ = LineLog{};
        log_.rts = r.rts_before;
        log_.dtr = r.dtr_before;
        vpc::set_disk_write_limit(r.disk_full ? 100 : -1);
        ASSERT_EQ(put_pattern(1500), 0);
        EXPECT_EQ(c_fwrite_(port_), r.disk_full ? XFER_DISK_FULL : 0);
        EXPECT_EQ(log_.events, r.events) << "flow mode " << r.flow_mode;
        (void)vdx_file_close_(xr_->handle);
        xr_->handle = 0;
    }
}

// ---- incoming-file names ----------------------------------------------------------

TEST_F(XferBuffer, FreeNamesForExistingFiles) {
    struct Row {
        const char* name;
        std::vector<const char*> existing;
        std::int16_t status;
        const char* result;
    };
    const Row rows[] = {
        {"UPDATES.ZIP", {}, 0, "UPDATES.ZIP"},
        {"UPDATES.ZIP", {"UPDATES.ZIP"}, 0, "UPDATES.DL0"},
        {"README", {"README"}, 0, "README.DL0"},
        {"A.B.C", {"A.B.C", "A.DL0"}, 0, "A.DL1"},
        {"x.tar.gz", {"x.tar.gz", "x.DL0", "x.DL1", "x.DL2"}, 0, "x.DL3"},
        {"sub.d/UPDATES.ZIP", {"sub.d/UPDATES.ZIP"}, 0, "sub.d/UPDATES.DL0"},
        {"F.TXT",
         {"F.TXT", "F.DL0", "F.DL1", "F.DL2", "F.DL3", "F.DL4", "F.DL5", "F.DL6", "F.DL7", "F.DL8",
          "F.DL9"},
         -1, "F.DL9"},
    };
    std::filesystem::create_directory("sub.d");
    for (const Row& r : rows) {
        for (const char* e : r.existing) write_file(e, {1});
        char field[XFER_NAME_FIELD] = {};
        std::strncpy(field, r.name, sizeof field - 1);
        EXPECT_EQ(fmodname(field), r.status) << r.name;
        EXPECT_STREQ(field, r.result) << r.name;
        for (const char* e : r.existing) std::filesystem::remove(e);
    }
}

TEST_F(XferBuffer, LongNamesStayTerminatedInTheirField) {
    for (std::size_t length : {75u, 76u, 79u}) {
        std::string name(length, 'n');
        write_file(name, {1});
        // An 80-byte field with guard bytes behind it.
        char area[XFER_NAME_FIELD + 8];
        std::memset(area, '#', sizeof area);
        std::memcpy(area, name.c_str(), length + 1);
        ASSERT_EQ(fmodname(area), 0) << length;
        const std::string got(area);
        if (length < XFER_DL_NAME_LIMIT) {
            EXPECT_EQ(got, name + ".DL0");
        } else {
            EXPECT_EQ(got, name.substr(0, length - 1) + "0");
        }
        for (std::size_t i = XFER_NAME_FIELD; i < sizeof area; ++i) EXPECT_EQ(area[i], '#') << length;
        std::filesystem::remove(name);
    }
}

TEST(XferNames, DefaultReceiveName) { EXPECT_STREQ(ftempname, "temp0000.$$$"); }

}  // namespace
