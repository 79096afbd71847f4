// Instruction counts of translated blocks, and the instructions that may trap
// under CCR (divide, unaligned) or change the masks (MSR, CPS), each with a
// code hook of its own.
#include "engine/cpu.hpp"

#include "core/thumb/trap_decode.hpp"
#include "engine/register_batch.hpp"

namespace board {
inline namespace engine {

using namespace map;
using namespace reg_batch;

const std::uint8_t* Cpu::code_at(std::uint64_t address, std::uint32_t size) {
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize)
        return flash_.data() + (address - kFlashBase);
    if (address + size <= kFlashSize) return flash_.data() + address;
    if (address >= kSramBase && address + size <= kSramBase + kSramSize) return sram_.data() + (address - kSramBase);
    return nullptr;
}

std::uint32_t Cpu::instructions_in_block(std::uint64_t address, std::uint32_t size) {
    std::uint32_t* cached = nullptr;
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize)
        cached = &block_cache_[(address - kFlashBase) / 2];
    else if (address + size <= kFlashSize)
        cached = &block_cache_[address / 2];
    if (cached && (*cached >> 16) == size) return *cached & 0xFFFF;
    const std::uint8_t* code = code_at(address, size);
    if (!code) return size / 2 | kBlockMayStore;
    std::uint32_t count = 0;
    bool stores = false;
    for (std::uint32_t at = 0; at + 1 < size;) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        at += is_32bit_thumb(hw) ? 4 : 2;
        stores = stores || may_store(hw);
        ++count;
    }
    if (count == 0) count = 1;
    if (find_trap_sites(address, size)) return 0;  // not cached: looked at again once retranslated
    if (stores) count |= kBlockMayStore;
    if (cached && size < 0x10000) *cached = (size << 16) | count;
    return count;
}

// Finds the instructions of a block that may trap under the current CCR and
// are not hooked yet. True if there are any: the block must not run before
// they are hooked and it is translated again.
bool Cpu::find_trap_sites(std::uint64_t address, std::uint32_t size) {
    const std::uint8_t* code = code_at(address, size);
    if (!code) return false;
    bool added = false;
    for (std::uint32_t at = 0; at + 1 < size;) {
        const auto hw1 = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        const bool wide = is_32bit_thumb(hw1);
        const auto hw2 =
            wide && at + 3 < size ? static_cast<std::uint16_t>(code[at + 2] | (code[at + 3] << 8)) : std::uint16_t{0};
        const auto site = static_cast<std::uint32_t>(address + at);
        at += wide ? 4 : 2;
        bool wanted = false;
        switch (trap_class(hw1, hw2)) {
        case TrapClass::None: break;
        case TrapClass::Divide: wanted = true; break;
        case TrapClass::Access: wanted = traps_ & scs::CCR_UNALIGN_TRP; break;
        case TrapClass::MultiWord: wanted = true; break;
        }
        // The kept masks are forgotten at MSR and CPS; an ISB may be inside an IT block.
        wanted = wanted || writes_special_registers(hw1, hw2) || is_isb(hw1, hw2);
        if (!wanted || trap_hooks_.count(site)) continue;
        new_sites_.push_back(site);
        added = true;
    }
    if (added) {
        retranslate_from_ = address;
        retranslate_to_ = address + size;
    }
    return added;
}

// Outside the emulation only: a hook added from inside a callback is not safe.
void Cpu::hook_new_trap_sites() {
    for (const std::uint32_t site : new_sites_) {
        if (trap_hooks_.count(site)) continue;
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_trap_site), this, site, site),
              "trap hook");
        trap_hooks_.emplace(site, hook);
    }
    new_sites_.clear();
    uc_ctl_remove_cache(uc_, retranslate_from_, retranslate_to_);
}

// A CCR trap bit the sites do not cover yet was set (once per bit): every
// block is looked at again as it runs, and the sites it lacks are hooked.
void Cpu::traps_changed() {
    traps_ |= board_.nvic().ccr_traps();
    std::fill(block_cache_.begin(), block_cache_.end(), 0);
}

void Cpu::on_trap_site(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint8_t* code = c.code_at(address, 4);
    if (!code) code = c.code_at(address, 2);
    if (!code) return;
    const auto hw1 = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    const auto hw2 = is_32bit_thumb(hw1) ? static_cast<std::uint16_t>(code[2] | (code[3] << 8)) : std::uint16_t{0};
    if (is_isb(hw1, hw2)) {
        // Unicorn's ISB ends the translated block without keeping the IT
        // state (the rest of an IT block would run unconditionally): inside
        // one, it is done here instead.
        const std::uint8_t it = c.it_state_in_block(static_cast<std::uint32_t>(address));
        if (it == 0) return;
        c.credit_unrun(address, 1);
        c.emulate_at_ = static_cast<std::uint32_t>(address);
        c.emulate_it_ = it;
        c.stop_for(Outcome::SliceEnd);
        c.emulate_ = true;
        c.stop_it_ = it;
        c.stop_it_known_ = true;
        c.stop_before(address);
        return;
    }
    if (writes_special_registers(hw1, hw2)) {  // about to change what specials() keeps
        // CPSID/CPSIE i with nothing pending: the core gets PRIMASK right, and
        // nothing can come in before the next instruction.
        if (!is_32bit_thumb(hw1) && !(hw1 & 1) && !c.board_.nvic().any_pending()) {
            c.forget_specials();
            return;
        }
        // Done outside the core where the core would get it wrong (BASEPRI
        // bits this part lacks, BASEPRI_MAX, FAULTMASK at priority -1 or
        // above), or where lowered masks let a waiting exception in before
        // the next instruction. Inside an IT block the core does it.
        Specials after = c.specials();
        const std::uint32_t source = is_32bit_thumb(hw1) ? c.mask_source(hw1 & 0xF) : 0;
        if (c.masks_after(hw1, hw2, source, after) && c.it_state_in_block(static_cast<std::uint32_t>(address)) == 0) {
            const bool wide = is_32bit_thumb(hw1);
            const unsigned sysm = wide ? hw2 & 0xFF : 0;
            const bool sets_faultmask = wide ? sysm == 19 && (source & 1) : (hw1 & 0x11) == 0x11;  // CPSID f
            const bool core_differs =
                (sysm == 17 && (source & 0x0F)) || sysm == 18 || (sets_faultmask && !(after.faultmask & 1));
            const Masks m{(after.primask & 1) != 0, (after.faultmask & 1) != 0,
                          static_cast<std::uint8_t>(after.basepri)};
            if (core_differs || c.board_.nvic().exception_to_take(m) != 0) {
                c.credit_unrun(address, 1);
                c.emulate_at_ = static_cast<std::uint32_t>(address);
                c.emulate_it_ = 0;
                c.stop_for(Outcome::SliceEnd);
                c.emulate_ = true;
                c.stop_it_ = 0;
                c.stop_it_known_ = true;
                c.stop_before(address);
                return;
            }
        }
        c.forget_specials();
        return;
    }
    // Most sites cannot fault as CCR stands: they need no registers.
    if (!may_trap(hw1, hw2, c.board_.nvic().ccr_traps())) return;
    std::array<std::uint32_t, 16> r{};
    void* ptrs[15];
    for (int i = 0; i < 15; ++i) ptrs[i] = &r[static_cast<std::size_t>(i)];
    uc_reg_read_batch(c.uc_, const_cast<int*>(kCoreRegIds), ptrs, 15);
    r[15] = static_cast<std::uint32_t>(address);
    Trap trap{};
    // Stopping in a code hook keeps the instruction from running; PC is its address.
    if (instruction_traps(hw1, hw2, r, c.board_.nvic().ccr_traps(), trap)) {
        c.stop_for_fault(trap.kind, static_cast<std::uint32_t>(address), trap.address);
        c.stop_it_ = c.it_state_in_block(static_cast<std::uint32_t>(address));
        c.stop_it_known_ = true;
    }
}

}  // namespace engine
}  // namespace board
