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

private:
    enum class Stop { None, Slice, FixedPoint, FlashFetch };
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
};

}  // namespace board
