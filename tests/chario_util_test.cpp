// Lists, file wrappers, free space, largest heap block and the idle hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace {

// Exercises the helper routines on a simulated PC that the fixture builds afresh for each test.
// Items carrying a link are chained to check the list calls, the file calls work on real files in
// a temporary directory, and the disk and heap figures are first set on the simulated machine and
// then read back through the calls under test. The file fixture builds on the plain one, so its
// machine exists before the directory is made.
struct Item {
    // Must stay the first member: the list calls return Link pointers, and the test casts them
    // straight back to Item.
    Link link;
    int value;
};

// Assigns only the value. The link is left as pc_calloc delivers it, and a list call joins it to
// its neighbours.
Item* make(int value) {
    auto* it = static_cast<Item*>(pc_calloc(sizeof(Item)));
    it->value = value;
    return it;
}

class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        // Keeps the machine's clock under the control of the test.
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
    }
    std::unique_ptr<vpc::Machine> machine_;
};

TEST_F(UtilTest, Lists) {
    Item* h = make(0);
    Item* a = make(1);
    Item* b = make(2);
    EXPECT_EQ(ll_append_link(nullptr, &a->link), -1);
    ASSERT_EQ(ll_append_link(&h->link, &b->link), 0);
    // Insert places the link directly behind the given one, so "a" lands between H and B although
    // it was added last.
    ASSERT_EQ(ll_insert_link(&h->link, &a->link), 0);  // H, A, B
    EXPECT_EQ(ll_insert_link(nullptr, &a->link), -1);
    EXPECT_EQ(ll_count_links(&h->link), 3);
    EXPECT_EQ(ll_count_links(nullptr), 0);
    // Numbering starts at 0 with the given link itself, so a list of three has the numbers 0 to 2,
    // and 3 gives null.
    EXPECT_EQ(ll_find_linknum(&h->link, 0), &h->link);
    EXPECT_EQ(ll_find_linknum(&h->link, 1), &a->link);
    EXPECT_EQ(ll_find_linknum(&h->link, 2), &b->link);
    EXPECT_EQ(ll_find_linknum(&h->link, 3), nullptr);
    EXPECT_EQ(ll_find_linknum(nullptr, 0), nullptr);
    EXPECT_EQ(ll_find_link(&h->link, &b->link), &b->link);
    EXPECT_EQ(ll_find_link(&a->link, &h->link), nullptr) << "only forward from the given link";
    EXPECT_EQ(b->link.prev, &a->link);

    // H has no predecessor. It is refused with -1 and the list stays whole, whereas a null link
    // counts as success.
    EXPECT_EQ(ll_delete_link(&h->link), -1) << "a first link is not removed this way";
    EXPECT_EQ(ll_count_links(&h->link), 3);
    EXPECT_EQ(ll_delete_link(nullptr), 0);
    EXPECT_EQ(ll_delete_link(&a->link), 0);  // H, B
    // Both directions must be mended when a middle link goes: H's next and B's prev.
    EXPECT_EQ(h->link.next, &b->link);
    EXPECT_EQ(b->link.prev, &h->link);
    EXPECT_EQ(reinterpret_cast<Item*>(ll_find_linknum(&h->link, 1))->value, 2);
    EXPECT_EQ(ll_delete_list(&h->link), 0);
    EXPECT_EQ(ll_delete_list(nullptr), 0);
}

class FileTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char tmpl[] = "/tmp/chario_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// A handle of 0 means that the open failed, so valid handles are never 0.
TEST_F(FileTest, OpenModesReadWriteSeekStatDelete) {
    const std::string name = path("order.txt");
    EXPECT_EQ(vdx_file_open_(name.c_str(), VF_SEND), 0u) << "missing file, read-only";
    EXPECT_EQ(vdx_file_open_(name.c_str(), VF_UPDATE), 0u) << "missing file, no create";
    FHANDLE fh = vdx_file_open_(name.c_str(), VF_RECEIVE);
    ASSERT_NE(fh, 0u) << "created";
    EXPECT_EQ(vdx_file_write_(fh, "hello world", 11), 11);
    EXPECT_EQ(vdx_file_seek_(fh, 6, 0), 6);
    char buf[16] = {};
    // Sixteen bytes are asked for and five are left after offset 6. The buffer was zeroed, so the
    // text ends in a NUL for the string comparison.
    EXPECT_EQ(vdx_file_read_(fh, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(vdx_file_read_(fh, buf, sizeof buf), 0) << "end of file";
    // The last argument picks the origin, 0 for the start and 2 for the end: 11 - 5 = 6.
    EXPECT_EQ(vdx_file_seek_(fh, -5, 2), 6);
    EXPECT_EQ(vdx_file_close_(fh), 0);

    fh = vdx_file_open_(name.c_str(), VF_RECEIVE);
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(vdx_file_seek_(fh, 0, 2), 11) << "create does not truncate";
    EXPECT_EQ(vdx_file_close_(fh), 0);

    fh = vdx_file_open_(name.c_str(), VF_RESUME);
    ASSERT_NE(fh, 0u);
    // No seek comes first. The file holds 11 bytes, so a size of 12 shows that the byte was added
    // and not written over the first one.
    EXPECT_EQ(vdx_file_write_(fh, "!", 1), 1);
    EXPECT_EQ(vdx_file_close_(fh), 0);
    vdx_stat_t st{};
    ASSERT_EQ(vdx_file_stat_(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12) << "append mode writes at the end";
    EXPECT_GT(st.st_modtime, 0u);

    fh = vdx_file_open_(name.c_str(), VF_SEND);
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(vdx_file_write_(fh, "x", 1), -1) << "read-only";
    EXPECT_EQ(vdx_file_close_(fh), 0);

    EXPECT_EQ(vdx_file_delete_(name.c_str()), 0);
    EXPECT_EQ(vdx_file_delete_(name.c_str()), -1);
    EXPECT_EQ(vdx_file_stat_(name.c_str(), &st), -1);
    EXPECT_EQ(vdx_file_close_(0), -1);
}

TEST_F(FileTest, LargeReadCountIsAnUnsignedWord) {
    const std::string name = path("big.bin");
    FHANDLE fh = vdx_file_open_(name.c_str(), VF_RECEIVE);
    ASSERT_NE(fh, 0u);
    std::string block(40000, 'z');
    // 40000 is above 32767 and would read as -25536 in a signed 16-bit result, so a caller can't
    // take every negative value for an error. The cast compares it as an unsigned word.
    EXPECT_EQ(static_cast<std::uint16_t>(vdx_file_write_(fh, block.data(), 40000)), 40000);
    EXPECT_EQ(vdx_file_seek_(fh, 0, 0), 0);
    EXPECT_EQ(static_cast<std::uint16_t>(vdx_file_read_(fh, block.data(), 40000)), 40000);
    EXPECT_EQ(vdx_file_close_(fh), 0);
}

// The product of what DOS reports, capped at the largest 32-bit result.
std::int64_t dos_free_bytes(int drive) {
    std::uint16_t spc = 0, clusters = 0, bps = 0;
    pc_dos_diskfree(drive, &spc, &clusters, &bps);
    // The first factor is widened so that the whole product is formed in 64 bits. Three 16-bit
    // values can exceed 32 bits.
    const std::int64_t bytes = std::int64_t{spc} * clusters * bps;
    return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : bytes;
}

TEST_F(UtilTest, FreeSpace) {
    vpc::set_disk_free(123456);
    EXPECT_EQ(dfree(0), dos_free_bytes(0));
    EXPECT_GT(dfree(0), 100000);
    // Space is reported in whole clusters, so the figure may fall somewhat short of the amount set
    // but may not exceed it.
    EXPECT_LE(dfree(0), 123456);
    vpc::set_disk_free(std::int64_t{1} << 40);
    EXPECT_EQ(dfree(0), dos_free_bytes(0));
    EXPECT_GT(dfree(0), 0x7F000000) << "a huge figure stays huge and never goes negative";
    vpc::set_disk_free(-1);
    EXPECT_EQ(dfree(27), -1) << "no such drive";
}

TEST_F(UtilTest, LargestHeapBlock) {
    // One byte less than the next larger step, 65534 - 24 * 1024 = 40958, so that one just fails
    // and 39934 is the first that fits.
    vpc::set_heap_limit(40957);
    EXPECT_EQ(memavail(), 39934) << "65534 minus 25 steps of 1024";
    // 65534 - 63 * 1024 = 1022 is the smallest step. A limit of 1000 lies below it and gives 0,
    // although some memory is left.
    vpc::set_heap_limit(1022);
    EXPECT_EQ(memavail(), 1022);
    vpc::set_heap_limit(1000);
    EXPECT_EQ(memavail(), 0);
    // A limit of 0 does not mean an empty heap: the largest step is granted.
    vpc::set_heap_limit(0);
    EXPECT_EQ(memavail(), 65534);
}

TEST_F(UtilTest, IdleHook) { EXPECT_EQ(events_do(), 0); }

}  // namespace
