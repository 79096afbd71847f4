// Unicorn's register ids in the batches the CPU reads and writes at once, and
// a batch of register writes.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

#include "waits/wait_detector.hpp"

namespace board {
inline namespace engine {
namespace reg_batch {

// LoopRegisters' fields read from the core, in their order.
inline constexpr int kLoopRegIds[LoopRegisters::kFromCore] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

// CoreRegs as one batch: r0-r15, then the special registers.
inline constexpr int kCoreRegIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,      UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,     UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
inline constexpr int kCoreRegCount = sizeof kCoreRegIds / sizeof kCoreRegIds[0];

// A batch of register writes, applied in order.
class RegWrites {
public:
    void add(int id, std::uint32_t value) {
        ids_[n_] = id;
        values_[n_] = value;
        ptrs_[n_] = &values_[n_];
        ++n_;
    }
    void apply(uc_engine* uc) {
        if (n_ > 0) uc_reg_write_batch(uc, ids_, ptrs_, n_);
    }

private:
    static inline constexpr int kMax = 48;
    int ids_[kMax];
    std::uint32_t values_[kMax];
    void* ptrs_[kMax];
    int n_ = 0;
};
}  // namespace reg_batch
}  // namespace engine
}  // namespace board
