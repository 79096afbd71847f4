// I2C1 of the STM32F103 (the F1 "v1" block), master mode: START/STOP/ACK/POS/PE/SWRST,
// SB, ADDR, BTF, TxE, RxNE, AF, MSL, BUSY, TRA, each set and cleared as the reference
// manual describes, with SCL timing from CCR at the real PCLK1. Slave mode, SMBus,
// PEC, DMA and 10-bit addressing are not modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "capture.hpp"
#include "soc/i2c_target.hpp"
#include "soc/peripheral.hpp"
#include "trace.hpp"

namespace board {
inline namespace soc {

namespace i2c {
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C,
                        TRISE = 0x20;
// CR1
constexpr std::uint32_t CR1_PE = 1u << 0, CR1_START = 1u << 8, CR1_STOP = 1u << 9, CR1_ACK = 1u << 10,
                        CR1_POS = 1u << 11, CR1_SWRST = 1u << 15;
// CR2
constexpr std::uint32_t CR2_FREQ = 0x3F, CR2_ITERREN = 1u << 8, CR2_ITEVTEN = 1u << 9, CR2_ITBUFEN = 1u << 10;
// SR1
constexpr std::uint32_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2, SR1_STOPF = 1u << 4,
                        SR1_RXNE = 1u << 6, SR1_TXE = 1u << 7, SR1_BERR = 1u << 8, SR1_ARLO = 1u << 9,
                        SR1_AF = 1u << 10, SR1_OVR = 1u << 11, SR1_ERRORS = 0xDF00;
// SR2
constexpr std::uint32_t SR2_MSL = 1u << 0, SR2_BUSY = 1u << 1, SR2_TRA = 1u << 2;
// CCR
constexpr std::uint32_t CCR_VALUE = 0xFFF, CCR_DUTY = 1u << 14, CCR_FS = 1u << 15;
}  // namespace i2c

class I2c final : public Peripheral {
public:
    I2c(const BusTime& time, const ClockTree& clocks) : time_(time), clocks_(clocks) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::int64_t next_event_ns() const override { return event_at_; }
    void fire(std::int64_t t_ns) override;
    void reset() override;
    RegisterTable registers() const override;

    // Fault injection: a block that reads 0 and ignores writes (as an
    // unimplemented device in QEMU), so every wait on a flag must time out.
    void set_dead(bool dead) { dead_ = dead; }

    // The target reachable on the wire when a transfer starts (nullptr: nobody answers).
    std::function<I2cTarget*()> wire_target;
    // One transfer from START to STOP as it went over the wire, at the STOP.
    std::function<void(std::int64_t t_ns, const veskel::WireTransfer&)> on_transfer;
    // Each START, byte and STOP with its span on the wire, when it is complete
    // (for a waveform); a Release when the block lets the lines go mid-transfer.
    std::function<void(const veskel::vcd::I2cSlot&)> on_wire;
    // The start of the bus activity in progress whose on_wire report is still
    // to come; kNever while SCL is idle or held.
    std::int64_t wire_busy_since() const;
    // The master is in a transfer of its own (from its START to a STOP that
    // reached the wire): on_wire draws the lines.
    bool master_on_wire() const { return phase_ != Phase::Idle && phase_ != Phase::StopBlocked; }
    IrqLine irq_event, irq_error;

    // One SCL period at the programmed CCR and the real PCLK1; kNever if no clock is produced.
    std::int64_t scl_period_ns() const;
    // The low part of that period: half in standard mode, 2/3 or 16/25 in fast mode.
    std::int64_t scl_low_ns() const;

    // The levels of SCL and SDA at the block's pins. The input path stays connected
    // whatever the pins' mode (RM 9.1.8), so BUSY follows the lines: set when
    // either is low, cleared by a STOP (SDA rising while SCL is high). Without a
    // call both lines read high.
    void lines_changed(bool scl_high, bool sda_high, std::int64_t t_ns);
    // What the block pulls low now; drive_lines hears of every change, in the
    // order the lines move (the board puts it on the wire when the pins carry it).
    bool pulls_scl_low() const { return scl_out_low_; }
    bool pulls_sda_low() const { return sda_out_low_; }
    std::function<void(bool scl_low, bool sda_low, std::int64_t t_ns)> drive_lines;
    // The master released the lines for its STOP but SDA stayed low: no STOP on
    // the wire, CR1.STOP stays set and the bus stays busy until a STOP is seen.
    std::function<void(std::int64_t t_ns)> on_stop_blocked;
    // The target a restored transfer in progress talks to.
    I2cTarget* restored_target = nullptr;

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("cr1", cr1_), io("cr2", cr2_), io("oar1", oar1_), io("oar2", oar2_), io("ccr", ccr_), io("trise", trise_);
        io("dr", dr_), io("shift", shift_), io("sb", sb_), io("addr", addr_), io("btf", btf_), io("txe", txe_);
        io("rxne", rxne_), io("errors", errors_), io("msl", msl_), io("busy", busy_), io("tra", tra_);
        io("tx_dr_full", tx_dr_full_), io("rx_shift_full", rx_shift_full_), io("sr1_read_for_sr2", sr1_read_for_sr2_);
        io("sr1_read_for_dr", sr1_read_for_dr_), io("target_released", target_released_), io("pos_ack", pos_ack_);
        io.bounded("phase", phase_, Phase::StopBlocked);
        io("event_at", event_at_), io("phase_from", phase_from_);
        bool has_target = target_ != nullptr;
        io("target", has_target);
        if constexpr (Io::kLoading) target_ = has_target ? restored_target : nullptr;
        io("transfer", transfer_), io("scl_in", scl_in_), io("sda_in", sda_in_), io("line_busy", line_busy_);
        io("scl_out_low", scl_out_low_), io("sda_out_low", sda_out_low_), io("dead", dead_);
        io("checked_setup", checked_setup_);
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    enum class Phase {
        Idle,            // no transfer of ours on the bus
        Starting,        // START (or repeated START) being generated
        WaitAddress,     // SB set: SCL held low until the address is written
        SendingAddress,  // address byte and its ACK bit on the wire
        AddrHold,        // ADDR set: SCL held low until ADDR is cleared
        Sending,         // data byte from the shift register
        TxHold,          // transmitter with an empty shift register: SCL held low
        Receiving,       // data byte into the shift register
        RxHold,          // BTF in reception: DR and shift register full, SCL held low
        AfterNack,       // AF: the master waits for software's STOP or START
        Stopping,        // STOP being generated
        StopBlocked,     // lines released for the STOP, but someone holds SDA low
    };

    void set_phase(Phase phase, std::int64_t from_ns, unsigned scl_periods);
    void begin_start(std::int64_t from_ns);
    void begin_stop(std::int64_t from_ns);
    void begin_receive(std::int64_t from_ns);
    void after_tx_byte(std::int64_t t_ns);
    void at_hold(std::int64_t t_ns);
    void clear_addr(std::int64_t t_ns);
    void abort_transfer(std::int64_t t_ns);
    void finish_transfer(std::int64_t t_ns);
    std::uint32_t sr1() const;
    bool consume_sr1_read_for_sr2();
    bool consume_sr1_read_for_dr();
    void update_irqs();
    void hardware_reset_state();
    void check_clock_setup();
    std::uint64_t checked_setup_ = ~0ull;  // the clock set-up last looked at
    void report_wire(veskel::vcd::I2cSlot::Kind kind, std::int64_t t, std::uint8_t byte = 0, bool ack = false);
    void update_drive(std::int64_t t_ns);
    void complete_stop(std::int64_t t_ns);

    const BusTime& time_;
    const ClockTree& clocks_;
    std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0, trise_ = 0;
    std::uint8_t dr_ = 0, shift_ = 0;
    bool sb_ = false, addr_ = false, btf_ = false, txe_ = false, rxne_ = false;
    std::uint32_t errors_ = 0;  // BERR..SMBALERT
    bool msl_ = false, busy_ = false, tra_ = false;
    bool tx_dr_full_ = false;     // transmitter: a byte waits in DR
    bool rx_shift_full_ = false;  // receiver: a byte waits in the shift register
    // SR1 was read: a following SR2 read clears ADDR, a following DR access SB or BTF.
    bool sr1_read_for_sr2_ = false, sr1_read_for_dr_ = false;
    bool target_released_ = false;  // the target let SDA go after the master's NACK
    bool pos_ack_ = false;          // POS=1: the (N)ACK decided when the current byte began
    Phase phase_ = Phase::Idle;
    std::int64_t event_at_ = kNever;
    std::int64_t phase_from_ = 0;  // when the current phase began
    I2cTarget* target_ = nullptr;
    veskel::WireTransfer transfer_;
    // The lines as the pins see them, and what the block pulls low itself.
    bool scl_in_ = true, sda_in_ = true;
    bool line_busy_ = false;  // BUSY as the lines give it
    bool scl_out_low_ = false, sda_out_low_ = false;
    bool dead_ = false;
};

}  // namespace soc
}  // namespace board
