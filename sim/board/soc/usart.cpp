#include "soc/usart.hpp"

#include <cstdio>

namespace board {
inline namespace soc {

using namespace usart;

namespace {
constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // CR2.STOP 00..11: 1, 0.5, 2, 1.5 stop bits

// RM0008 27.6, in offset order.
constexpr RegisterRule kRegisters[] = {
    {SR, "SR", 0x00C0, 0x0000, 0x0360},  // CTS, LBD, TC, RXNE are rc_w0; the rest read-only
    {DR, "DR", 0x0000, 0x01FF},         {BRR, "BRR", 0x0000, 0xFFFF},
    {CR1, "CR1", 0x0000, 0x3FFF},       {CR2, "CR2", 0x0000, 0x7F6F},  // bits 4 and 7 reserved
    {CR3, "CR3", 0x0000, 0x07FF},       {GTPR, "GTPR", 0x0000, 0xFFFF},
};
constexpr const RegisterRule& rule(std::uint32_t offset) { return kRegisters[offset / 4]; }
static_assert(rule(GTPR).offset == GTPR);
}  // namespace

RegisterTable Usart::registers() const { return kRegisters; }

void Usart::reset() {
    reset_registers();
    sr_read_ = false;
    tdr_ = shift_ = 0;
    tdr_full_ = frame_is_data_ = false;
    frame_end_at_ = kNever;
    update_irq();
}

// DR reads the receiver (never filled); what it takes is the transmitter's state.
void Usart::store(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case SR:
        txe_ = value & SR_TXE;
        tc_ = value & SR_TC;
        rxne_ = value & SR_RXNE;
        break;
    case BRR: brr_ = value; break;
    case CR1: cr1_ = value; break;
    case CR2: cr2_ = value; break;
    case CR3: cr3_ = value; break;
    case GTPR: gtpr_ = value; break;
    default: break;
    }
}

std::int64_t Usart::frame_ns() const {
    // BRR holds 16 x USARTDIV, so one bit lasts BRR periods of PCLK1.
    const std::uint32_t brr = brr_;
    const std::uint32_t pclk1 = clocks_.pclk1_hz();
    if (brr < 16 || pclk1 == 0) return kNever;  // USARTDIV below 1: no baud clock
    const unsigned data_bits = (cr1_ & CR1_M) ? 9 : 8;
    const unsigned half_bits = 2 * (1 + data_bits) + kStopHalfBits[(cr2_ >> CR2_STOP_SHIFT) & 3];
    return ticks_to_ns_ceil(static_cast<std::uint64_t>(half_bits) * brr, 2 * pclk1);
}

std::string UsartFrame::format() const {
    static const char* stops[] = {"0.5", "1", "1.5", "2"};
    std::string f = std::to_string(parity ? bits - 1 : bits);
    f += parity ? (odd ? "O" : "E") : "N";
    f += stops[(stop_half_bits - 1) & 3];
    return f;
}

void Usart::start_next_frame(std::int64_t from) {
    if (frame_end_at_ != kNever || !transmitter_on() || !tdr_full_) return;
    const std::int64_t len = frame_ns();
    shift_ = tdr_;
    tdr_full_ = false;
    txe_ = true;
    frame_is_data_ = true;
    frame_end_at_ = len == kNever ? kNever : from + len;
    if (len == kNever || !on_frame) return;
    UsartFrame f;
    f.start_ns = from;
    f.bit_ns = static_cast<double>(brr_) * 1e9 / clocks_.pclk1_hz();
    f.bits = (cr1_ & CR1_M) ? 9 : 8;
    f.parity = cr1_ & CR1_PCE;
    f.odd = cr1_ & CR1_PS;
    f.stop_half_bits = kStopHalfBits[(cr2_ >> CR2_STOP_SHIFT) & 3];
    f.word = shift_ & ((1u << f.bits) - 1);
    if (f.parity) {
        // The hardware puts the parity bit in the word's MSB (RM 27.3.3).
        const std::uint16_t data = f.word & ((1u << (f.bits - 1)) - 1);
        const bool ones_odd = __builtin_popcount(data) & 1;
        const bool bit = f.odd ? !ones_odd : ones_odd;
        f.word = static_cast<std::uint16_t>(data | (bit ? 1u << (f.bits - 1) : 0));
    }
    on_frame(f);
}

std::uint32_t Usart::peek(std::uint32_t offset) {
    switch (offset) {
    case SR: return (txe_ ? SR_TXE : 0) | (tc_ ? SR_TC : 0) | (rxne_ ? SR_RXNE : 0);
    case DR: return 0;
    default: return read(offset);  // no side effects
    }
}

std::uint32_t Usart::read(std::uint32_t offset) {
    switch (offset) {
    case SR:
        if (!sr_read_) note_read_side_effect();
        sr_read_ = true;
        return (txe_ ? SR_TXE : 0) | (tc_ ? SR_TC : 0) | (rxne_ ? SR_RXNE : 0);
    case DR:
        sr_read_ = false;
        rxne_ = false;
        note_read_side_effect();
        return 0;  // nothing is ever received
    case BRR: return brr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    case GTPR: return gtpr_;
    default: return 0;
    }
}

void Usart::write(std::uint32_t offset, std::uint32_t value) {
    const std::int64_t now = time_.ns;
    switch (offset) {
    case SR:
        // TC and RXNE (and LBD, CTS) are cleared by writing 0; the rest is read-only.
        if (!(value & SR_TC)) tc_ = false;
        if (!(value & SR_RXNE)) rxne_ = false;
        break;
    case DR:
        if (sr_read_) tc_ = false;  // SR read followed by a DR write
        sr_read_ = false;
        tdr_ = static_cast<std::uint16_t>(rule(DR).written(0, value));
        tdr_full_ = true;
        txe_ = false;
        start_next_frame(now);
        break;
    case BRR:
        brr_ = rule(BRR).written(brr_, value);
        if (baud_clock_used()) check_divider();
        break;
    case CR1: {
        const bool was_on = transmitter_on();
        const bool was_used = baud_clock_used();
        cr1_ = rule(CR1).written(cr1_, value);
        if (!was_used && baud_clock_used()) check_divider();
        if (!was_on && transmitter_on() && frame_end_at_ == kNever) {
            // Setting TE sends an idle frame first.
            const std::int64_t len = frame_ns();
            frame_is_data_ = false;
            frame_end_at_ = len == kNever ? kNever : now + len;
        }
        break;
    }
    case CR2: cr2_ = rule(CR2).written(cr2_, value); break;
    case CR3: cr3_ = rule(CR3).written(cr3_, value); break;
    case GTPR: gtpr_ = rule(GTPR).written(gtpr_, value); break;
    default: break;
    }
    update_irq();
}

// RM0008 27.3.4: the baud rate is fPCLK / (16 x USARTDIV), sampled 16 times a
// bit. USARTDIV below 1 (DIV_Mantissa 0) leaves fewer than 16 PCLK periods a
// bit: the oversampling cannot work, so the fastest rate is fPCLK / 16.
void Usart::check_divider() {
    if (brr_ >= 16) return;
    char text[64];
    std::snprintf(text, sizeof text, "BRR 0x%04x: USARTDIV below 1, too fast for 16x oversampling", brr_);
    violation(text);
}

void Usart::fire(std::int64_t t) {
    if (t < frame_end_at_) return;
    frame_end_at_ = kNever;
    if (frame_is_data_ && on_byte) on_byte(static_cast<std::uint8_t>(shift_));
    frame_is_data_ = false;
    start_next_frame(t);
    if (frame_end_at_ == kNever && txe_) tc_ = true;
    update_irq();
}

void Usart::update_irq() {
    if (!irq) return;
    irq(((cr1_ & CR1_TXEIE) && txe_) || ((cr1_ & CR1_TCIE) && tc_) || ((cr1_ & CR1_RXNEIE) && rxne_));
}

}  // namespace soc
}  // namespace board
