#include "time/timeline.hpp"

#include <algorithm>
#include <cstdio>

namespace board {
inline namespace timetravel {

namespace {
// The stops a reverse run ends at: every one a debugging feature makes (not
// the ones it makes itself to get somewhere).
bool debug_stop(Cpu::Halt::Why why) {
    return why == Cpu::Halt::Why::Breakpoint || why == Cpu::Halt::Why::Watch || why == Cpu::Halt::Why::Trap;
}
// Newest snapshots never thinned: the stops just made, the last intervals.
constexpr std::size_t kKeptNewest = 8;
// Instructions and entries: the order of the points a run passes.
bool before(const Position& a, const Position& b) {
    return a.instructions < b.instructions || (a.instructions == b.instructions && a.entries < b.entries);
}
}  // namespace

Timeline::Timeline(Machine& machine, Limits limits) : machine_(machine), limits_(limits) {}

void Timeline::forward() {
    const Position now = machine_.position();
    if (furthest_ < now) furthest_ = now;
    const std::int64_t t = machine_.board.now_ns();
    if (last_ns_ >= 0 && t - last_ns_ < limits_.interval_ns &&
        now.instructions - last_instructions_ < limits_.interval_instructions)
        return;
    add(false);
}

void Timeline::stopped() {
    const Position now = machine_.position();
    if (furthest_ < now) furthest_ = now;
    add(true);
}

void Timeline::add(bool stop) {
    const Position p = machine_.position();
    auto at = std::lower_bound(ring_.begin(), ring_.end(), p,
                               [](const std::unique_ptr<Snapshot>& s, const Position& q) { return s->position < q; });
    if (at != ring_.end() && (*at)->position == p) return;  // this point is kept already
    const Snapshot* near = at != ring_.begin() ? std::prev(at)->get() : (at != ring_.end() ? at->get() : nullptr);
    auto s = std::make_unique<Snapshot>(take_snapshot(machine_, near));
    bytes_ += s->bytes();
    ring_.insert(at, std::move(s));
    ++taken_;
    if (!stop) {
        last_ns_ = machine_.board.now_ns();
        last_instructions_ = p.instructions;
    }
    thin();
}

// Over the budget: the snapshot whose loss widens the gap around it least,
// measured against its age, goes; old history ends up sparse, recent history
// dense. The oldest one (the start of the history) stays.
void Timeline::thin() {
    while (bytes_ > limits_.budget_bytes && ring_.size() > kKeptNewest + 2) {
        const double now = static_cast<double>(machine_.board.now_ns());
        std::size_t best = 1;
        double best_cost = 0;
        for (std::size_t j = 1; j + kKeptNewest < ring_.size(); ++j) {
            const double gap = static_cast<double>(ring_[j + 1]->time_ns - ring_[j - 1]->time_ns);
            const double age = std::max(1.0, now - static_cast<double>(ring_[j]->time_ns));
            const double cost = gap / age;
            if (j == 1 || cost < best_cost) {
                best = j;
                best_cost = cost;
            }
        }
        bytes_ -= ring_[best]->bytes();
        ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(best));
        ++thinned_;
    }
}

void Timeline::changed(bool all) {
    const Position p = machine_.position();
    if (all) {
        ring_.clear();
        bytes_ = 0;
    } else {
        while (!ring_.empty() && !(ring_.back()->position < p)) {
            bytes_ -= ring_.back()->bytes();
            ring_.pop_back();
        }
    }
    furthest_ = p;
    add(true);
}

std::ptrdiff_t Timeline::latest_before(const Position& p) const {
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(ring_.size()) - 1; i >= 0; --i)
        if (before(ring_[static_cast<std::size_t>(i)]->position, p)) return i;
    return -1;
}

void Timeline::restore(std::size_t index) {
    restore_snapshot(machine_, *ring_[index]);
    ++replays_;
}

// Near `target` fast, without a code hook on every instruction: a halt at a
// block start some instructions before it. Breakpoint and watchpoint stops on
// the way go to `hits` (if given).
bool Timeline::approach(const Position& target, std::vector<Hit>* hits) {
    constexpr std::uint64_t kMargin = 1024;  // more than any block's instructions
    if (target.instructions < machine_.position().instructions + 2 * kMargin) return true;
    machine_.cpu.set_count_halt(target.instructions - kMargin);
    for (;;) {
        const Pass r = driver_();
        if (r == Pass::Stuck || before(target, machine_.position())) {
            machine_.cpu.set_count_halt(0);
            return false;
        }
        if (r != Pass::Halted) continue;
        if (machine_.cpu.halted_by_count()) break;
        const Cpu::Halt& h = machine_.cpu.last_halt();
        if (hits && debug_stop(h.why)) hits->push_back({machine_.position(), h});
    }
    machine_.cpu.set_count_halt(0);
    return true;
}

bool Timeline::run_to(std::uint64_t n) {
    if (!approach(Position{n, ~0ull, 0}, nullptr)) return false;
    machine_.cpu.set_instruction_limit(n);
    for (;;) {
        const Pass r = driver_();
        const Position p = machine_.position();
        if (p.instructions > n || r == Pass::Stuck) return false;
        if (r == Pass::Halted && p.instructions == n && machine_.cpu.last_halt().why == Cpu::Halt::Why::Step)
            return true;
    }
}

bool Timeline::scan(const Position& bound, bool inclusive, std::vector<Hit>& hits) {
    if (!approach(bound, &hits)) return false;
    machine_.cpu.set_instruction_limit(bound.instructions);
    for (;;) {
        const Pass r = driver_();
        if (r == Pass::Stuck) return false;
        const Position p = machine_.position();
        const bool at_bound = !before(p, bound) && !before(bound, p);
        if (r == Pass::Halted) {
            // A watchpoint's stop comes after the access: one at the current
            // point was made by the instruction before it, which going back crosses.
            const Cpu::Halt& h = machine_.cpu.last_halt();
            const bool watch = h.why == Cpu::Halt::Why::Watch;
            if (debug_stop(h.why) && (before(p, bound) || (at_bound && (inclusive || watch)))) hits.push_back({p, h});
        }
        if (!before(p, bound)) return true;
    }
}

Timeline::Landing Timeline::land(Landing::Kind kind, const Cpu::Halt& halt) {
    machine_.cpu.set_instruction_limit(0);
    machine_.cpu.pass_breakpoint_here();
    replaying_ = false;
    add(true);
    return Landing{kind, halt};
}

Timeline::Landing Timeline::back_step() {
    const Position c = machine_.position();
    const std::ptrdiff_t s = latest_before(c);
    Cpu::Halt step{Cpu::Halt::Why::Step, 0};
    if (s < 0) return Landing{Landing::Kind::Begin, step};
    replaying_ = true;
    restore(static_cast<std::size_t>(s));
    const Position start = machine_.position();
    if (c.instructions > start.instructions) {
        // The last point with one instruction fewer executed...
        if (!run_to(c.instructions - 1)) return land(Landing::Kind::Failed, step);
        const std::unique_ptr<Snapshot> last = std::make_unique<Snapshot>(take_snapshot(machine_, ring_[0].get()));
        // ...unless the current point was reached by exceptions entered after
        // the next instruction: then the point before them.
        machine_.cpu.set_instruction_limit(c.instructions);
        const Pass r = driver_();
        const Position p = machine_.position();
        if (!(r == Pass::Ran && p.instructions == c.instructions && p.entries < c.entries))
            restore_snapshot(machine_, *last);
    }
    step.pc = machine_.cpu.pc();
    return land(Landing::Kind::Step, step);
}

Timeline::Landing Timeline::back_continue() {
    const Position c = machine_.position();
    std::ptrdiff_t s = latest_before(c);
    Position bound = c;
    bool inclusive = false;  // a stop at the current point is not one before it
    replaying_ = true;
    for (; s >= 0; --s) {
        restore(static_cast<std::size_t>(s));
        std::vector<Hit> hits;
        if (!scan(bound, inclusive, hits)) return land(Landing::Kind::Failed, Cpu::Halt{});
        if (!hits.empty()) {
            const Hit last = hits.back();
            restore(static_cast<std::size_t>(s));
            if (!run_to(last.at.instructions)) return land(Landing::Kind::Failed, last.halt);
            return land(last.halt.why == Cpu::Halt::Why::Watch ? Landing::Kind::Watch : Landing::Kind::Breakpoint,
                        last.halt);
        }
        bound = ring_[static_cast<std::size_t>(s)]->position;
        inclusive = true;  // a stop at the snapshot's point: the later scan passed it
    }
    if (!ring_.empty()) restore(0);
    return land(Landing::Kind::Begin, Cpu::Halt{Cpu::Halt::Why::Step, machine_.cpu.pc()});
}

std::string Timeline::save_named(const std::string& name) {
    if (name.empty()) return "monitor snapshot save NAME: a name is needed\n";
    auto s = std::make_unique<Snapshot>(take_snapshot(machine_, nullptr));
    char text[160];
    std::snprintf(text, sizeof text, "snapshot %s saved at %s ms\n", name.c_str(),
                  veskel::Trace::format_ms(s->time_ns).c_str());
    for (auto& [n, kept] : named_)
        if (n == name) {
            kept = std::move(s);
            return text;
        }
    named_.emplace_back(name, std::move(s));
    return text;
}

std::string Timeline::load_named(const std::string& name) {
    for (auto& [n, kept] : named_)
        if (n == name) {
            restore_snapshot(machine_, *kept);
            machine_.cpu.pass_breakpoint_here();
            // Another course from here: the snapshots after it do not belong to it.
            changed(false);
            return "snapshot " + name + " loaded: " + veskel::Trace::format_ms(kept->time_ns) + " ms\n";
        }
    std::string known;
    for (const auto& [n, kept] : named_) known += " " + n;
    return "no snapshot named " + name + (known.empty() ? " (none saved)" : " (saved:" + known + ")") + "\n";
}

std::string Timeline::stats() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "time travel: %zu snapshots in %.1f MiB (budget %.0f MiB), from %s ms; %llu taken, %llu thinned out, "
                  "%llu re-executions\n",
                  ring_.size(), static_cast<double>(bytes_) / (1 << 20),
                  static_cast<double>(limits_.budget_bytes) / (1 << 20),
                  ring_.empty() ? "-" : veskel::Trace::format_ms(ring_.front()->time_ns).c_str(),
                  static_cast<unsigned long long>(taken_), static_cast<unsigned long long>(thinned_),
                  static_cast<unsigned long long>(replays_));
    return text;
}

}  // namespace timetravel
}  // namespace board
