// Going back in time: snapshots of the board taken as the run goes (every
// interval of emulated time or of executed instructions, and at every stop of
// the debugger), kept in a memory budget by thinning out old ones, and
// re-execution forward from the nearest one. A debugger's stops leave the run
// as it would have been without them, so a re-execution passes through the
// same states; outputs made again are held back by the streams themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "time/snapshot.hpp"

namespace board {
inline namespace timetravel {

class Timeline {
public:
    struct Limits {
        std::size_t budget_bytes = 48u << 20;
        std::int64_t interval_ns = 250 * kNsPerMs;
        std::uint64_t interval_instructions = 4u << 20;
    };
    // One pass of the run loop, as going forward, while going back (no
    // debugger served, nothing paced). Ran: the pass ended otherwise.
    enum class Pass { Ran, Halted, Stuck };
    using Driver = std::function<Pass()>;

    Timeline(Machine& machine, Limits limits);
    void set_driver(Driver driver) { driver_ = std::move(driver); }

    // At the loop's top going forward: a snapshot when one is due.
    void forward();
    // At every stop of the debugger.
    void stopped();
    // Re-executing, or at a point before the furthest one reached: what the
    // board makes now was made (and written) before.
    bool replaying() const { return replaying_; }
    bool behind() const { return machine_.position() < furthest_; }

    struct Landing {
        enum class Kind { Step, Breakpoint, Watch, Begin, Failed } kind = Kind::Failed;
        Cpu::Halt halt;
    };
    // The instruction (or exception entry) before the current point.
    Landing back_step();
    // The last breakpoint or watchpoint hit before the current point, else
    // the oldest point kept.
    Landing back_continue();
    // The debugger changed the board: the snapshots after this point belong
    // to another course; a reset (all = true) starts the history again.
    void changed(bool all);

    // monitor snapshot save/load NAME: kept apart from the ring, never thinned.
    std::string save_named(const std::string& name);
    std::string load_named(const std::string& name);
    std::string stats() const;

    std::size_t snapshots() const { return ring_.size(); }
    // The emulated time of each snapshot kept, oldest first.
    std::vector<std::int64_t> times() const {
        std::vector<std::int64_t> t;
        for (const auto& s : ring_) t.push_back(s->time_ns);
        return t;
    }
    std::size_t bytes() const { return bytes_; }

private:
    void add(bool stop);
    void thin();
    // The newest snapshot strictly before `p` in instructions and entries.
    std::ptrdiff_t latest_before(const Position& p) const;
    void restore(std::size_t index);
    // Runs until exactly `n` instructions have executed (halted before the
    // next one); false if the run cannot get there.
    struct Hit {
        Position at;
        Cpu::Halt halt;
    };
    bool approach(const Position& target, std::vector<Hit>* hits);
    bool run_to(std::uint64_t n);
    // From the current point to `bound`: the breakpoint and watchpoint stops on the way.
    bool scan(const Position& bound, bool inclusive, std::vector<Hit>& hits);
    Landing land(Landing::Kind kind, const Cpu::Halt& halt);

    Machine& machine_;
    Limits limits_;
    Driver driver_;
    std::vector<std::unique_ptr<Snapshot>> ring_;  // by position
    std::vector<std::pair<std::string, std::unique_ptr<Snapshot>>> named_;
    std::size_t bytes_ = 0;
    Position furthest_;
    std::int64_t last_ns_ = -1;
    std::uint64_t last_instructions_ = 0;
    bool replaying_ = false;
    std::uint64_t taken_ = 0, thinned_ = 0, replays_ = 0;
};

}  // namespace timetravel
}  // namespace board
