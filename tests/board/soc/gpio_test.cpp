// GPIO against the reference manual: input levels through the pulls and the outside world.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "soc/gpio.hpp"

namespace {

TEST(GpioModel, InputLevelsThroughPullsAndTheOutsideWorld) {
    struct Case {
        const char* name;
        std::uint32_t nibble;
        bool odr, driven_low, external_pull_up, expected;
    };
    const Case cases[] = {
        {"pull-up, line released", 0x8, true, false, false, true},
        {"pull-up, chip pulls low", 0x8, true, true, false, false},
        {"pull-down, line released", 0x8, false, false, false, false},
        {"floating, nothing outside", 0x4, true, false, false, false},
        {"floating, board pull-up", 0x4, false, false, true, true},
        {"open-drain output released", 0x7, true, false, true, true},
        {"open-drain output low", 0x7, false, false, true, false},
        {"analog", 0x0, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board::GpioPort port;
        port.environment = [&](unsigned) { return board::PinEnvironment{c.driven_low, c.external_pull_up}; };
        port.write(board::gpio::CRH, (board::gpio::kResetCr & ~0xF0u) | (c.nibble << 4));  // pin 9
        port.write(board::gpio::BSRR, c.odr ? (1u << 9) : (1u << 25));
        EXPECT_EQ((port.read(board::gpio::IDR) >> 9) & 1, c.expected ? 1u : 0u);
    }
}

}  // namespace
