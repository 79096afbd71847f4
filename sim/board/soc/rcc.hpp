// RCC of the STM32F103: oscillators with their start-up times, the PLL, the
// system clock switch, bus prescalers, peripheral clock enables and resets.
#pragma once

#include <cstdint>
#include <functional>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

namespace rcc {
// Register offsets
constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                        APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
// CR
constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSITRIM = 0x1Fu << 3, CR_HSEON = 1u << 16,
                        CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19, CR_PLLON = 1u << 24,
                        CR_PLLRDY = 1u << 25;
// CFGR
constexpr std::uint32_t CFGR_SW = 3u << 0, CFGR_SWS_SHIFT = 2, CFGR_HPRE_SHIFT = 4, CFGR_PPRE1_SHIFT = 8,
                        CFGR_PPRE2_SHIFT = 11, CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17, CFGR_PLLMUL_SHIFT = 18,
                        CFGR_PLL_FIELDS = CFGR_PLLSRC | CFGR_PLLXTPRE | (0xFu << 18);
constexpr std::uint32_t SW_HSI = 0, SW_HSE = 1, SW_PLL = 2;
// APB2ENR / APB2RSTR
constexpr std::uint32_t APB2_AFIO = 1u << 0, APB2_IOPA = 1u << 2, APB2_IOPB = 1u << 3, APB2_IOPC = 1u << 4,
                        APB2_IOPD = 1u << 5;
// APB1ENR / APB1RSTR
constexpr std::uint32_t APB1_USART2 = 1u << 17, APB1_I2C1 = 1u << 21, APB1_PWR = 1u << 28;

constexpr std::uint32_t kHsiHz = 8'000'000;
constexpr std::uint32_t kHseHz = 8'000'000;        // the board's crystal
constexpr std::int64_t kHseStartupNs = 2'000'000;  // typical crystal start-up (datasheet tSU(HSE))
constexpr std::int64_t kHsiStartupNs = 2'000;      // tSU(HSI) max
constexpr std::int64_t kPllLockNs = 200'000;       // tLOCK max
constexpr std::int64_t kSwitchNs = 1'000;          // a few cycles of both clocks
constexpr std::uint32_t kHsiCal = 0x5A;            // factory trimming byte, chip specific
constexpr std::uint32_t kPclk1MaxHz = 36'000'000;  // APB1 must not run faster (RM 7.2)
}  // namespace rcc

class Rcc final : public Peripheral, public ClockTree {
public:
    Rcc(const BusTime& time, bool crystal_fitted) : time_(time), crystal_(crystal_fitted) { reset(); }

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::int64_t next_event_ns() const override;
    void fire(std::int64_t t_ns) override;
    void reset() override;
    // System reset by AIRCR.SYSRESETREQ: RCC as after reset, its reset flags kept, SFTRSTF set.
    void software_reset();
    RegisterTable registers() const override;

    std::uint32_t sysclk_hz() const override;
    std::uint32_t hclk_hz() const override;
    std::uint32_t pclk1_hz() const override;
    std::uint32_t pclk2_hz() const override;

    std::uint32_t apb1enr() const { return apb1enr_; }
    std::uint32_t apb2enr() const { return apb2enr_; }
    std::uint32_t apb1rstr() const { return apb1rstr_; }
    std::uint32_t apb2rstr() const { return apb2rstr_; }

    // Called after SYSCLK, HCLK or a PCLK changed.
    std::function<void()> on_clocks_changed;
    // Called after a write to APB1RSTR/APB2RSTR (the bits held in reset).
    std::function<void()> on_reset_lines;
    IrqLine irq;  // RCC global interrupt (ready flags)

    template <class Io>
    void state(Io& io) {
        peripheral_state(io);
        io("cr", cr_), io("cfgr", cfgr_), io("cir", cir_), io("apb2rstr", apb2rstr_), io("apb1rstr", apb1rstr_);
        io("ahbenr", ahbenr_), io("apb2enr", apb2enr_), io("apb1enr", apb1enr_), io("bdcr", bdcr_), io("csr", csr_);
        io.bounded("sws", sws_, std::uint32_t{3});
        io("hsi_ready_at", hsi_ready_at_), io("hse_ready_at", hse_ready_at_), io("pll_lock_at", pll_lock_at_);
        io("switch_at", switch_at_), io("pclk1_too_fast", pclk1_too_fast_);
    }

private:
    void store(std::uint32_t offset, std::uint32_t value) override;
    bool hse_feeds_sysclk() const;
    bool hsi_feeds_sysclk() const;
    bool pll_source_ready() const;
    std::uint32_t pll_hz() const;
    std::uint32_t source_hz(std::uint32_t sw) const;
    bool source_ready(std::uint32_t sw) const;
    void schedule_pll_lock(std::int64_t from_ns);
    void schedule_switch(std::int64_t from_ns);
    void update_irq();
    void clocks_changed();

    const BusTime& time_;
    bool crystal_;
    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0,
                  bdcr_ = 0, csr_ = 0;
    std::uint32_t sws_ = rcc::SW_HSI;
    std::int64_t hsi_ready_at_ = kNever, hse_ready_at_ = kNever, pll_lock_at_ = kNever, switch_at_ = kNever;
    bool pclk1_too_fast_ = false;  // reported once per excursion above the limit
};

}  // namespace soc
}  // namespace board
