// USART (transmit side) of the STM32F103: SR/DR/BRR/CR1/CR2, TXE and TC with the
// frame time from BRR at the real PCLK1, transmission only while UE and TE are set.
// Nothing is ever received: RXNE stays clear. Synchronous, IrDA, LIN, smartcard
// and hardware flow control are not modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace usart {
constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
constexpr std::uint32_t SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7;
constexpr std::uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_RXNEIE = 1u << 5, CR1_TCIE = 1u << 6,
                        CR1_TXEIE = 1u << 7, CR1_PS = 1u << 9, CR1_PCE = 1u << 10, CR1_M = 1u << 12, CR1_UE = 1u << 13;
constexpr std::uint32_t CR2_STOP_SHIFT = 12;
}  // namespace usart

// One frame on TX as it starts: start bit (low), `bits` word bits LSB first
// (the parity bit in the last one when parity is on), then the stop bits (high).
struct UsartFrame {
    std::int64_t start_ns = 0;
    double bit_ns = 0;  // one bit at the programmed rate
    std::uint16_t word = 0;
    unsigned bits = 8;    // 8 or 9, parity included
    bool parity = false;  // parity on: the last word bit is the parity bit
    bool odd = false;
    unsigned stop_half_bits = 2;  // 1, 2, 3 or 4 half bits
    // "8N1", "7E1", "9N2", "8O1.5": data bits, parity, stop bits.
    std::string format() const;
    double baud() const { return 1e9 / bit_ns; }

    template <class Io>
    void state(Io& io) {
        io("start_ns", start_ns), io("bit_ns", bit_ns), io("word", word), io("bits", bits), io("parity", parity);
        io("odd", odd), io("stop_half_bits", stop_half_bits);
    }
};

class Usart final : public Peripheral {
public:
    Usart(const BusTime& time, const ClockTree& clocks) : time_(time), clocks_(clocks) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::int64_t next_event_ns() const override { return frame_end_at_; }
    void fire(std::int64_t t_ns) override;
    void reset() override;
    RegisterTable registers() const override;

    // One frame on TX at its real length; kNever if BRR gives no baud clock.
    std::int64_t frame_ns() const;

    // A data byte whose frame has gone out on TX (at the end of its stop bits).
    std::function<void(std::uint8_t)> on_byte;
    // A data frame starting on TX, as the line will carry it.
    std::function<void(const UsartFrame&)> on_frame;
    IrqLine irq;

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("cr1", cr1_), io("cr2", cr2_), io("cr3", cr3_), io("brr", brr_), io("gtpr", gtpr_), io("txe", txe_);
        io("tc", tc_), io("rxne", rxne_), io("sr_read", sr_read_), io("tdr", tdr_), io("tdr_full", tdr_full_);
        io("frame_is_data", frame_is_data_), io("shift", shift_), io("frame_end_at", frame_end_at_);
    }

private:
    void check_divider();
    // The transmitter or the receiver runs on the baud clock.
    bool baud_clock_used() const { return (cr1_ & usart::CR1_UE) && (cr1_ & (usart::CR1_TE | usart::CR1_RE)); }
    void store(std::uint32_t offset, std::uint32_t value) override;
    bool transmitter_on() const { return (cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_TE); }
    void start_next_frame(std::int64_t from_ns);
    void update_irq();

    const BusTime& time_;
    const ClockTree& clocks_;
    std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0;
    bool txe_ = true, tc_ = true, rxne_ = false;
    bool sr_read_ = false;  // SR was read: a DR write then clears TC
    std::uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    bool frame_is_data_ = false;  // the frame on the wire carries a byte (not the idle preamble)
    std::uint16_t shift_ = 0;
    std::int64_t frame_end_at_ = kNever;
};

}  // namespace soc
}  // namespace board
