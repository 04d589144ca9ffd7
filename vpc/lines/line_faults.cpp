// Seeded line faults and the filter that puts them on a UART's line.
//
// Each byte offset of a stream draws its own random numbers from a hash
// of the seed and the offset (splitmix64's finaliser), one per kind of
// fault, so whether byte k is hit never depends on how the bytes before it
// were batched. Inside a noise burst the byte is replaced and suffers no
// other fault; elsewhere it may be lost, or else keep one flipped bit.
#include "vpc/lines/line_faults.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vpc {

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;
constexpr double TWO_TO_53 = 9007199254740992.0;
constexpr int BITS_PER_BYTE = 8;

// The kinds of draw a byte offset makes; each is its own random number.
enum class Draw : std::uint64_t { noise = 1, drop = 2, hit = 3, bit = 4 };

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t draw(const LineFaults& f, std::uint64_t offset, Draw kind) {
    return mix(mix(f.seed + GOLDEN) ^ (offset * GOLDEN + static_cast<std::uint64_t>(kind)));
}

// A uniform number in [0, 1).
double unit(const LineFaults& f, std::uint64_t offset, Draw kind) {
    return static_cast<double>(draw(f, offset, kind) >> 11) * (1.0 / TWO_TO_53);
}

bool in_noise(const LineFaults& f, std::uint64_t offset) {
    if (f.noise_at < 0 || f.noise_length == 0) return false;
    const auto at = static_cast<std::uint64_t>(f.noise_at);
    return offset >= at && offset - at < f.noise_length;
}

// ---- the setting's text ---------------------------------------------------------

bool parse_probability(const std::string& value, double* out) {
    if (value.empty()) return false;
    char* end = nullptr;
    const double p = std::strtod(value.c_str(), &end);
    if (*end != '\0' || !(p >= 0 && p <= 1)) return false;
    *out = p;
    return true;
}

bool parse_count(const std::string& value, std::uint64_t max, std::uint64_t* out) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) {
        return false;
    }
    const unsigned long long v = std::strtoull(value.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = v;
    return true;
}

constexpr std::uint64_t MAX_OFFSET = 1ULL << 62;
constexpr std::uint64_t MAX_NOISE = UINT32_MAX;

bool parse_noise(const std::string& value, LineFaults* f) {
    const std::size_t plus = value.find('+');
    std::uint64_t at = 0, length = 0;
    if (plus == std::string::npos || !parse_count(value.substr(0, plus), MAX_OFFSET, &at) ||
        !parse_count(value.substr(plus + 1), MAX_NOISE, &length)) {
        return false;
    }
    f->noise_at = static_cast<std::int64_t>(at);
    f->noise_length = static_cast<std::uint32_t>(length);
    return true;
}

// One KEY:VALUE item into `f` and the directions. false with the reason.
bool parse_item(const std::string& item, LineFaults* f, bool* rx, bool* tx, std::string* reason) {
    const std::size_t colon = item.find(':');
    const std::string key = item.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    auto bad = [&](const char* what) {
        *reason = "'" + item + "': " + what;
        return false;
    };
    if (key == "ber") {
        if (!parse_probability(value, &f->bit_error_rate)) return bad("not a probability (0 to 1)");
    } else if (key == "drop") {
        if (!parse_probability(value, &f->drop_rate)) return bad("not a probability (0 to 1)");
    } else if (key == "noise") {
        if (!parse_noise(value, f)) return bad("not a noise burst (OFFSET+LENGTH, e.g. noise:20000+64)");
    } else if (key == "flip") {
        std::uint64_t at = 0;
        if (!parse_count(value, MAX_OFFSET, &at)) return bad("not a byte offset");
        f->flip_at = static_cast<std::int64_t>(at);
    } else if (key == "seed") {
        if (!parse_count(value, UINT64_MAX, &f->seed)) return bad("not a seed (a whole number)");
    } else if (key == "dir") {
        if (value == "rx") *rx = true, *tx = false;
        else if (value == "tx") *rx = false, *tx = true;
        else if (value == "both") *rx = true, *tx = true;
        else return bad("not a direction (rx, tx or both)");
    } else {
        return bad("unknown fault (expected ber:P, drop:P, noise:OFFSET+LENGTH, flip:OFFSET, seed:S or dir:rx|tx|both)");
    }
    return true;
}

// ---- the filter ---------------------------------------------------------------------

// A backend seen through the faults: received bytes are damaged as the
// UART pulls them, sent bytes as the UART hands them over. The UART calls
// a backend from one thread at a time, so the offsets need no lock.
class FaultyLine final : public Backend {
public:
    FaultyLine(std::unique_ptr<Backend> line, const LineFaultSetting& setting)
        : line_(std::move(line)), faults_(setting) {}

    void start(LineEvents* events) override { line_->start(events); }
    void stop() override { line_->stop(); }

    std::size_t tx_room() override { return line_->tx_room(); }

    void tx_write(const std::uint8_t* data, std::size_t n) override {
        if (!faults_active(faults_.tx)) {
            line_->tx_write(data, n);
            return;
        }
        tx_buf_.assign(data, data + n);
        const std::size_t kept = apply_line_faults(faults_.tx, tx_offset_, tx_buf_.data(), n);
        tx_offset_ += n;
        if (kept > 0) line_->tx_write(tx_buf_.data(), kept);
    }

    // The batch forms: one backend call per batch, the faults applied to the
    // whole buffer at its stream offset.
    std::size_t tx_put(const std::uint8_t* data, std::size_t n) override {
        if (!faults_active(faults_.tx)) return line_->tx_put(data, n);
        n = std::min(n, line_->tx_room());
        if (n == 0) return 0;
        tx_buf_.assign(data, data + n);
        const std::size_t kept = apply_line_faults(faults_.tx, tx_offset_, tx_buf_.data(), n);
        tx_offset_ += n;
        if (kept > 0) line_->tx_write(tx_buf_.data(), kept);
        return n;
    }

    // Fills the batch from as many backend batches as it takes: a batch
    // whose bytes were all lost is not mistaken for a dry backend.
    std::size_t rx_take(std::uint8_t* data, std::uint8_t* errors, std::size_t max) override {
        if (!faults_active(faults_.rx)) return line_->rx_take(data, errors, max);
        std::size_t total = 0;
        while (total < max) {
            const std::size_t n = line_->rx_take(data + total, errors + total, max - total);
            if (n == 0) break;
            total += damage_received(data + total, errors + total, n);
        }
        return total;
    }

    // A lost byte is passed over: the next one is taken in its place (the
    // loop ends when the backend runs dry). An overrun reported with a lost
    // byte stays with the next one.
    int rx_pop(std::uint8_t* errors) override {
        std::uint8_t carried = 0;
        for (;;) {
            std::uint8_t err = 0;
            const int c = line_->rx_pop(&err);
            if (c < 0) {
                rx_carried_ |= carried;
                return c;
            }
            std::uint8_t b = static_cast<std::uint8_t>(c);
            const std::size_t kept = apply_line_faults(faults_.rx, rx_offset_++, &b, 1);
            if (kept == 1) {
                if (errors) *errors = static_cast<std::uint8_t>(err | carried | rx_carried_);
                rx_carried_ = 0;
                return b;
            }
            carried |= err & RX_ERR_OVERRUN;
        }
    }

    void set_format(const LineFormat& format) override { line_->set_format(format); }
    void set_outputs(bool dtr, bool rts) override { line_->set_outputs(dtr, rts); }
    void set_break(bool on) override { line_->set_break(on); }
    ModemInputs inputs() override { return line_->inputs(); }
    bool inputs_posted() const override { return line_->inputs_posted(); }
    const char* kind() const override { return line_->kind(); }

private:
    // The received bytes [data, data + n) with their error bits, damaged in
    // place; returns how many remain. Without error bits (the usual case)
    // the whole buffer goes through the faults at once; with them, byte by
    // byte, so that an overrun reported with a lost byte stays with the
    // next one kept.
    std::size_t damage_received(std::uint8_t* data, std::uint8_t* errors, std::size_t n) {
        if (std::all_of(errors, errors + n, [](std::uint8_t e) { return e == 0; })) {
            const std::size_t kept = apply_line_faults(faults_.rx, rx_offset_, data, n);
            rx_offset_ += n;
            if (kept > 0) {
                errors[0] = rx_carried_;
                rx_carried_ = 0;
            }
            return kept;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = data[i];
            if (apply_line_faults(faults_.rx, rx_offset_++, &b, 1) == 0) {
                rx_carried_ |= errors[i] & RX_ERR_OVERRUN;
                continue;
            }
            data[kept] = b;
            errors[kept] = static_cast<std::uint8_t>(errors[i] | rx_carried_);
            rx_carried_ = 0;
            ++kept;
        }
        return kept;
    }

    std::unique_ptr<Backend> line_;
    LineFaultSetting faults_;
    std::uint64_t rx_offset_ = 0, tx_offset_ = 0;
    std::uint8_t rx_carried_ = 0;
    std::vector<std::uint8_t> tx_buf_;
};

}  // namespace

bool faults_active(const LineFaults& f) {
    return f.bit_error_rate > 0 || f.drop_rate > 0 || (f.noise_at >= 0 && f.noise_length > 0) || f.flip_at >= 0;
}

std::size_t apply_line_faults(const LineFaults& f, std::uint64_t offset, std::uint8_t* data, std::size_t n) {
    if (!faults_active(f)) return n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t at = offset + i;
        std::uint8_t b = data[i];
        if (in_noise(f, at)) {
            b = static_cast<std::uint8_t>(draw(f, at, Draw::noise));
        } else {
            if (f.drop_rate > 0 && unit(f, at, Draw::drop) < f.drop_rate) continue;
            if (f.bit_error_rate > 0 && unit(f, at, Draw::hit) < f.bit_error_rate) {
                b = static_cast<std::uint8_t>(b ^ (1u << (draw(f, at, Draw::bit) % BITS_PER_BYTE)));
            }
            if (f.flip_at >= 0 && at == static_cast<std::uint64_t>(f.flip_at)) b ^= 1;
        }
        data[kept++] = b;
    }
    return kept;
}

bool parse_line_faults(const std::string& text, LineFaultSetting* setting, std::string* reason) {
    LineFaults f;
    bool rx = true, tx = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item.empty()) {
            *reason = "an empty item (expected KEY:VALUE items separated by commas)";
            return false;
        }
        if (!parse_item(item, &f, &rx, &tx, reason)) return false;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    *setting = LineFaultSetting{};
    if (rx) setting->rx = f;
    if (tx) {
        setting->tx = f;
        // Both directions from one seed would be hit at the same offsets.
        if (rx) setting->tx.seed = mix(f.seed ^ GOLDEN);
    }
    return true;
}

bool line_faults_setting(const std::string& variable, LineFaultSetting* setting, std::string* error) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') return true;
    std::string reason;
    if (!parse_line_faults(value, setting, &reason)) {
        *error = variable + "=" + value + ": " + reason;
        return false;
    }
    return true;
}

std::unique_ptr<Backend> with_line_faults(std::unique_ptr<Backend> line, const LineFaultSetting& setting) {
    if (!line || (!faults_active(setting.rx) && !faults_active(setting.tx))) return line;
    return std::make_unique<FaultyLine>(std::move(line), setting);
}

}  // namespace vpc
