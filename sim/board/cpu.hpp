// The Cortex-M3 core on Unicorn: memory map, time from retired instructions,
// exception entry and return done here (Unicorn has neither NVIC nor SysTick),
// faults escalated like the real core, and detection of fixed-point loops.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board.hpp"
#include "elf_image.hpp"
#include "trace.hpp"

namespace board {

class Cpu {
public:
    enum class Outcome {
        SliceEnd,     // reached the slice's end, or stopped to look at exceptions
        FixedPoint,   // a loop that cannot change until the next event
        Sleep,        // WFI/WFE
        Lockup,       // a fault the core could not take: it executes no more
        Halted,       // stopped for the debugger (debug_stop() says why)
    };

    // What the debugger asked the core to watch for.
    enum class WatchAccess { Write, Read, Access };
    struct DebugWatch {
        WatchAccess access;
        std::uint32_t address;
        std::uint32_t length;
    };
    struct DebugStop {
        enum class Why { None, Breakpoint, Step, Watch, BreakpointInstruction };
        Why why = Why::None;
        WatchAccess access = WatchAccess::Write;   // Watch: what kind of access hit
        std::uint32_t address = 0;                 // Watch: accessed address within the range
    };

    Cpu(Board& board, const ElfImage& image, veskel::Trace* trace);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Reset: MSP and PC from the vector table at address 0.
    void reset();
    // Runs until the cycle count reaches end_cycles (checked at block starts).
    Outcome run(std::uint64_t end_cycles);
    // Enters every exception that may pre-empt now.
    void take_exceptions();

    void detect_fixed_points(bool on) { fp_enabled_ = on; }
    // Cycles of one pass through the fixed-point loop found by the last run.
    std::uint64_t fixed_point_period() const { return fp_period_; }
    // The fixed-point loop found by the last run reads peripheral or system
    // registers, so a peripheral event can change its course.
    bool fixed_point_polls_registers() const { return fp_polls_registers_; }
    // No exception that could still become pending can pre-empt the current
    // code; sleeping: none can wake a WFI, which PRIMASK does not hold back.
    bool masked_for_ever(bool sleeping = false);

    std::uint32_t pc();
    bool primask();
    Masks masks();
    bool locked_up() const { return locked_; }
    int current_exception() const { return board_.nvic().current(); }
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t faults() const { return faults_; }
    // SRAM as the core sees it (tools and tests read and set variables there).
    std::vector<std::uint8_t>& sram() { return sram_; }

    // Debugger support (cpu_debug.cpp). A code hook exists only while a
    // breakpoint or a step needs it (one narrow hook per breakpoint address,
    // one over everything while stepping or watching), memory hooks only
    // while watchpoints are set; without a debugger nothing here costs time.
    void set_breakpoints(const std::vector<std::uint32_t>& addresses);
    void set_watchpoints(const std::vector<DebugWatch>& watchpoints);
    // The debugger resumes the core: `step` stops it after one instruction.
    void debug_resume(bool step);
    const DebugStop& debug_stop() const { return debug_.stop; }
    // Instructions counted but not yet run: halted inside a block (see Debug::debt).
    std::uint64_t debug_counted_ahead() const { return debug_.debt; }
    // BKPT halts for an attached debugger instead of escalating to HardFault.
    void set_debugger_attached(bool on) { debug_.attached = on; }
    bool debugger_attached() const { return debug_.attached; }
    // Register by Unicorn id, as the debugger sees it (PC without the Thumb bit).
    std::uint32_t debug_register(int uc_id);
    void set_debug_register(int uc_id, std::uint32_t value);
    // Memory as the bus sees it: flash, SRAM, and peripheral and system
    // registers through the same models the core uses, side effects included.
    // Returns how many bytes from the start could be read.
    std::size_t debug_read(std::uint32_t address, std::uint8_t* out, std::size_t n);
    // SRAM and registers; flash only through its programming interface, which is not modelled.
    bool debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t n);

private:
    enum class Stop { None, Slice, FixedPoint, FlashFetch, Debug };
    enum class FaultKind { ReadUnmapped, WriteUnmapped, FetchUnmapped, WriteFlash, Protection, Undefined,
                           ExecuteNever, Breakpoint, InvalidReturn, InvalidVector, FlashWaitStates,
                           StackingError };

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
    static void on_sram_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                              void* self);
    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                                  std::int64_t value, void* self);
    static std::uint64_t periph_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void periph_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t scs_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void scs_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* self);
    static std::uint64_t sram_bitband_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void sram_bitband_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                   void* self);
    static std::uint64_t periph_bitband_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
    static void periph_bitband_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                     void* self);

    static void on_debug_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_debug_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                                std::int64_t value, void* watch);
    void debug_halt(DebugStop::Why why, std::uint32_t at);
    // After uc_emu_start: a step or a watch hit that ended at a block boundary.
    bool debug_finished_at_boundary();
    void rebuild_debug_hooks();
    std::uint32_t thumb_instructions(std::uint64_t from, std::uint64_t to);
    bool debug_access(std::uint32_t address, unsigned size, bool write, std::uint32_t& value);

    void after_mmio();
    bool take_bus_error();
    void stop_for_fault(FaultKind kind, std::uint32_t at_pc);
    std::uint32_t instructions_in_block(std::uint64_t address, std::uint32_t size);
    bool fixed_point_check(std::uint32_t address);
    void exception_return();
    // Enters exception n with `return_pc` as the stacked return address.
    void enter_exception(int n, std::uint32_t return_pc);
    void fault(FaultKind kind, std::uint32_t pc, std::uint32_t address = 0);
    bool read_word(std::uint32_t address, std::uint32_t& value);
    bool write_word(std::uint32_t address, std::uint32_t value);
    std::uint32_t reg(int id);
    void set_reg(int id, std::uint32_t value);
    void refresh_mode();
    void check(uc_err err, const char* what);

    Board& board_;
    const ElfImage& image_;
    veskel::Trace* trace_;
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<std::uint32_t> block_cache_;   // per flash halfword: size << 16 | instructions

    std::uint64_t slice_end_ = 0;
    Stop stop_ = Stop::None;
    bool watch_masks_ = false;
    bool locked_ = false;
    std::uint32_t next_pc_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t faults_ = 0;

    // A pending fault found inside a hook (handled once uc_emu_start returns).
    bool mem_fault_ = false;
    FaultKind mem_fault_kind_ = FaultKind::ReadUnmapped;
    std::uint32_t mem_fault_address_ = 0;

    bool hook_fault_ = false;
    FaultKind hook_fault_kind_ = FaultKind::Undefined;
    std::uint32_t hook_fault_pc_ = 0;

    // Fixed-point detector
    static constexpr int kFpRegs = 20;
    using RegSet = std::array<std::uint32_t, kFpRegs>;
    bool fp_enabled_ = true;
    std::uint64_t fp_activity_ = ~0ull;
    unsigned fp_quiet_ = 0;
    bool fp_armed_ = false;
    std::uint32_t fp_address_ = 0;
    unsigned fp_blocks_since_visit_ = 0;
    bool fp_have_prev_ = false;
    RegSet fp_prev_{};
    bool sram_changed_ = false;   // a store changed SRAM since the last visit of the loop head
    std::uint64_t fp_prev_cycles_ = 0;
    std::uint64_t fp_period_ = 0;
    std::uint64_t fp_prev_reads_ = 0;
    bool fp_polls_registers_ = false;

    // Debugger state
    struct WatchHook {
        Cpu* cpu;
        DebugWatch watch;
    };
    struct Debug {
        bool attached = false;
        std::vector<std::uint32_t> breakpoints;   // sorted
        std::vector<WatchHook> watches;           // hook user data: never resized while hooks exist
        std::vector<uc_hook> hooks;
        bool stepping = false;
        bool started = false;          // the first instruction since the resume has begun
        std::uint32_t resume_pc = 0;   // its breakpoint does not stop it
        bool watch_hit = false;
        DebugStop hit;                 // the watch hit waiting for the instruction to end
        DebugStop stop;
        std::uint32_t halt_pc = 0;
        // The block hook counts a block's instructions before they run; a stop
        // inside it leaves the rest counted but not run. That debt is paid by
        // the blocks that follow, so the count stays that of executed ones.
        std::uint64_t block_start = 0;
        std::uint32_t block_size = 0;
        std::uint32_t block_n = 0;   // instructions of the current block, as counted
        std::uint64_t debt = 0;
        std::uint32_t charged = 0;   // what the stop pending in this run added to the debt
    } debug_;
};

}  // namespace board
