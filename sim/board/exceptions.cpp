#include "exceptions.hpp"

namespace board {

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
    case FaultKind::DivideByZero: return "divide-by-zero";
    case FaultKind::Unaligned: return "unaligned";
    case FaultKind::SvcEscalated: return "svc-escalated";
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
    const bool from_thread = nvic_.current() == 0;
    const bool on_psp = from_thread && (regs.control & CONTROL_SPSEL);
    std::uint32_t& stack = on_psp ? regs.psp : regs.msp;
    stack = regs.sp();
    const std::uint32_t sp = stack;
    const bool pad = nvic_.stack_align_8() && (sp & 4);
    const std::uint32_t frame = sp - (pad ? 4 : 0) - 32;
    const std::array<std::uint32_t, 8> words = {
        regs.r[0],  regs.r[1], regs.r[2],       regs.r[3],
        regs.r[12], regs.lr(), return_pc & ~1u, regs.xpsr | (pad ? XPSR_STACK_PADDED : 0)};
    const bool stacked = memory_.write_frame(frame, words);

    int target = n;
    if (!stacked) {
        // Stacking error: the bus fault is taken instead, without a usable frame.
        nvic_.record_fault(STKERR);
        ++faults_;
        target = nvic_.route_fault(Nvic::Fault::BusFault, regs.masks());
        report(FaultKind::StackingError, return_pc, 0, sp, target);
        if (target < 0 || target == n) return false;
    }
    std::uint32_t vector = 0;
    const std::uint32_t vector_address = nvic_.vtor() + 4u * static_cast<unsigned>(target);
    const bool have_vector = memory_.read_word(vector_address, vector);
    nvic_.activate(target);
    stack = frame;
    regs.control &= ~CONTROL_SPSEL;  // handlers run on the main stack
    regs.sp() = regs.msp;
    regs.xpsr = (regs.xpsr & 0xF80F0000u) | (1u << 24) | static_cast<std::uint32_t>(target);
    regs.lr() = !from_thread ? EXC_RETURN_HANDLER : on_psp ? EXC_RETURN_THREAD_PSP : EXC_RETURN_THREAD_MSP;
    regs.pc() = vector & ~1u;
    // A vector without the Thumb bit faults on the handler's first instruction.
    if (!have_vector || !(vector & 1)) return fault(regs, FaultKind::InvalidVector, vector & ~1u, vector_address);
    return true;
}

bool ExceptionModel::return_is_valid(std::uint32_t exc_return) const {
    if (nvic_.current() == 0 || (exc_return >> 4) != 0x0FFFFFFFu) return false;
    const std::size_t left = nvic_.nesting() - 1;  // active once this one has returned
    switch (exc_return & 0xF) {
    case 0x1: return left > 0;
    case 0x9:
    case 0xD: return left == 0;
    default: return false;
    }
}

bool ExceptionModel::exception_return(CoreRegs& regs, std::uint32_t exc_return) {
    // INVPC is taken with the exception still active (and still pending if it was).
    if (!return_is_valid(exc_return)) return fault(regs, FaultKind::InvalidReturn, exc_return, exc_return);
    const int n = nvic_.deactivate_current();
    const std::uint32_t kind = exc_return & 0xF;
    const bool to_handler = kind == 0x1, to_psp = kind == 0xD;
    regs.msp = regs.sp();  // handler mode runs on MSP
    std::uint32_t& stack = to_psp ? regs.psp : regs.msp;
    std::array<std::uint32_t, 8> w{};
    memory_.read_frame(stack, w);
    regs.r[0] = w[0];
    regs.r[1] = w[1];
    regs.r[2] = w[2];
    regs.r[3] = w[3];
    regs.r[12] = w[4];
    regs.lr() = w[5];
    regs.pc() = w[6] & ~1u;
    regs.xpsr = w[7] & ~XPSR_STACK_PADDED;
    stack += 32 + ((w[7] & XPSR_STACK_PADDED) ? 4 : 0);
    // FAULTMASK is cleared on every return except the NMI handler's (B1.5.8).
    if (n != exc::Nmi) regs.faultmask = 0;
    if (!to_handler) regs.control = (regs.control & ~CONTROL_SPSEL) | (to_psp ? CONTROL_SPSEL : 0);
    regs.sp() = stack;
    return true;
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

}  // namespace board
