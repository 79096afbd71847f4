// What every peripheral model offers the bus: word registers, its own timed
// events, and whether a read changed anything (for the fixed-point detector).
#pragma once

#include <cstdint>
#include <functional>

#include "timebase.hpp"

namespace board {

// The instant the bus is at: the time of an access, or of the event being processed.
struct BusTime {
    std::int64_t ns = 0;
};

// Clock frequencies that RCC produces; models that time things ask for them.
class ClockTree {
public:
    virtual ~ClockTree() = default;
    virtual std::uint32_t sysclk_hz() const = 0;
    virtual std::uint32_t hclk_hz() const = 0;
    virtual std::uint32_t pclk1_hz() const = 0;
    virtual std::uint32_t pclk2_hz() const = 0;
};

// An interrupt request output, level-sensitive, wired to an NVIC input.
using IrqLine = std::function<void(bool asserted)>;

class Peripheral {
public:
    virtual ~Peripheral() = default;
    // offset is word-aligned; 16-bit registers sit in the low half of their slot.
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // Earliest instant at which the model changes on its own; kNever when idle.
    virtual std::int64_t next_event_ns() const { return kNever; }
    // Processes what is due at t (called with t == next_event_ns(), in time order).
    virtual void fire(std::int64_t /*t_ns*/) {}
    // Reset state, as after power-on or an RCC reset pulse.
    virtual void reset() = 0;

    // True once after a read that changed state or whose value depends on time.
    bool take_read_side_effect() {
        const bool had = read_side_effect_;
        read_side_effect_ = false;
        return had;
    }

protected:
    void note_read_side_effect() { read_side_effect_ = true; }

private:
    bool read_side_effect_ = false;
};

}  // namespace board
