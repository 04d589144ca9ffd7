// Keyboard calls over the virtual PC's BIOS keyboard, and console output.
#include <gtest/gtest.h>

#include <string>

#include "caravel.h"
#include "vpc/machine/machine.h"

namespace {

// Checks the keyboard calls by pushing keys into the virtual BIOS buffer and reading them back,
// and checks the text the console calls send to stdout. The fixture builds a new manual-clock
// machine for each test and resets the keyboard globals, which outlive a machine and would
// otherwise carry one test's mode into the next. A key is a 16-bit word with the scan code in the
// high byte and the character in the low byte, so 0x1E61 is scan code 0x1E with 'a' (0x61).
constexpr int KEY_A = 0x1E61;
constexpr int KEY_ENTER = 0x1C0D;

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        vpc::MachineConfig cfg;
        cfg.manual_clock = true;
        machine_ = std::make_unique<vpc::Machine>(cfg);
        kbd_clear_ = 0;
        stuffed_key = 0;
        enhanced_kbd = 0;
    }
    void TearDown() override {
        kbd_clear_ = 0;
        enhanced_kbd = 0;
    }
    std::unique_ptr<vpc::Machine> machine_;
};

TEST_F(KeyboardTest, AbortKeyBehindAnotherKeyWithKbdClearSet) {
    kbd_clear_ = 1;
    vpc::key_push(KEY_A);
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(is_key(vpc::KEY_ESC), 0) << "the first call throws the a away";
    EXPECT_EQ(is_key(vpc::KEY_ESC), 1) << "the second finds Esc";
    EXPECT_EQ(key_ready(), 0) << "and removes it";
}

TEST_F(KeyboardTest, AbortKeyHiddenWithKbdClearClear) {
    vpc::key_push(KEY_A);
    vpc::key_push(vpc::KEY_ESC);
    // Only the key at the front is compared, and a mismatch leaves it there, so repeating the call
    // can't reach the Esc behind it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(is_key(vpc::KEY_ESC), 0);
    EXPECT_EQ(key_read(), KEY_A) << "the a stays in the buffer";
    EXPECT_EQ(is_key(vpc::KEY_ESC), 1);
}

TEST_F(KeyboardTest, NoAbortKeyAndStuffedKey) {
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(is_key(0), 0) << "key 0: no abort key";
    EXPECT_EQ(key_ready(), vpc::KEY_ESC) << "and nothing was removed";
    kbd_clear();
    EXPECT_EQ(key_ready(), 0);
    // The stuffed key is kept apart from the BIOS buffer: a mismatch leaves it in place, and a
    // match uses it up by setting it to 0.
    stuffed_key = static_cast<std::int16_t>(KEY_ENTER);
    EXPECT_EQ(is_key(vpc::KEY_ESC), 0);
    EXPECT_EQ(is_key(KEY_ENTER), 1);
    EXPECT_EQ(stuffed_key, 0);
    EXPECT_EQ(is_key(KEY_ENTER), 0);
}

TEST_F(KeyboardTest, InkeyAndReads) {
    EXPECT_EQ(inkey(), 0) << "empty buffer: 0 without waiting";
    vpc::key_push_text("ab");
    // key_ready only peeks, so the inkey after it still gets the same key.
    EXPECT_EQ(key_ready(), KEY_A);
    EXPECT_EQ(inkey(), KEY_A);
    EXPECT_EQ(key_read() & 0xFF, 'b');
    EXPECT_EQ(key_stuff(), 0);
}

TEST_F(KeyboardTest, ShiftStateAndEnhancedServices) {
    pc_bda_write8(PC_BDA_SHIFT_FLAGS, 0x00);
    EXPECT_EQ(kbd_state(2, 0xFF), 0) << "no shift flag set reads as none";
    pc_bda_write8(PC_BDA_SHIFT_FLAGS, 0x03);
    // The second argument is a mask: flags 0x03 with mask 0x01 give 0x01.
    EXPECT_EQ(kbd_state(2, 0x01), 0x01);
    EXPECT_EQ(kbd_type(), 1) << "the virtual PC has the enhanced services";
    EXPECT_EQ(enhanced_kbd, 1);
    EXPECT_EQ(pc_bda_read8(PC_BDA_SHIFT_FLAGS), 0x03) << "Insert toggled back";
    vpc::key_push(vpc::KEY_ESC);
    EXPECT_EQ(key_ready(), vpc::KEY_ESC) << "through service 0x11";
    EXPECT_EQ(key_read(), vpc::KEY_ESC) << "through service 0x10";
}

TEST(Console, CharactersStringsAndFormattedText) {
    testing::internal::CaptureStdout();
    conoutc(nullptr, 'A');
    conoutc(nullptr, 0x100 | 'B');  // only the low byte
    conoutc(nullptr, 10);
    conouts("line\r\n");
    conoutf("%d %s|", 42, "x");
    const std::string longtext(400, 'y');
    conoutf("<%s>", longtext.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AB\nline\r\n42 x|<" + longtext + ">");
}

}  // namespace
