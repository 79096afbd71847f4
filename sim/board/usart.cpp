#include "usart.hpp"

namespace board {

using namespace usart;

void Usart::reset() {
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = 0;
    txe_ = tc_ = true;   // SR reset value 0x00C0
    rxne_ = false;
    sr_read_ = false;
    tdr_ = shift_ = 0;
    tdr_full_ = frame_is_data_ = false;
    frame_end_at_ = kNever;
    update_irq();
}

std::int64_t Usart::frame_ns() const {
    // BRR holds 16 x USARTDIV, so one bit lasts BRR periods of PCLK1.
    const std::uint32_t brr = brr_ & 0xFFFF;
    const std::uint32_t pclk1 = clocks_.pclk1_hz();
    if (brr < 16 || pclk1 == 0) return kNever;   // USARTDIV below 1: no baud clock
    static constexpr unsigned stop_half_bits[4] = {2, 1, 4, 3};   // 1, 0.5, 2, 1.5 stop bits
    const unsigned data_bits = (cr1_ & CR1_M) ? 9 : 8;
    const unsigned half_bits = 2 * (1 + data_bits) + stop_half_bits[(cr2_ >> CR2_STOP_SHIFT) & 3];
    return ticks_to_ns_ceil(static_cast<std::uint64_t>(half_bits) * brr, 2 * pclk1);
}

void Usart::start_next_frame(std::int64_t from) {
    if (frame_end_at_ != kNever || !transmitter_on() || !tdr_full_) return;
    const std::int64_t len = frame_ns();
    shift_ = tdr_;
    tdr_full_ = false;
    txe_ = true;
    frame_is_data_ = true;
    frame_end_at_ = len == kNever ? kNever : from + len;
    if (on_frame_start && len != kNever)
        on_frame_start({from, shift_, (cr1_ & CR1_M) ? 9u : 8u,
                        static_cast<double>(brr_ & 0xFFFF) * 1e9 / clocks_.pclk1_hz()});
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
        return 0;   // nothing is ever received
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
        if (sr_read_) tc_ = false;   // SR read followed by a DR write
        sr_read_ = false;
        tdr_ = value & 0x1FF;
        tdr_full_ = true;
        txe_ = false;
        start_next_frame(now);
        break;
    case BRR: brr_ = value & 0xFFFF; break;
    case CR1: {
        const bool was_on = transmitter_on();
        cr1_ = value & 0x3FFF;
        if (!was_on && transmitter_on() && frame_end_at_ == kNever) {
            // Setting TE sends an idle frame first.
            const std::int64_t len = frame_ns();
            frame_is_data_ = false;
            frame_end_at_ = len == kNever ? kNever : now + len;
        }
        break;
    }
    case CR2: cr2_ = value & 0x7F7F; break;
    case CR3: cr3_ = value & 0x7FF; break;
    case GTPR: gtpr_ = value & 0xFFFF; break;
    default: break;
    }
    update_irq();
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

}  // namespace board
