#include "core/exceptions.hpp"

namespace board {
inline namespace core {

using namespace scs;
using namespace core;

const char* fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::ReadUnmapped: return "read-unmapped";
    case FaultKind::WriteUnmapped: return "write-unmapped";
    case FaultKind::FetchUnmapped: return "fetch-unmapped";
    case FaultKind::WriteFlash: return "write-flash";
    case FaultKind::Protection: return "protection";
    case FaultKind::Undefined: return "undefined-instruction";
    case FaultKind::ExecuteNever: return "execute-never";
    case FaultKind::Breakpoint: return "breakpoint";
    case FaultKind::InvalidReturn: return "invalid-exception-return";
    case FaultKind::InvalidVector: return "invalid-vector";
    case FaultKind::FlashWaitStates: return "flash-wait-states";
    case FaultKind::StackingError: return "stacking-error";
    case FaultKind::UnstackingError: return "unstacking-error";
    case FaultKind::DivideByZero: return "divide-by-zero";
    case FaultKind::Unaligned: return "unaligned";
    case FaultKind::SvcEscalated: return "svc-escalated";
    case FaultKind::Unprivileged: return "unprivileged-access";
    }
    return "?";
}

const char* exception_name(int n) {
    switch (n) {
    case exc::Reset: return "Reset";
    case exc::Nmi: return "NMI";
    case exc::HardFault: return "HardFault";
    case exc::MemManage: return "MemManage";
    case exc::BusFault: return "BusFault";
    case exc::UsageFault: return "UsageFault";
    case exc::SVCall: return "SVCall";
    case exc::DebugMon: return "DebugMon";
    case exc::PendSV: return "PendSV";
    case exc::SysTick: return "SysTick";
    default: return n >= exc::Irq0 ? "IRQ" : "?";
    }
}

bool StackMemory::write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) {
    bool all = true;
    for (unsigned i = 0; i < 8; ++i) all = write_word(address + 4 * i, words[i]) && all;
    return all;
}

bool StackMemory::read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words) {
    bool all = true;
    for (unsigned i = 0; i < 8; ++i) {
        words[i] = 0;
        all = read_word(address + 4 * i, words[i]) && all;
    }
    return all;
}

void ExceptionModel::report(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::uint32_t sp, int target) {
    if (on_fault) on_fault(FaultReport{kind, pc, address, sp, target});
}

bool ExceptionModel::enter(CoreRegs& regs, int n, std::uint32_t return_pc) {
    return entry(regs, n, return_pc, regs.ipsr() == 0);
}

// Inlined: every exception entry runs through it.
[[gnu::always_inline]] inline bool ExceptionModel::entry(CoreRegs& regs, int n, std::uint32_t return_pc,
                                                         bool from_thread, std::uint32_t lr) {
    const bool on_psp = from_thread && (regs.control & CONTROL_SPSEL);
    std::uint32_t& stack = on_psp ? regs.psp : regs.msp;
    stack = regs.sp();
    const std::uint32_t sp = stack;
    const bool pad = nvic_.stack_align_8() && (sp & 4);
    const std::uint32_t frame = sp - (pad ? 4 : 0) - 32;
    const std::array<std::uint32_t, 8> words = {
        regs.r[0],  regs.r[1], regs.r[2],       regs.r[3],
        regs.r[12], regs.lr(), return_pc & ~1u, regs.xpsr | (pad ? XPSR_STACK_PADDED : 0)};
    int target = n;
    if (!memory_.write_frame(frame, words)) {
        // Stacking error: the bus fault is taken instead, without a usable frame.
        nvic_.record_fault(STKERR);
        ++faults_;
        target = nvic_.route_fault(Nvic::Fault::BusFault, regs.masks());
        report(FaultKind::StackingError, return_pc, 0, sp, target);
        if (target < 0 || target == n) return false;
    }
    stack = frame;
    regs.lr() = lr != 0        ? lr
                : !from_thread ? EXC_RETURN_HANDLER
                : on_psp       ? EXC_RETURN_THREAD_PSP
                               : EXC_RETURN_THREAD_MSP;
    return take(regs, target);
}

[[gnu::always_inline]] inline bool ExceptionModel::take(CoreRegs& regs, int n) {
    std::uint32_t vector = 0;
    const std::uint32_t vector_address = nvic_.vtor() + 4u * static_cast<unsigned>(n);
    const bool have_vector = memory_.read_word(vector_address, vector);
    nvic_.activate(n);
    regs.control &= ~CONTROL_SPSEL;  // handlers run on the main stack
    regs.sp() = regs.msp;
    // EPSR.T comes from the vector's bit 0 (B1.5.6): a vector without it
    // faults (INVSTATE) on the handler's first instruction, stacking T = 0.
    const std::uint32_t t_bit = have_vector ? (vector & 1) << 24 : 0;
    regs.xpsr = (regs.xpsr & 0xF80F0000u) | t_bit | static_cast<std::uint32_t>(n);
    regs.pc() = vector & ~1u;
    if (!have_vector || !(vector & 1)) return fault(regs, FaultKind::InvalidVector, vector & ~1u, vector_address);
    return true;
}

// The fault is taken as a tail-chain: no frame is pushed, the handler finds
// the frame of the failed return at the stack pointer and the EXC_RETURN in LR.
ExceptionModel::Return ExceptionModel::fault_in_return(CoreRegs& regs, FaultKind kind, std::uint32_t exc_return,
                                                       std::uint32_t frame) {
    const bool unstacking = kind == FaultKind::UnstackingError;
    nvic_.record_fault(unstacking ? UNSTKERR : INVPC);  // no BFAR for an unstacking error
    ++faults_;
    const int target = nvic_.route_fault(unstacking ? Nvic::Fault::BusFault : Nvic::Fault::UsageFault, regs.masks());
    report(kind, exc_return, unstacking ? 0 : exc_return, frame, target);
    if (target < 0) return Return{false, false, true};
    regs.lr() = 0xF0000000u | exc_return;
    return Return{take(regs, target), false, true};
}

ExceptionModel::Return ExceptionModel::exception_return(CoreRegs& regs, std::uint32_t exc_return) {
    // ExceptionReturn(): whatever follows, the returning exception is no
    // longer active, and FAULTMASK is cleared unless it was the NMI.
    const bool valid = return_is_valid(exc_return);
    const int n = nvic_.deactivate_current();
    if (n != exc::Nmi) regs.faultmask = 0;
    regs.msp = regs.sp();  // handler mode runs on MSP
    if (!valid) return fault_in_return(regs, FaultKind::InvalidReturn, exc_return, regs.sp());
    const std::uint32_t kind = exc_return & 0xF;
    const bool to_handler = kind == 0x1, to_psp = kind == 0xD;
    std::uint32_t& stack = to_psp ? regs.psp : regs.msp;
    std::array<std::uint32_t, 8> w{};
    if (!memory_.read_frame(stack, w)) return fault_in_return(regs, FaultKind::UnstackingError, exc_return, stack);
    regs.r[0] = w[0];
    regs.r[1] = w[1];
    regs.r[2] = w[2];
    regs.r[3] = w[3];
    regs.r[12] = w[4];
    regs.lr() = w[5];
    regs.pc() = w[6] & ~1u;
    regs.xpsr = w[7] & XPSR_UNSTACKED;
    // The padding word is taken back only under STKALIGN (PopStack()).
    stack = (stack + 32) | ((w[7] & XPSR_STACK_PADDED) && nvic_.stack_align_8() ? 4u : 0u);
    regs.control = (regs.control & ~CONTROL_SPSEL) | (to_psp ? CONTROL_SPSEL : 0);
    regs.sp() = stack;
    if (to_handler != (regs.ipsr() == 0)) return Return{true, true, false};
    return frame_of_other_mode(regs, exc_return, to_handler);
}

// The frame's IPSR names the other mode: the frame is pushed back as it was
// popped, and UsageFault INVPC is taken with LR the EXC_RETURN.
ExceptionModel::Return ExceptionModel::frame_of_other_mode(CoreRegs& regs, std::uint32_t exc_return, bool to_handler) {
    nvic_.record_fault(INVPC);
    ++faults_;
    const int target = nvic_.route_fault(Nvic::Fault::UsageFault, regs.masks());
    report(FaultKind::InvalidReturn, exc_return, exc_return, regs.sp(), target);
    if (target < 0) return Return{false, true, true};
    return Return{entry(regs, target, regs.pc(), !to_handler, 0xF0000000u | exc_return), true, true};
}

bool ExceptionModel::escalate_to_hardfault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t return_pc,
                                           std::uint32_t hfsr_bits) {
    ++faults_;
    // At HardFault priority or above (HardFault, NMI, FAULTMASK) nothing is left to escalate to.
    const bool lockup = nvic_.execution_priority(regs.masks()) <= -1;
    if (!lockup) nvic_.record_hardfault(hfsr_bits);
    report(kind, pc, 0, regs.sp(), lockup ? -1 : exc::HardFault);
    return !lockup && enter(regs, exc::HardFault, return_pc);
}

bool ExceptionModel::svc(CoreRegs& regs, std::uint32_t next_pc) {
    const Masks masks = regs.masks();
    if (!nvic_.can_preempt(exc::SVCall, masks))
        return escalate_to_hardfault(regs, FaultKind::SvcEscalated, next_pc - 2, next_pc, HFSR_FORCED);
    // The SVC stays pending behind anything of higher priority, which goes first.
    nvic_.set_pending(exc::SVCall);
    const int n = nvic_.exception_to_take(masks);
    return enter(regs, n != 0 ? n : exc::SVCall, next_pc);
}

bool ExceptionModel::fault(CoreRegs& regs, FaultKind kind, std::uint32_t pc, std::uint32_t address) {
    Nvic::Fault route = Nvic::Fault::UsageFault;
    switch (kind) {
    case FaultKind::ReadUnmapped:
    case FaultKind::WriteUnmapped:
    case FaultKind::WriteFlash:
    case FaultKind::Unprivileged:
        route = Nvic::Fault::BusFault;
        nvic_.record_fault(PRECISERR | BFARVALID, address);
        break;
    case FaultKind::FetchUnmapped:
    case FaultKind::FlashWaitStates:
        route = Nvic::Fault::BusFault;
        nvic_.record_fault(IBUSERR);
        break;
    case FaultKind::Protection:
        route = Nvic::Fault::MemManage;
        nvic_.record_fault(DACCVIOL | MMARVALID, address);
        break;
    case FaultKind::ExecuteNever:
        route = Nvic::Fault::MemManage;
        nvic_.record_fault(IACCVIOL);
        break;
    case FaultKind::Undefined: nvic_.record_fault(UNDEFINSTR); break;
    case FaultKind::InvalidReturn: nvic_.record_fault(INVPC); break;
    case FaultKind::InvalidVector: nvic_.record_fault(INVSTATE); break;
    case FaultKind::StackingError:
        route = Nvic::Fault::BusFault;
        nvic_.record_fault(STKERR);
        break;
    case FaultKind::UnstackingError:
        route = Nvic::Fault::BusFault;
        nvic_.record_fault(UNSTKERR);
        break;
    case FaultKind::DivideByZero: nvic_.record_fault(DIVBYZERO); break;
    case FaultKind::Unaligned: nvic_.record_fault(UNALIGNED); break;
    // With no debugger attached and the debug monitor off, BKPT escalates (C1.6.1).
    case FaultKind::Breakpoint: return escalate_to_hardfault(regs, kind, pc, pc, HFSR_DEBUGEVT);
    case FaultKind::SvcEscalated: return escalate_to_hardfault(regs, kind, pc, pc + 2, HFSR_FORCED);
    }
    ++faults_;
    const int target = nvic_.route_fault(route, regs.masks());
    report(kind, pc, address, regs.sp(), target);
    return target >= 0 && enter(regs, target, pc);
}

}  // namespace core
}  // namespace board
