// The 8250 / 16450 / 16550A UART model.
//
// One function, update_iir(), derives the interrupt identification from IER
// and the pending conditions; every register access and every timed event
// ends by calling it, and the machine then recomputes the IRQ line from
// INTR and OUT2.
//
// Pending conditions, in the chip's priority order:
//   line status    an error bit (OE PE FE BI) awaits an LSR read
//   received data  RBR full (FIFO: at the trigger level), or the 16550's
//                  character time-out: FIFO not empty and nothing read or
//                  received for four character times
//   THR empty      set when THR (the transmit FIFO) empties and when IER is
//                  written with THRI set while THR is empty; cleared by an
//                  IIR read that reports it and by a THR write. The driver
//                  writes IER twice when it enables THRI and relies on the
//                  second write raising the condition again.
//   modem status   a delta bit in MSR awaits an MSR read
//
// Timing: a character takes (start + data + parity + stop) bits at
// 115200 x clock_multiple / divisor bit/s of virtual time. A character
// written to THR moves to the shift register when the previous one has
// left, and reaches the backend when its time has passed and the backend
// has room (else the transmitter waits). Received characters are taken
// from the backend a batch at a time (take_from_line), move one at a time
// into the shift register and enter RBR (the FIFO) one character time after
// the previous one, scheduled from the
// previous arrival so a late host thread catches up instead of losing
// throughput.
//
// Departures from the data sheets:
//   - THR moves to the shift register at once instead of within a bit time.
//   - A pulling backend never overruns the receiver: a character whose time
//     has come while RBR (the FIFO) is full waits in the shift register, and
//     the characters behind it then arrive as fast as they are read until
//     the receiver is back on the line's schedule (at most 1024 characters
//     behind in a routine run by a waiting foreground, 16 in one the
//     interrupt thread runs: less than a receive ring takes before the
//     foreground empties it), so a late interrupt routine costs no
//     throughput. Farther behind, the schedule moves on: the characters are
//     late, none is lost.
//     Overruns come from pushing sources: the transmitter in loopback, and
//     backends that report RX_ERR_OVERRUN (a full null-modem queue).
//   - On the real clock, gaps of host scheduling up to 5 ms of host time (at
//     least two character times, at most 1024) between a character's end and the
//     next THR write (or the next received character) are absorbed: the
//     next character starts back to back. A longer gap before a routine's
//     refill (a THR write right after an IIR read reported THR empty) is
//     absorbed up to that bound: the transmitter catches up as much. Not
//     while a modem-status interrupt waits: THRE outranks it, and a
//     transmitter catching up raises THRE after every character, so a CTS
//     drop would be seen only after the whole catch-up (see service_tx).
//   - A character is handed to the line when it is written (see
//     hand_to_line), up to one FIFO ahead of its time on the wire, into a
//     batch that reaches the backend at the end of the program's burst or
//     within 2 ms of host time (flush_to_line), so the far end may see it
//     that much later. A byte already handed is not taken back by a
//     transmit FIFO reset.
//   - Modem-status inputs that changed after characters the receive batch
//     already holds take effect once those characters have entered RBR,
//     the last one included while it is still being shifted in: a backend
//     posts a change after the characters it had (a peer's carrier drops
//     behind its last output), so the carrier drops after them here too.
//   - In loopback, characters arriving at the serial input are discarded.
#include "vpc/machine/uart_model.h"

#include <algorithm>

#include "platform/uart_regs.h"

namespace vpc {

using namespace uart;

namespace {

constexpr std::uint8_t FCR_TRIGGER_SHIFT = 6;
constexpr std::array<std::uint8_t, 4> RX_TRIGGER_LEVELS = {1, 4, 8, 14};
constexpr std::uint8_t MCR_MASK = 0x1F;
constexpr std::uint8_t RX_CHAR_ERRORS = LSR_PE | LSR_FE | LSR_BI;
// The gap absorbed (see the departures above). While the foreground is busy
// the device thread looks only every 2 ms, and an idle foreground in a long
// burst wakes up to 2 ms late (idle_slack), so the THR-empty interrupt that
// refills an empty FIFO can come that late plus the host's scheduling; a
// real UART's interrupt comes at once and a ring behind it keeps the line
// busy. At 1 ms a streaming sender lost 1-4 % of the line to those gaps.
constexpr std::uint64_t TX_SLACK_REAL_NS = 5'000'000;
// ...but never more than this many characters: a routine takes no virtual
// time, so a transmitter that far behind sends that many back to back, each
// with its own THR-empty interrupt, within one routine. Left unbounded (at
// high clock multiples 5 ms is tens of thousands of characters) the routine
// reached the driver's entry-loop bound (4096 turns) and ended with THRE
// still pending: the edge-triggered 8259 never saw another request and the
// transmitter stopped for good.
constexpr std::uint64_t SLACK_CHARS_MAX = 1024;
// Lateness of the device thread's wake-ups allowed for batching, in
// characters (see event_slack).
constexpr std::uint64_t EVENT_SLACK_CHARS = 128;
// An idle foreground may serve an event this share of the current burst
// late (see idle_slack).
constexpr std::uint64_t BURST_LATENESS_SHARE = 64;
constexpr int SERVICE_STEPS = 64;  // characters moved per service call at most
// A transmit batch goes to the backend once its first byte has waited
// TX_BATCH_REAL_NS (host time), so that a paced line costs one hand-off per
// couple of dozen characters and an unpaced one per a few thousand, and at
// once when the program ends a burst: its transmit routine was told THR is
// empty and wrote nothing (see tx_idle_told_), or, polling with THRI off, it
// has written nothing for TX_GAP_REAL_NS (at least two character times).
constexpr std::uint64_t TX_GAP_REAL_NS = 20'000;
constexpr std::uint64_t TX_BATCH_REAL_NS = 2'000'000;

char parity_of(std::uint8_t lcr) {
    if (!(lcr & LCR_PARITY_ENABLE)) return 'N';
    switch (lcr & LCR_PARITY_MASK) {
    case LCR_PARITY_ODD: return 'O';
    case LCR_PARITY_EVEN: return 'E';
    case LCR_PARITY_MARK: return 'M';
    default: return 'S';
    }
}

}  // namespace

UartModel::UartModel(const UartConfig& config, std::unique_ptr<Backend> line, MachineState* m)
    : cfg_(config), line_(std::move(line)), m_(m), short_paths_(m->config.short_paths) {
    if (cfg_.clock_multiple <= 0) cfg_.clock_multiple = 1;
    inputs_posted_ = line_ && line_->inputs_posted();
    for (int i = 0; i < MSR_SNAPSHOT_SLOTS; ++i) {
        const std::uint32_t bit = 1u << i;
        if (m_->msr_slots_taken.fetch_or(bit) & bit) continue;  // another UART's
        msr_slot_ = i;
        msr_snapshot_ = &m_->msr_snapshots[static_cast<std::size_t>(i)];
        m_->msr_port_ends.fetch_or(static_cast<std::uint8_t>(1u << ((cfg_.base + MSR) & 7)));
        break;
    }
    update_format();
}

UartModel::~UartModel() {
    stop();
    if (msr_slot_ < 0) return;
    msr_snapshot_->store(0);
    m_->msr_slots_taken.fetch_and(~(1u << msr_slot_));
}

void UartModel::start() {
    if (started_ || !line_) return;
    started_ = true;
    serviced_at_ = NO_EVENT;
    line_->start(this);
    update_format();
    apply_outputs();
    set_inputs(line_->inputs(), false);
    update_iir();
    publish_msr();
}

void UartModel::stop() {
    rx_run_end();
    if (!started_) return;
    flush_to_line();
    started_ = false;
    invalidate_msr_snapshot();
    line_->stop();
}

// ---- LineEvents: flags and a doorbell, nothing else ----------------------------

void UartModel::rx_ready() {
    rx_kick_time_.store(clock_now(m_->clock), std::memory_order_relaxed);
    rx_kick_.store(true, std::memory_order_release);
    line_event(*m_);
}

void UartModel::tx_ready() {
    tx_kick_.store(true, std::memory_order_release);
    line_event(*m_);
}

void UartModel::inputs_changed() {
    inputs_kick_.store(true);
    invalidate_msr_snapshot();  // after the kick: see publish_msr
    line_event(*m_);
}

// ---- derived state -------------------------------------------------------------------

// What an MSR read gives while reading it changes nothing, for reads without
// the device lock (msr_snapshot_read): no delta bit awaits a read (a read
// clears them), no change of the inputs is announced or held behind received
// characters, MSR shows the connector (not loopback) of a backend that posts
// its changes, and no burst awaits its end (any register access ends it:
// end_of_burst). Published under dev_mx after every access and service.
// A backend posting a change (inputs_changed) stores the kick before it
// clears the valid bit, and this stores the word before it looks at the
// kick: one of the two always leaves the word invalid.
// (publish_msr() has returned when a routine left the word invalid until
// it ends: it is published then, below.)
void UartModel::store_msr_snapshot() {
    const std::uint32_t key = static_cast<std::uint32_t>(cfg_.base + MSR) << 16;
    const bool quiet = started_ && inputs_posted_ && !loopback() && !inputs_pending_ && !(msr_ & MSR_DELTAS) &&
                       !tx_idle_told_;
    const std::uint32_t word = quiet ? key | MSR_SNAPSHOT_VALID | msr_ : key;
    const std::uint32_t stored = msr_snapshot_->load(std::memory_order_relaxed);
    if (stored == word) return;
    if (quiet && !(stored & MSR_SNAPSHOT_VALID) && routine_holds_devices(*m_)) {
        // A transmit routine's IIR read and THR write turn tx_idle_told_ on
        // and off at every byte: the word turns invalid at once and valid
        // again when the routine gives the lock back (publish_msr_snapshots).
        m_->msr_publish_due = true;
        return;
    }
    if (!quiet) {
        // An invalid word is safe whenever it is seen: no look at the kick,
        // and no full fence (a transmit routine stores one per byte).
        msr_snapshot_->store(word, std::memory_order_release);
        return;
    }
    msr_snapshot_->store(word);
    if (inputs_kick_.load()) invalidate_msr_snapshot();
}

void UartModel::invalidate_msr_snapshot() {
    if (msr_snapshot_) msr_snapshot_->fetch_and(~MSR_SNAPSHOT_VALID);
}


inline std::uint8_t UartModel::lsr_value() const {
    std::uint8_t v = lsr_errors_;
    if (!rxq_.empty()) v |= LSR_DR;
    if (txq_.empty()) v |= LSR_THRE;
    if (txq_.empty() && !tsr_busy_) v |= LSR_TEMT;
    if (fifo_on_ && rx_bad_chars_ > 0) v |= LSR_FIFOE;
    return v;
}

void UartModel::update_format() {
    std::uint32_t div = divisor_ ? divisor_ : 0x10000;
    std::uint32_t data = 5 + (lcr_ & LCR_WLEN_MASK);
    rx_data_mask_ = static_cast<std::uint8_t>((1u << data) - 1);
    std::uint32_t stop_x2 = (lcr_ & LCR_STOP2) ? (data == 5 ? 3 : 4) : 2;
    std::uint32_t half_bits = 2 * (1 + data) + ((lcr_ & LCR_PARITY_ENABLE) ? 2 : 0) + stop_x2;
    double bps = DIVISOR_CLOCK * cfg_.clock_multiple / div;
    char_ns_ = static_cast<std::uint64_t>(half_bits * 0.5 * 1e9 / bps + 0.5);
    if (char_ns_ == 0) char_ns_ = 1;
    const double scale = m_->clock.scale;
    tx_window_ns_ = static_cast<std::uint64_t>(TX_BATCH_REAL_NS * scale);
    tx_gap_ns_ = std::max<std::uint64_t>(2 * char_ns_, static_cast<std::uint64_t>(TX_GAP_REAL_NS * scale));
    const auto slack = std::min(static_cast<std::uint64_t>(TX_SLACK_REAL_NS * scale), SLACK_CHARS_MAX * char_ns_);
    tx_slack_ns_ = m_->clock.manual ? 0 : std::max<std::uint64_t>(2 * char_ns_, slack);
    if (!started_) return;
    LineFormat f{};
    f.bits_per_second = static_cast<std::uint32_t>(bps + 0.5);
    f.data_bits = static_cast<std::uint8_t>(data);
    f.parity = parity_of(lcr_);
    f.stop_bits_x2 = static_cast<std::uint8_t>(stop_x2);
    f.nominal_bps = DIVISOR_CLOCK / div;
    f.time_scale = scale;
    flush_to_line();  // the characters written before the change go out first
    line_->set_format(f);
}

void UartModel::apply_outputs() {
    if (!started_) return;
    // In loopback the chip holds its line outputs inactive.
    bool dtr = !loopback() && (mcr_ & MCR_DTR);
    bool rts = !loopback() && (mcr_ & MCR_RTS);
    flush_to_line();
    line_->set_outputs(dtr, rts);
}

void UartModel::set_inputs(const ModemInputs& in, bool record_deltas) {
    if (record_deltas) {
        std::uint8_t d = 0;
        if (in.cts != inputs_.cts) d |= MSR_DCTS;
        if (in.dsr != inputs_.dsr) d |= MSR_DDSR;
        if (in.dcd != inputs_.dcd) d |= MSR_DDCD;
        if (inputs_.ri && !in.ri) d |= MSR_TERI;  // trailing edge only
        msr_ |= d;
    }
    inputs_ = in;
    std::uint8_t status = (in.cts ? MSR_CTS : 0) | (in.dsr ? MSR_DSR : 0) |
                          (in.ri ? MSR_RI : 0) | (in.dcd ? MSR_DCD : 0);
    msr_ = static_cast<std::uint8_t>((msr_ & MSR_DELTAS) | status);
}

void UartModel::refresh_inputs() {
    if (loopback()) {
        // Loopback: RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD.
        ModemInputs in{};
        in.cts = (mcr_ & MCR_RTS) != 0;
        in.dsr = (mcr_ & MCR_DTR) != 0;
        in.ri = (mcr_ & MCR_OUT1) != 0;
        in.dcd = (mcr_ & MCR_OUT2) != 0;
        set_inputs(in, true);
    } else if (started_ && inputs_may_change()) {
        set_inputs(line_->inputs(), true);
        inputs_pending_ = false;
    } else if (started_ && !inputs_pending_) {
        // Characters taken from the backend before its inputs changed are
        // still in the receive batch or being shifted in: a carrier that
        // dropped after them drops here only after them too. Inputs as they
        // were need no holding.
        const ModemInputs in = line_->inputs();
        if (in.cts != inputs_.cts || in.dsr != inputs_.dsr || in.dcd != inputs_.dcd || in.ri != inputs_.ri) {
            hold_inputs();
        }
    }
}

// New inputs wait until every character taken from the line so far has
// entered RBR: a count, so that a steady stream cannot hold them off.
void UartModel::hold_inputs() {
    inputs_pending_ = true;
    inputs_after_ = rx_taken_ + (rx_in_len_ - rx_in_pos_) + (rsr_valid_ ? 1 : 0);
}

// ---- receiver ---------------------------------------------------------------------------

inline void UartModel::top_errors() {
    if (!rxq_.empty()) lsr_errors_ |= rxq_.front().errors & RX_CHAR_ERRORS;
}

// The receive FIFO's entries, counting those with an error for FIFOE.
void UartModel::rx_push(RxChar c) {
    rxq_.push_back(c);
    if (c.errors) ++rx_bad_chars_;
}

inline void UartModel::rx_pop() {
    if (rxq_.front().errors) --rx_bad_chars_;
    rxq_.pop_front();
}

void UartModel::rx_clear() {
    rxq_.clear();
    rx_bad_chars_ = 0;
}

void UartModel::rx_enter(RxChar c, std::uint64_t at) {
    if (c.errors & RX_ERR_OVERRUN) lsr_errors_ |= LSR_OE;
    c.errors &= RX_CHAR_ERRORS;
    c.byte &= rx_data_mask_;
    rx_push(c);
    // Only the models count, all under dev_mx: no read-modify-write needed.
    m_->rx_entered.store(m_->rx_entered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (rxq_.size() == 1) top_errors();
    rx_fifo_touched_ = at;
    timeout_ipending_ = false;
}

void UartModel::receive_pushed(RxChar c, std::uint64_t at) {
    rx_line_free_ = at;
    if (rxq_.size() < rx_capacity()) {
        rx_enter(c, at);
        return;
    }
    // Overrun: the 8250/16450 overwrite RBR; the 16550's FIFO keeps its
    // contents and the new character is lost.
    lsr_errors_ |= LSR_OE;
    if (!fifo_on_) {
        rx_clear();
        rx_push(RxChar{c.byte, static_cast<std::uint8_t>(c.errors & RX_CHAR_ERRORS)});
        top_errors();
    }
}

// When the waiting character enters RBR (the FIFO): at the end of its time
// on the wire, or when room appeared if it had to wait.
std::uint64_t UartModel::rx_entry_time() const { return std::max(rsr_done_, rx_room_at_); }

bool UartModel::service_rx(std::uint64_t now) {
    bool changed = false;
    std::uint64_t window = 0;  // looked up at the first character that enters
    for (int step = 0;; ++step) {
        if (step == SERVICE_STEPS) {
            steps_left_over_ = true;  // more may be due at this time
            break;
        }
        if (!rsr_valid_) {
            if (rx_starved_ || !started_) break;
            if (rx_batch_empty()) take_from_line();
            if (rx_batch_empty()) {
                rx_starved_ = true;
                break;
            }
            const RxChar c{rx_in_[rx_in_pos_], rx_in_errors_[rx_in_pos_]};
            ++rx_in_pos_;
            if (loopback()) {
                ++rx_taken_;
                continue;  // the serial input is disconnected
            }
            rsr_ = c;
            rsr_valid_ = true;
            // After an idle line the character starts when the backend had it;
            // in a stream, right after the previous one.
            std::uint64_t from = rx_line_free_;
            if (rx_was_starved_) {
                // A gap the host's scheduling may have made is absorbed as on
                // the transmit side.
                std::uint64_t kick = std::min(now, rx_kick_time_.load(std::memory_order_relaxed));
                if (kick > from + tx_slack()) from = rx_burst_start_ = kick;
                rx_was_starved_ = false;
            }
            rsr_done_ = from + char_ns_;
        }
        std::uint64_t at = rx_entry_time();
        if (at > now || rxq_.size() >= rx_capacity()) break;
        rx_enter(rsr_, at);
        ++rx_taken_;
        // How far behind the schedule may stay: an interrupt routine takes no
        // virtual time, so one routine may read this many characters at
        // once (see rx_catchup_chars): well below a usual receive ring, so
        // that a line much faster than the program delivers in bursts the
        // ring can take.
        if (window == 0) window = rx_catchup_chars() * char_ns_;
        rx_line_free_ = (now > rsr_done_ + window) ? now - window : rsr_done_;
        rsr_valid_ = false;
        changed = true;
    }
    return changed;
}

// ---- transmitter ----------------------------------------------------------------------

// ---- the line boundary ----------------------------------------------------------------

// Every received byte enters the model here: one backend call takes what is
// waiting, up to a batch.
void UartModel::take_from_line() {
    rx_run_end();  // its bound indexes the batch
    rx_in_pos_ = 0;
    rx_in_len_ = line_->rx_take(rx_in_.data(), rx_in_errors_.data(), rx_in_.size());
}

// Every transmitted byte leaves the model here: the batch in one backend
// call. The backend's room was asked before the batch was filled and only
// this model writes to it, so it takes the whole batch; a remainder (a
// backend whose room shrank) stays for the next call.
void UartModel::flush_to_line() {
    std::size_t done = 0;
    while (done < tx_out_len_) {
        const std::size_t n = line_->tx_put(tx_out_.data() + done, tx_out_len_ - done);
        if (n == 0) break;
        done += n;
    }
    std::copy(tx_out_.begin() + static_cast<std::ptrdiff_t>(done),
              tx_out_.begin() + static_cast<std::ptrdiff_t>(tx_out_len_), tx_out_.begin());
    tx_out_len_ -= done;
    tx_out_room_ = 0;
    serviced_at_ = NO_EVENT;  // the backend's room is asked anew
}

// What hand_to_line() does in the call a stream's THR write makes: every
// character but the one just written already handed, the batch open with
// room to spare. That character joins the batch and the batch goes out when
// due, as the general path would do; false (nothing done) in any other case.
[[gnu::always_inline]] inline bool UartModel::hand_last_written(std::uint64_t now) {
    const std::size_t n = txq_.size();
    if (n == 0 || tx_out_len_ == 0 || tx_out_len_ == tx_out_.size() || tx_out_room_ == 0) return false;
    if (tsr_busy_ && tsr_handed_ == NO_EVENT) return false;
    TxChar& last = txq_.at(n - 1);
    if (last.handed != NO_EVENT || (n > 1 && txq_.at(n - 2).handed == NO_EVENT)) return false;
    tx_out_[tx_out_len_++] = last.byte;
    --tx_out_room_;
    tx_out_last_ = now;
    last.handed = now;
    tx_stalled_ = false;
    if (now >= tx_flush_due()) flush_to_line();
    return true;
}

// Hands queued characters to the line as far as the backend has room. A
// character is handed when it is committed to the line (written to THR or
// the FIFO), into the transmit batch, which goes to the backend when due
// (tx_flush_due): the far end sees it without waiting for this side's
// character times; the far end's receiver paces it, and this side's THRE
// and TEMT follow the character times. A character the backend has no room
// for holds the transmitter until tx_ready().
void UartModel::hand_to_line(std::uint64_t now) {
    if (loopback() || !started_) return;
    auto hand = [&](std::uint8_t b, std::uint64_t* handed) {
        if (*handed != NO_EVENT) return true;
        if (tx_out_len_ == tx_out_.size() || (tx_out_len_ > 0 && tx_out_room_ == 0)) flush_to_line();
        if (tx_out_len_ == 0) tx_out_room_ = std::min(line_->tx_room(), tx_out_.size());
        if (tx_out_room_ == 0) {
            tx_stalled_ = true;
            return false;
        }
        if (tx_out_len_ == 0) tx_out_first_ = now;
        tx_out_[tx_out_len_++] = b;
        --tx_out_room_;
        tx_out_last_ = now;
        *handed = now;
        return true;
    };
    bool all = !tsr_busy_ || hand(tsr_, &tsr_handed_);
    for (std::size_t i = 0, n = txq_.size(); all && i < n; ++i) {
        TxChar& c = txq_.at(i);
        all = hand(c.byte, &c.handed);
    }
    if (all) tx_stalled_ = false;
    if (tx_out_len_ > 0 && now >= tx_flush_due()) flush_to_line();
}

bool UartModel::service_tx(std::uint64_t now) {
    bool changed = false;
    if (loopback() || !started_ || !hand_last_written(now)) hand_to_line(now);
    for (int step = 0;; ++step) {
        if (step == SERVICE_STEPS) {
            steps_left_over_ = true;  // more may be due at this time
            break;
        }
        if (tsr_busy_) {
            if (tsr_done_ > now) break;
            if (loopback()) {
                receive_pushed(RxChar{tsr_, 0}, tsr_done_);
            } else if (tsr_handed_ == NO_EVENT && started_) {
                break;  // waiting for room at the backend
            }
            tsr_busy_ = false;
            tx_line_free_ = tsr_done_;
            changed = true;
        }
        if (txq_.empty()) break;
        TxChar c = txq_.front();
        if (c.handed == NO_EVENT && !loopback() && started_) break;
        txq_.pop_front();
        std::uint64_t ready = std::max(c.written, c.handed == NO_EVENT ? 0 : c.handed);
        std::uint64_t start = std::max(tx_line_free_, ready);
        // Back to back when late, except while a modem-status interrupt
        // waits (see the departures above): the character then keeps the
        // line's schedule, THRE waits for it, and the routine's next IIR
        // read reports the modem status. A gap not absorbed starts a burst.
        const bool absorbed = start - tx_line_free_ <= tx_slack();
        if (!modem_status_waiting()) {
            if (absorbed) {
                start = tx_line_free_;
            } else if (c.answers != NO_EVENT && c.handed == c.written) {
                // A routine delivered later than the slack refills from where
                // a prompt one would have (not before the THR-empty
                // indication it answers), at most the slack behind: it
                // catches up that much, as a receiver does, instead of a
                // couple of characters (each of its THR-empty interrupts then
                // came late again, a routine of a few characters each).
                start = std::max({tx_line_free_, c.answers, start - tx_slack()});
            }
        }
        if (!absorbed) tx_burst_start_ = start;
        tsr_ = c.byte;
        tsr_handed_ = c.handed;
        tsr_busy_ = true;
        tsr_done_ = start + char_ns_;
        if (txq_.empty()) {
            thr_ipending_ = true;
            thre_since_ = start;
        }
        changed = true;
    }
    return changed;
}

// ---- service and events -----------------------------------------------------------

bool UartModel::service(std::uint64_t now) {
    // A routine's accesses all come at the time of its delivery: most find
    // the model up to date.
    if (serviced_at(now)) return false;
    rx_run_end();
    bool changed = false;
    steps_left_over_ = false;
    // The kicks are looked at before they are taken: a plain load is cheap.
    if (tx_kick_.load(std::memory_order_relaxed) && tx_kick_.exchange(false, std::memory_order_acq_rel)) {
        tx_stalled_ = false;
    }
    if (rx_kick_.load(std::memory_order_relaxed) && rx_kick_.exchange(false, std::memory_order_acq_rel) &&
        rx_starved_) {
        rx_starved_ = false;
        rx_was_starved_ = true;
    }
    changed |= service_tx(now);
    changed |= service_rx(now);
    // After the receiver: new inputs apply once the characters taken before
    // them have entered RBR.
    if (inputs_kick_.load(std::memory_order_relaxed) && inputs_kick_.exchange(false, std::memory_order_acq_rel)) {
        if (inputs_may_change()) inputs_pending_ = true;  // applies just below
        else hold_inputs();
    }
    if (inputs_pending_ && rx_taken_ >= inputs_after_) {
        std::uint8_t before = msr_;
        inputs_pending_ = false;
        if (!loopback() && started_) set_inputs(line_->inputs(), true);
        changed |= msr_ != before;
    }
    if (fifo_on_ && !rxq_.empty() && !timeout_ipending_ && now >= rx_fifo_touched_ + 4 * char_ns_) {
        timeout_ipending_ = true;
        changed = true;
    }
    update_iir();
    publish_msr();
    serviced_at_ = steps_left_over_ ? NO_EVENT : now;
    return changed;
}

// Only moments that change what an interrupt routine or the line sees are
// events: the transmit FIFO running empty (THRE with THRI enabled), the last
// character leaving, the receive FIFO reaching its trigger level (every
// character without the FIFO) with RDI enabled, and the character time-out.
// Between them the model is brought up to date lazily by register accesses,
// from the recorded character times, so polling sees exact states.
std::uint64_t UartModel::next_event() const {
    std::uint64_t e = tx_flush_due();
    if (tsr_busy_ && !tx_stalled_) {
        if (loopback()) {
            e = tsr_done_;  // each character reaches our own receiver
        } else {
            std::uint64_t done = tsr_done_, empty_at = tsr_done_;
            for (std::size_t i = 0; i < txq_.size(); ++i) {
                const TxChar& c = txq_.at(i);
                std::uint64_t start = std::max(done, c.written);
                empty_at = start;
                done = start + char_ns_;
            }
            e = (!txq_.empty() && (ier_ & IER_THRI)) ? empty_at : done;
        }
    }
    if ((ier_ & IER_RDI) && rsr_valid_ && rxq_.size() < rx_capacity()) {
        std::size_t need = fifo_on_ && rxq_.size() < rx_trigger_ ? rx_trigger_ - rxq_.size() : 1;
        std::uint64_t first = rx_entry_time();
        e = std::min(e, first > rsr_done_ ? first : first + (need - 1) * char_ns_);
    }
    if (inputs_pending_ && (ier_ & IER_MSI) && rsr_valid_) e = std::min(e, rx_entry_time());
    if ((ier_ & IER_RDI) && fifo_on_ && !rxq_.empty() && !timeout_ipending_) {
        e = std::min(e, rx_fifo_touched_ + 4 * char_ns_);
    }
    return e;
}

// How late an event may be served without changing what the line does: a
// late receiver catches up and a late transmitter restarts back to back, as
// long as it stays well inside the catch-up window and the transmit slack.
std::uint64_t UartModel::event_slack() const { return EVENT_SLACK_CHARS * char_ns_; }

// A late idle foreground costs the line nothing in a stream (the
// transmitter restarts back to back, the receiver catches up), but the last
// characters of a burst reach the far end, and its answer comes back, that
// much later. So the lateness allowed grows with the burst: a block
// protocol's turnaround loses at most 1/BURST_LATENESS_SHARE of its block's
// time, while a long stream is served several milliseconds of characters per
// wake-up (the machine bounds it in host time below the transmit slack).
std::uint64_t UartModel::idle_slack(std::uint64_t now) const {
    std::uint64_t burst = NO_EVENT;
    if (tsr_busy_ || !txq_.empty()) burst = now - std::min(now, tx_burst_start_);
    if (rsr_valid_ || !rxq_.empty()) burst = std::min(burst, now - std::min(now, rx_burst_start_));
    if (burst == NO_EVENT) return 0;
    return std::min(event_slack(), burst / BURST_LATENESS_SHARE);
}

// ---- registers --------------------------------------------------------------------------

// The program was told THR is empty and went on to another register
// instead of writing: the burst has ended and its batch goes out now.
void UartModel::end_of_burst() {
    if (!tx_idle_told_) return;
    tx_idle_told_ = false;
    if (txq_.empty() && tx_out_len_ > 0) flush_to_line();
}

// An MSR read while no change of the inputs is announced or held: what it
// gives depends on the connector alone, not on the time, so the model is
// not brought up to date for it (a carrier watch reads MSR once per
// character; the next timed access, wait or device look serves the rest).
bool UartModel::read_untimed(std::uint16_t offset, std::uint8_t* v) {
    if (offset != MSR || inputs_pending_ || loopback() || inputs_kick_.load(std::memory_order_acquire)) return false;
    rx_run_end();
    end_of_burst();
    refresh_inputs();
    *v = msr_;
    msr_ = static_cast<std::uint8_t>(msr_ & ~MSR_DELTAS);
    serviced_at_ = NO_EVENT;
    update_iir();
    publish_msr();
    return true;
}

// The receive routine's reads, RBR and LSR, once per character: while the
// model is up to date at `now`, no burst awaits its end and DLAB is clear,
// what read() does for them without its general steps.
std::uint8_t UartModel::read_receiver(std::uint16_t offset, std::uint64_t now) {
    std::uint8_t v = 0;
    if (offset == LSR) {
        v = lsr_value();
        if (lsr_errors_ == 0) return v;  // the interrupt identification stays as it was
        lsr_errors_ = 0;
    } else if (in_rx_run(now)) {
        return rx_run_step(now);  // so does it here (see rx_run_begin)
    } else if (rxq_.empty()) {
        v = rbr_last_;
    } else {
        v = take_rbr(now);
    }
    update_iir();
    return v;
}

// An RBR read of a character: the FIFO's next one moves up and the receiver
// is brought up to date (a character waiting for room may enter now).
std::uint8_t UartModel::take_rbr(std::uint64_t now) {
    rx_run_end();
    const std::uint8_t v = rbr_last_ = rxq_.front().byte;
    rx_pop();
    top_errors();
    rx_fifo_touched_ = now;
    rx_room_at_ = now;
    timeout_ipending_ = false;
    if (rx_step_streaming(now)) rx_run_begin(now);
    else service_rx(now);
    // A change of the inputs held behind the characters may now apply
    // (service() releases it).
    if (inputs_pending_ || steps_left_over_) serviced_at_ = NO_EVENT;
    return v;
}

// service_rx() for the usual case of a stream the routine reads behind its
// schedule: the character waiting for room has no error and its time has
// come, and the next one in the batch takes its place in the shift register
// and finds the FIFO full. Anything else (an error, a gap in the stream, an
// empty batch, room for more) is left to service_rx(). true when done.
bool UartModel::rx_step_streaming(std::uint64_t now) {
    if (!rsr_valid_ || rsr_.errors != 0 || rsr_done_ > now || rxq_.size() + 1 != rx_capacity() ||
        rx_batch_empty() || rx_starved_ || rx_was_starved_ || loopback() || !started_) {
        return false;
    }
    rxq_.push_back(RxChar{static_cast<std::uint8_t>(rsr_.byte & rx_data_mask_), 0});
    m_->rx_entered.store(m_->rx_entered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    rx_fifo_touched_ = now;
    ++rx_taken_;
    const std::uint64_t window = rx_catchup_chars() * char_ns_;
    rx_line_free_ = (now > rsr_done_ + window) ? now - window : rsr_done_;
    rsr_ = RxChar{rx_in_[rx_in_pos_], rx_in_errors_[rx_in_pos_]};
    ++rx_in_pos_;
    rsr_done_ = rx_line_free_ + char_ns_;
    return true;
}

// After a streaming step: while the routine goes on reading RBR at this
// time, each read is that same step again (the FIFO full before and after,
// so the interrupt identification stays as it is) as long as the character
// entering has no error and its time has come. A run takes the batch's
// characters up to its first one with an error and holds only while no
// character in the FIFO has one, no change of the inputs waits for the
// characters and no service loop stopped at its limit; anything else the
// receive routine's RBR and LSR reads do not touch ends it (rx_run_end).
void UartModel::rx_run_begin(std::uint64_t now) {
    if (rx_bad_chars_ != 0 || rsr_.errors != 0 || inputs_pending_ || steps_left_over_) return;
    const auto first = rx_in_errors_.begin() + static_cast<std::ptrdiff_t>(rx_in_pos_);
    const auto last = rx_in_errors_.begin() + static_cast<std::ptrdiff_t>(rx_in_len_);
    rx_run_end_ = static_cast<std::size_t>(std::find_if(first, last, [](std::uint8_t e) { return e != 0; }) -
                                           rx_in_errors_.begin());
    rx_run_now_ = now;
}

// rx_step_streaming() within a run: what take_rbr() and it do, without the
// checks the run has made. The FIFO's arrival and room times are `now`
// already and its time-out is off.
std::uint8_t UartModel::rx_run_step(std::uint64_t now) {
    const std::uint8_t v = rbr_last_ = rxq_.front().byte;
    rxq_.rotate(RxChar{static_cast<std::uint8_t>(rsr_.byte & rx_data_mask_), 0});
    m_->rx_entered.store(m_->rx_entered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++rx_taken_;
    const std::uint64_t window = rx_catchup_chars() * char_ns_;
    rx_line_free_ = (now > rsr_done_ + window) ? now - window : rsr_done_;
    rsr_ = RxChar{rx_in_[rx_in_pos_], 0};
    ++rx_in_pos_;
    rsr_done_ = rx_line_free_ + char_ns_;
    return v;
}

std::uint8_t UartModel::read_registers(std::uint16_t offset, std::uint64_t now) {
    rx_run_end();
    if (!serviced_at(now)) service(now);  // most of a routine's accesses find it up to date
    const bool told = tx_idle_told_;
    end_of_burst();
    bool dlab = (lcr_ & LCR_DLAB) != 0;
    // IIR, LSR and SCR reads change nothing service() looks at; an RBR read
    // brings the receiver up to date itself (below).
    if (offset == MSR) serviced_at_ = NO_EVENT;
    std::uint8_t v = 0xFF;
    switch (offset) {
    case RBR:
        if (dlab) {
            v = static_cast<std::uint8_t>(divisor_ & 0xFF);
            break;
        }
        v = rxq_.empty() ? rbr_last_ : take_rbr(now);
        break;
    case IER:
        v = dlab ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
        break;
    case IIR:
        v = iir_;
        if ((v & (IIR_NO_INT | IIR_ID_MASK)) == IIR_THRI) {
            thr_ipending_ = false;
            tx_idle_told_ = true;
        }
        break;
    case LCR: v = lcr_; break;
    case MCR: v = mcr_; break;
    case LSR:
        v = lsr_value();
        lsr_errors_ = 0;
        break;
    case MSR:
        if (!inputs_pending_) refresh_inputs();  // a held change waits for its characters
        v = msr_;
        msr_ = static_cast<std::uint8_t>(msr_ & ~MSR_DELTAS);
        break;
    case SCR:
        v = cfg_.type == UartType::U8250 ? 0xFF : scr_;  // the 8250 has no scratch register
        break;
    default: break;
    }
    update_iir();
    // What the MSR snapshot shows changes only with an MSR or IIR read or
    // the end of a burst here (service() publishes its own changes): the
    // receive routine's RBR and LSR reads leave it alone.
    if (offset == MSR || offset == IIR || told != tx_idle_told_) publish_msr();
    return v;
}

void UartModel::write_registers(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    rx_run_end();
    if (!serviced_at(now)) service(now);
    const std::uint64_t answers = tx_idle_told_ ? thre_since_ : NO_EVENT;
    if (offset == THR && !(lcr_ & LCR_DLAB)) tx_idle_told_ = false;
    end_of_burst();
    bool dlab = (lcr_ & LCR_DLAB) != 0;
    // A data write brings the transmitter up to date itself (below); in
    // loopback it reaches the receiver too.
    if (offset != THR || dlab || loopback()) serviced_at_ = NO_EVENT;
    switch (offset) {
    case THR:
        if (dlab) {
            divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
            update_format();
            break;
        }
        if (txq_.size() < tx_capacity()) {
            txq_.push_back(TxChar{value, now, NO_EVENT, answers});
        } else if (!fifo_on_ && txq_.back().handed == NO_EVENT) {
            txq_.back() = TxChar{value, now, NO_EVENT, answers};  // THR overwritten: the old byte is lost
        }
        thr_ipending_ = false;
        service_tx(now);
        break;
    case IER:
        if (dlab) {
            divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
            update_format();
            break;
        }
        ier_ = value & IER_MASK;
        if ((ier_ & IER_THRI) && txq_.empty()) {
            thr_ipending_ = true;
            thre_since_ = now;
        }
        break;
    case FCR: {
        if (cfg_.type != UartType::U16550A) break;
        bool on = (value & FCR_ENABLE) != 0;
        bool had_tx = !txq_.empty();
        if (on != fifo_on_) {
            rx_clear();
            rx_room_at_ = now;
            txq_.clear();
            fifo_on_ = on;
            timeout_ipending_ = false;
        } else if (on) {
            if (value & FCR_CLEAR_RX) {
                rx_clear();
                rx_room_at_ = now;
                timeout_ipending_ = false;
            }
            if (value & FCR_CLEAR_TX) txq_.clear();
        }
        if (had_tx && txq_.empty()) {
            thr_ipending_ = true;
            thre_since_ = now;
        }
        rx_trigger_ = RX_TRIGGER_LEVELS[(value & FCR_TRIGGER_MASK) >> FCR_TRIGGER_SHIFT];
        service_rx(now);
        break;
    }
    case LCR: {
        std::uint8_t old = lcr_;
        lcr_ = value;
        if (((old ^ value) & LCR_BREAK) && started_ && !loopback()) {
            flush_to_line();
            line_->set_break((value & LCR_BREAK) != 0);
        }
        if ((old ^ value) & (LCR_WLEN_MASK | LCR_STOP2 | LCR_PARITY_MASK)) update_format();
        break;
    }
    case MCR: {
        std::uint8_t old = mcr_;
        mcr_ = value & MCR_MASK;
        if ((old ^ mcr_) & (MCR_DTR | MCR_RTS | MCR_LOOP)) apply_outputs();
        refresh_inputs();
        break;
    }
    case SCR:
        scr_ = value;
        break;
    default:
        break;  // LSR and MSR writes (factory test) are ignored
    }
    update_iir();
    publish_msr();
}

}  // namespace vpc
