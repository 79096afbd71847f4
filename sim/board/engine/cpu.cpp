#include "engine/cpu.hpp"

#include <utility>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace board {
inline namespace engine {

using namespace map;

std::string Cpu::engine_version() {
    const unsigned v = uc_version(nullptr, nullptr);  // major, minor, patch in bits 31-8
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF);
}

void Cpu::check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

Cpu::Cpu(Board& board, const ElfImage& image, veskel::Trace* trace)
    : board_(board),
      image_(image),
      trace_(trace),
      flash_(kFlashSize, 0xFF),
      sram_(kSramSize, 0),
      system_memory_(system_memory_page()),
      block_cache_(kFlashSize / 2, 0),
      memory_(flash_, kFlashBase, sram_, kSramBase),
      exceptions_(board.nvic(), memory_) {
    for (const Segment& seg : image.segments()) {
        const std::uint64_t end = std::uint64_t{seg.address} + seg.bytes.size();
        if (seg.address >= kFlashBase && end <= kFlashBase + kFlashSize)
            std::memcpy(flash_.data() + (seg.address - kFlashBase), seg.bytes.data(), seg.bytes.size());
        else if (seg.address >= kSramBase && end <= kSramBase + kSramSize)
            std::memcpy(sram_.data() + (seg.address - kSramBase), seg.bytes.data(), seg.bytes.size());
        else {
            char text[96];
            std::snprintf(text, sizeof text, "segment at 0x%08x (%zu bytes) lies outside flash and SRAM", seg.address,
                          seg.bytes.size());
            throw std::runtime_error(text);
        }
    }
    exceptions_.on_fault = [this](const FaultReport& f) {
        if (!trace_) return;
        char rest[128];
        const char* where = f.target < 0 ? "lockup" : exception_name(f.target);
        if (f.kind == FaultKind::StackingError || f.kind == FaultKind::UnstackingError)
            std::snprintf(rest, sizeof rest, "%s sp=0x%08x %s", fault_name(f.kind), f.sp, where);
        else
            std::snprintf(rest, sizeof rest, "%s pc=0x%08x addr=0x%08x %s", fault_name(f.kind), f.pc, f.address, where);
        trace_->event(board_.now_ns(), "FAULT", rest);
    };

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // The CPU model has to be chosen before anything is mapped.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    // Memory where the map has memory, the models' hooks elsewhere; flash,
    // SRAM and the register windows first, the bit-band aliases last.
    for (const Region region :
         {Region::Flash, Region::FlashAlias, Region::Sram, Region::Periph, Region::Scs, Region::SramBitband,
          Region::PeriphBitband, Region::SystemMemory, Region::Trace, Region::Dbgmcu}) {
        const RegionInfo& r = region_info(region);
        const auto size = static_cast<std::size_t>(r.size);
        switch (r.region) {
        case Region::Flash:
        case Region::FlashAlias:
            check(uc_mem_map_ptr(uc_, r.base, size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
            break;
        case Region::Sram: check(uc_mem_map_ptr(uc_, r.base, size, UC_PROT_ALL, sram_.data()), "map sram"); break;
        case Region::Periph:
            check(uc_mmio_map(uc_, r.base, size, periph_read, this, periph_write, this), "map peripherals");
            break;
        case Region::Scs:
            check(uc_mmio_map(uc_, r.base, size, scs_read, this, scs_write, this), "map system control space");
            break;
        case Region::SramBitband:
            check(uc_mmio_map(uc_, r.base, size, sram_bitband_read, this, sram_bitband_write, this),
                  "map sram bit-band");
            break;
        case Region::PeriphBitband:
            check(uc_mmio_map(uc_, r.base, size, periph_bitband_read, this, periph_bitband_write, this),
                  "map peripheral bit-band");
            break;
        case Region::SystemMemory:
            check(uc_mem_map_ptr(uc_, r.base, size, UC_PROT_READ, system_memory_.data()), "map system memory");
            break;
        case Region::Trace:
            check(uc_mmio_map(uc_, r.base, size, trace_read, this, trace_write, this), "map ITM and DWT");
            break;
        case Region::Dbgmcu:
            check(uc_mmio_map(uc_, r.base, size, dbgmcu_read, this, dbgmcu_write, this), "map DBGMCU");
            break;
        case Region::None: break;
        }
    }
    reset();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

// Every hook before the first run: blocks already translated ignore later ones.
// No memory hook: with one, Unicorn takes every load through its slow path
// (2.1.1 too: a write hook on SRAM makes a loop that loads from SRAM 8x
// slower). Stores are seen by the blocks that hold them (block_may_store),
// and a wait they may have changed is decided on a copy of SRAM.
void Cpu::install_hooks() {
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
          "memory hook");
    hooks_installed_ = true;
}

void Cpu::reset() {
    std::uint32_t msp = 0, entry = 0;
    std::memcpy(&msp, flash_.data(), 4);
    std::memcpy(&entry, flash_.data() + 4, 4);
    CoreRegs r;
    r.xpsr = (entry & 1) << 24;  // EPSR.T from the vector (B1.5.5)
    r.msp = r.r[13] = msp & ~3u;
    r.lr() = 0xFFFFFFFF;
    r.pc() = entry & ~1u;
    set_registers(r);
    locked_ = false;
    note_activity();
    if (!(entry & 1)) fault(FaultKind::InvalidVector, entry);
}

Cpu::Outcome Cpu::run(std::uint64_t end_cycles) { return execute(end_cycles, 0); }

Cpu::Outcome Cpu::step() {
    if (locked_) return Outcome::Lockup;
    if (board_.nvic().exception_to_take(masks()) != 0) {
        take_exceptions();
        debug_.halt = Halt{Halt::Why::Step, pc()};
        return locked_ ? Outcome::Lockup : Outcome::Halted;
    }
    debug_.stepping = true;
    update_full_block_checks();
    const bool skip = skip_;
    skip_ = false;
    // A code hook over all code halts before the second instruction. (A run
    // with uc_emu_start's count went on past it once blocks translated
    // before were reached.) Blocks are translated again with and without it.
    debug_.step_started = false;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_step_code), this, 1, 0), "step hook");
    drop_translations();
    Outcome outcome = execute(~0ull, 0);
    uc_hook_del(uc_, hook);
    drop_translations();
    skip_ = skip;
    debug_.stepping = false;
    update_full_block_checks();
    if (outcome == Outcome::Halted && debug_.halt.why == Halt::Why::Step)
        outcome = Outcome::SliceEnd;  // the step's end
    if (outcome == Outcome::Lockup || outcome == Outcome::Halted) return outcome;
    tb_step_done();
    debug_.halt = Halt{Halt::Why::Step, pc()};
    return Outcome::Halted;
}

Cpu::Outcome Cpu::execute(std::uint64_t end_cycles, std::size_t count) {
    ++counters_.runs;
    if (locked_) return Outcome::Lockup;
    if (!hooks_installed_) install_hooks();
    if (board_.nvic().ccr_traps() & ~traps_) traps_changed();
    slice_end_ = end_cycles;
    mem_fault_ = false;
    hook_fault_ = false;
    watch_masks_ = board_.nvic().pending_held_by_masks(masks());
    // Resumed after a halt, the run goes on as if it had never stopped: a
    // debugger's stops leave the detector's course (and so the run) as it was.
    if (!std::exchange(resume_quiet_, false)) detector_.wake();
    halted_by_count_ = false;
    park_watch_ = !skip_ && !debug_.stepping && masked_for_ever();
    if (debug_.stepping) watch_masks_ = false;
    update_full_block_checks();
    debug_.watch_hit = false;
    // Resuming from a breakpoint runs its instruction; arriving at one halts.
    debug_.resume_over = debug_.halted_at_breakpoint && debug_.breakpoints.count(pc()) ? pc() : 0xFFFFFFFFu;
    debug_.halted_at_breakpoint = false;
    if (take_bus_error()) return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    uc_err err = UC_ERR_OK;
    for (;;) {
        stop_for(Outcome::Sleep);
        stop_it_known_ = false;
        err = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, count);
        for (const std::uint32_t page : ignored_fault_pages_) uc_mem_unmap(uc_, page, 0x1000);
        ignored_fault_pages_.clear();
        if (err != UC_ERR_OK) break;
        if (hook_fault_) {
            restore_it_state(hook_fault_pc_);
            break;
        }
        if (stop_ != Outcome::Sleep) restore_it_state(pc());
        if (emulate_) {
            // Taken before the next instruction, as the core does, if the masks let it.
            if (!emulate_here(emulate_at_) || board_.nvic().exception_to_take(masks()) != 0) break;
            watch_masks_ = board_.nvic().pending_held_by_masks(masks());
            update_full_block_checks();
            continue;
        }
        if (!retranslate_) break;
        hook_new_trap_sites();
    }
    if (hook_fault_) {
        set_reg(UC_ARM_REG_PC, hook_fault_pc_ | 1u);
        if (hook_fault_kind_ == FaultKind::Breakpoint)
            breakpoint(hook_fault_pc_);
        else
            fault(hook_fault_kind_, hook_fault_pc_, hook_fault_address_);
        if (stop_ == Outcome::Halted) return halted();
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    }
    if (err != UC_ERR_OK) {
        FaultKind kind = FaultKind::Undefined;
        switch (err) {
        case UC_ERR_READ_UNMAPPED: kind = FaultKind::ReadUnmapped; break;
        case UC_ERR_WRITE_UNMAPPED: kind = FaultKind::WriteUnmapped; break;
        case UC_ERR_FETCH_UNMAPPED: kind = FaultKind::FetchUnmapped; break;
        case UC_ERR_WRITE_PROT: kind = FaultKind::WriteFlash; break;
        case UC_ERR_READ_PROT:
        case UC_ERR_FETCH_PROT: kind = FaultKind::Protection; break;
        default: kind = FaultKind::Undefined; break;
        }
        if (mem_fault_) kind = mem_fault_kind_;
        fault(kind, pc(), mem_fault_ ? mem_fault_address_ : 0);
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    }
    if (locked_) return Outcome::Lockup;
    if (take_bus_error()) return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    if (stop_ == Outcome::Halted) return halted();
    if (fetch_fault_) {
        fault(FaultKind::FlashWaitStates, pc(), pc());
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    }
    // Sleep: WFI/WFE. The core sleeps until an exception could be taken. The
    // architecture allows spurious wake-ups; this core has none, so a wait
    // loop around WFI is exercised only by real wake-up events.
    return stop_;
}

// What run() sets up, for a run that goes on in the block hook after a
// polled wait's jump; false where the run must end first (an exception to
// take, a bus error to raise, changed traps).
bool Cpu::resume_run(std::uint64_t end_cycles) {
    if (locked_ || (board_.nvic().ccr_traps() & ~traps_) || board_.bus_error_pending() ||
        board_.nvic().exception_to_take(masks()) != 0)
        return false;
    ++counters_.runs;
    slice_end_ = end_cycles;
    watch_masks_ = board_.nvic().pending_held_by_masks(masks());
    update_full_block_checks();
    debug_.watch_hit = false;
    detector_.wake();
    return true;
}

void Cpu::stop_for_fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address) {
    hook_fault_ = true;
    hook_fault_kind_ = kind;
    hook_fault_pc_ = at_pc;
    hook_fault_address_ = address;
    uc_emu_stop(uc_);
}

// A stop before the instruction at `address` (a block's start, or a code
// hook's instruction) resumes there. Once any code hook exists, Unicorn's PC
// after a stop from the block hook can be past the block's start (measured on
// 2.0.1 and 2.1.1), and resuming there would skip code: the hook writes PC
// itself, with the Thumb bit (an even PC would leave the core in ARM state).
// Unicorn keeps the stop across that write.
void Cpu::stop_before(std::uint64_t address) {
    set_reg(UC_ARM_REG_PC, static_cast<std::uint32_t>(address) | 1u);
    uc_emu_stop(uc_);
}

void Cpu::stop_at_block(Outcome why, std::uint64_t address) {
    stop_for(why);
    stop_it_ = it_state_at_block(static_cast<std::uint32_t>(address));
    stop_it_known_ = true;
    stop_before(address);
}

// Runs at every block: what nearly every block of a loop needs is inline here,
// the rest out of line, so that a loop that cannot be skipped pays little.
void Cpu::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    Timebase& tb = c.board_.timebase();
    const std::uint64_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;
    const std::uint32_t memo = flash_offset + size <= kFlashSize ? c.block_cache_[flash_offset / 2] : 0;
    const std::uint32_t n = memo & 0xFFFF & ~kBlockMayStore;
    const bool detecting = c.skip_ || c.park_watch_;
    if ((memo >> 16) != size || n == 0 || c.debug_.halt_request.load(std::memory_order_relaxed) ||
        tb.cycles() >= c.slice_end_ || c.board_.flash_too_slow() || (detecting && !c.detector_.backing_off()) ||
        c.full_block_checks_)
        return c.block_start(address, size);
    if (detecting) c.detector_.visit(static_cast<std::uint32_t>(address), c.board_.activity());  // counts down
    if (c.skip_ && (memo & kBlockMayStore)) c.detector_.memory_changed();
    tb.add_cycles(n);
    c.instructions_ += n;
    c.note_block(address, size, n);
}

[[gnu::noinline]] void Cpu::block_start(std::uint64_t address, std::uint32_t size) {
    Cpu& c = *this;
    Timebase& tb = c.board_.timebase();
    if (c.debug_.halt_request.load(std::memory_order_relaxed)) {
        c.debug_.halt_request.store(false, std::memory_order_relaxed);
        c.debug_.halt = Halt{Halt::Why::Interrupt, static_cast<std::uint32_t>(address)};
        return c.stop_at_block(Outcome::Halted, address);
    }
    if (c.instructions_ >= c.count_halt_ && c.debug_.uncounted_credit == 0) {
        c.debug_.halt = Halt{Halt::Why::Step, static_cast<std::uint32_t>(address)};
        c.halted_by_count_ = true;
        return c.stop_at_block(Outcome::Halted, address);
    }
    if (tb.cycles() >= c.slice_end_) {
        if (c.debug_.watch_hit) {  // a watchpoint's block has run
            c.debug_.watch_hit = false;
            c.debug_.halt.pc = static_cast<std::uint32_t>(address);
            return c.stop_at_block(Outcome::Halted, address);
        }
        return c.stop_at_block(Outcome::SliceEnd, address);
    }
    if (c.watch_masks_ && c.board_.nvic().exception_to_take(c.masks()) != 0)
        return c.stop_at_block(Outcome::SliceEnd, address);
    if (c.board_.flash_too_slow() && in_flash(address)) {  // the fetch faults: the block does not run
        c.stop_at_block(Outcome::SliceEnd, address);
        c.fetch_fault_ = true;
        return;
    }
    const std::uint64_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;
    const std::uint32_t memo = flash_offset + size <= kFlashSize ? c.block_cache_[flash_offset / 2] : 0;
    const std::uint32_t count = (memo >> 16) == size ? memo & 0xFFFF : c.instructions_in_block(address, size);
    const std::uint32_t n = count & ~kBlockMayStore;
    if (n == 0) {  // new trap sites in this block
        c.stop_at_block(Outcome::SliceEnd, address);
        c.retranslate_ = true;
        return;
    }
    // A block entered with time counted ahead continues one a halt cut short:
    // the detector saw its start already.
    if ((c.skip_ || c.park_watch_) && c.debug_.uncounted_credit == 0 &&
        c.detector_.visit(static_cast<std::uint32_t>(address), c.board_.activity()) && c.sample_wait()) {
        if (!c.skip_ || !c.detector_.polls_registers() || !c.on_polled_wait || c.debugger_attached())
            return c.stop_at_block(Outcome::Wait, address);
        const PolledWaitJump jump = c.on_polled_wait();
        if (!jump.deadline_ns) return c.stop_at_block(jump.jumped ? Outcome::SliceEnd : Outcome::Wait, address);
        if (!c.resume_run(tb.cycles_at(*jump.deadline_ns))) return c.stop_at_block(Outcome::SliceEnd, address);
        return block_start(address, size);  // the head's block, as the first of a new run
    }
    // This block runs now: whatever it stores comes after any sample just taken.
    if (c.skip_ && (count & kBlockMayStore)) c.detector_.memory_changed();
    c.note_block(address, size, n);
    if (c.debug_.stepping) return;  // step() counts its one instruction
    c.limit_block_base_ = c.instructions_ - c.debug_.uncounted_credit;
    c.limit_index_ = 0;
    std::uint32_t counted = n;
    if (c.debug_.uncounted_credit != 0) {  // counted already before a breakpoint halted
        const std::uint32_t paid = std::min(counted, c.debug_.uncounted_credit);
        counted -= paid;
        c.debug_.uncounted_credit -= paid;
        c.update_full_block_checks();
    }
    tb.add_cycles(counted);
    c.instructions_ += counted;
}

}  // namespace engine
}  // namespace board
