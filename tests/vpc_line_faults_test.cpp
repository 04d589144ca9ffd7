// The line fault filter: damage decided per byte offset (the same whatever
// the batching), the setting's text and its one-line errors, and the
// filter between a UART and a backend in both directions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "vpc/lines/line_backends.h"
#include "vpc/lines/line_faults.h"

namespace {

// Checks damage to a byte stream at three levels: the in-place buffer filter, the text that
// configures it, and the filter wrapped around a backend. Known data goes through the buffer
// filter in pieces, each passed with its offset in the stream, and the result serves as the
// reference that the wrapped backend must match in both directions. The parser tests hold settings
// and error lines to their expected values. The last test runs xfer as a child process to see that
// the setting reaches a real program.
std::vector<std::uint8_t> ramp(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Only the low 8 bits are kept; as 7 is odd, the values pass through all 256 bytes before they
    // repeat.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// Runs `data` through the filter in pieces of the given sizes (cycled).
std::vector<std::uint8_t> filtered(const vpc::LineFaults& f, std::vector<std::uint8_t> data,
                                   const std::vector<std::size_t>& pieces) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    // The list of sizes must not be empty and needs a non-zero entry, or the loop could not
    // advance.
    for (std::size_t k = 0; at < data.size(); ++k) {
        const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
        // The filter works in place: the survivors are packed at the front of the piece and their
        // number is returned, so only that many are copied out.
        const std::size_t kept = vpc::apply_line_faults(f, at, data.data() + at, n);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + kept));
        // The offset advances by the bytes offered, not by those kept. If 1 of 10 bytes is
        // dropped, the next piece still starts at offset 10; otherwise each loss would shift all
        // later damage.
        at += n;
    }
    return out;
}

vpc::LineFaults mixed(std::uint64_t seed) {
    vpc::LineFaults f;
    f.seed = seed;
    // Rates are per byte: in the 20,000 bytes used below, about 200 bit errors and 100 drops are
    // expected, besides the noise on offsets 5000 to 5039.
    f.bit_error_rate = 0.01;
    f.drop_rate = 0.005;
    f.noise_at = 5000;
    f.noise_length = 40;
    return f;
}

// The single call over all the data is the reference. With one-byte pieces the noise burst is
// spread over 40 calls, so any decision that used the position within a call instead of the stream
// offset would show.
TEST(LineFaults, DamageDependsOnSeedAndOffsetNotOnBatching) {
    const auto data = ramp(20000);
    const auto whole = filtered(mixed(7), data, {data.size()});
    EXPECT_EQ(filtered(mixed(7), data, {1}), whole) << "byte by byte";
    EXPECT_EQ(filtered(mixed(7), data, {3, 1000, 17, 1}), whole) << "uneven pieces";
    EXPECT_NE(filtered(mixed(8), data, {data.size()}), whole) << "another seed hits other bytes";
    EXPECT_LT(whole.size(), data.size()) << "bytes were lost";
}

TEST(LineFaults, EachKindHitsAtItsRate) {
    constexpr std::size_t kBytes = 200000;
    const auto data = ramp(kBytes);
    vpc::LineFaults f;
    f.seed = 3;
    f.bit_error_rate = 1e-2;
    auto flipped = data;
    // The length must be unchanged for the comparison by index below to line up.
    ASSERT_EQ(vpc::apply_line_faults(f, 0, flipped.data(), kBytes), kBytes) << "bit errors lose nothing";
    std::size_t hits = 0;
    for (std::size_t i = 0; i < kBytes; ++i) {
        const unsigned diff = flipped[i] ^ data[i];
        if (diff == 0) continue;
        ++hits;
        // Clearing the lowest set bit leaves 0 only if it was the sole one: 0x10 & 0x0F is 0,
        // while 0x18 & 0x17 is 0x10.
        EXPECT_EQ(diff & (diff - 1), 0u) << "one bit per damaged byte, at " << i;
    }
    EXPECT_GT(hits, 1600u);  // 2000 expected; a wrong rate is far outside
    EXPECT_LT(hits, 2400u);

    vpc::LineFaults d;
    d.seed = 3;
    d.drop_rate = 1e-2;
    auto dropped = data;
    const std::size_t kept = vpc::apply_line_faults(d, 0, dropped.data(), kBytes);
    // Dropped bytes leave no mark in the data, so the loss is read from the returned length; again
    // about 2000 are expected.
    EXPECT_GT(kBytes - kept, 1600u);
    EXPECT_LT(kBytes - kept, 2400u);
}

TEST(LineFaults, NoiseReplacesExactlyItsBytes) {
    vpc::LineFaults f;
    f.noise_at = 100;
    f.noise_length = 50;
    const auto data = ramp(400);
    auto got = data;
    ASSERT_EQ(vpc::apply_line_faults(f, 0, got.data(), got.size()), got.size());
    int changed = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The burst is half open: it starts at 100, and 150 is the first untouched byte after its
        // 50.
        if (i < 100 || i >= 150) {
            EXPECT_EQ(got[i], data[i]) << "outside the burst, at " << i;
        }
        // A random byte equals the one it replaces about once in 256 times, so not all 50 need
        // differ.
        changed += got[i] != data[i];
    }
    EXPECT_GT(changed, 40) << "the burst is random bytes";
    // The same burst seen from a later offset of the stream.
    auto tail = std::vector<std::uint8_t>(data.begin() + 120, data.end());
    // This call starts inside the burst. Its first 30 bytes, offsets 120 to 149, must get the same
    // noise as before, so the noise too follows from the offset alone.
    ASSERT_EQ(vpc::apply_line_faults(f, 120, tail.data(), tail.size()), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + 120));
}

TEST(LineFaults, SettingTextGivesBothDirections) {
    vpc::LineFaultSetting s;
    std::string reason;
    ASSERT_TRUE(vpc::parse_line_faults("ber:1e-5,drop:1e-6,noise:20000+64,seed:7", &s, &reason)) << reason;
    EXPECT_DOUBLE_EQ(s.rx.bit_error_rate, 1e-5);
    EXPECT_DOUBLE_EQ(s.rx.drop_rate, 1e-6);
    EXPECT_EQ(s.rx.noise_at, 20000);
    EXPECT_EQ(s.rx.noise_length, 64u);
    EXPECT_EQ(s.rx.seed, 7u);
    EXPECT_FALSE(vpc::faults_active(s.tx)) << "rx is the default direction";

    // The same setting object is parsed into again, and each parse replaces it whole: this flip on
    // rx must be gone when the later text names only tx.
    ASSERT_TRUE(vpc::parse_line_faults("flip:123", &s, &reason)) << reason;
    EXPECT_EQ(s.rx.flip_at, 123);
    std::uint8_t bytes[3] = {0x40, 0x41, 0x42};
    // The three bytes lie at offsets 122, 123 and 124, so the flip falls on the middle one: 0x41
    // becomes 0x40.
    EXPECT_EQ(vpc::apply_line_faults(s.rx, 122, bytes, 3), 3u);
    EXPECT_EQ(bytes[0], 0x40);
    EXPECT_EQ(bytes[1], 0x40) << "the byte at offset 123 has its lowest bit flipped";
    EXPECT_EQ(bytes[2], 0x42);

    ASSERT_TRUE(vpc::parse_line_faults("dir:tx,ber:0.5", &s, &reason)) << reason;
    EXPECT_FALSE(vpc::faults_active(s.rx));
    EXPECT_DOUBLE_EQ(s.tx.bit_error_rate, 0.5);

    // The direction holds for the whole text wherever it stands: here the rate comes before it,
    // above it came after.
    ASSERT_TRUE(vpc::parse_line_faults("ber:1e-3,dir:both,seed:9", &s, &reason)) << reason;
    EXPECT_DOUBLE_EQ(s.rx.bit_error_rate, 1e-3);
    EXPECT_DOUBLE_EQ(s.tx.bit_error_rate, 1e-3);
    EXPECT_NE(s.rx.seed, s.tx.seed) << "the directions are hit at different offsets";
}

TEST(LineFaults, BadSettingsNameTheirVariableAndValue) {
    struct Row {
        std::string value;
        std::string message;
    };
    // Each row breaks one rule: a rate outside 0 to 1, no number, trailing characters, a burst
    // without its length or its offset, a negative seed, an unknown word, or an item left empty
    // between commas.
    const Row rows[] = {
        {"ber:2", "'ber:2': not a probability"},
        {"ber:-0.1", "'ber:-0.1': not a probability"},
        {"ber:nan", "'ber:nan': not a probability"},
        {"ber:", "'ber:': not a probability"},
        {"drop:1e-3x", "'drop:1e-3x': not a probability"},
        {"noise:100", "'noise:100': not a noise burst"},
        {"noise:+5", "'noise:+5': not a noise burst"},
        {"seed:-1", "'seed:-1': not a seed"},
        {"flip:x", "'flip:x': not a byte offset"},
        {"dir:up", "'dir:up': not a direction"},
        {"jitter:1e-5", "'jitter:1e-5': unknown fault"},
        {"ber:1e-5,,seed:1", "an empty item"},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> env = {"CARAVEL_COM1=none", "CARAVEL_COM1_FAULTS=" + row.value};
        std::vector<vpc::LineSetting> settings;
        std::string error;
        EXPECT_FALSE(vpc::read_line_settings(env, &settings, &error)) << row.value;
        const std::string expected = "CARAVEL_COM1_FAULTS=" + row.value + ": " + row.message;
        // rfind from position 0 tests for a prefix, so a message may go on after the expected
        // part, for instance with a list of valid values.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << "expected: " << expected << "\ngot: " << error;
    }
    std::vector<vpc::LineSetting> settings;
    std::string error;
    // A valid setting on another port: the faults variable adds no line of its own but fills in
    // the one line's setting.
    ASSERT_TRUE(vpc::read_line_settings({"CARAVEL_COM2=none", "CARAVEL_COM2_FAULTS=drop:0.1,dir:both"},
                                        &settings, &error)) << error;
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_DOUBLE_EQ(settings[0].faults.tx.drop_rate, 0.1);
}

// A backend that records what it is given and hands out a script.
class ScriptLine final : public vpc::Backend {
public:
    std::deque<std::uint8_t> incoming;
    std::vector<std::uint8_t> written;
    void start(vpc::LineEvents*) override {}
    void stop() override {}
    // Room is constant, so the writes of the test below are not held back by the backend.
    std::size_t tx_room() override { return 4096; }
    void tx_write(const std::uint8_t* data, std::size_t n) override { written.insert(written.end(), data, data + n); }
    // Returns -1 once the script has run out; callers may pass null when they don't want the error
    // flags.
    int rx_pop(std::uint8_t* errors) override {
        if (incoming.empty()) return -1;
        const int c = incoming.front();
        incoming.pop_front();
        if (errors) *errors = 0;
        return c;
    }
    void set_format(const vpc::LineFormat&) override {}
    void set_outputs(bool, bool) override {}
    void set_break(bool) override {}
    vpc::ModemInputs inputs() override { return {}; }
    const char* kind() const override { return "script"; }
};

TEST(LineFaults, FilterDamagesBothDirectionsAsTheBufferFilterDoes) {
    vpc::LineFaultSetting s;
    std::string reason;
    ASSERT_TRUE(vpc::parse_line_faults("ber:0.02,drop:0.02,seed:5,dir:both", &s, &reason)) << reason;
    auto script = std::make_unique<ScriptLine>();
    // Ownership moves into the line below; this pointer stays behind to feed the script and to
    // inspect what was written.
    ScriptLine* raw = script.get();
    const auto data = ramp(3000);
    raw->incoming.assign(data.begin(), data.end());
    auto line = vpc::with_line_faults(std::move(script), s);
    ASSERT_NE(line.get(), raw) << "a filter is put in between";
    EXPECT_STREQ(line->kind(), "script");

    // Byte by byte, then in batches of many sizes: the damage is the same as
    // the buffer filter's over the whole stream (the second pass continues
    // at offset 3000).
    std::vector<std::uint8_t> twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    std::vector<std::uint8_t> received;
    // A dropped byte must not be reported as -1: the loop would take the line for dry and end
    // early, and the comparison would fail.
    for (int c; (c = line->rx_pop(nullptr)) >= 0;) received.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(received, filtered(s.rx, data, {data.size()}));
    // The filter keeps counting from offset 3000, so the refilled script is compared with the
    // damage to the doubled data, not with a second copy of the first pass.
    raw->incoming.assign(data.begin(), data.end());
    std::array<std::uint8_t, 256> batch{}, errors{};
    // The batch limit runs 1, 4, 13, 40, 121, 113 and so on; the remainder keeps it between 1 and
    // 251, within the 256-byte buffers. A return of 0 ends the loop, so a batch whose bytes were
    // all dropped has to fetch more instead.
    for (std::size_t max = 1, n; (n = line->rx_take(batch.data(), errors.data(), max)) > 0; max = max * 3 % 251 + 1) {
        ASSERT_LE(n, max);
        received.insert(received.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(received, filtered(s.rx, twice, {twice.size()}));
    EXPECT_TRUE(raw->incoming.empty()) << "rx_take reports a dry line only when the backend is dry";

    for (std::size_t at = 0; at < data.size(); at += 100) line->tx_write(data.data() + at, 100);
    EXPECT_EQ(raw->written, filtered(s.tx, data, {data.size()}));
    // Sizes run 1, 6, 31, 59, 5 and so on, the last one cut to what is left. The index restarts at
    // 0, but the stream offset goes on from 3000.
    for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 5 % 97 + 1) {
        n = std::min(n, data.size() - at);
        // Bytes the filter drops count as accepted; a smaller return would tell the sender to
        // offer them again.
        ASSERT_EQ(line->tx_put(data.data() + at, n), n);
    }
    EXPECT_EQ(raw->written, filtered(s.tx, twice, {twice.size()}));

    auto clean = std::make_unique<ScriptLine>();
    ScriptLine* clean_raw = clean.get();
    // With nothing to damage, the very same object comes back, so an unfaulted line gains no extra
    // layer.
    EXPECT_EQ(vpc::with_line_faults(std::move(clean), vpc::LineFaultSetting{}).get(), clean_raw)
        << "no faults: no filter";
}

// xfer takes CARAVEL_COM1_FAULTS: a bad value stops it with one line
// naming the variable (exit status 2), and --help tells how to set it.
TEST(LineFaults, XferReadsTheSettingOfItsLine) {
    const std::string dir = apptest::make_temp_dir();
    // Runs xfer with the given arguments and environment in the temporary directory, waits for it
    // to end and returns its captured output.
    auto run = [&](std::vector<std::string> args, std::vector<std::string> env, int* status) {
        args.insert(args.begin(), apptest::binary("xfer"));
        apptest::SpawnOptions s;
        s.argv = args;
        s.env = std::move(env);
        s.cwd = dir;
        s.out_file = dir + "/out.txt";
        *status = apptest::wait_exit(apptest::spawn(s), 60000);
        return apptest::read_file(s.out_file);
    };
    int status = -1;
    const std::string help = run({"--help"}, {}, &status);
    EXPECT_EQ(status, 0);
    for (const char* item : {"CARAVEL_COM1_FAULTS", "ber:P", "drop:P", "noise:AT+N", "flip:AT", "seed:S", "dir:D"}) {
        EXPECT_NE(help.find(item), std::string::npos) << item;
    }
    // The first item is valid and the second is not: the message quotes the whole value and then
    // the offending item.
    const std::string bad = run({"receive", "--line", "none", "--protocol", "zmodem"},
                                {"CARAVEL_COM1_FAULTS=ber:1e-5,dir:sideways"}, &status);
    EXPECT_EQ(status, 2) << bad;
    EXPECT_EQ(bad, "xfer: CARAVEL_COM1_FAULTS=ber:1e-5,dir:sideways: 'dir:sideways': not a direction (rx, tx or both)\n");
    // The checks above are EXPECTs, which don't leave the test, so the directory is removed even
    // after a failed one.
    apptest::remove_tree(dir);
}

}  // namespace
