// Finds loops that cannot change until something outside the core does: a loop
// head visited twice with the same registers, no store that changed SRAM and
// no board activity in between. Time can then jump to the next event.
//
// Reading the registers costs far more than a pass through a short loop, so a
// loop head whose registers did change is looked at again only after a growing
// number of blocks (learnt per head), and those blocks cost one decrement each:
// a compute loop pays almost nothing, a wait loop is still found at its first
// two visits.
#pragma once

#include <array>
#include <cstdint>

namespace board {
inline namespace waits {

// The registers a wait's loop head is compared by. r0-r12, SP, LR and xPSR
// come from the core in one batch, in this order; the masks and CONTROL
// follow as the CPU keeps them.
struct LoopRegisters {
    std::array<std::uint32_t, 13> r{};  // r0-r12
    std::uint32_t sp = 0, lr = 0, xpsr = 0;
    std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;

    static constexpr unsigned kFromCore = 16;  // r0-r12, SP, LR, xPSR
    // r0-r12, SP and LR by number.
    std::uint32_t& gpr(unsigned n) { return n < 13 ? r[n] : n == 13 ? sp : lr; }
    std::uint32_t gpr(unsigned n) const { return n < 13 ? r[n] : n == 13 ? sp : lr; }
    bool operator==(const LoopRegisters&) const = default;
    template <class Io>
    void state(Io& io) {
        io("r", r), io("sp", sp), io("lr", lr), io("xpsr", xpsr), io("primask", primask), io("basepri", basepri);
        io("faultmask", faultmask), io("control", control);
    }
};

class WaitDetector {
public:
    using Registers = LoopRegisters;

    static constexpr unsigned kQuietBlocks = 1;    // blocks without activity before looking for a loop
    static constexpr unsigned kRearmBlocks = 64;   // give up on a loop head that is not coming back
    static constexpr unsigned kMaxBackoff = 4096;  // blocks between samples of a head that keeps changing

    // At the start of each block, with the board's activity count. True when the
    // registers are to be sampled now (sample() follows).
    bool visit(std::uint32_t address, std::uint64_t activity) {
        if (countdown_ != 0) {
            --countdown_;
            return false;
        }
        return look(address, activity);
    }
    // The board's activity may have changed: look at the next block again. While
    // backing off the detector does not read the activity count, so the CPU
    // calls this wherever activity can change (register accesses, exceptions,
    // between runs).
    void wake() { countdown_ = 0; }
    // visit() would only count down: it returns false then.
    bool backing_off() const { return countdown_ != 0; }

    // The registers at the loop head, the cycle count and the count of register
    // reads so far. True: a wait, with period() and polls_registers() set.
    bool sample(const Registers& regs, std::uint64_t cycles, std::uint64_t register_reads);

    // SRAM may have changed: a block that can store ran, or a bit-band write.
    void memory_changed() { memory_changed_ = true; }
    bool memory_change_seen() const { return memory_changed_; }
    // The CPU compared SRAM itself: unchanged since the sample held.
    void memory_unchanged() { memory_changed_ = false; }
    // The sample held is replaced by this one (the CPU keeps a copy of SRAM from here).
    void restart(const Registers& regs, std::uint64_t cycles, std::uint64_t register_reads);
    // Whether a sample is held for the next visit of the head, and when it was taken.
    bool holds_sample() const { return have_prev_; }
    std::uint64_t sample_cycles() const { return prev_cycles_; }

    // Cycles of one pass through the loop found by the last sample().
    std::uint64_t period() const { return period_; }
    // That loop reads peripheral or system registers, so a peripheral event can
    // change its course.
    bool polls_registers() const { return polls_registers_; }
    std::uint32_t head() const { return head_; }
    // The registers at the head of the loop found by the last sample().
    const Registers& registers() const { return prev_; }

    template <class Io>
    void state(Io& io) {
        io("activity", activity_), io("quiet", quiet_), io("armed", armed_), io("head", head_);
        io("blocks_since_head", blocks_since_head_), io("countdown", countdown_), io("backoff", backoff_);
        io("have_prev", have_prev_), io("prev", prev_), io("prev_cycles", prev_cycles_), io("prev_reads", prev_reads_);
        io("memory_changed", memory_changed_), io("period", period_), io("polls_registers", polls_registers_);
        for (Learnt& l : learnt_) io("learnt.head", l.head), io("learnt.backoff", l.backoff);
    }

private:
    bool look(std::uint32_t address, std::uint64_t activity) {
        if (activity != activity_) {
            activity_ = activity;
            quiet_ = 0;
            armed_ = false;
            return false;
        }
        if (quiet_ < kQuietBlocks) {
            ++quiet_;
            return false;
        }
        if (!armed_ || (address != head_ && ++blocks_since_head_ > kRearmBlocks)) {
            arm(address);
            if (countdown_ != 0) return false;  // a head known to keep changing
        }
        if (address != head_) return false;
        blocks_since_head_ = 0;
        return true;
    }
    void arm(std::uint32_t address);
    struct Learnt {
        std::uint32_t head = 0;
        std::uint32_t backoff = 0;
    };
    static constexpr unsigned kLearnt = 64;
    Learnt& learnt(std::uint32_t address) { return learnt_[(address >> 1) % kLearnt]; }

    std::uint64_t activity_ = ~0ull;
    unsigned quiet_ = 0;
    bool armed_ = false;
    std::uint32_t head_ = 0xFFFFFFFFu;
    unsigned blocks_since_head_ = 0;
    std::uint32_t countdown_ = 0;  // blocks left before the detector looks again
    std::uint32_t backoff_ = 0;    // the head's current back-off, in blocks
    bool have_prev_ = false;
    Registers prev_{};
    std::uint64_t prev_cycles_ = 0;
    std::uint64_t prev_reads_ = 0;
    bool memory_changed_ = false;
    std::uint64_t period_ = 0;
    bool polls_registers_ = false;
    std::array<Learnt, kLearnt> learnt_{};
};

}  // namespace waits
}  // namespace board
