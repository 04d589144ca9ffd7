// The 8250 / 16450 / 16550A UART model of the virtual PC.
//
// Register behaviour follows the data sheets (see uart_model.cpp for where
// it departs). The line side is a Backend; the model paces it at the
// programmed rate in virtual time. Every member function runs under the
// machine's device lock, except the LineEvents calls, which only set a flag
// and ring the device thread's doorbell.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/uart_regs.h"
#include "vpc/lines/backend.h"
#include "vpc/machine/machine.h"
#include "vpc/machine/internal.h"

namespace vpc {

// The FIFO of a 16550 (or the single holding register of an 8250) in a
// fixed array: a register access allocates nothing. The caller keeps the
// size within N (the model's capacity checks).
template <typename T, std::size_t N>
class FixedFifo {
    static_assert((N & (N - 1)) == 0, "a power of two");

public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }
    T& back() { return at(count_ - 1); }
    // Entry i from the front.
    T& at(std::size_t i) { return slots_[(head_ + i) & (N - 1)]; }
    const T& at(std::size_t i) const { return slots_[(head_ + i) & (N - 1)]; }
    void push_back(const T& v) {
        slots_[(head_ + count_) & (N - 1)] = v;
        ++count_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (N - 1);
        --count_;
    }
    void clear() { head_ = count_ = 0; }
    // The front leaves and v enters at the back: pop_front() and
    // push_back(v) in one step (the size stays; not on an empty FIFO).
    void rotate(const T& v) {
        slots_[(head_ + count_) & (N - 1)] = v;
        head_ = (head_ + 1) & (N - 1);
    }

private:
    std::array<T, N> slots_{};
    std::size_t head_ = 0, count_ = 0;
};

class UartModel final : public LineEvents {
public:
    UartModel(const UartConfig& config, std::unique_ptr<Backend> line, MachineState* m);
    ~UartModel();

    const UartConfig& config() const { return cfg_; }
    Backend* backend() { return line_.get(); }
    bool owns(std::uint16_t port) const { return port >= cfg_.base && port < cfg_.base + 8; }

    // Register access at virtual time `now` (offset 0..7 from the base).
    // The receive routine's RBR and LSR reads, twice per character, mostly
    // find the model up to date: they take a short path (read_receiver).
    // A transmit routine's IIR read and THR write, once per character, take
    // short paths too while the model is up to date (read_iir, write_thr_streaming).
    std::uint8_t read(std::uint16_t offset, std::uint64_t now) {
        if (serviced_at(now) && !tx_idle_told_) {
            if (offset == uart::IIR && short_paths_) return read_iir();
            if ((offset == uart::RBR || offset == uart::LSR) && !(lcr_ & uart::LCR_DLAB)) {
                return read_receiver(offset, now);
            }
        }
        return read_registers(offset, now);
    }
    // A read that needs no time (see uart_model.cpp): true with *v, else
    // the caller reads with read().
    bool read_untimed(std::uint16_t offset, std::uint8_t* v);
    void write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
        if (offset == uart::THR && serviced_at(now) && write_thr_streaming(value, now)) return;
        write_registers(offset, value, now);
    }

    // Brings the model up to `now`: finished characters leave the shift
    // register, received characters arrive, FIFO time-outs expire. true when
    // something the program can see changed.
    bool service(std::uint64_t now);
    // Nothing another look at `now` could move: the last service was at
    // `now`, every access since left what service() looks at as it was (read
    // and write say which do not), no loop stopped at its step limit, no
    // backend rang, and the transmitter does not wait for room it polls for.
    bool serviced_at(std::uint64_t now) const {
        return now == serviced_at_ && !tx_stalled_ && !tx_kick_.load(std::memory_order_relaxed) &&
               !rx_kick_.load(std::memory_order_relaxed) && !inputs_kick_.load(std::memory_order_relaxed);
    }
    // The next virtual time at which service() has work, or NO_EVENT.
    std::uint64_t next_event() const;
    // Virtual time an event of this UART may be served late (batching).
    std::uint64_t event_slack() const;
    // ...by an idle foreground at `now`: a share of the burst on the line so
    // far (see uart_model.cpp), at most event_slack(); 0 on a quiet line.
    std::uint64_t idle_slack(std::uint64_t now) const;
    // The backend posted an event not yet taken (any thread's view).
    bool line_rang() const {
        return tx_kick_.load(std::memory_order_relaxed) || rx_kick_.load(std::memory_order_relaxed) ||
               inputs_kick_.load(std::memory_order_relaxed);
    }
    // A character is on its way in or out: the line has timed work.
    bool line_busy() const { return rsr_valid_ || tsr_busy_ || !txq_.empty() || tx_out_len_ > 0; }
    // INTR gated by OUT2, as the PC wires the UART to its IRQ line; in
    // loopback the OUT2 pin is inactive. (Looked at after every access.)
    bool irq_line() const {
        return !(iir_ & uart::IIR_NO_INT) && (mcr_ & uart::MCR_OUT2) && !(mcr_ & uart::MCR_LOOP);
    }

    void start();
    void stop();
    // Stores what an MSR read gives while it changes nothing, for reads
    // without the device lock (see uart_model.cpp). Under dev_mx. Inside a
    // routine that left the word invalid until its end (msr_publish_due)
    // there is nothing to store: a transmit routine comes here twice a
    // character.
    void publish_msr() {
        if (msr_snapshot_ == nullptr) return;
        if (m_->msr_publish_due && routine_holds_devices(*m_) &&
            !(msr_snapshot_->load(std::memory_order_relaxed) & MSR_SNAPSHOT_VALID)) {
            return;
        }
        store_msr_snapshot();
    }

    // LineEvents (any thread).
    void rx_ready() override;
    void tx_ready() override;
    void inputs_changed() override;

private:
    struct RxChar {
        std::uint8_t byte;
        std::uint8_t errors;
    };
    struct TxChar {
        std::uint8_t byte;
        std::uint64_t written;  // virtual time of the THR write
        std::uint64_t handed;   // when given to the backend; NO_EVENT: not yet
        // Written right after an IIR read reported THR empty, raised at this
        // time: a routine's refill, late only by its delivery (see
        // service_tx). NO_EVENT: any other write.
        std::uint64_t answers;
    };

    bool fifo_mode() const { return fifo_on_; }
    std::size_t rx_capacity() const { return fifo_on_ ? FIFO_SIZE : 1; }
    std::size_t tx_capacity() const { return fifo_on_ ? FIFO_SIZE : 1; }
    bool loopback() const { return (mcr_ & uart::MCR_LOOP) != 0; }
    std::uint64_t char_time() const { return char_ns_; }
    std::uint64_t tx_slack() const { return tx_slack_ns_; }
    std::uint8_t lsr_value() const;
    // Derives IIR from IER and the pending conditions (see uart_model.cpp).
    void update_iir() {
        using namespace uart;
        std::uint8_t id = IIR_NO_INT;
        if ((ier_ & IER_RLSI) && (lsr_errors_ & LSR_ERRORS)) {
            id = IIR_RLSI;
        } else if ((ier_ & IER_RDI) && !rxq_.empty() && (!fifo_on_ || rxq_.size() >= rx_trigger_)) {
            id = IIR_RDI;
        } else if ((ier_ & IER_RDI) && timeout_ipending_ && !rxq_.empty()) {
            id = IIR_CTI;
        } else if ((ier_ & IER_THRI) && thr_ipending_) {
            id = IIR_THRI;
        } else if ((ier_ & IER_MSI) && (msr_ & MSR_DELTAS)) {
            id = IIR_MSI;
        }
        iir_ = static_cast<std::uint8_t>(id | (fifo_on_ ? IIR_FIFO_ON : 0));
    }
    void update_format();
    void apply_outputs();
    void set_inputs(const ModemInputs& in, bool record_deltas);
    void refresh_inputs();
    void receive_pushed(RxChar c, std::uint64_t at);
    void rx_enter(RxChar c, std::uint64_t at);
    void top_errors();
    void rx_push(RxChar c);
    void rx_pop();
    void rx_clear();
    bool service_tx(std::uint64_t now);
    void hand_to_line(std::uint64_t now);
    bool hand_last_written(std::uint64_t now);
    // The boundary to the line: every byte between the backend and this
    // UART passes through these two, a batch (one backend call) at a time.
    void take_from_line();  // refills the receive batch from the backend
    void flush_to_line();   // hands the transmit batch to the backend
    bool rx_batch_empty() const { return rx_in_pos_ == rx_in_len_; }
    // New modem inputs are taken from the backend only behind the characters
    // taken before them (as a backend that holds a carrier drop until its
    // received data is taken does: a program that stops reading sees the
    // inputs it saw last): at once when none is in the receive batch or on
    // its way into RBR, else once they have entered.
    bool inputs_may_change() const { return rx_batch_empty() && !rsr_valid_; }
    void hold_inputs();
    void invalidate_msr_snapshot();
    void store_msr_snapshot();
    std::uint64_t tx_flush_due() const;
    void end_of_burst();
    bool service_rx(std::uint64_t now);
    std::uint8_t read_registers(std::uint16_t offset, std::uint64_t now);
    void write_registers(std::uint16_t offset, std::uint8_t value, std::uint64_t now);
    std::uint8_t read_iir();
    bool write_thr_streaming(std::uint8_t value, std::uint64_t now);
    std::uint8_t read_receiver(std::uint16_t offset, std::uint64_t now);
    std::uint8_t take_rbr(std::uint64_t now);
    bool rx_step_streaming(std::uint64_t now);
    void rx_run_begin(std::uint64_t now);
    std::uint8_t rx_run_step(std::uint64_t now);
    bool in_rx_run(std::uint64_t now) const {
        return now == rx_run_now_ && rx_in_pos_ < rx_run_end_ && rsr_done_ <= now;
    }
    void rx_run_end() { rx_run_now_ = NO_EVENT; }
    std::uint64_t rx_entry_time() const;
    // A modem-status interrupt is enabled and waits for an MSR read.
    bool modem_status_waiting() const { return (ier_ & uart::IER_MSI) && (msr_ & uart::MSR_DELTAS); }

    UartConfig cfg_;
    std::unique_ptr<Backend> line_;
    MachineState* m_;
    bool started_ = false;
    // The transmit routine's short paths are taken (MachineConfig::short_paths).
    bool short_paths_ = true;

    // Registers.
    std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, msr_ = 0;
    std::uint8_t lsr_errors_ = 0;  // OE PE FE BI awaiting an LSR read
    std::uint8_t iir_ = 0x01;
    std::uint16_t divisor_ = 12;
    bool fifo_on_ = false;
    std::uint8_t rx_trigger_ = 1;
    std::uint8_t rbr_last_ = 0;
    std::uint8_t rx_data_mask_ = 0xFF;  // the data bits of the word length
    bool thr_ipending_ = false;     // THRE interrupt condition
    std::uint64_t thre_since_ = 0;  // when it was raised last
    bool timeout_ipending_ = false; // 16550 character time-out
    std::uint64_t char_ns_ = 0;
    std::uint64_t tx_slack_ns_ = 0;  // the gap absorbed (see update_format)

    // Receiver: the FIFO (or RBR), and the character on its way in.
    static constexpr std::size_t FIFO_SIZE = 16;
    FixedFifo<RxChar, FIFO_SIZE> rxq_;
    std::size_t rx_bad_chars_ = 0;  // characters in rxq_ with an error (LSR FIFOE)
    bool rsr_valid_ = false;
    RxChar rsr_{};
    std::uint64_t rsr_done_ = 0;
    std::uint64_t rx_line_free_ = 0;   // when the last character finished arriving
    bool rx_starved_ = false;          // the backend had nothing at the last look
    bool rx_was_starved_ = false;      // the next character starts after an idle line
    std::uint64_t rx_fifo_touched_ = 0;  // last FIFO read or arrival (time-out)
    std::uint64_t rx_room_at_ = 0;       // last time RBR (the FIFO) gained room
    // A streaming run (see rx_run_begin): RBR reads at rx_run_now_ take the
    // batch's characters below rx_run_end_ on the run's short path. Every
    // entry point but the receive routine's short reads ends it.
    std::uint64_t rx_run_now_ = NO_EVENT;
    std::size_t rx_run_end_ = 0;

    // Transmitter: THR (or the FIFO) and the shift register.
    FixedFifo<TxChar, FIFO_SIZE> txq_;
    bool tsr_busy_ = false;
    std::uint8_t tsr_ = 0;
    std::uint64_t tsr_handed_ = NO_EVENT;
    std::uint64_t tsr_done_ = 0;
    std::uint64_t tx_line_free_ = 0;
    bool tx_stalled_ = false;          // the backend had no room

    ModemInputs inputs_{};
    // A change of the modem inputs held until the characters taken from the
    // line before it have entered RBR (see hold_inputs).
    bool inputs_pending_ = false;
    std::uint64_t inputs_after_ = 0;  // rx_taken_ count that releases it
    std::uint64_t rx_taken_ = 0;      // characters that left the receive batch

    // Batches at the line boundary (see take_from_line, flush_to_line).
    static constexpr std::size_t RX_BATCH = 256;
    static constexpr std::size_t TX_BATCH = 16384;
    std::array<std::uint8_t, RX_BATCH> rx_in_{};
    std::array<std::uint8_t, RX_BATCH> rx_in_errors_{};
    std::size_t rx_in_pos_ = 0, rx_in_len_ = 0;
    std::array<std::uint8_t, TX_BATCH> tx_out_{};
    std::size_t tx_out_len_ = 0;
    std::size_t tx_out_room_ = 0;      // what the backend takes beyond the batch
    std::uint64_t tx_out_first_ = 0;   // virtual time the batch's first byte was handed
    std::uint64_t tx_out_last_ = 0;    // ...and its last
    // Virtual time the transmitter's and the receiver's current burst began
    // (the first character after a gap the line did not absorb).
    std::uint64_t tx_burst_start_ = 0;
    std::uint64_t rx_burst_start_ = 0;
    bool tx_idle_told_ = false;        // an IIR read reported THRE, no THR write since
    std::uint64_t tx_window_ns_ = 0;   // the batch's longest wait (virtual ns)
    std::uint64_t tx_gap_ns_ = 0;      // a pause that ends a polled burst

    // service() brought the model up to this time (NO_EVENT: look again).
    std::uint64_t serviced_at_ = NO_EVENT;
    bool steps_left_over_ = false;  // a service loop stopped at its step limit

    std::atomic<bool> rx_kick_{false}, tx_kick_{false}, inputs_kick_{false};

    // This UART's slot in m_->msr_snapshots (nullptr: none was free) and
    // whether its backend posts every change of its inputs.
    std::atomic<std::uint32_t>* msr_snapshot_ = nullptr;
    int msr_slot_ = -1;
    bool inputs_posted_ = false;
    std::atomic<std::uint64_t> rx_kick_time_{0};
};

// When the transmit batch must reach the backend (virtual time), or
// NO_EVENT: after a pause in the program's writing or once its first byte
// has waited a while (see TX_GAP_REAL_NS); on the manual clock at once.
[[gnu::always_inline]] inline std::uint64_t UartModel::tx_flush_due() const {
    using uart::IER_THRI;
    if (tx_out_len_ == 0) return NO_EVENT;
    if (m_->clock.manual) return tx_out_first_;
    if (ier_ & IER_THRI) return tx_out_first_ + tx_window_ns_;
    return std::min(tx_out_last_ + tx_gap_ns_, tx_out_first_ + tx_window_ns_);
}

// What read_registers() does for an IIR read while the model is up to date
// at the routine's time and no burst awaits its end: a THR-empty indication
// read is taken (the burst's end is now up to the program's next access).
[[gnu::always_inline]] inline std::uint8_t UartModel::read_iir() {
    rx_run_end();
    const std::uint8_t v = iir_;
    if ((v & (uart::IIR_NO_INT | uart::IIR_ID_MASK)) != uart::IIR_THRI) {
        update_iir();
        publish_msr();
        return v;
    }
    thr_ipending_ = false;
    tx_idle_told_ = true;
    // THR empty was the highest condition pending: only a modem status
    // change may be left (what update_iir() finds).
    const bool msi = modem_status_waiting();
    iir_ = static_cast<std::uint8_t>((v & ~(uart::IIR_NO_INT | uart::IIR_ID_MASK)) |
                                     (msi ? uart::IIR_MSI : uart::IIR_NO_INT));
    publish_msr();
    return v;
}

// What write_registers() and service_tx() do for a transmit routine's
// refill while the line is behind its schedule: THR (the FIFO) empty, the
// shift register idle or done with a character already handed, the gap
// since the last character absorbed (the new one follows it back to back)
// and the transmit batch open with room. The character joins the batch,
// moves into the shift register at once (THR empty again) and leaves it
// too when its time has passed by now. false (nothing done) in any other
// case, which takes the general path.
[[gnu::always_inline]] inline bool UartModel::write_thr_streaming(std::uint8_t value, std::uint64_t now) {
    rx_run_end();
    if (!short_paths_ || !txq_.empty() || (lcr_ & uart::LCR_DLAB) || loopback() || !started_ ||
        modem_status_waiting() || tx_out_len_ == 0 || tx_out_len_ == tx_out_.size() || tx_out_room_ == 0) {
        return false;
    }
    std::uint64_t free_at = tx_line_free_;
    if (tsr_busy_) {
        if (tsr_handed_ == NO_EVENT || tsr_done_ > now) return false;
        free_at = tsr_done_;
    }
    if (now - free_at > tx_slack()) return false;  // a gap not absorbed
    tx_idle_told_ = false;
    tx_out_[tx_out_len_++] = value;
    --tx_out_room_;
    tx_out_last_ = now;
    if (now >= tx_flush_due()) flush_to_line();
    tsr_ = value;
    tsr_handed_ = now;
    tsr_done_ = free_at + char_ns_;
    tsr_busy_ = tsr_done_ > now;
    if (!tsr_busy_) tx_line_free_ = tsr_done_;
    thr_ipending_ = true;
    thre_since_ = free_at;
    // THR empty is indicated unless a higher condition is (what
    // update_iir() finds; no modem status change waits here).
    if ((ier_ & uart::IER_THRI) && (iir_ & uart::IIR_NO_INT)) {
        iir_ = static_cast<std::uint8_t>((iir_ & ~(uart::IIR_NO_INT | uart::IIR_ID_MASK)) | uart::IIR_THRI);
    }
    publish_msr();
    return true;
}

}  // namespace vpc
