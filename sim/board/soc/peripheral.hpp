// What every peripheral model offers the bus: word registers, its own timed
// events, and whether a read changed anything (for the wait detector).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/register_rule.hpp"
#include "core/timebase.hpp"

namespace board {
inline namespace soc {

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
    // The value a read would return, without its side effects (a debugger's
    // register view). Blocks whose reads change state override it.
    virtual std::uint32_t peek(std::uint32_t offset) { return read(offset); }
    // Earliest instant at which the model changes on its own; kNever when idle.
    virtual std::int64_t next_event_ns() const { return kNever; }
    // Processes what is due at t (called with t == next_event_ns(), in time order).
    virtual void fire(std::int64_t /*t_ns*/) {}
    // Reset state, as after power-on or an RCC reset pulse: reset_registers(),
    // then the state that no register holds (timers, pending events, line levels).
    virtual void reset() = 0;
    // The block's registers; an access elsewhere in its window is unmapped.
    virtual RegisterTable registers() const { return {}; }
    bool has_register(std::uint32_t offset) const { return find_register(registers(), offset) != nullptr; }

    // A register set-up the reference manual forbids (the block carries on as
    // modelled; the board traces it, and faults under --strict).
    std::function<void(std::string_view what)> on_violation;

    // True once after a read that changed state or whose value depends on time.
    // The base's part of a model's state (state_io.hpp).
    template <class Io>
    void peripheral_state(Io& io) {
        io("read_side_effect", read_side_effect_);
    }
    bool take_read_side_effect() {
        const bool had = read_side_effect_;
        read_side_effect_ = false;
        return had;
    }

protected:
    // Every register to its rule's reset value: the table is their one home.
    void reset_registers() {
        for (const RegisterRule& r : registers()) store(r.offset, r.reset);
    }
    // The register at offset takes value as it is, without its rule or any
    // side effect. Registers that hold no state of their own (pin levels,
    // constants, write-only actions, flags the block's state gives) take nothing.
    virtual void store(std::uint32_t offset, std::uint32_t value) = 0;
    void note_read_side_effect() { read_side_effect_ = true; }
    void violation(std::string_view what) const {
        if (on_violation) on_violation(what);
    }

private:
    bool read_side_effect_ = false;
};

}  // namespace soc
}  // namespace board
