// The debugger's hooks: breakpoints, watchpoints and single steps; code it
// changes, and flash programming.
#include "engine/cpu.hpp"

#include <algorithm>
#include <cstring>

#include "core/thumb/trap_decode.hpp"

namespace board {
inline namespace engine {

using namespace map;

void Cpu::on_step_code(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.debug_.step_started) {  // the instruction to step
        c.debug_.step_started = true;
        return;
    }
    c.debug_.halt = Halt{Halt::Why::Step, static_cast<std::uint32_t>(address)};
    c.stop_for(Outcome::Halted);
    c.stop_it_ = c.it_state_in_block(static_cast<std::uint32_t>(address));
    c.stop_it_known_ = true;
    c.stop_before(address);
}

void Cpu::set_instruction_limit(std::uint64_t executed) {
    if (limit_hook_ != 0) {
        uc_hook_del(uc_, limit_hook_);
        limit_hook_ = 0;
    }
    limit_ = executed;
    update_full_block_checks();
    if (executed != 0)
        check(uc_hook_add(uc_, &limit_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_limit_code), this, 1, 0),
              "limit hook");
    drop_translations();  // translations carry the hooks they were made with
}

void Cpu::on_limit_code(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.debug_.stepping || c.stop_ != Outcome::Sleep) return;  // a stop asked for at the block's start comes first
    if (c.limit_block_base_ + c.limit_index_ >= c.limit_) {
        c.debug_.halt = Halt{Halt::Why::Step, static_cast<std::uint32_t>(address)};
        c.halt_inside_block(address);
        return;
    }
    ++c.limit_index_;
}

// Unicorn calls no memory hook for a store to an MMIO region: watchpoints on
// registers see writes here.
void Cpu::watch_register_write(std::uint32_t address, unsigned size) {
    for (const auto& [key, hook] : debug_.watchpoints) {
        const auto [at, length, kind] = key;
        if (watches_writes(kind) && address < at + length && at < address + size)
            return on_watch(uc_, UC_MEM_WRITE, std::max(address, at), static_cast<int>(size), 0, this);
    }
}

// Translated blocks keep the hooks they were made with.
void Cpu::drop_translations() {
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
}

void Cpu::tb_step_done() {
    board_.timebase().add_cycles(1);
    ++instructions_;
}

void Cpu::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (address == c.debug_.resume_over) {  // the run started here: this pass goes on
        c.debug_.resume_over = 0xFFFFFFFFu;
        return;
    }
    c.debug_.halt = Halt{Halt::Why::Breakpoint, static_cast<std::uint32_t>(address)};
    c.debug_.halted_at_breakpoint = true;
    c.halt_inside_block(address);
}

// The block was counted whole at its start: what will not run now (from
// `address` on, less `also_run` instructions done outside the core) is taken back.
void Cpu::credit_unrun(std::uint64_t address, std::uint32_t also_run) {
    const std::uint32_t start = start_of(last_block_);
    if (debug_.stepping || address < start) return;
    std::uint32_t ran = also_run;
    const std::uint8_t* code = code_at(start, static_cast<std::uint32_t>(address - start));
    for (std::uint32_t at = 0; code && start + at < address; ++ran)
        at += is_32bit_thumb(static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8))) ? 4 : 2;
    // Time never goes back: the next blocks counted pay it off instead.
    const std::uint32_t counted = instructions_of(last_block_);
    if (ran < counted) debug_.uncounted_credit += counted - ran;
    update_full_block_checks();
}

// A halt from a code hook, before the instruction at `address`.
void Cpu::halt_inside_block(std::uint64_t address) {
    Cpu& c = *this;
    c.credit_unrun(address, 0);
    c.stop_for(Outcome::Halted);
    c.stop_it_ = c.it_state_in_block(static_cast<std::uint32_t>(address));
    c.stop_it_known_ = true;
    c.stop_before(address);  // in a code hook: before the instruction
}

// While watchpoints are set: the instruction after the one that made the
// access halts before it runs, so PC is right after the access.
void Cpu::on_watch_step(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.debug_.watch_hit) return;
    c.debug_.watch_hit = false;
    c.debug_.halt.pc = static_cast<std::uint32_t>(address);
    c.halt_inside_block(address);
}

void Cpu::on_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.debug_.watch_hit) return;
    c.debug_.watch_hit = true;
    c.debug_.halt = Halt{Halt::Why::Watch, 0, static_cast<std::uint32_t>(address), type == UC_MEM_WRITE};
    c.slice_end_ = 0;  // halts at the next block, after this one has run
}

void Cpu::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (debug_.breakpoints.count(address)) return;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_breakpoint), this, address, address),
          "breakpoint");
    debug_.breakpoints.emplace(address, hook);
    uc_ctl_remove_cache(uc_, address, address + 4);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
    const auto it = debug_.breakpoints.find(address & ~1u);
    if (it == debug_.breakpoints.end()) return;
    uc_hook_del(uc_, it->second);
    debug_.breakpoints.erase(it);
    uc_ctl_remove_cache(uc_, address & ~1u, (address & ~1u) + 4);
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    const auto key = std::make_tuple(address, length, kind);
    if (debug_.watchpoints.count(key) || length == 0) return;
    int types = 0;
    if (watches_reads(kind)) types |= UC_HOOK_MEM_READ;
    if (watches_writes(kind)) types |= UC_HOOK_MEM_WRITE;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(on_watch), this, address,
                      std::uint64_t{address} + length - 1),
          "watchpoint");
    debug_.watchpoints.emplace(key, hook);
    if (debug_.watchpoints.size() == 1)
        check(
            uc_hook_add(uc_, &debug_.watch_step_hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_watch_step), this, 1, 0),
            "watch step");
    uc_ctl_flush_tlb(uc_);  // translations made without the hook
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    const auto it = debug_.watchpoints.find(std::make_tuple(address, length, kind));
    if (it == debug_.watchpoints.end()) return;
    uc_hook_del(uc_, it->second);
    debug_.watchpoints.erase(it);
    if (debug_.watchpoints.empty()) uc_hook_del(uc_, debug_.watch_step_hook);
    uc_ctl_flush_tlb(uc_);
}

void Cpu::code_changed(std::uint32_t address, std::size_t size) {
    if (size == 0) return;
    const std::uint64_t end = std::uint64_t{address} + size;
    // Flash is mapped twice (at 0 and at its base): both views go.
    std::uint64_t flash_from = end, flash_to = 0;
    if (address < kFlashSize) flash_from = address, flash_to = std::min<std::uint64_t>(end, kFlashSize);
    if (end > kFlashBase && address < kFlashBase + kFlashSize) {
        flash_from = std::max<std::uint64_t>(address, kFlashBase) - kFlashBase;
        flash_to = std::min<std::uint64_t>(end, kFlashBase + kFlashSize) - kFlashBase;
    }
    if (flash_from < flash_to) {
        // A block may begin up to 4 bytes before the change (a 32-bit instruction).
        const std::uint64_t from = flash_from >= 4 ? flash_from - 4 : 0;
        uc_ctl_remove_cache(uc_, from, flash_to);
        uc_ctl_remove_cache(uc_, kFlashBase + from, kFlashBase + flash_to);
        // Counts of blocks that may reach into the range are worked out again.
        std::fill(block_cache_.begin(), block_cache_.end(), 0);
    }
    if (end > kSramBase && address < kSramBase + kSramSize) {
        const std::uint64_t from = std::max<std::uint64_t>(address, kSramBase + 4) - 4;
        uc_ctl_remove_cache(uc_, from, std::min<std::uint64_t>(end, kSramBase + kSramSize));
        detector_.memory_changed();
        store_snapshot_cycles_ = ~0ull;  // changed behind the copy's back
    }
    note_activity();
}

bool Cpu::erase_flash(std::uint32_t address, std::uint32_t length) {
    if (region_of(address, length) != Region::Flash) return false;
    std::fill_n(flash_.begin() + (address - kFlashBase), length, std::uint8_t{0xFF});
    code_changed(address, length);
    return true;
}

bool Cpu::program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
    if (region_of(address, size) != Region::Flash) return false;
    std::memcpy(flash_.data() + (address - kFlashBase), data, size);
    code_changed(address, size);
    return true;
}

}  // namespace engine
}  // namespace board
