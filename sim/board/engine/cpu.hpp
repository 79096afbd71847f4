// The Cortex-M3 core on Unicorn: the memory map and the hooks, time from retired
// instructions, and the traps Unicorn does not make by itself (CCR.DIV_0_TRP,
// CCR.UNALIGN_TRP, unaligned multi-word accesses). Exception entry and return
// are the exception model's (exceptions.hpp), loop skipping the detector's
// (waits/wait_detector.hpp); this layer moves registers between them and Unicorn.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "board/board.hpp"
#include "core/debug_events.hpp"
#include "core/exceptions.hpp"
#include "core/frame_memory.hpp"
#include "core/thumb/it_state.hpp"
#include "image/elf_image.hpp"
#include "trace.hpp"
#include "waits/tick_replay.hpp"
#include "waits/wait_detector.hpp"

namespace board {
inline namespace engine {

class Cpu final {
public:
    enum class Outcome {
        SliceEnd,  // reached the slice's end, or stopped to look at exceptions
        Wait,      // a loop that cannot change until the next event (a wait)
        Sleep,     // WFI/WFE
        Lockup,    // a fault the core could not take: it executes no more
        Halted,    // a debugger took a BKPT (on_bkpt): PC is at the BKPT
    };

    Cpu(Board& board, const ElfImage& image, veskel::Trace* trace);
    ~Cpu();
    // The Unicorn library loaded (not the headers built against): "2.1.1".
    static std::string engine_version();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Reset: MSP and PC from the vector table at address 0.
    void reset();
    // Runs until the cycle count reaches end_cycles (checked at block starts).
    Outcome run(std::uint64_t end_cycles);
    // Enters every exception that may pre-empt now.
    void take_exceptions();

    // A wait that polls registers, found inside a run: the jump to the
    // next event can be taken there instead of ending the run. The handler
    // jumps time and does what the run loop does between runs; with a
    // deadline the run goes on to it from the loop head (after an exception
    // due, if any, is found to be waiting: then the run ends). Without one
    // the run ends: after the jump when `jumped`, else as a wait.
    struct PolledWaitJump {
        bool jumped = false;
        std::optional<std::int64_t> deadline_ns;
    };
    std::function<PolledWaitJump()> on_polled_wait;

    // Off (--no-skip): loops are executed, except one that nothing can ever
    // leave (no exception can pre-empt it and it polls no register), which is
    // still reported as a wait so that a run can end there.
    void detect_waits(bool on) { skip_ = on; }
    // Cycles of one pass through the wait's loop found by the last run.
    std::uint64_t wait_period() const { return detector_.period(); }
    // The wait's loop found by the last run reads peripheral or system
    // registers, so a peripheral event can change its course.
    bool wait_polls_registers() const { return detector_.polls_registers(); }
    // No exception that could still become pending can pre-empt the current
    // code; sleeping: none can wake a WFI, which PRIMASK does not hold back.
    bool masked_for_ever(bool sleeping = false);

    std::uint32_t pc();
    bool primask();
    Masks masks();
    bool locked_up() const { return locked_; }
    int current_exception() const { return board_.nvic().current(); }
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t faults() const { return exceptions_.faults(); }

    // What the tick skipper checks between two waits: runs started,
    // exceptions entered (the last one, and when), register accesses.
    using Counters = CoreCounters;
    const Counters& counters() const { return counters_; }
    // The registers at the head of the wait the last run found, as the
    // detector compared them.
    const WaitDetector::Registers& loop_registers() const { return detector_.registers(); }
    // Sets r0-r12 and the flags from `regs` (the rest must be as they are).
    void set_loop_registers(const WaitDetector::Registers& regs);
    // A word of SRAM or flash as the core reads it, and a word of SRAM written.
    bool peek_word(std::uint32_t address, std::uint32_t& value) { return memory_.read_word(address, value); }
    const std::uint8_t* flash() const { return flash_.data(); }
    bool poke_word(std::uint32_t address, std::uint32_t value) { return memory_.write_word(address, value); }
    // Ticks replayed outside the core: their instructions count as executed.
    void count_replayed(std::uint64_t instructions, std::uint64_t entries) {
        instructions_ += instructions;
        counters_.entries += entries;
    }
    // A breakpoint or watchpoint is set, or a halt requested.
    bool debugger_attached() const {
        return !debug_.breakpoints.empty() || !debug_.watchpoints.empty() ||
               debug_.halt_request.load(std::memory_order_relaxed);
    }

    // For a debugger: every core register (MSP, PSP and CONTROL as the
    // architecture shows them), and memory as the core sees it.
    CoreRegs registers();
    void set_registers(const CoreRegs& regs);
    // SRAM as the core sees it (tools and tests read and set variables there).
    std::vector<std::uint8_t>& sram() { return sram_; }
    bool read_memory(std::uint32_t address, void* bytes, std::size_t size);
    bool write_memory(std::uint32_t address, const void* bytes, std::size_t size);
    // A debugger changed [address, address + size) of SRAM or flash behind the
    // core: code translated from there is dropped and read again when it runs.
    void code_changed(std::uint32_t address, std::size_t size);
    // Flash programming from a debugger (the memory map's flash at 0x0800_0000):
    // pages erased to 0xFF, bytes programmed; false where the range leaves flash.
    bool erase_flash(std::uint32_t address, std::uint32_t length);
    bool program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t size);
    // A BKPT: true when a debugger takes it (run() returns Halted, PC at the
    // BKPT); false, or unset, and it escalates to HardFault as with no debugger.
    std::function<bool(std::uint32_t pc)> on_bkpt;
    // BKPT 0xAB, the semihosting call (--semihosting): r0 the operation, r1
    // its argument; returns the result for r0, and the core goes on after the
    // BKPT. Unset: a BKPT like any other.
    std::function<std::uint32_t(std::uint32_t op, std::uint32_t arg)> on_semihosting;

    // Breakpoints halt before the instruction at their address; watchpoints
    // halt before the instruction after the one that made the access. run()
    // and step() then return Halted and last_halt() says why.
    using Watch = WatchKind;
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    void add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
    // One instruction, or, when an exception is due, its entry (PC then at the
    // handler's first instruction). Halted, or Lockup.
    Outcome step();
    // From any thread: the running slice halts at the next block.
    void request_halt() { debug_.halt_request.store(true, std::memory_order_relaxed); }
    struct Halt {
        using Why = HaltReason;
        Why why = Why::Trap;
        std::uint32_t pc = 0;
        std::uint32_t data_address = 0;  // watchpoints: the access
        bool data_write = false;
    };
    const Halt& last_halt() const { return debug_.halt; }

    // What a snapshot keeps of the core besides its registers and memory
    // (app/snapshot.hpp): time counted ahead of a halt, the detector, the memos
    // that decide when a run stops. Breakpoints and watchpoints are the
    // debugger's and stay as they are. The trap sites hooked (traps_) are not
    // state: their hooks read CCR as it is, and a run hooks what CCR asks for
    // before it starts, so more hooks than needed change nothing.
    template <class Io>
    void state(Io& io) {
        io("instructions", instructions_), io("runs", counters_.runs), io("entries", counters_.entries);
        io("mmio", counters_.mmio), io("last_entry", counters_.last_entry);
        io("last_entry_cycles", counters_.last_entry_cycles);
        io("last_entry_instructions", counters_.last_entry_instructions), io("exceptions", exceptions_);
        io("detector", detector_), io("next_event_ns", next_event_ns_), io("next_event_activity", next_event_activity_);
        io("next_event_cycles", next_event_cycles_), io("locked", locked_), io("specials.control", specials_.control);
        io("specials.primask", specials_.primask), io("specials.basepri", specials_.basepri);
        io("specials.faultmask", specials_.faultmask), io("specials_known", specials_known_);
        io("halted_at_breakpoint", debug_.halted_at_breakpoint);
        io.bounded("halt.why", debug_.halt.why, Halt::Why::Fault), io("halt.pc", debug_.halt.pc);
        io("halt.data_address", debug_.halt.data_address), io("halt.data_write", debug_.halt.data_write);
        // The IT state the core resumes with after a stop inside an IT block
        // comes from these (cpu_core_state.cpp).
        io("last_block", last_block_), io("it_written_pc", it_written_pc_), io("it_written", it_written_);
        io("uncounted_credit", debug_.uncounted_credit), io("resume_quiet", resume_quiet_);
        // The SRAM copies only where they can still be compared with.
        if constexpr (!Io::kLoading) {
            if (store_snapshot_cycles_ != detector_.sample_cycles()) {
                std::uint64_t none = ~0ull;
                std::vector<std::uint8_t> empty;
                io("store_snapshot_cycles", none), io("store_snapshot", empty);
            } else
                io("store_snapshot_cycles", store_snapshot_cycles_), io("store_snapshot", store_snapshot_);
        } else
            io("store_snapshot_cycles", store_snapshot_cycles_), io("store_snapshot", store_snapshot_);
        io("park_watch", park_watch_), io("park_have_snapshot", park_have_snapshot_);
        if constexpr (!Io::kLoading) {
            std::vector<std::uint8_t> empty;
            auto& kept = park_have_snapshot_ ? park_snapshot_ : empty;
            io("park_snapshot", kept);
        } else
            io("park_snapshot", park_snapshot_);
        if constexpr (Io::kLoading) {
            if (!store_snapshot_.empty() && store_snapshot_.size() != sram_.size()) io.fail("not the size of SRAM");
            if (park_have_snapshot_ && park_snapshot_.size() != sram_.size()) io.fail("not the size of SRAM");
            update_full_block_checks();
        }
    }
    // Going back in time: runs halt (Halted, Why::Step) before the instruction
    // that would make the executed count pass `executed` (a code hook over all
    // code while set; 0 clears it).
    void set_instruction_limit(std::uint64_t executed);
    // Runs halt (Halted, halted_by_count()) at the first block start with at
    // least `executed` instructions executed (0 clears it): the fast way to
    // come near a point.
    void set_count_halt(std::uint64_t executed) {
        count_halt_ = executed == 0 ? ~0ull : executed;
        update_full_block_checks();
    }
    bool halted_by_count() const { return halted_by_count_; }
    // The debugger changed something: the next run looks at everything afresh.
    void debugger_changed() {
        resume_quiet_ = false;
        note_activity();
    }
    // Resuming here passes the breakpoint at PC once, as after a breakpoint's halt.
    void pass_breakpoint_here() { debug_.halted_at_breakpoint = debug_.breakpoints.count(pc()) != 0; }
    // The core's registers as Unicorn keeps them (a snapshot's part).
    class Context {
    public:
        ~Context() { uc_context_free(context_); }
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;
        std::size_t bytes() const { return bytes_; }

    private:
        friend class Cpu;
        Context(uc_context* context, std::size_t bytes) : context_(context), bytes_(bytes) {}
        uc_context* context_;
        std::size_t bytes_;
    };
    std::unique_ptr<Context> save_context();
    void restore_context(const Context& context);
    // Flash was put back from a snapshot: what was learnt from the old bytes goes.
    void flash_restored(std::uint64_t generation);
    // Changes with every write to flash (a debugger's): snapshots share flash while it stays.
    std::uint64_t flash_generation() const { return flash_generation_; }
    std::vector<std::uint8_t>& flash_bytes() { return flash_; }
    // Counted at a block's start but not run yet: a halt inside the block.
    std::uint32_t uncounted_credit() const { return debug_.uncounted_credit; }

private:
    // In a memoised instruction count: the block holds an instruction that may store.
    static constexpr std::uint32_t kBlockMayStore = 0x8000;

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    // Every check of a block's start; on_block itself only takes the common
    // case (nothing to stop for, the count memoised, the detector backing off).
    void block_start(std::uint64_t address, std::uint32_t size);
    static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
    static void on_trap_site(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_watch_step(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_step_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_limit_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    void drop_translations();
    void halt_inside_block(std::uint64_t address);
    static void on_watch(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* self);
    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                                  void* self);
    static std::uint64_t periph_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void periph_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t scs_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void scs_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t trace_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void trace_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t dbgmcu_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void dbgmcu_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t sram_bitband_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void sram_bitband_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t periph_bitband_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void periph_bitband_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                     void* self);

    void watch_register_write(std::uint32_t address, unsigned size);
    void install_hooks();
    // The code running now is privileged (Handler mode, or CONTROL.nPRIV clear).
    bool privileged();
    // The IT state before `address` at a stop: before a block runs (the block
    // hook), or inside the block counted last (a code hook).
    std::uint8_t it_state_at_block(std::uint32_t address);
    std::uint8_t it_state_in_block(std::uint32_t address);
    std::uint8_t it_at_last_block_start();
    std::uint8_t it_before(std::uint32_t address);
    bool it_may_reach(std::uint32_t address);
    std::uint8_t it_run(std::uint32_t from, std::uint8_t state, std::uint32_t to);
    // After a stop: the core takes the IT state of the instruction it resumes at.
    void restore_it_state(std::uint32_t pc);
    void note_written(std::uint32_t pc, std::uint32_t xpsr) {
        it_written_pc_ = pc & ~1u;
        it_written_ = it_of_xpsr(xpsr);
    }
    // MSR to PRIMASK, BASEPRI, BASEPRI_MAX or FAULTMASK, or CPS: the masks
    // after it (ARMv7-M B5.2.3, B5.2.1), from those before and the source register.
    struct Specials;
    bool masks_after(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t source, Specials& s);
    // emulate_: the MSR, CPS or ISB at `address` done here; PC after it.
    bool emulate_here(std::uint32_t address);
    std::uint32_t mask_source(unsigned rn);
    // Time counted for the block, not run: from `address` on.
    void credit_unrun(std::uint64_t address, std::uint32_t also_run);
    void after_mmio();
    void after_nvic_write();
    void stop_if_preempted();
    bool take_bus_error();
    bool resume_run(std::uint64_t end_cycles);
    void stop_for_fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address = 0);
    const std::uint8_t* code_at(std::uint64_t address, std::uint32_t size);
    std::uint32_t instructions_in_block(std::uint64_t address, std::uint32_t size);
    bool find_trap_sites(std::uint64_t address, std::uint32_t size);
    void hook_new_trap_sites();
    void traps_changed();
    void stop_before(std::uint64_t address);
    void stop_at_block(Outcome why, std::uint64_t address);
    // What a hook stopped Unicorn for; the flags say what execute() does then.
    void stop_for(Outcome why) {
        stop_ = why;
        retranslate_ = emulate_ = fetch_fault_ = false;
    }
    bool sample_wait();
    bool parked_for_ever();
    // target: the value branched to (PC); sp_xpsr: SP and xPSR as already read, or null.
    void exception_return(std::uint32_t target, const std::uint32_t* sp_xpsr = nullptr);
    bool returned(const ExceptionModel::Return& done);
    void quick_exception_return(std::uint32_t exc_return, const std::uint32_t* sp_xpsr);
    bool tail_chain(CoreRegs& r, bool& chained);
    static void keep_unstacked(CoreRegs& r, const CoreRegs& handler);
    void fault(FaultKind kind, std::uint32_t pc, std::uint32_t address = 0);
    void breakpoint(std::uint32_t pc);
    void lockup();
    void note_activity();
    // frame_unread: r0-r3, r12 and lr in `before` were not read from the core.
    void store(const CoreRegs& before, const CoreRegs& after, bool frame_unread = false);
    Outcome execute(std::uint64_t end_cycles, std::size_t count);
    void tb_step_done();
    CoreRegs exception_registers(bool want_psp);
    // PRIMASK, BASEPRI, FAULTMASK and CONTROL as last read or written. Only
    // MSR and CPS change them behind the emulator: each has a code hook (a
    // trap site) that forgets them before it runs.
    struct Specials {
        std::uint32_t control = 0, primask = 0, basepri = 0, faultmask = 0;
    };
    const Specials& specials();
    void specials_written(const CoreRegs& r);
    void forget_specials() { specials_known_ = false; }
    std::uint32_t reg(int id);
    void set_reg(int id, std::uint32_t value);
    void check(uc_err err, const char* what);

    Board& board_;
    const ElfImage& image_;
    veskel::Trace* trace_;
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<std::uint8_t> system_memory_;  // the read-only page at 0x1FFFF000
    // CCR.BFHFNMIGN: pages mapped for a data access that faulted in NMI or
    // HardFault, so that it completes; unmapped again once the run returns.
    std::vector<std::uint32_t> ignored_fault_pages_;
    std::vector<std::uint32_t> block_cache_;  // per flash halfword: size << 16 | instructions
    FrameMemory memory_;                      // frames live in SRAM, vectors in flash or SRAM
    ExceptionModel exceptions_;
    WaitDetector detector_;
    bool skip_ = true;
    bool hooks_installed_ = false;

    std::uint64_t slice_end_ = 0;
    std::int64_t next_event_ns_ = -1;  // after_mmio(): the board's next event, in cycles
    std::uint64_t next_event_activity_ = 0, next_event_cycles_ = 0;
    // Set by the hook that stopped Unicorn (Sleep: none did, WFI/WFE ended the
    // run), and cleared before each start: no state between runs.
    Outcome stop_ = Outcome::Sleep;
    bool fetch_fault_ = false;  // SliceEnd: the block's fetch from too slow flash faults
    bool watch_masks_ = false;
    bool locked_ = false;
    std::uint64_t instructions_ = 0;
    Counters counters_;

    // A pending fault found inside a hook (handled once uc_emu_start returns).
    bool mem_fault_ = false;
    FaultKind mem_fault_kind_ = FaultKind::ReadUnmapped;
    std::uint32_t mem_fault_address_ = 0;
    bool hook_fault_ = false;
    FaultKind hook_fault_kind_ = FaultKind::Undefined;
    std::uint32_t hook_fault_pc_ = 0;
    std::uint32_t hook_fault_address_ = 0;

    // Instructions that may trap, and MSR and CPS, each with a code hook of its
    // own (a hook on one address costs nothing elsewhere).
    // CCR trap bits the sites cover: every divide and multi-word access is
    // hooked from the start, word and halfword accesses once UNALIGN_TRP has
    // been set. A hook decides on CCR as it is, so a change is seen at the
    // next instruction and clearing or setting a bit again costs nothing.
    std::uint32_t traps_ = scs::CCR_DIV_0_TRP;
    std::unordered_map<std::uint32_t, uc_hook> trap_hooks_;
    std::vector<std::uint32_t> new_sites_;  // found in a block, hooked once Unicorn has stopped
    bool retranslate_ = false;              // SliceEnd before a block with new sites: hook them, run it again
    std::uint64_t retranslate_from_ = 0, retranslate_to_ = 0;

    // The debugger's state: code hooks for breakpoints, memory hooks for
    // watchpoints, a step or halt under way and why the core last halted.
    struct DebugState {
        std::map<std::uint32_t, uc_hook> breakpoints;
        std::map<std::tuple<std::uint32_t, std::uint32_t, Watch>, uc_hook> watchpoints;
        std::uint32_t resume_over = 0xFFFFFFFFu;  // the breakpoint a run starts on is passed once
        bool halted_at_breakpoint = false;
        bool watch_hit = false;
        uc_hook watch_step_hook = 0;  // a code hook while watchpoints are set
        bool step_started = false;    // step(): the instruction to step has begun
        std::atomic<bool> halt_request{false};
        Halt halt;
        bool stepping = false;
        std::uint32_t uncounted_credit = 0;  // counted, not run: a breakpoint halted first
    };
    DebugState debug_;
    // The last block counted: its start, size << 32 and instructions << 48;
    // the PC and IT state last written to the core; the IT state found at a stop.
    std::uint64_t last_block_ = 0;
    std::uint32_t it_written_pc_ = 0xFFFFFFFFu;
    std::uint8_t it_written_ = 0, stop_it_ = 0;
    bool stop_it_known_ = false;
    void note_block(std::uint64_t address, std::uint32_t size, std::uint32_t instructions) {
        last_block_ = address | std::uint64_t{size & 0xFFFF} << 32 | std::uint64_t{instructions} << 48;
    }
    static std::uint32_t start_of(std::uint64_t block) { return static_cast<std::uint32_t>(block); }
    static std::uint32_t end_of(std::uint64_t block) {
        return static_cast<std::uint32_t>(block) + static_cast<std::uint32_t>((block >> 32) & 0xFFFF);
    }
    static std::uint32_t instructions_of(std::uint64_t block) { return static_cast<std::uint32_t>(block >> 48); }
    // emulate_ (a SliceEnd stop): the instruction done outside the core, and
    // its IT state; execute() goes on after it.
    bool emulate_ = false;
    std::uint32_t emulate_at_ = 0;
    std::uint8_t emulate_it_ = 0;

    Outcome halted() {
        resume_quiet_ = true;
        return Outcome::Halted;
    }
    bool resume_quiet_ = false;  // the last run ended in a halt
    std::uint64_t limit_ = 0;    // set_instruction_limit
    std::uint64_t count_halt_ = ~0ull;
    // A step, an instruction limit, a halt at a count, time still to pay off
    // or an exception held by the masks: every block start takes block_start's
    // checks. One flag for the five keeps the block hook's common case short.
    bool full_block_checks_ = false;
    void update_full_block_checks() {
        full_block_checks_ =
            debug_.stepping || limit_ != 0 || count_halt_ != ~0ull || debug_.uncounted_credit != 0 || watch_masks_;
    }
    bool halted_by_count_ = false;
    uc_hook limit_hook_ = 0;
    std::uint64_t limit_block_base_ = 0;  // executed before the current block
    std::uint32_t limit_index_ = 0;       // instructions of the current block passed
    std::uint64_t flash_generation_ = 0;
    static inline std::uint64_t next_flash_generation_ = 1;
    Specials specials_;
    CoreRegs quick_regs_;
    bool specials_known_ = false;

    // A pass that may have stored: SRAM as it was at the detector's sample
    // taken at these cycles.
    std::vector<std::uint8_t> store_snapshot_;
    std::uint64_t store_snapshot_cycles_ = ~0ull;

    // --no-skip: a loop no exception can leave is confirmed on an SRAM snapshot.
    bool park_watch_ = false;
    bool park_have_snapshot_ = false;
    std::vector<std::uint8_t> park_snapshot_;
};

}  // namespace engine
}  // namespace board
