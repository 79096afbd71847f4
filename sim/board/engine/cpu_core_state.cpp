// What the core keeps where Unicorn does not: privilege for the register
// callbacks, the IT state across stops, and MSR, CPS and ISB done outside
// Unicorn where it would differ from the core.
#include "core/thumb/it_state.hpp"
#include "core/thumb/trap_decode.hpp"
#include "engine/cpu.hpp"
#include "engine/register_batch.hpp"

namespace board {
inline namespace engine {

using namespace map;
using namespace reg_batch;

bool Cpu::privileged() {
    if (!(specials().control & core::CONTROL_NPRIV)) return true;
    return (reg(UC_ARM_REG_IPSR) & 0x1FF) != 0;
}

std::uint8_t Cpu::it_run(std::uint32_t from, std::uint8_t state, std::uint32_t to) {
    auto fetch = [this](std::uint32_t at, std::uint16_t& hw) {
        const std::uint8_t* code = code_at(at, 2);
        if (!code) return false;
        hw = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
        return true;
    };
    return it_state_after_run(fetch, from, state, to);
}

// The block counted last began where the core was resumed (its IT state as
// written), or after a branch (IT state 0: nothing branches into an IT block),
// or where Unicorn split straight-line code: then a block it translated before
// ends there (the memo of flash blocks has it) and the state follows from it.
std::uint8_t Cpu::it_at_last_block_start() {
    const std::uint32_t start = start_of(last_block_);
    if (start == it_written_pc_) return it_written_;
    const std::uint32_t offset = start >= kFlashBase ? start - kFlashBase : start;
    if (offset >= kFlashSize || !it_may_reach(start)) return 0;
    for (std::uint32_t back = 2; back <= 0x400 && back <= offset; back += 2) {
        if ((block_cache_[(offset - back) / 2] >> 16) != back) continue;
        const std::uint32_t from = start - back;
        return it_run(from, from == it_written_pc_ ? it_written_ : 0, start);
    }
    return 0;
}

// An IT instruction whose block still covers `address` lies within the 18
// bytes before it (the IT and three 32-bit instructions).
bool Cpu::it_may_reach(std::uint32_t address) {
    const std::uint32_t from = address >= 18 ? address - 18 : 0;
    const std::uint8_t* code = code_at(from, address - from);
    if (!code) return false;
    for (std::uint32_t at = (address - from) % 2; at + 1 < address - from; at += 2)
        if (is_it_instruction(static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8)))) return true;
    return false;
}

// The state at the last block's start matters only within 4 instructions of it.
std::uint8_t Cpu::it_before(std::uint32_t address) {
    return address - start_of(last_block_) <= 16 ? it_at_last_block_start() : 0;
}

std::uint8_t Cpu::it_state_at_block(std::uint32_t address) {
    if (end_of(last_block_) != address) return address == it_written_pc_ ? it_written_ : 0;
    if (!it_may_reach(address)) return 0;
    return it_run(start_of(last_block_), it_before(address), address);
}

std::uint8_t Cpu::it_state_in_block(std::uint32_t address) {
    if (address < start_of(last_block_) || address >= end_of(last_block_))
        return address == it_written_pc_ ? it_written_ : 0;
    if (address == it_written_pc_) return it_written_;
    if (!it_may_reach(address)) return 0;
    return it_run(start_of(last_block_), it_before(address), address);
}

// Unicorn keeps the IT state in the translated block, not in the core, so a
// stop inside an IT block loses it: it is written back (and so is stacked by
// an exception taken here, and restored by its return).
void Cpu::restore_it_state(std::uint32_t at) {
    if (!stop_it_known_) return;  // stopped by Unicorn itself: the core has it
    if (stop_it_ != 0) {
        const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
        set_reg(UC_ARM_REG_XPSR, xpsr_with_it(xpsr, stop_it_));
        set_reg(UC_ARM_REG_APSR_NZCV, xpsr & 0xF0000000u);
    }
    it_written_pc_ = at & ~1u;
    it_written_ = stop_it_;
    stop_it_known_ = false;
}

std::uint32_t Cpu::mask_source(unsigned rn) {
    return reg(rn == 13 ? UC_ARM_REG_SP : rn == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(rn));
}

bool Cpu::masks_after(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t source, Specials& s) {
    const bool may_raise_faultmask = board_.nvic().execution_priority(masks()) > -1;
    if (!is_32bit_thumb(hw1)) {          // CPS: CPSID (im 1) sets, CPSIE clears
        if (!privileged()) return true;  // a NOP unprivileged
        const bool disable = hw1 & 0x10;
        if (hw1 & 2) s.primask = disable ? 1 : 0;
        if ((hw1 & 1) && (!disable || may_raise_faultmask)) s.faultmask = disable ? 1 : 0;
        return true;
    }
    const unsigned sysm = hw2 & 0xFF;
    if (sysm < 16 || sysm > 19) return false;
    if (!privileged()) return true;               // ignored unprivileged
    constexpr std::uint32_t kImplemented = 0xF0;  // BASEPRI bits this part has (PM0056 2.1.3)
    switch (sysm) {
    case 16: s.primask = source & 1; break;
    case 17: s.basepri = source & kImplemented; break;
    case 18:  // BASEPRI_MAX: only ever raises the masking
        if ((source & kImplemented) != 0 && ((source & kImplemented) < s.basepri || s.basepri == 0))
            s.basepri = source & kImplemented;
        break;
    case 19:
        if (may_raise_faultmask) s.faultmask = source & 1;
        break;
    }
    return true;
}

bool Cpu::emulate_here(std::uint32_t address) {
    const std::uint8_t* code = code_at(address, 4);
    if (!code) code = code_at(address, 2);
    if (!code) return false;
    const auto hw1 = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    const bool wide = is_32bit_thumb(hw1);
    const auto hw2 = wide ? static_cast<std::uint16_t>(code[2] | (code[3] << 8)) : std::uint16_t{0};
    if (is_isb(hw1, hw2)) {  // nothing to do for it here but carry the IT state past it
        const std::uint8_t next = it_advance(emulate_it_);
        const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
        RegWrites w;
        w.add(UC_ARM_REG_XPSR, xpsr_with_it(xpsr, next));
        w.add(UC_ARM_REG_APSR_NZCV, xpsr & 0xF0000000u);
        w.add(UC_ARM_REG_PC, (address + 4) | 1u);
        w.apply(uc_);
        it_written_pc_ = address + 4;
        it_written_ = next;
        return true;
    }
    Specials s = specials();
    if (!masks_after(hw1, hw2, wide ? mask_source(hw1 & 0xF) : 0, s)) return false;
    RegWrites w;
    w.add(UC_ARM_REG_PRIMASK, s.primask);
    w.add(UC_ARM_REG_BASEPRI, s.basepri);
    w.add(UC_ARM_REG_FAULTMASK, s.faultmask);
    w.add(UC_ARM_REG_PC, (address + (wide ? 4 : 2)) | 1u);
    w.apply(uc_);
    specials_ = s;
    specials_known_ = true;
    it_written_pc_ = address + (wide ? 4 : 2);
    it_written_ = 0;
    return true;
}

}  // namespace engine
}  // namespace board
