// The core's registers between Unicorn and the exception model: one batch
// read or written where it can be, the special registers kept as last seen.
#include "engine/cpu.hpp"

#include <cstring>

#include "engine/register_batch.hpp"

namespace board {
inline namespace engine {

using namespace map;
using namespace reg_batch;

std::uint32_t Cpu::reg(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

bool Cpu::read_memory(std::uint32_t address, void* bytes, std::size_t size) {
    return uc_mem_read(uc_, address, bytes, size) == UC_ERR_OK;
}

bool Cpu::write_memory(std::uint32_t address, const void* bytes, std::size_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    auto into = [&](std::vector<std::uint8_t>& buffer, std::uint64_t base) {
        if (address < base || end > base + buffer.size()) return false;
        std::memcpy(buffer.data() + (address - base), bytes, size);
        return true;
    };
    // A debugger may patch flash (software breakpoints) or SRAM: the code
    // translated from there goes (code_changed, cpu_debug.cpp).
    if (into(flash_, kFlashBase) || into(flash_, 0) || into(sram_, kSramBase)) {
        if (!(address >= kSramBase && end <= kSramBase + kSramSize)) flash_generation_ = next_flash_generation_++;
        code_changed(address, size);
        return true;
    }
    return uc_mem_write(uc_, address, bytes, size) == UC_ERR_OK;
}

std::unique_ptr<Cpu::Context> Cpu::save_context() {
    uc_context* context = nullptr;
    check(uc_context_alloc(uc_, &context), "context");
    std::unique_ptr<Context> kept(new Context(context, uc_context_size(uc_)));
    check(uc_context_save(uc_, context), "context save");
    return kept;
}

// The memory map is the same, so Unicorn's TLB holds (flushing it costs
// milliseconds once it has grown).
void Cpu::restore_context(const Context& context) {
    check(uc_context_restore(uc_, context.context_), "context restore");
}

void Cpu::flash_restored(std::uint64_t generation) {
    flash_generation_ = generation;
    std::fill(block_cache_.begin(), block_cache_.end(), 0);
    drop_translations();
    uc_ctl_flush_tlb(uc_);
}

// Unicorn keeps the banked stack pointer in r13 and the other one aside (an
// IPSR or CONTROL.SPSEL written swaps them as the mode requires), and lets
// MSR/MRS of MSP, PSP and CONTROL act only when privileged. The reads and
// writes below go through privileged modes so that any mode works.
CoreRegs Cpu::registers() {
    // MSP and PSP only where CONTROL says one of them is not r13, or MRS
    // cannot read them: they cost a helper call each.
    constexpr int kPlain = kCoreRegCount - 2;
    static constexpr int kIds[kPlain] = {
        UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,       UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
        UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
        UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,       UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
        UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    std::uint32_t v[kPlain] = {};
    void* ptrs[kPlain];
    for (int i = 0; i < kPlain; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, kPlain);
    CoreRegs r;
    for (int i = 0; i < 16; ++i) r.r[static_cast<std::size_t>(i)] = v[i];
    r.xpsr = v[16];
    r.control = v[17];
    r.primask = v[18];
    r.basepri = v[19];
    r.faultmask = v[20];
    r.msp = r.r[13];
    const bool thread = r.ipsr() == 0;
    if (thread && (r.control & core::CONTROL_NPRIV)) {
        // Unprivileged: MRS of MSP/PSP reads 0. An IPSR written makes the
        // core privileged (and banks r13 as Handler mode does) for the reads.
        set_reg(UC_ARM_REG_XPSR, r.xpsr | exc::HardFault);
        r.msp = reg(UC_ARM_REG_MSP);
        r.psp = reg(UC_ARM_REG_PSP);
        set_reg(UC_ARM_REG_XPSR, r.xpsr);
        set_reg(UC_ARM_REG_APSR_NZCV, r.xpsr & 0xF0000000u);
    } else if (thread && (r.control & core::CONTROL_SPSEL)) {
        r.psp = r.r[13];
        r.msp = reg(UC_ARM_REG_MSP);
    } else {
        r.psp = reg(UC_ARM_REG_PSP);
    }
    return r;
}

// What entry, return and faults read: the registers of the frame, the stack
// pointer, and the masks and CONTROL as kept; PSP only where it can matter.
// r4-r11 read as 0 and store() leaves them alone.
CoreRegs Cpu::exception_registers(bool want_psp) {
    const Specials s = specials();
    if (s.control != 0) return registers();  // PSP in use or unprivileged: the general way
    static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
                                   UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    constexpr int kCount = sizeof kIds / sizeof kIds[0];
    std::uint32_t v[kCount];
    void* ptrs[kCount];
    for (int i = 0; i < kCount; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, kCount);
    CoreRegs r;
    for (int i = 0; i < 4; ++i) r.r[static_cast<std::size_t>(i)] = v[i];
    r.r[12] = v[4];
    r.r[13] = r.msp = v[5];
    r.r[14] = v[6];
    r.r[15] = v[7];
    r.xpsr = v[8];
    r.control = s.control;
    r.primask = s.primask;
    r.basepri = s.basepri;
    r.faultmask = s.faultmask;
    if (want_psp) r.psp = reg(UC_ARM_REG_PSP);
    return r;
}

const Cpu::Specials& Cpu::specials() {
    if (!specials_known_) {
        static constexpr int kIds[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                                       UC_ARM_REG_FAULTMASK};
        void* ptrs[] = {&specials_.control, &specials_.primask, &specials_.basepri, &specials_.faultmask};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 4);
        specials_known_ = true;
    }
    return specials_;
}

void Cpu::specials_written(const CoreRegs& r) {
    specials_ = Specials{r.control, r.primask, r.basepri, r.faultmask};
    specials_known_ = true;
}

void Cpu::set_registers(const CoreRegs& r) {
    RegWrites w;
    const bool handler = r.ipsr() != 0;
    w.add(UC_ARM_REG_XPSR, (r.xpsr & ~0x1FFu) | exc::HardFault);  // privileged from here on
    w.add(UC_ARM_REG_CONTROL, 0);                                 // nPRIV clear (SPSEL ignored here)
    w.add(UC_ARM_REG_XPSR, r.xpsr & ~0x1FFu);                     // privileged Thread mode
    w.add(UC_ARM_REG_CONTROL, 0);                                 // on MSP: r13 is MSP
    w.add(UC_ARM_REG_MSP, r.msp);
    w.add(UC_ARM_REG_PSP, r.psp);
    w.add(UC_ARM_REG_PRIMASK, r.primask);
    w.add(UC_ARM_REG_BASEPRI, r.basepri);
    w.add(UC_ARM_REG_FAULTMASK, r.faultmask);
    for (int i = 0; i < 13; ++i) w.add(UC_ARM_REG_R0 + i, r.r[static_cast<std::size_t>(i)]);
    w.add(UC_ARM_REG_LR, r.r[14]);
    w.add(UC_ARM_REG_PC, r.r[15] | 1u);
    w.add(UC_ARM_REG_CONTROL, handler ? r.control & ~core::CONTROL_SPSEL : r.control);
    w.add(UC_ARM_REG_XPSR, r.xpsr);
    // IPSR written from outside does not refresh the CPU's cached mode; writing
    // the flags back does.
    w.add(UC_ARM_REG_APSR_NZCV, r.xpsr & 0xF0000000u);
    w.apply(uc_);
    note_written(r.r[15], r.xpsr);
    forget_specials();  // read back as the core masks them
}

// After an exception-model step from `before`: with CONTROL 0 on both sides,
// r13 is MSP in either mode and every write is privileged, so only what
// changed is written (entry and return change eight or nine registers).
void Cpu::store(const CoreRegs& before, const CoreRegs& after, bool frame_unread) {
    if ((before.control | after.control) != 0 || before.psp != after.psp) {
        // The general way writes every register: r4-r11 as they are in the core.
        CoreRegs all = after;
        const CoreRegs now = registers();
        for (std::size_t i = 4; i < 12; ++i) all.r[i] = now.r[i];
        return set_registers(all);
    }
    RegWrites w;
    for (std::size_t i = 0; i < 15; ++i)
        if (before.r[i] != after.r[i] || (frame_unread && (i < 4 || i == 12 || i == 14)))
            w.add(kCoreRegIds[i], after.r[i]);
    if (before.primask != after.primask) w.add(UC_ARM_REG_PRIMASK, after.primask);
    if (before.basepri != after.basepri) w.add(UC_ARM_REG_BASEPRI, after.basepri);
    if (before.faultmask != after.faultmask) w.add(UC_ARM_REG_FAULTMASK, after.faultmask);
    w.add(UC_ARM_REG_PC, after.r[15] | 1u);
    if (before.xpsr != after.xpsr) {
        w.add(UC_ARM_REG_XPSR, after.xpsr);
        w.add(UC_ARM_REG_APSR_NZCV, after.xpsr & 0xF0000000u);
    }
    w.apply(uc_);
    note_written(after.r[15], after.xpsr);
    specials_written(after);
}

Masks Cpu::masks() {
    const Specials& s = specials();
    return Masks{(s.primask & 1) != 0, (s.faultmask & 1) != 0, static_cast<std::uint8_t>(s.basepri)};
}

std::uint32_t Cpu::pc() { return reg(UC_ARM_REG_PC); }

void Cpu::set_loop_registers(const WaitDetector::Registers& regs) {
    RegWrites w;
    for (int i = 0; i < 13; ++i) w.add(UC_ARM_REG_R0 + i, regs.r[static_cast<std::size_t>(i)]);
    w.add(UC_ARM_REG_APSR_NZCV, regs.xpsr & 0xF0000000u);
    w.apply(uc_);
    note_activity();
}

bool Cpu::primask() { return specials().primask & 1; }

}  // namespace engine
}  // namespace board
