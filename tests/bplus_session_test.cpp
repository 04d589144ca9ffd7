// B Plus sessions between the terminal engine (port A) and the host engine
// of tools/bplus_host (port B) on the in-process null-modem pair.
#include "caravel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bplus/bplus.h"
#include "support/app_process.h"
#include "support/bplus_pair.h"
#include "support/lrzsz.h"
#include "support/uart_fixture.h"

namespace {

constexpr double kClock = lrzsz::sanitized() ? 4 : 16;

class BSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir = apptest::make_temp_dir();
        old_dir = lrzsz::cwd();
        ASSERT_TRUE(lrzsz::change_dir(dir));
        uart_test::PairConfig pc;
        pc.clock_multiple = kClock;
        pair = std::make_unique<uart_test::UartPair>(pc);
        ASSERT_TRUE(pair->ok()) << pair->error;
        kbd_clear_ = 1;
    }
    void TearDown() override {
        pair.reset();
        (void)lrzsz::change_dir(old_dir);
        apptest::remove_tree(dir);
    }
    std::unique_ptr<uart_test::UartPair> pair;
    std::string dir, old_dir;
};

TEST_F(BSession, Smoke) {
    const std::string data = lrzsz::random_data(50000, 5);
    apptest::write_file(dir + "/src.bin", data);
    bplus_host::Config hc;
    hc.direction = bplus_host::Direction::Download;
    hc.file = dir + "/src.bin";
    hc.name = "down.bin";
    bplus_test::HostThread host(hc, pair->b);
    const std::int16_t r = bplus_test::receive_on(pair->a, XFER_PROTO_BPLUS_2);
    const auto& rep = host.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(pair->a->xfer_result, 0);
    EXPECT_TRUE(rep.ok) << bplus_host::describe(rep);
    EXPECT_TRUE(apptest::read_file(dir + "/down.bin") == data);

    bplus_host::Config uc;
    uc.direction = bplus_host::Direction::Upload;
    uc.dir = dir + "/up";
    uc.linger_ms = 200;
    ASSERT_EQ(mkdir(uc.dir.c_str(), 0755), 0);
    bplus_test::HostThread host2(uc, pair->b);
    const std::int16_t s = bplus_test::send_on(pair->a, dir + "/src.bin", XFER_PROTO_BPLUS_2);
    const auto& rep2 = host2.join();
    EXPECT_EQ(s, 0);
    EXPECT_EQ(pair->a->xfer_result, 0);
    EXPECT_TRUE(rep2.ok) << bplus_host::describe(rep2);
    EXPECT_TRUE(apptest::read_file(uc.dir + "/src.bin") == data);
}

}  // namespace
