// Long skips over SysTicks while the firmware waits for the tick count: the
// wait loop comes round the same apart from one word that only the SysTick
// handler changes. Each tick is replayed on a small interpreter of the
// Thumb instructions such code uses (any other instruction, any store
// but to that word, any register access and the skip is refused), so the
// handler's effect on the word and the loop's reaction are computed exactly;
// the cycles each tick costs are the ones two real ticks in a row just took.
// Where the code proves that every further tick only adds a constant to the
// word (waits/tick_proof.hpp), the ticks up to the one that ends the wait are taken in
// one step, with the same result as replayed one by one.
#pragma once

#include <array>
#include <cstdint>

#include "core/nvic.hpp"
#include "core/thumb/thumb_subset.hpp"
#include "core/timebase.hpp"
#include "soc/systick.hpp"
#include "waits/wait_detector.hpp"

namespace board {
inline namespace waits {

// What the core counted, as the replay compares one tick with the next.
struct CoreCounters {
    std::uint64_t runs = 0, entries = 0, mmio = 0;
    int last_entry = 0;
    std::uint64_t last_entry_cycles = 0, last_entry_instructions = 0;
};

// The replay's narrow view of the core and the board: the wait the detector
// found, word access to SRAM and flash, and the timed parts a tick touches.
class TickCore {
public:
    virtual ~TickCore() = default;
    // The wait: its loop's head and registers, its period in instructions, and
    // whether it polls registers (a peripheral flag) rather than memory.
    virtual std::uint32_t pc() = 0;
    virtual const WaitDetector::Registers& loop_registers() const = 0;
    virtual void set_loop_registers(const WaitDetector::Registers& regs) = 0;
    virtual std::uint64_t wait_period() const = 0;
    virtual bool wait_polls_registers() const = 0;
    // True where no tick may be replayed: a debugger attached, the core locked
    // up or in a handler.
    virtual bool replay_barred() const = 0;
    virtual std::uint64_t instructions() const = 0;
    virtual const CoreCounters& counters() const = 0;
    virtual void count_replayed(std::uint64_t instructions, std::uint64_t entries) = 0;
    // A word of SRAM or flash as the core reads it, a word of SRAM written, and
    // flash from its base.
    virtual bool peek_word(std::uint32_t address, std::uint32_t& value) = 0;
    virtual bool poke_word(std::uint32_t address, std::uint32_t value) = 0;
    virtual const std::uint8_t* flash() const = 0;
    // The board.
    virtual Nvic& nvic() = 0;
    virtual SysTick& systick() = 0;
    virtual Timebase& timebase() = 0;
    virtual std::int64_t next_event_ns_besides_systick() const = 0;
    // Time was moved: the models catch up to it; then the state changed.
    virtual void sync() = 0;
    virtual void note_activity() = 0;
};

class TickReplay {
public:
    // runs: ticks proved alike are taken as a whole run; false replays each
    // of them (comparisons).
    explicit TickReplay(bool runs = true) : runs_(runs) {}

    struct Limits {
        std::int64_t stop_ns;   // the run's --stop-ms
        std::int64_t slice_ns;  // longest slice
    };
    struct Result {
        std::uint64_t ticks = 0;      // SysTicks replayed instead of run
        std::int64_t skipped_ns = 0;  // time the jumps among them covered
        std::uint64_t jumps = 0;
        std::uint64_t run_ticks = 0;  // of the ticks, those taken as a whole run
    };
    // At every wait the run finds. Skips ticks once the last two tick
    // cycles were alike; returns what it skipped (nothing if not sound here).
    Result at_wait(TickCore& cpu, const Limits& limits);

    template <class Io>
    void state(Io& io) {
        io("last.valid", last_.valid), io("last.cycles", last_.cycles), io("last.instructions", last_.instructions);
        io("last.runs", last_.runs), io("last.entries", last_.entries), io("last.mmio", last_.mmio);
        io("last.period", last_.period), io("last.head", last_.head), io("last.regs", last_.regs);
        io("replayed_to", replayed_to_), io("previous.valid", previous_cycle_.valid);
        io("previous.cycles", previous_cycle_.cycles), io("previous.instructions", previous_cycle_.instructions);
    }

private:
    struct Snapshot {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0, runs = 0, entries = 0, mmio = 0, period = 0;
        std::uint32_t head = 0;
        WaitDetector::Registers regs{};
    };
    struct TickCycle {
        bool valid = false;
        std::uint64_t cycles = 0, instructions = 0;  // from the entry to the wait found again
        bool operator==(const TickCycle& o) const {
            return valid && o.valid && cycles == o.cycles && instructions == o.instructions;
        }
    };
    Result skip(TickCore& cpu, const Limits& limits, const TickCycle& cycle,
                const WaitDetector::Registers& before_tick);

    bool runs_;
    Snapshot last_;
    WaitDetector::Registers replayed_to_{};  // at the head after the last skip
    TickCycle previous_cycle_;
};

}  // namespace waits
}  // namespace board
