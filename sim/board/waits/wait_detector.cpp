#include "waits/wait_detector.hpp"

#include <algorithm>

namespace board {
inline namespace waits {

void WaitDetector::arm(std::uint32_t address) {
    armed_ = true;
    head_ = address;
    blocks_since_head_ = 0;
    have_prev_ = false;
    const Learnt& l = learnt(address);
    backoff_ = l.head == address ? l.backoff : 0;
    countdown_ = backoff_;
}

bool WaitDetector::sample(const Registers& regs, std::uint64_t cycles, std::uint64_t register_reads) {
    // Same registers twice, and no store changed SRAM between the two visits:
    // nothing can change until something outside the core does.
    if (have_prev_ && regs == prev_ && !memory_changed_) {
        period_ = cycles - prev_cycles_;
        polls_registers_ = register_reads != prev_reads_;
        return true;
    }
    if (have_prev_) {
        // The loop's state moves on: look again only after twice as many blocks.
        backoff_ = std::min<std::uint32_t>(kMaxBackoff, backoff_ == 0 ? 1 : 2 * backoff_);
        learnt(head_) = Learnt{head_, backoff_};
        countdown_ = backoff_;
        blocks_since_head_ = 0;
        have_prev_ = false;
        return false;
    }
    memory_changed_ = false;
    prev_ = regs;
    have_prev_ = true;
    prev_cycles_ = cycles;
    prev_reads_ = register_reads;
    return false;
}

void WaitDetector::restart(const Registers& regs, std::uint64_t cycles, std::uint64_t register_reads) {
    memory_changed_ = false;
    prev_ = regs;
    have_prev_ = true;
    prev_cycles_ = cycles;
    prev_reads_ = register_reads;
}

}  // namespace waits
}  // namespace board
