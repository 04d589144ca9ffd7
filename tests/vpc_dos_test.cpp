// DOS services of the virtual PC: files, free space, heap limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vpc/machine/machine.h"
#include "platform/pc.h"

namespace {

namespace fs = std::filesystem;

// Runs the file, disk space and heap calls against a live vpc::Machine, with files on the real
// host file system. Each test gets its own empty temporary directory and then its own machine,
// built with a manual clock; afterwards the machine is destroyed first, while its directory still
// exists. The tests set a limit through a vpc:: function and read its effect back through the pc_
// calls.
class DosTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vpc_dos_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The random seed in the name can repeat from run to run, so files left by an aborted run
        // are removed before the directory is made again.
        fs::remove_all(dir);
        fs::create_directories(dir);
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine = std::make_unique<vpc::Machine>(cfg);
    }
    void TearDown() override {
        machine.reset();
        fs::remove_all(dir);
    }
    std::string path(const char* name) const { return (dir / name).string(); }

    fs::path dir;
    std::unique_ptr<vpc::Machine> machine;
};

TEST_F(DosTest, OpenFlagsReadWriteSeekStat) {
    std::string a = path("A.TXT");
    EXPECT_EQ(pc_dos_open(a.c_str(), PC_O_RDONLY), -1) << "absent file";
    int h = pc_dos_open(a.c_str(), PC_O_WRONLY | PC_O_CREAT | PC_O_TRUNC | PC_O_BINARY);
    ASSERT_GE(h, 1);
    EXPECT_EQ(pc_dos_write(h, "hello world", 11), 11);
    // Whence 1 counts from the current position, so a move of 0 just reports the offset: 11 after
    // the write.
    EXPECT_EQ(pc_dos_seek(h, 0, 1), 11);
    EXPECT_EQ(pc_dos_truncate(h, 5), 0);
    // Set through the open handle, the time must still be there when the file is looked up by path
    // after the close.
    EXPECT_EQ(pc_dos_set_ftime(h, 1000000000u), 0);
    pc_stat_t st{};
    EXPECT_EQ(pc_dos_fstat(h, &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(pc_dos_close(h), 0);
    EXPECT_EQ(pc_dos_stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.mtime, 1000000000u);
    EXPECT_FALSE(st.is_dir);
    EXPECT_EQ(pc_dos_open(a.c_str(), PC_O_WRONLY | PC_O_CREAT | PC_O_EXCL), -1) << "exclusive create";

    h = pc_dos_open(a.c_str(), PC_O_WRONLY | PC_O_APPEND);
    ASSERT_GE(h, 1);
    EXPECT_EQ(pc_dos_write(h, "!!", 2), 2);
    pc_dos_close(h);
    h = pc_dos_open(a.c_str(), PC_O_RDONLY | PC_O_TEXT);
    // Zero-filled, so the 7 bytes read ("hello" cut to 5, plus "!!") are followed by a terminator
    // for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(pc_dos_read(h, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "hello!!");
    EXPECT_EQ(pc_dos_read(h, buf, sizeof buf), 0) << "end of file";
    // Whence 2 counts from the end: 7 - 2 = 5.
    EXPECT_EQ(pc_dos_seek(h, -2, 2), 5);
    pc_dos_close(h);
    EXPECT_EQ(pc_dos_stat(dir.string().c_str(), &st), 0);
    EXPECT_TRUE(st.is_dir);
}

TEST_F(DosTest, RenameDoesNotReplaceAndDeleteRemoves) {
    std::string a = path("A"), b = path("B"), c = path("C");
    for (const std::string& n : {a, b}) pc_dos_close(pc_dos_open(n.c_str(), PC_O_WRONLY | PC_O_CREAT));
    EXPECT_EQ(pc_dos_rename(a.c_str(), b.c_str()), -1) << "DOS keeps an existing target";
    EXPECT_EQ(pc_dos_rename(a.c_str(), c.c_str()), 0);
    EXPECT_EQ(pc_dos_delete(c.c_str()), 0);
    EXPECT_EQ(pc_dos_delete(c.c_str()), -1);
}

TEST_F(DosTest, WriteLimitMakesShortWrites) {
    // The limit runs down over successive writes: 8 of 10 bytes, then the last 2, then none. A
    // full disk shows as a short count, not as -1.
    vpc::set_disk_write_limit(10);
    int h = pc_dos_open(path("F").c_str(), PC_O_WRONLY | PC_O_CREAT);
    EXPECT_EQ(pc_dos_write(h, "12345678", 8), 8);
    EXPECT_EQ(pc_dos_write(h, "12345678", 8), 2) << "disk full after 10 bytes";
    EXPECT_EQ(pc_dos_write(h, "1", 1), 0);
    pc_dos_close(h);
}

// dfree's product of the three factors, as the library forms it.
std::int64_t dfree_product(int drive) {
    std::uint16_t spc = 0, clusters = 0, bps = 0;
    pc_dos_diskfree(drive, &spc, &clusters, &bps);
    if (spc == 0xFFFF) return -1;
    // The 32-bit product read as signed turns negative from 2^31 up, which the lower bounds in the
    // test below would catch.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(spc) * clusters * bps);
}

TEST_F(DosTest, FreeSpaceSaturatesAndUnknownDrives) {
    struct Row {
        std::int64_t set;
        // Inclusive bounds: whole clusters may round 100,000,000 down by up to 2048 bytes, and
        // figures beyond 32 bits must saturate between 2,000,000,000 and INT32_MAX.
        std::int64_t low, high;
    } rows[] = {{0, 0, 0},
                {1000, 1000, 1000},
                {100'000'000, 100'000'000 - 512 * 4, 100'000'000},
                {5'000'000'000, 2'000'000'000, INT32_MAX},
                {INT64_MAX, 2'000'000'000, INT32_MAX}};
    for (const Row& r : rows) {
        vpc::set_disk_free(r.set);
        std::int64_t got = dfree_product(0);
        EXPECT_GE(got, r.low) << r.set;
        EXPECT_LE(got, r.high) << r.set;
        EXPECT_EQ(dfree_product(3), got) << "C: is the current drive";
    }
    vpc::set_disk_free(-1);
    EXPECT_GE(dfree_product(0), 0) << "the host's figure, never negative";
    EXPECT_EQ(dfree_product(1), -1);
    EXPECT_EQ(dfree_product(27), -1);
}

TEST_F(DosTest, HeapLimitsAndFailures) {
    vpc::set_heap_limit(4096);
    EXPECT_EQ(pc_calloc(8192), nullptr);
    void* p = pc_calloc(4096);
    ASSERT_NE(p, nullptr);
    // The last byte of the block, to see that clearing reaches its end.
    EXPECT_EQ(static_cast<unsigned char*>(p)[4095], 0);
    pc_free(p);
    // These 16-byte requests fit the limit, so only the failure count can refuse them; the third
    // call succeeds again.
    vpc::fail_next_allocations(2);
    EXPECT_EQ(pc_calloc(16), nullptr);
    EXPECT_EQ(pc_calloc(16), nullptr);
    p = pc_calloc(16);
    EXPECT_NE(p, nullptr);
    pc_free(p);
}

}  // namespace
