// The Cortex-M3 exception model (ARMv7-M B1.5): entry with its 8-word frame on
// the current stack, return through EXC_RETURN, faults with their status bits,
// escalation to HardFault and lockup. It works on a copy of the core registers
// and on the memory the frames live in, so it runs without a CPU engine; the
// NVIC decides which exception is taken and when.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/nvic.hpp"

namespace board {
inline namespace core {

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

constexpr std::uint32_t CONTROL_NPRIV = 1u << 0, CONTROL_SPSEL = 1u << 1;
constexpr std::uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1u, EXC_RETURN_THREAD_MSP = 0xFFFFFFF9u,
                        EXC_RETURN_THREAD_PSP = 0xFFFFFFFDu;
constexpr std::uint32_t XPSR_STACK_PADDED = 1u << 9;  // stacked xPSR: the frame was aligned down by 4
// The xPSR bits a return loads from the frame: APSR, EPSR and IPSR.
constexpr std::uint32_t XPSR_UNSTACKED = 0xFF00FDFFu;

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
    UnstackingError,
    DivideByZero,
    Unaligned,
    SvcEscalated,
    Unprivileged,  // unprivileged code reached a privileged-only register (a precise BusFault)
};
const char* fault_name(FaultKind kind);
const char* exception_name(int exception);

struct FaultReport {
    FaultKind kind;
    std::uint32_t pc;
    std::uint32_t address;
    std::uint32_t sp;  // at the fault (stacking errors), or the frame (unstacking errors)
    int target;        // the handler taken, or -1 for lockup
};

class ExceptionModel {
public:
    ExceptionModel(Nvic& nvic, StackMemory& memory) : nvic_(nvic), memory_(memory) {}

    // Enters exception n with return_pc stacked as the return address. false: lockup.
    bool enter(CoreRegs& regs, int n, std::uint32_t return_pc);
    // What an exception return did.
    struct Return {
        bool ok;       // false: lockup
        bool popped;   // r0-r3, r12, lr, pc and xPSR were loaded from the frame
        bool faulted;  // a fault was taken in the return (INVPC, UNSTKERR)
    };
    // Exception return through EXC_RETURN (the value branched to, B1.5.8). The
    // returning exception is deactivated first. A valid return sets r0-r3,
    // r12, lr, pc, xPSR and the stack pointers from the frame whatever they
    // were. An invalid EXC_RETURN takes UsageFault INVPC on the frame as it is,
    // LR the EXC_RETURN; a frame that names the other mode is pushed back
    // first. A frame that cannot be read takes BusFault UNSTKERR the same way
    // (the stack pointer not moved); without the frame popped, r0-r3 and r12
    // are left as they were (the architecture makes them UNKNOWN).
    Return exception_return(CoreRegs& regs, std::uint32_t exc_return);
    // EXC_RETURN names the mode and stack that the active exceptions allow.
    // Inline: it runs for every exception return.
    bool return_is_valid(std::uint32_t exc_return) const {
        const int n = nvic_.current();
        if (n == 0 || !nvic_.is_active(n) || (exc_return >> 4) != 0x0FFFFFFFu) return false;
        switch (exc_return & 0xF) {
        case 0x1: return true;  // the frame's IPSR is checked once popped
        case 0x9:
        case 0xD: return nvic_.nesting() == 1 || nvic_.nonbase_thread_enable();
        default: return false;
        }
    }
    // A synchronous fault of the instruction at pc. false: lockup.
    bool fault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t address = 0);
    // SVC executed; next_pc is the instruction after it. An SVC whose priority
    // cannot pre-empt the current execution priority escalates to HardFault; one
    // that can is taken, after any pending exception of higher priority.
    bool svc(CoreRegs& regs, std::uint32_t next_pc);

    std::uint64_t faults() const { return faults_; }

    std::function<void(const FaultReport&)> on_fault;  // every fault, as it is taken

    template <class Io>
    void state(Io& io) {
        io("faults", faults_);
    }

private:
    // PushStack() on the stack of the mode taken from, then ExceptionTaken();
    // lr 0: the EXC_RETURN that PushStack() sets.
    bool entry(CoreRegs& regs, int n, std::uint32_t return_pc, bool from_thread, std::uint32_t lr = 0);
    // ExceptionTaken(): handler n on the main stack, the frame already in place.
    bool take(CoreRegs& regs, int n);
    // A fault of the return itself, taken on the frame where it is (out of
    // the way of the returns that do not fault).
    [[gnu::cold]] Return fault_in_return(CoreRegs& regs, FaultKind kind, std::uint32_t exc_return, std::uint32_t frame);
    [[gnu::cold]] Return frame_of_other_mode(CoreRegs& regs, std::uint32_t exc_return, bool to_handler);
    bool escalate_to_hardfault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t address,
                               std::uint32_t hfsr_bits);
    void report(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::uint32_t sp, int target);

    Nvic& nvic_;
    StackMemory& memory_;
    std::uint64_t faults_ = 0;
};

}  // namespace core
}  // namespace board
