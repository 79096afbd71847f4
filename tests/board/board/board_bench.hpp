// The board's register accesses without a CPU, for the board's tests: START and
// an address byte on I2C1, and time moved on in 1 us steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "board/board.hpp"
#include "soc/memory_map.hpp"

namespace boardtest {

using board::Board;
using namespace board;
using namespace board::map::periph;

struct BoardBench {
    // A trace file where `trace_path` names one.
    explicit BoardBench(const Board::Config& config = {}, const std::string& trace_path = {})
        : trace(trace_path.empty() ? nullptr : std::make_unique<veskel::Trace>(trace_path)), b(config, trace.get()) {}
    std::unique_ptr<veskel::Trace> trace;
    Board b;
    std::uint32_t rd(std::uint32_t offset) { return b.periph_read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t v) { b.periph_write(offset, 4, v); }
    void clocks_on() {
        wr(kRcc + rcc::APB2ENR, rcc::APB2_AFIO | rcc::APB2_IOPB | rcc::APB2_IOPC);
        wr(kRcc + rcc::APB1ENR, rcc::APB1_I2C1);
    }
    enum class Outcome { Ack, Nack, NoStart };
    // START and the address byte at 100 kHz on the 8 MHz reset clock.
    Outcome address_byte(std::uint8_t address = 0xA2) {
        wr(kI2c1 + i2c::CR2, 8);
        wr(kI2c1 + i2c::CCR, 40);
        wr(kI2c1 + i2c::CR1, i2c::CR1_PE);
        wr(kI2c1 + i2c::CR1, i2c::CR1_PE | i2c::CR1_START);
        bool sb = false;
        for (int i = 0; i < 1000 && !(sb = rd(kI2c1 + i2c::SR1) & i2c::SR1_SB); ++i) b.timebase().add_cycles(80);
        if (!sb) return Outcome::NoStart;
        wr(kI2c1 + i2c::DR, address);
        for (int i = 0; i < 1000; ++i) {
            const std::uint32_t sr1 = rd(kI2c1 + i2c::SR1);
            if (sr1 & i2c::SR1_ADDR) return Outcome::Ack;
            if (sr1 & i2c::SR1_AF) return Outcome::Nack;
            b.timebase().add_cycles(80);
        }
        ADD_FAILURE() << "neither ADDR nor AF";
        return Outcome::NoStart;
    }
    bool address_acknowledged() { return address_byte() == Outcome::Ack; }
    void wait_us(int us) {
        for (int i = 0; i < us; ++i) {
            b.timebase().add_cycles(8);
            b.sync();
        }
    }
};

}  // namespace boardtest
