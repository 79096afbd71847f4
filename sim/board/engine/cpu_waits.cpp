// The wait detector's samples: the registers at a loop head, and SRAM where a
// pass may have stored.
#include "engine/cpu.hpp"

#include "engine/register_batch.hpp"

namespace board {
inline namespace engine {

using namespace map;
using namespace reg_batch;

// The detector asked for the registers at a loop head.
bool Cpu::sample_wait() {
    // r0-r12, SP, LR and xPSR from the core; the masks and CONTROL as kept.
    LoopRegisters regs{};
    void* ptrs[LoopRegisters::kFromCore];
    for (unsigned i = 0; i < 15; ++i) ptrs[i] = &regs.gpr(i);
    ptrs[15] = &regs.xpsr;
    uc_reg_read_batch(uc_, const_cast<int*>(kLoopRegIds), ptrs, LoopRegisters::kFromCore);
    const Specials& s = specials();
    regs.primask = s.primask;
    regs.basepri = s.basepri;
    regs.faultmask = s.faultmask;
    regs.control = s.control;
    const std::uint64_t cycles = board_.timebase().cycles();
    if (skip_ && detector_.holds_sample() && detector_.memory_change_seen() && regs == detector_.registers()) {
        // The same registers after a pass that may have stored: SRAM decides,
        // compared with a copy taken at the first of the two visits. Without
        // one, this visit becomes the first; with one that differs, the
        // detector backs off as after any change.
        if (store_snapshot_cycles_ != detector_.sample_cycles()) {
            detector_.restart(regs, cycles, board_.register_reads());
            store_snapshot_ = sram_;
            store_snapshot_cycles_ = cycles;
            return false;
        }
        if (store_snapshot_ == sram_) detector_.memory_unchanged();
    }
    if (!detector_.sample(regs, cycles, board_.register_reads())) {
        park_have_snapshot_ = false;
        return false;
    }
    return skip_ || parked_for_ever();
}

// Without skipping, only a loop that nothing can ever leave ends the run. No
// store is followed then: two visits must find SRAM unchanged.
bool Cpu::parked_for_ever() {
    if (detector_.polls_registers() || !masked_for_ever()) return false;
    if (park_have_snapshot_ && park_snapshot_ == sram_) return true;
    park_snapshot_ = sram_;
    park_have_snapshot_ = true;
    return false;
}

}  // namespace engine
}  // namespace board
