// The Cortex-M3 exception model (ARMv7-M B1.5): entry with its 8-word frame on
// the current stack, return through EXC_RETURN, faults with their status bits,
// escalation to HardFault and lockup. It works on a copy of the core registers
// and on the memory the frames live in, so it runs without a CPU engine; the
// NVIC decides which exception is taken and when.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "nvic.hpp"

namespace board {

// The registers exception entry and return touch. r[13] is the stack pointer in
// use; msp and psp are both banked values (one of them equals r[13]).
struct CoreRegs {
    std::array<std::uint32_t, 16> r{};  // r0-r12, sp, lr, pc
    std::uint32_t xpsr = 0, msp = 0, psp = 0, control = 0;
    std::uint32_t primask = 0, basepri = 0, faultmask = 0;

    std::uint32_t& sp() { return r[13]; }
    std::uint32_t& lr() { return r[14]; }
    std::uint32_t& pc() { return r[15]; }
    int ipsr() const { return static_cast<int>(xpsr & 0x1FF); }
    Masks masks() const { return Masks{(primask & 1) != 0, (faultmask & 1) != 0, static_cast<std::uint8_t>(basepri)}; }
};

namespace core {
constexpr std::uint32_t CONTROL_NPRIV = 1u << 0, CONTROL_SPSEL = 1u << 1;
constexpr std::uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1u, EXC_RETURN_THREAD_MSP = 0xFFFFFFF9u,
                        EXC_RETURN_THREAD_PSP = 0xFFFFFFFDu;
constexpr std::uint32_t XPSR_STACK_PADDED = 1u << 9;  // stacked xPSR: the frame was aligned down by 4
}  // namespace core

// What the frames are written to and read from.
class StackMemory {
public:
    virtual ~StackMemory() = default;
    virtual bool read_word(std::uint32_t address, std::uint32_t& value) = 0;
    virtual bool write_word(std::uint32_t address, std::uint32_t value) = 0;
    // The eight words of a frame, each as write_word or read_word moves it: a
    // frame that reaches outside the memory is moved where it is inside, and a
    // word that cannot be read reads as 0. True if every word was moved.
    virtual bool write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words);
    virtual bool read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words);
};

enum class FaultKind {
    ReadUnmapped,
    WriteUnmapped,
    FetchUnmapped,
    WriteFlash,
    Protection,
    Undefined,
    ExecuteNever,
    Breakpoint,
    InvalidReturn,
    InvalidVector,
    FlashWaitStates,
    StackingError,
    DivideByZero,
    Unaligned,
    SvcEscalated,
};
const char* fault_name(FaultKind kind);
const char* exception_name(int exception);

struct FaultReport {
    FaultKind kind;
    std::uint32_t pc;
    std::uint32_t address;
    std::uint32_t sp;  // at the fault (stacking errors)
    int target;        // the handler taken, or -1 for lockup
};

class ExceptionModel {
public:
    ExceptionModel(Nvic& nvic, StackMemory& memory) : nvic_(nvic), memory_(memory) {}

    // Enters exception n with return_pc stacked as the return address. false: lockup.
    bool enter(CoreRegs& regs, int n, std::uint32_t return_pc);
    // Exception return through EXC_RETURN (the value branched to). false: lockup.
    // A valid one sets r0-r3, r12, lr, pc, xPSR and the stack pointers from the
    // frame whatever they were; an invalid one faults (INVPC) on them.
    bool exception_return(CoreRegs& regs, std::uint32_t exc_return);
    // EXC_RETURN names the mode and stack that the active exceptions allow.
    bool return_is_valid(std::uint32_t exc_return) const;
    // A synchronous fault of the instruction at pc. false: lockup.
    bool fault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t address = 0);
    // SVC executed; next_pc is the instruction after it. An SVC whose priority
    // cannot pre-empt the current execution priority escalates to HardFault; one
    // that can is taken, after any pending exception of higher priority.
    bool svc(CoreRegs& regs, std::uint32_t next_pc);

    std::uint64_t faults() const { return faults_; }

    std::function<void(const FaultReport&)> on_fault;  // every fault, as it is taken

private:
    bool escalate_to_hardfault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t address,
                               std::uint32_t hfsr_bits);
    void report(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::uint32_t sp, int target);

    Nvic& nvic_;
    StackMemory& memory_;
    std::uint64_t faults_ = 0;
};

}  // namespace board
