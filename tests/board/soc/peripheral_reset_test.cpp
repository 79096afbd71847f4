// Reset from the register tables: whatever software wrote, every register of
// every model reads its rule's reset value after a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "model_harness.hpp"
#include "soc/afio.hpp"
#include "soc/flash_interface.hpp"
#include "soc/gpio.hpp"
#include "soc/i2c.hpp"
#include "soc/rcc.hpp"
#include "soc/systick.hpp"
#include "soc/usart.hpp"

namespace {

using namespace board;
using boardtest::FixedClocks;
using boardtest::Harness;

struct Surroundings {
    BusTime time;
    FixedClocks clocks;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Peripheral>(Surroundings&)> make;
    // Writable registers that read something else (the receiver's DR).
    std::vector<std::uint32_t> reads_other = {};
    // Bits left out of the writes: they reset the block themselves (SWRST).
    std::uint32_t spared_offset = ~0u, spared_bits = 0;
};

const Case kCases[] = {
    {.name = "RCC", .make = [](Surroundings& s) { return std::make_unique<Rcc>(s.time, true); }},
    {.name = "FLASH", .make = [](Surroundings&) { return std::make_unique<FlashInterface>(); }},
    {.name = "GPIO", .make = [](Surroundings&) { return std::make_unique<GpioPort>(); }},
    {.name = "AFIO", .make = [](Surroundings&) { return std::make_unique<Afio>(); }},
    {.name = "I2C",
     .make = [](Surroundings& s) { return std::make_unique<I2c>(s.time, s.clocks); },
     .spared_offset = i2c::CR1,
     .spared_bits = i2c::CR1_SWRST},
    {.name = "USART",
     .make = [](Surroundings& s) { return std::make_unique<Usart>(s.time, s.clocks); },
     .reads_other = {usart::DR}},
    {.name = "SysTick", .make = [](Surroundings& s) { return std::make_unique<SysTick>(s.time, s.clocks); }},
};

TEST(PeripheralReset, EveryRegisterOfEveryModelReadsItsRuleAfterReset) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Surroundings s;
        const std::unique_ptr<Peripheral> model = c.make(s);
        Harness h(*model, s.time);
        const RegisterTable table = model->registers();
        ASSERT_FALSE(table.empty());
        // Every register read, then every bit software can change written away
        // from its reset value, twice, with time between: the second pass finds
        // counters and transfers under way.
        for (int pass = 0; pass < 2; ++pass) {
            for (const RegisterRule& r : table) (void)h.read(r.offset);
            for (const RegisterRule& r : table) {
                const std::uint32_t takes = r.writable | r.clear_by_zero;  // rc_w0 flags set at reset: cleared
                const std::uint32_t spared = r.offset == c.spared_offset ? c.spared_bits : 0;
                if (takes != 0) h.write(r.offset, ~r.reset & takes & ~spared);
            }
            h.advance_ns(3'000'000);
        }
        for (const RegisterRule& r : table) {
            const bool reads_other =
                std::find(c.reads_other.begin(), c.reads_other.end(), r.offset) != c.reads_other.end();
            if (r.writable != 0 && !reads_other) {
                EXPECT_NE(h.read(r.offset), r.reset) << r.name << " was not written away from its reset value";
            }
        }
        model->reset();
        for (const RegisterRule& r : table) EXPECT_EQ(h.read(r.offset), r.reset) << r.name;
    }
}

}  // namespace
