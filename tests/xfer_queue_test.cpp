// File queues and protocol dispatch: fqueue, funqueue, fsend, freceive.
#include <gtest/gtest.h>

#include <string>

#include "support/xfer_files.h"
#include "vpc/machine/machine.h"
#include "xfer/xfer.h"

namespace {

using xfer_test::ScratchDir;
using xfer_test::write_file;

// Drives the file queues and the send and receive entry points against a simulated machine,
// checking return codes together with what is left in a_queue and on the port. Each test starts
// with three small files in a scratch directory and a fresh port, fills a queue slot with fqueue,
// then removes entries or hands the slot to fsend. The table is shared by all tests, so the
// teardown has to empty it.
class XferQueue : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        dir_ = std::make_unique<ScratchDir>();
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(name, {1, 2, 3});
        port_ = port_alloc();
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override {
        // a_queue outlives the fixture, so a record left here would show up in the next test. The
        // entries hang off the record's head and must go before the record. Queues and port are
        // released while the machine still exists.
        for (auto& q : a_queue) {
            if (q != nullptr) {
                if (q->head != nullptr) (void)ll_delete_list(&q->head->link);
                pc_free(q);
                q = nullptr;
            }
        }
        port_free(port_);
        dir_.reset();
        machine_.reset();
    }

    // Joins the names in list order, so one comparison checks both content and order; a record
    // without a head gives "".
    static std::string names(const XferRecord* xr) {
        std::string s;
        for (const XferQueueEntry* e = xr->head; e != nullptr; e = xq_next(e)) {
            if (!s.empty()) s += ',';
            s += e->name;
        }
        return s;
    }

    std::unique_ptr<vpc::Machine> machine_;
    std::unique_ptr<ScratchDir> dir_;
    hPORT port_ = nullptr;
};

TEST_F(XferQueue, MissingFileIsRefusedAndCreatesNoQueue) {
    EXPECT_EQ(fqueue(3, "missing.txt"), ERR_NO_FILE);
    EXPECT_EQ(a_queue[3], nullptr);
}

TEST_F(XferQueue, NamesLongerThanTheEntryAreRefused) {
    // Both files exist, so the refusal can only come from the length: XFER_MAX_QUEUED_NAME
    // characters pass, one more does not.
    const std::string fits(XFER_MAX_QUEUED_NAME, 'n');
    const std::string too_long(XFER_MAX_QUEUED_NAME + 1, 'n');
    write_file(fits, {1});
    write_file(too_long, {1});
    EXPECT_EQ(fqueue(0, too_long.c_str()), ERR_NAME_TOO_LONG);
    EXPECT_EQ(a_queue[0], nullptr);
    EXPECT_EQ(fqueue(0, nullptr), ERR_NAME_TOO_LONG);
    ASSERT_EQ(fqueue(0, fits.c_str()), 0);
    EXPECT_EQ(a_queue[0]->head->name, fits);
}

TEST_F(XferQueue, QueueNumbersOutsideTheTableAreRefused) {
    // XFER_QUEUES is the first index past the table. fqueue answers -1 for a bad number, while
    // funqueue and fsend answer as if the queue held nothing.
    EXPECT_EQ(fqueue(XFER_QUEUES, "a.txt"), -1);
    EXPECT_EQ(fqueue(-1, "a.txt"), -1);
    EXPECT_EQ(funqueue(XFER_QUEUES, "a.txt"), ERR_NO_FILE);
    EXPECT_EQ(fsend(port_, XFER_QUEUES, XFER_PROTO_ZMODEM, 8192, nullptr), ERR_NO_FILE);
}

TEST_F(XferQueue, SameNameTwiceIsQueuedTwiceAndUnqueuedFirstFirst) {
    ASSERT_EQ(fqueue(1, "a.txt"), 0);
    ASSERT_EQ(fqueue(1, "b.txt"), 0);
    ASSERT_EQ(fqueue(1, "a.txt"), 0);
    EXPECT_EQ(a_queue[1]->count, 3);
    EXPECT_EQ(names(a_queue[1]), "a.txt,b.txt,a.txt");
    EXPECT_EQ(funqueue(1, "A.TXT"), 0);  // letter case is ignored
    EXPECT_EQ(names(a_queue[1]), "b.txt,a.txt");
    EXPECT_EQ(a_queue[1]->count, 2);
}

TEST_F(XferQueue, UnqueueOfTheHeadPromotesTheSecondEntry) {
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) ASSERT_EQ(fqueue(2, n), 0);
    // Taken before the removal, so the check below proves that the same entry becomes the head,
    // not a copy of it.
    XferQueueEntry* second = xq_next(a_queue[2]->head);
    ASSERT_EQ(funqueue(2, "a.txt"), 0);
    EXPECT_EQ(a_queue[2]->head, second);
    // A back link left in place would still point at the removed entry.
    EXPECT_EQ(second->link.prev, nullptr);
    EXPECT_EQ(a_queue[2]->count, 2);
    ASSERT_EQ(funqueue(2, "c.txt"), 0);  // a middle/last entry goes through the list call
    EXPECT_EQ(names(a_queue[2]), "b.txt");
    EXPECT_EQ(second->link.next, nullptr);
}

TEST_F(XferQueue, UnqueueRefusals) {
    EXPECT_EQ(funqueue(4, "a.txt"), ERR_NO_FILE);  // no queue
    ASSERT_EQ(fqueue(4, "a.txt"), 0);
    EXPECT_EQ(funqueue(4, nullptr), ERR_NO_FILE);
    EXPECT_EQ(funqueue(4, "b.txt"), ERR_NO_FILE);  // not queued
    EXPECT_EQ(funqueue(4, "a.txt"), 0);
    EXPECT_EQ(funqueue(4, "a.txt"), ERR_NO_FILE);  // queue now empty
}

TEST_F(XferQueue, UnknownProtocolFailsAndStillConsumesTheQueue) {
    ASSERT_EQ(fqueue(5, "a.txt"), 0);
    ASSERT_EQ(fqueue(5, "b.txt"), 0);
    // No engine serves 111. The slot and the port both end up without a record, so a retry has to
    // queue the files again.
    EXPECT_EQ(fsend(port_, 5, 111, 8192, nullptr), -1);
    EXPECT_EQ(a_queue[5], nullptr);
    EXPECT_EQ(port_->xfer, nullptr);
    EXPECT_EQ(port_->queue_index, 5);
}

TEST_F(XferQueue, SendWithoutQueueOrFiles) {
    // No record at all gives ERR_NO_FILE directly; a record without entries gives -1, with
    // ERR_NO_FILE in xfer_result.
    EXPECT_EQ(fsend(port_, 6, XFER_PROTO_ZMODEM, 8192, nullptr), ERR_NO_FILE);

    ASSERT_EQ(fqueue(6, "a.txt"), 0);
    ASSERT_EQ(funqueue(6, "a.txt"), 0);
    XferRecord* emptied = a_queue[6];
    // A marker different from 6: still finding 9 afterwards shows that this refusal leaves the
    // index alone, unlike the unknown protocol, which leaves its queue number there.
    port_->queue_index = 9;
    EXPECT_EQ(fsend(port_, 6, XFER_PROTO_ZMODEM, 8192, nullptr), -1);
    EXPECT_EQ(port_->xfer_result, ERR_NO_FILE);
    EXPECT_EQ(a_queue[6], emptied);  // the empty record stays ...
    EXPECT_EQ(port_->queue_index, 9);
    ASSERT_EQ(fqueue(6, "b.txt"), 0);  // ... and takes the next file
    EXPECT_EQ(a_queue[6], emptied);
    EXPECT_EQ(names(emptied), "b.txt");
    EXPECT_EQ(emptied->count, 1);
}

TEST_F(XferQueue, ReceiveWithAnUnknownProtocolSucceedsEmptyHanded) {
    kbd_clear_ = 0;
    EXPECT_EQ(freceive(port_, 99, 8192, nullptr), 0);
    EXPECT_EQ(port_->xfer, nullptr);
    EXPECT_EQ(kbd_clear_, 0);
}

TEST_F(XferQueue, ReceiveReplacesARecordLeftOnThePort) {
    auto* stale = static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord)));
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(c_calloc_(stale, 4096), 0);
    port_->xfer = stale;  // freed by freceive (the leak checker sees it otherwise)
    // Protocol 99 has no engine, so no new record takes the stale one's place and the port must
    // end with null.
    EXPECT_EQ(freceive(port_, 99, 8192, nullptr), 0);
    EXPECT_EQ(port_->xfer, nullptr);
}

TEST_F(XferQueue, OutOfMemory) {
    vpc::fail_next_allocations(1);  // the record
    EXPECT_EQ(fqueue(7, "a.txt"), ERR_NO_MEMORY);
    EXPECT_EQ(a_queue[7], nullptr);

    // A queue whose last entry was removed has a record but no head: when
    // the entry for it cannot be made, the record goes too.
    ASSERT_EQ(fqueue(7, "a.txt"), 0);
    ASSERT_EQ(funqueue(7, "a.txt"), 0);
    // The record already exists, so the single failure hits the entry instead.
    vpc::fail_next_allocations(1);
    EXPECT_EQ(fqueue(7, "b.txt"), ERR_NO_MEMORY);
    EXPECT_EQ(a_queue[7], nullptr);

    ASSERT_EQ(fqueue(7, "a.txt"), 0);
    vpc::fail_next_allocations(1);  // the second entry
    EXPECT_EQ(fqueue(7, "b.txt"), ERR_NO_MEMORY);
    EXPECT_EQ(names(a_queue[7]), "a.txt");  // the queue with its files survives

    vpc::fail_next_allocations(1);  // the receive record
    EXPECT_EQ(freceive(port_, XFER_PROTO_ZMODEM, 8192, nullptr), ERR_NO_MEMORY);
    EXPECT_EQ(port_->xfer, nullptr);
    // Unlike the one-shot failures above, the limit stays in force until it is set back to 0.
    vpc::set_heap_limit(2000);  // too little for any receive buffer
    EXPECT_EQ(freceive(port_, XFER_PROTO_ZMODEM, 8192, nullptr), ERR_NO_MEMORY);
    EXPECT_EQ(port_->xfer, nullptr);
    vpc::set_heap_limit(0);
}

TEST_F(XferQueue, EngineTableServesOnlyProtocolNumbers) {
    // Includes 99 and 111, which the tests above rely on being unserved.
    for (std::int16_t p : {0, 1, 99, 111, -1}) {
        EXPECT_FALSE(xfer_engine_built(p)) << p;
        EXPECT_EQ(xfer_engine_set(port_, p, XPARM_INIT, 0), -1) << p;
    }
}

}  // namespace
