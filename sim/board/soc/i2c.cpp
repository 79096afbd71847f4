#include "soc/i2c.hpp"

#include <string>

namespace board {
inline namespace soc {

using namespace i2c;

namespace {
constexpr unsigned kByteClocks = 9;  // 8 data bits and the ACK bit

// RM0008 26.6: the registers in offset order, 16 bits each.
constexpr RegisterRule kRegisters[] = {
    {CR1, "CR1", 0x0000, 0xBFFB},    // bits 2 and 14 reserved
    {CR2, "CR2", 0x0000, 0x1F3F},    // FREQ, ITERREN..LAST
    {OAR1, "OAR1", 0x0000, 0xC3FF},  // ADD[9:0], bit 14, ADDMODE
    {OAR2, "OAR2", 0x0000, 0x00FF},
    {DR, "DR", 0x0000, 0x00FF},
    {SR1, "SR1", 0x0000, 0x0000, SR1_ERRORS},  // events read-only, errors rc_w0
    {SR2, "SR2", 0x0000, 0x0000},              // read-only
    {CCR, "CCR", 0x0000, 0xCFFF},              // CCR[11:0], DUTY, F/S
    {TRISE, "TRISE", 0x0002, 0x003F},
};
constexpr const RegisterRule& rule(std::uint32_t offset) { return kRegisters[offset / 4]; }
static_assert(rule(TRISE).offset == TRISE && rule(SR1).offset == SR1);
}  // namespace

RegisterTable I2c::registers() const { return kRegisters; }

void I2c::hardware_reset_state() {
    dr_ = shift_ = 0;
    sb_ = addr_ = btf_ = txe_ = rxne_ = false;
    errors_ = 0;
    msl_ = busy_ = tra_ = false;
    tx_dr_full_ = rx_shift_full_ = sr1_read_for_sr2_ = sr1_read_for_dr_ = target_released_ = pos_ack_ = false;
    phase_ = Phase::Idle;
    event_at_ = kNever;
    target_ = nullptr;
    transfer_ = veskel::WireTransfer{};
    // BUSY keeps following the lines, in reset too.
    line_busy_ = !scl_in_ || !sda_in_;
    update_drive(time_.ns);
}

void I2c::reset() {
    reset_registers();
    checked_setup_ = ~0ull;
    hardware_reset_state();
    update_irqs();
}

// DR, SR1 and SR2 are the transfer's state: hardware_reset_state() clears it
// at reset and when PE goes to 0.
void I2c::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case CR1: cr1_ = value; break;
    case CR2: cr2_ = value; break;
    case OAR1: oar1_ = value; break;
    case OAR2: oar2_ = value; break;
    case CCR: ccr_ = value; break;
    case TRISE: trise_ = value; break;
    default: break;
    }
}

std::int64_t I2c::scl_period_ns() const {
    const std::uint32_t freq = cr2_ & CR2_FREQ;
    const std::uint32_t ccr = ccr_ & CCR_VALUE;
    const bool fast = ccr_ & CCR_FS;
    if (freq < 2 || freq > 36) return kNever;   // FREQ outside the allowed range
    if (ccr < (fast ? 1u : 4u)) return kNever;  // below the minimum CCR
    const std::uint32_t pclk1 = clocks_.pclk1_hz();
    if (pclk1 == 0) return kNever;
    // Standard mode: Thigh = Tlow = CCR * TPCLK1. Fast mode: 1+2 or 9+16 times CCR.
    const std::uint32_t per_period = !fast ? 2 : ((ccr_ & CCR_DUTY) ? 25 : 3);
    return ticks_to_ns_ceil(static_cast<std::uint64_t>(per_period) * ccr, pclk1);
}

// RM0008 26.6.8/26.6.9: standard mode up to 100 kHz, fast mode up to 400 kHz,
// and TRISE the mode's maximum SCL rise time (1000 ns, 300 ns) in PCLK1
// periods as FREQ gives them, plus 1. Looked at when a START puts the clock
// on the bus, once for each set-up.
void I2c::check_clock_setup() {
    const std::uint32_t freq = cr2_ & CR2_FREQ, ccr = ccr_ & CCR_VALUE;
    const bool fast = ccr_ & CCR_FS;
    const std::uint32_t pclk1 = clocks_.pclk1_hz();
    const std::uint64_t setup = std::uint64_t{pclk1} << 32 | std::uint64_t{freq} << 26 | (trise_ & 0x3F) << 20 | ccr_;
    if (setup == checked_setup_) return;
    checked_setup_ = setup;
    const std::uint32_t per_period = !fast ? 2 : ((ccr_ & CCR_DUTY) ? 25 : 3);
    const std::uint64_t max_hz = fast ? 400000 : 100000;
    if (ccr != 0 && pclk1 != 0 && pclk1 > max_hz * per_period * ccr) {
        const std::uint64_t hz = pclk1 / (std::uint64_t{per_period} * ccr);
        violation("SCL " + std::to_string(hz) + " Hz above " + (fast ? "400 kHz in fast" : "100 kHz in standard") +
                  " mode");
    }
    const std::uint32_t max_rise_ns = fast ? 300 : 1000;
    const std::uint32_t want = freq * max_rise_ns / 1000 + 1;
    const std::uint32_t trise = trise_ & rule(TRISE).writable;
    if (trise != want)
        violation("TRISE " + std::to_string(trise) + " where " + (fast ? "fast" : "standard") + " mode at FREQ " +
                  std::to_string(freq) + " MHz wants " + std::to_string(want));
}

std::int64_t I2c::scl_low_ns() const {
    const std::int64_t period = scl_period_ns();
    if (period == kNever) return kNever;
    if (!(ccr_ & CCR_FS)) return period / 2;
    return (ccr_ & CCR_DUTY) ? period * 16 / 25 : period * 2 / 3;
}

std::int64_t I2c::wire_busy_since() const {
    if (event_at_ == kNever) return kNever;
    switch (phase_) {
    case Phase::Starting:
    case Phase::SendingAddress:
    case Phase::Sending:
    case Phase::Receiving:
    case Phase::Stopping: return phase_from_;
    default: return kNever;
    }
}

void I2c::report_wire(veskel::vcd::I2cSlot::Kind kind, std::int64_t t, std::uint8_t byte, bool ack) {
    if (!on_wire) return;
    const std::int64_t low = scl_low_ns();
    on_wire(veskel::vcd::I2cSlot{kind, phase_from_, t, low == kNever ? 0 : low, byte, ack});
}

void I2c::set_phase(Phase phase, std::int64_t from_ns, unsigned scl_periods) {
    phase_ = phase;
    phase_from_ = from_ns;
    update_drive(from_ns);
    if (scl_periods == 0) {
        event_at_ = kNever;
        return;
    }
    const std::int64_t period = scl_period_ns();
    event_at_ = period == kNever ? kNever : from_ns + period * scl_periods;
}

// The lines at byte resolution: SDA falls while SCL is high for a START and rises
// while SCL is high for a STOP; SCL is low while a byte is clocked or stretched.
void I2c::update_drive(std::int64_t t) {
    bool scl_low = false, sda_low = false;
    switch (phase_) {
    case Phase::Idle:
    case Phase::StopBlocked: break;
    case Phase::Starting:
    case Phase::Stopping: sda_low = true; break;
    case Phase::WaitAddress: scl_low = sda_low = true; break;
    default: scl_low = true; break;
    }
    if (scl_low == scl_out_low_ && sda_low == sda_out_low_) return;
    // A START releases SCL before SDA falls; otherwise SDA moves while SCL is
    // still low, so that only START and STOP change SDA with SCL high.
    const bool scl_first = phase_ == Phase::Starting;
    if (scl_first) scl_out_low_ = scl_low;
    if (drive_lines && scl_first) drive_lines(scl_out_low_, sda_out_low_, t);
    sda_out_low_ = sda_low;
    if (drive_lines) drive_lines(scl_out_low_, sda_out_low_, t);
    scl_out_low_ = scl_low;
    if (drive_lines && !scl_first) drive_lines(scl_out_low_, sda_out_low_, t);
}

void I2c::lines_changed(bool scl_high, bool sda_high, std::int64_t t) {
    const bool stop = scl_in_ && scl_high && !sda_in_ && sda_high;
    scl_in_ = scl_high;
    sda_in_ = sda_high;
    if (!scl_high || !sda_high) {
        line_busy_ = true;
        return;
    }
    if (!stop || !line_busy_) return;
    line_busy_ = false;
    if (phase_ == Phase::StopBlocked) {
        complete_stop(t);
        update_irqs();
    } else if (phase_ == Phase::Idle && (cr1_ & CR1_PE) && (cr1_ & CR1_START) && !busy_) {
        begin_start(t);  // a START requested while the bus was busy goes out now
    }
}

std::uint32_t I2c::sr1() const {
    std::uint32_t v = errors_;
    if (sb_) v |= SR1_SB;
    if (addr_) v |= SR1_ADDR;
    if (btf_) v |= SR1_BTF;
    if (rxne_) v |= SR1_RXNE;
    if (txe_) v |= SR1_TXE;
    return v;
}

bool I2c::consume_sr1_read_for_sr2() {
    const bool was = sr1_read_for_sr2_;
    sr1_read_for_sr2_ = false;
    return was;
}

bool I2c::consume_sr1_read_for_dr() {
    const bool was = sr1_read_for_dr_;
    sr1_read_for_dr_ = false;
    return was;
}

void I2c::begin_start(std::int64_t from_ns) {
    check_clock_setup();
    // A START (or repeated START) takes about one SCL period on the wire.
    set_phase(Phase::Starting, from_ns, 1);
}

void I2c::begin_stop(std::int64_t from_ns) { set_phase(Phase::Stopping, from_ns, 1); }

void I2c::begin_receive(std::int64_t from_ns) {
    pos_ack_ = cr1_ & CR1_ACK;
    set_phase(Phase::Receiving, from_ns, kByteClocks);
}

// Where the master would clock on but software has to act first: a pending
// STOP or START is generated now.
void I2c::at_hold(std::int64_t t) {
    if (cr1_ & CR1_STOP)
        begin_stop(t);
    else if (cr1_ & CR1_START)
        begin_start(t);
}

void I2c::after_tx_byte(std::int64_t t) {
    if (cr1_ & CR1_STOP) {
        begin_stop(t);
    } else if (cr1_ & CR1_START) {
        begin_start(t);
    } else if (tx_dr_full_) {
        shift_ = dr_;
        tx_dr_full_ = false;
        txe_ = true;
        set_phase(Phase::Sending, t, kByteClocks);
    } else {
        btf_ = true;
        txe_ = true;
        set_phase(Phase::TxHold, t, 0);
    }
}

void I2c::clear_addr(std::int64_t t) {
    addr_ = false;
    if (tra_) {
        if (tx_dr_full_) {
            shift_ = dr_;
            tx_dr_full_ = false;
            txe_ = true;
            set_phase(Phase::Sending, t, kByteClocks);
        } else {
            txe_ = true;
            set_phase(Phase::TxHold, t, 0);
            at_hold(t);
        }
    } else {
        begin_receive(t);
    }
}

void I2c::finish_transfer(std::int64_t t) {
    if (target_) target_->stop();
    if (!transfer_.empty() && on_transfer) on_transfer(t, transfer_);
    transfer_ = veskel::WireTransfer{};
    target_ = nullptr;
    target_released_ = false;
}

// PE cleared or the block reset in the middle of a transfer: the lines are released.
void I2c::abort_transfer(std::int64_t t) {
    if (phase_ != Phase::Idle || msl_) {
        phase_from_ = t;
        report_wire(veskel::vcd::I2cSlot::Kind::Release, t);
        finish_transfer(t);
    }
}

std::uint32_t I2c::peek(std::uint32_t offset) {
    if (dead_) return 0;
    if (cr1_ & CR1_SWRST) return offset == CR1 ? cr1_ : (has_register(offset) ? rule(offset).reset : 0);
    switch (offset) {
    case SR1: return sr1();
    case SR2: return (msl_ ? SR2_MSL : 0) | (busy_ || line_busy_ ? SR2_BUSY : 0) | (tra_ ? SR2_TRA : 0);
    case DR: return dr_;
    default: return read(offset);  // no side effects
    }
}

std::uint32_t I2c::read(std::uint32_t offset) {
    if (dead_) return 0;
    if (cr1_ & CR1_SWRST) return offset == CR1 ? cr1_ : (has_register(offset) ? rule(offset).reset : 0);
    const std::int64_t now = time_.ns;
    switch (offset) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case OAR1: return oar1_;
    case OAR2: return oar2_;
    case CCR: return ccr_;
    case TRISE: return trise_;
    case SR1:
        if (!sr1_read_for_sr2_ || !sr1_read_for_dr_) note_read_side_effect();
        sr1_read_for_sr2_ = sr1_read_for_dr_ = true;
        return sr1();
    case SR2: {
        const std::uint32_t v = (msl_ ? SR2_MSL : 0) | (busy_ || line_busy_ ? SR2_BUSY : 0) | (tra_ ? SR2_TRA : 0);
        const bool completes = consume_sr1_read_for_sr2();
        if (completes) note_read_side_effect();
        if (completes && addr_) {
            clear_addr(now);
            update_irqs();
        }
        return v;
    }
    case DR: {
        const std::uint8_t v = dr_;
        const bool completes = consume_sr1_read_for_dr();
        if (completes && btf_) btf_ = false;
        if (!tra_ && rx_shift_full_) {
            // The byte waiting in the shift register moves in; RxNE stays set and
            // the master clocks on (reading ones once the target has let go).
            dr_ = shift_;
            rx_shift_full_ = false;
            btf_ = false;
            if (phase_ == Phase::RxHold) begin_receive(now);
        } else if (rxne_) {
            rxne_ = false;
        }
        note_read_side_effect();
        update_irqs();
        return v;
    }
    default: return 0;
    }
}

void I2c::write(std::uint32_t offset, std::uint32_t value) {
    if (dead_) return;
    const std::int64_t now = time_.ns;
    if (offset == CR1) {
        const bool was_reset = cr1_ & CR1_SWRST;
        if (value & CR1_SWRST) {
            // Held in reset: every register back to its reset value.
            abort_transfer(now);
            reset();
            cr1_ = CR1_SWRST;
            return;
        }
        if (was_reset) cr1_ = rule(CR1).reset;
        // START, STOP or PEC still pending: another write may produce a second request.
        if ((cr1_ & CR1_PE) && (cr1_ & CR1_STOP)) violation("CR1 written while a STOP is pending");
        const bool was_enabled = cr1_ & CR1_PE;
        std::uint32_t next = rule(CR1).written(cr1_, value);
        if (!(next & CR1_PE)) {
            // ACK, POS, START and STOP are cleared by hardware while PE = 0.
            next &= ~(CR1_ACK | CR1_POS | CR1_START | CR1_STOP);
            if (was_enabled) {
                abort_transfer(now);
                hardware_reset_state();
            }
        }
        cr1_ = next;
        if (next & CR1_PE) {
            switch (phase_) {
            case Phase::Idle:
                if ((next & CR1_START) && !busy_ && !line_busy_)
                    begin_start(now);
                else if (next & CR1_STOP)
                    cr1_ &= ~CR1_STOP;  // nothing to stop
                break;
            case Phase::WaitAddress:
                if (next & CR1_STOP) begin_stop(now);  // after the current START
                break;
            case Phase::TxHold:
            case Phase::AfterNack:
            case Phase::RxHold: at_hold(now); break;
            default: break;  // a byte is on the wire: STOP/START follow it
            }
        }
        update_irqs();
        return;
    }
    if (cr1_ & CR1_SWRST) return;
    switch (offset) {
    case CR2: cr2_ = rule(CR2).written(cr2_, value); break;
    case OAR1: oar1_ = rule(OAR1).written(oar1_, value); break;
    case OAR2: oar2_ = rule(OAR2).written(oar2_, value); break;
    case CCR:
    case TRISE:
        // RM 26.6.8/26.6.9: "only when the I2C is disabled (PE = 0)".
        if (cr1_ & CR1_PE) violation(offset == CCR ? "CCR written while PE=1" : "TRISE written while PE=1");
        if (offset == CCR)
            ccr_ = rule(CCR).written(ccr_, value);
        else
            trise_ = rule(TRISE).written(trise_, value);
        break;
    case SR1: errors_ = rule(SR1).written(errors_, value); break;
    case DR: {
        if (!(cr1_ & CR1_PE)) break;
        const bool completes = consume_sr1_read_for_dr();
        dr_ = static_cast<std::uint8_t>(value);
        // Any DR write clears RxNE, the address write included (RM SR1 RxNE:
        // "cleared by software reading or writing the DR register"); a byte
        // waiting in the shift register keeps it set.
        if (!rx_shift_full_) rxne_ = false;
        if (phase_ == Phase::WaitAddress) {
            // EV5: SR1 read then DR write clears SB and sends the address.
            if (completes) {
                sb_ = false;
                shift_ = dr_;
                set_phase(Phase::SendingAddress, now, kByteClocks);
            }
            break;
        }
        if (completes && btf_) btf_ = false;
        if (!msl_) break;
        if (!tra_) break;
        if (phase_ == Phase::TxHold) {
            shift_ = dr_;
            txe_ = true;  // DR is empty again at once
            set_phase(Phase::Sending, now, kByteClocks);
        } else {
            if (tx_dr_full_) violation("DR written while TxE=0: the waiting byte is lost");
            tx_dr_full_ = true;  // overwrites a byte still waiting
            txe_ = false;
        }
        break;
    }
    default: break;
    }
    update_irqs();
}

void I2c::fire(std::int64_t t) {
    if (t < event_at_) return;
    event_at_ = kNever;
    switch (phase_) {
    case Phase::Starting: {
        report_wire(veskel::vcd::I2cSlot::Kind::Start, t);
        const bool repeated = msl_;
        if (!repeated)
            target_ = wire_target ? wire_target() : nullptr;
        else
            transfer_.repeated_start();
        if (target_) target_->start();
        target_released_ = false;
        cr1_ &= ~CR1_START;
        sb_ = true;
        msl_ = busy_ = true;
        tra_ = false;
        btf_ = txe_ = false;
        addr_ = false;
        set_phase(Phase::WaitAddress, t, 0);
        if (cr1_ & CR1_STOP) begin_stop(t);
        break;
    }
    case Phase::SendingAddress: {
        const bool ack = target_ && target_->address(shift_);
        report_wire(veskel::vcd::I2cSlot::Kind::Byte, t, shift_, ack);
        transfer_.byte(shift_, ack);
        if (ack) {
            addr_ = true;
            tra_ = !(shift_ & 1);
            if (tra_) txe_ = true;
            set_phase(Phase::AddrHold, t, 0);
        } else {
            errors_ |= SR1_AF;
            set_phase(Phase::AfterNack, t, 0);
            at_hold(t);
        }
        break;
    }
    case Phase::Sending: {
        const bool ack = target_ && target_->write_byte(shift_);
        report_wire(veskel::vcd::I2cSlot::Kind::Byte, t, shift_, ack);
        transfer_.byte(shift_, ack);
        if (ack) {
            after_tx_byte(t);
        } else {
            errors_ |= SR1_AF;
            set_phase(Phase::AfterNack, t, 0);
            at_hold(t);
        }
        break;
    }
    case Phase::Receiving: {
        const bool ack = (cr1_ & CR1_POS) ? pos_ack_ : (cr1_ & CR1_ACK) != 0;
        std::uint8_t byte = 0xFF;  // a released SDA reads as ones
        if (target_ && !target_released_) byte = target_->read_byte(ack);
        if (!ack) target_released_ = true;
        report_wire(veskel::vcd::I2cSlot::Kind::Byte, t, byte, ack);
        transfer_.byte(byte, ack);
        if (rxne_) {
            shift_ = byte;
            rx_shift_full_ = true;
            btf_ = true;
            set_phase(Phase::RxHold, t, 0);
            at_hold(t);
        } else {
            dr_ = byte;
            rxne_ = true;
            if (cr1_ & (CR1_STOP | CR1_START))
                at_hold(t);
            else
                begin_receive(t);  // the master clocks the next byte in
        }
        break;
    }
    case Phase::Stopping:
        report_wire(veskel::vcd::I2cSlot::Kind::Stop, t);
        // SCL is high; SDA is let go and rises only if nobody else holds it.
        set_phase(Phase::StopBlocked, t, 0);
        if (phase_ != Phase::StopBlocked) break;  // the STOP was seen on the wire
        if (sda_in_) {
            complete_stop(t);  // pins that do not carry the block's outputs
            break;
        }
        // The target did not see a STOP: it is still in its transfer.
        if (!transfer_.empty() && on_transfer) on_transfer(t, transfer_);
        transfer_ = veskel::WireTransfer{};
        target_ = nullptr;
        if (on_stop_blocked) on_stop_blocked(t);
        break;
    default: break;
    }
    update_irqs();
}

// A STOP on the wire, ours: the master is done with the bus.
void I2c::complete_stop(std::int64_t t) {
    finish_transfer(t);
    cr1_ &= ~CR1_STOP;
    msl_ = busy_ = tra_ = false;
    btf_ = txe_ = false;
    tx_dr_full_ = false;
    sb_ = addr_ = false;
    set_phase(Phase::Idle, t, 0);
    if ((cr1_ & CR1_START) && !line_busy_) begin_start(t);
}

void I2c::update_irqs() {
    const bool events = sb_ || addr_ || btf_;
    const bool buffer = (cr2_ & CR2_ITBUFEN) && (txe_ || rxne_);
    if (irq_event) irq_event((cr2_ & CR2_ITEVTEN) && (events || buffer));
    if (irq_error) irq_error((cr2_ & CR2_ITERREN) && errors_ != 0);
}

}  // namespace soc
}  // namespace board
