// Exception entry, return and tail-chaining as the exception model does them,
// with the registers moved in and out of Unicorn; faults, lockup and the
// interrupts Unicorn raises (SVC, BKPT, EXC_RETURN).
#include "engine/cpu.hpp"

#include "engine/register_batch.hpp"

namespace board {
inline namespace engine {

using namespace map;
using namespace reg_batch;

namespace {
constexpr std::uint32_t kFlags = 0xF0000000u;  // APSR's N, Z, C and V
}  // namespace

bool Cpu::masked_for_ever(bool sleeping) {
    Masks m = masks();
    if (sleeping) m.primask = false;
    return locked_ || !board_.nvic().could_preempt(m);
}

// A change of state the detector must see: it looks again at the next block.
void Cpu::note_activity() {
    board_.note_activity();
    detector_.wake();
}

void Cpu::lockup() {
    locked_ = true;
    uc_emu_stop(uc_);
}

void Cpu::take_exceptions() {
    if (locked_) return;
    for (int guard = 0; guard < kExceptionCount; ++guard) {
        const int n = board_.nvic().exception_to_take(masks());
        if (n == 0) return;
        CoreRegs r = exception_registers(false);
        const CoreRegs before = r;
        const bool ok = exceptions_.enter(r, n, r.pc());
        store(before, r);
        ++counters_.entries;
        counters_.last_entry = n;
        counters_.last_entry_cycles = board_.timebase().cycles();
        counters_.last_entry_instructions = instructions_;
        note_activity();
        if (!ok) return lockup();
    }
}

void Cpu::exception_return(std::uint32_t target, const std::uint32_t* sp_xpsr) {
    std::uint32_t read[2];
    if (!sp_xpsr) {
        static constexpr int kIds[] = {UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        void* ptrs[] = {&read[0], &read[1]};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 2);
        sp_xpsr = read;
    }
    // The value branched to: Unicorn keeps its bit 0 as the T bit.
    const std::uint32_t exc_return = target | ((sp_xpsr[1] >> 24) & 1);
    // On MSP with CONTROL 0, a return either sets every register of the frame
    // from memory or takes a fault that leaves them as they are (an invalid
    // EXC_RETURN, a frame that cannot be read): of the core's registers only
    // SP and xPSR are needed.
    if (specials().control == 0 && exc_return != core::EXC_RETURN_THREAD_PSP)
        return quick_exception_return(exc_return, sp_xpsr);
    CoreRegs r = exception_registers(exc_return == core::EXC_RETURN_THREAD_PSP);
    const CoreRegs before = r;
    bool chained = false;
    const bool ok = returned(exceptions_.exception_return(r, exc_return)) && tail_chain(r, chained);
    if (chained) keep_unstacked(r, before);
    store(before, r);
    note_activity();
    if (!ok) lockup();
}

// A fault taken in the return counts as an entry. false: lockup.
bool Cpu::returned(const ExceptionModel::Return& done) {
    if (done.faulted) {
        ++counters_.entries;
        counters_.last_entry = -1;
    }
    return done.ok;
}

// Tail-chaining: whatever may pre-empt the code returned to is entered at
// once, in this hook, as the core does without running that code.
bool Cpu::tail_chain(CoreRegs& r, bool& chained) {
    for (int guard = 0; guard < kExceptionCount; ++guard) {
        const int n = board_.nvic().exception_to_take(r.masks());
        if (n == 0) return true;
        chained = true;
        const bool ok = exceptions_.enter(r, n, r.pc());
        ++counters_.entries;
        counters_.last_entry = n;
        if (!ok) return false;
        // Entered as chosen (no fault on the way): n had the highest priority
        // of all pending, so none of the others can pre-empt it.
        if (board_.nvic().current() == n) return true;
    }
    return true;
}

// The core does not unstack for a tail-chained entry: the frame stays as it
// is, and r0-r3, r12 and the flags, UNKNOWN on entry (ExceptionTaken, B1.5.6),
// keep the returning handler's values, as on the silicon.
void Cpu::keep_unstacked(CoreRegs& r, const CoreRegs& handler) {
    for (std::size_t i = 0; i < 4; ++i) r.r[i] = handler.r[i];
    r.r[12] = handler.r[12];
    r.xpsr = (r.xpsr & ~kFlags) | (handler.xpsr & kFlags);
}

// The return (and any tail-chained entry) with CONTROL 0 before and after:
// r13 is MSP throughout and r4-r11 are the model's to leave alone, so only
// the frame's registers, PC and what else changed are written.
void Cpu::quick_exception_return(std::uint32_t exc_return, const std::uint32_t* sp_xpsr) {
    std::uint32_t sp = 0, xpsr = 0;
    if (sp_xpsr) {
        sp = sp_xpsr[0];
        xpsr = sp_xpsr[1];
    } else {
        static constexpr int kIds[] = {UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        void* ptrs[] = {&sp, &xpsr};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 2);
    }
    const Specials s = specials();
    // Kept between returns: filling a fresh one costs more than the return.
    CoreRegs& r = quick_regs_;
    r.r[13] = r.msp = sp;
    r.psp = 0;
    r.xpsr = xpsr;
    r.control = 0;
    r.primask = s.primask;
    r.basepri = s.basepri;
    r.faultmask = s.faultmask;
    const ExceptionModel::Return done = exceptions_.exception_return(r, exc_return);
    if (!done.popped) {  // a fault in the return: r0-r3 and r12 are the core's
        static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12};
        void* ptrs[] = {&r.r[0], &r.r[1], &r.r[2], &r.r[3], &r.r[12]};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 5);
    }
    bool chained = false;
    const bool ok = returned(done) && tail_chain(r, chained);
    if (r.control != 0) {  // not on this path; the general way would be right
        if (chained) {     // r0-r3 and r12 as the core holds them
            static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12};
            void* ptrs[] = {&r.r[0], &r.r[1], &r.r[2], &r.r[3], &r.r[12]};
            uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 5);
            r.xpsr = (r.xpsr & ~kFlags) | (xpsr & kFlags);
        }
        CoreRegs before = r;
        before.control = 0;
        store(before, r, !chained);
    } else {
        RegWrites w;
        if (chained) {  // r0-r3, r12 and the flags stay in the core as they are
            r.xpsr = (r.xpsr & ~kFlags) | (xpsr & kFlags);
            w.add(UC_ARM_REG_LR, r.r[14]);
        } else {
            static constexpr int kFrameIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
            static constexpr std::size_t kFrameRegs[] = {0, 1, 2, 3, 12, 14};
            for (std::size_t i = 0; i < 6; ++i) w.add(kFrameIds[i], r.r[kFrameRegs[i]]);
        }
        if (r.r[13] != sp) w.add(UC_ARM_REG_SP, r.r[13]);
        if (r.primask != s.primask) w.add(UC_ARM_REG_PRIMASK, r.primask);
        if (r.basepri != s.basepri) w.add(UC_ARM_REG_BASEPRI, r.basepri);
        if (r.faultmask != s.faultmask) w.add(UC_ARM_REG_FAULTMASK, r.faultmask);
        w.add(UC_ARM_REG_PC, r.r[15] | 1u);
        // Only the flags differ: they alone are written, which also leaves the
        // mode as it is. A tail chain into a handler of the same number writes neither.
        if ((r.xpsr ^ xpsr) & ~kFlags) w.add(UC_ARM_REG_XPSR, r.xpsr);
        if (r.xpsr != xpsr) w.add(UC_ARM_REG_APSR_NZCV, r.xpsr & kFlags);
        w.apply(uc_);
        note_written(r.r[15], r.xpsr);
        specials_written(r);
    }
    note_activity();
    if (!ok) lockup();
}

void Cpu::fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address) {
    CoreRegs r = exception_registers(false);
    const CoreRegs before = r;
    const bool ok = exceptions_.fault(r, kind, at_pc, address);
    store(before, r);
    ++counters_.entries;
    counters_.last_entry = -1;
    note_activity();
    if (!ok) lockup();
}

void Cpu::breakpoint(std::uint32_t at_pc) {
    constexpr std::uint16_t kSemihostingBkpt = 0xBEAB;  // BKPT 0xAB
    const std::uint8_t* code = code_at(at_pc, 2);
    if (on_semihosting && code && (code[0] | code[1] << 8) == kSemihostingBkpt) {
        const std::uint32_t result = on_semihosting(reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1));
        set_reg(UC_ARM_REG_R0, result);
        set_reg(UC_ARM_REG_PC, (at_pc + 2) | 1u);
        note_activity();
        return;
    }
    if (on_bkpt && on_bkpt(at_pc)) {
        set_reg(UC_ARM_REG_PC, at_pc | 1u);
        stop_for(Outcome::Halted);
        debug_.halt = Halt{Halt::Why::Trap, at_pc};
        return;
    }
    fault(FaultKind::Breakpoint, at_pc);
}

void Cpu::on_interrupt(uc_engine*, std::uint32_t intno, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (intno == 8) {  // EXC_RETURN: PC holds it; SP and xPSR in the same read
        static constexpr int kIds[] = {UC_ARM_REG_PC, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        std::uint32_t v[3] = {};
        void* ptrs[] = {&v[0], &v[1], &v[2]};
        uc_reg_read_batch(c.uc_, const_cast<int*>(kIds), ptrs, 3);
        c.exception_return(v[0], &v[1]);
        return;
    }
    const std::uint32_t at = c.reg(UC_ARM_REG_PC);
    if (intno == 3 && at >= 0xFFFFFFE0u && (c.reg(UC_ARM_REG_IPSR) & 0x1FF) != 0) {
        c.exception_return(at);
        return;
    }
    switch (intno) {
    case 2: {  // SVC: PC is already past the instruction
        CoreRegs r = c.exception_registers(false);
        const CoreRegs before = r;
        const bool ok = c.exceptions_.svc(r, at);
        c.store(before, r);
        ++c.counters_.entries;
        c.counters_.last_entry = -1;
        c.note_activity();
        if (!ok) c.lockup();
        return;
    }
    // Unicorn cannot resume from these inside the hook: stop, and fault once it has returned.
    case 7: c.stop_for_fault(FaultKind::Breakpoint, at); return;
    case 4: c.stop_for_fault(FaultKind::Unaligned, at); return;  // LDREX/STREX: Unicorn checks alignment itself
    case 3: c.stop_for_fault(FaultKind::ExecuteNever, at); return;
    }
}

}  // namespace engine
}  // namespace board
