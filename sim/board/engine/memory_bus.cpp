// Accesses outside flash and SRAM: the peripheral region and the system
// control space through the board's models, the bit-band aliases, and
// unmapped addresses as faults.
#include "engine/cpu.hpp"

namespace board {
inline namespace engine {

using namespace map;

void Cpu::after_mmio() {
    ++counters_.mmio;
    detector_.wake();
    // The next event's cycle, worked out again only when it or the clock may
    // have moved (every change of either counts as activity).
    const std::int64_t next_ns = board_.next_event_ns();
    if (next_ns != next_event_ns_ || board_.activity() != next_event_activity_) {
        next_event_ns_ = next_ns;
        next_event_activity_ = board_.activity();
        next_event_cycles_ = board_.timebase().cycles_at(next_ns);
    }
    if (next_event_cycles_ < slice_end_) slice_end_ = next_event_cycles_;
    stop_if_preempted();
}

// An NVIC or SCB register written: it moves no peripheral's event, and the
// access's sync() fires only events already due, which the slice has then
// passed anyway; so the slice keeps its end unless something may pre-empt.
void Cpu::after_nvic_write() {
    ++counters_.mmio;
    detector_.wake();
    stop_if_preempted();
}

// Something newly pending stops the slice, unless even without PRIMASK,
// BASEPRI or FAULTMASK the active exceptions hold it back: then the return
// that lowers the priority takes it (tail-chaining).
void Cpu::stop_if_preempted() {
    if ((board_.nvic().take_pending_signal() && board_.nvic().exception_to_take(Masks{}) != 0) ||
        board_.reset_requested() || board_.bus_error_pending())
        slice_end_ = 0;
}

// A bus error the board reported (--strict): a BusFault at the end of the
// block that made the access, so the stacked PC is the next instruction block.
bool Cpu::take_bus_error() {
    std::uint32_t address = 0;
    bool is_write = false, unprivileged = false;
    if (!board_.take_bus_error(address, is_write, &unprivileged)) return false;
    // CCR.BFHFNMIGN: NMI and HardFault (and FAULTMASK) ignore data bus faults (B3.2.8).
    if (board_.nvic().bus_faults_ignored_at_negative_priority() && board_.nvic().execution_priority(masks()) < 0)
        return false;
    const FaultKind kind = unprivileged ? FaultKind::Unprivileged
                           : is_write   ? FaultKind::WriteUnmapped
                                        : FaultKind::ReadUnmapped;
    fault(kind, pc(), address);
    return true;
}

bool Cpu::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    // CCR.BFHFNMIGN (B3.2.8): a load or store of NMI or HardFault (or under
    // FAULTMASK) that finds nothing there completes, reading 0.
    if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) &&
        c.board_.nvic().bus_faults_ignored_at_negative_priority() &&
        c.board_.nvic().execution_priority(c.masks()) < 0) {
        const auto page = static_cast<std::uint32_t>(address & ~0xFFFull);
        if (uc_mem_map(c.uc_, page, 0x1000, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK) {
            c.ignored_fault_pages_.push_back(page);
            c.slice_end_ = 0;  // unmapped again once the run has stopped
            return true;
        }
    }
    c.mem_fault_ = true;
    c.mem_fault_address_ = static_cast<std::uint32_t>(address);
    switch (type) {
    case UC_MEM_READ_UNMAPPED: c.mem_fault_kind_ = FaultKind::ReadUnmapped; break;
    case UC_MEM_WRITE_UNMAPPED: c.mem_fault_kind_ = FaultKind::WriteUnmapped; break;
    case UC_MEM_FETCH_UNMAPPED: c.mem_fault_kind_ = FaultKind::FetchUnmapped; break;
    case UC_MEM_WRITE_PROT: c.mem_fault_kind_ = FaultKind::WriteFlash; break;
    default: c.mem_fault_kind_ = FaultKind::Protection; break;
    }
    return false;
}

std::uint64_t Cpu::periph_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v = c.board_.periph_read(static_cast<std::uint32_t>(offset), size);
    c.after_mmio();
    return v;
}

void Cpu::periph_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.debug_.watchpoints.empty()) c.watch_register_write(kPeriphBase + static_cast<std::uint32_t>(offset), size);
    c.board_.periph_write(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    c.after_mmio();
}

std::uint64_t Cpu::scs_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v = c.board_.scs_read(static_cast<std::uint32_t>(offset), size, c.privileged());
    c.after_mmio();
    return v;
}

void Cpu::scs_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.debug_.watchpoints.empty()) c.watch_register_write(kScsBase + static_cast<std::uint32_t>(offset), size);
    c.board_.scs_write(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), c.privileged());
    if (in_systick(offset))
        c.after_mmio();
    else
        c.after_nvic_write();
    if (c.board_.nvic().ccr_traps() & ~c.traps_) c.slice_end_ = 0;  // sites to hook
}

std::uint64_t Cpu::trace_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v =
        c.board_.debug_read(map::kTraceBase + static_cast<std::uint32_t>(offset), size, c.privileged());
    c.after_mmio();
    return v;
}

void Cpu::trace_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.board_.debug_write(map::kTraceBase + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value),
                         c.privileged());
    c.after_mmio();
}

std::uint64_t Cpu::dbgmcu_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v =
        c.board_.debug_read(map::kDbgmcuBase + static_cast<std::uint32_t>(offset), size, c.privileged());
    c.after_mmio();
    return v;
}

void Cpu::dbgmcu_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.board_.debug_write(map::kDbgmcuBase + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value),
                         c.privileged());
    c.after_mmio();
}

// Bit-band: one word of the alias region is one bit of the region below.
std::uint64_t Cpu::sram_bitband_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    return (c.sram_[offset / 32] >> ((offset / 4) % 8)) & 1;
}

void Cpu::sram_bitband_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto bit = static_cast<std::uint8_t>(1u << ((offset / 4) % 8));
    c.detector_.memory_changed();
    c.store_snapshot_cycles_ = ~0ull;  // changed behind the copy's back
    if (value & 1)
        c.sram_[offset / 32] |= bit;
    else
        c.sram_[offset / 32] &= static_cast<std::uint8_t>(~bit);
}

std::uint64_t Cpu::periph_bitband_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto byte = static_cast<std::uint32_t>(offset / 32);
    const unsigned bit = (byte & 3) * 8 + (offset / 4) % 8;
    const std::uint32_t v = c.board_.periph_read(byte & ~3u, 4);
    c.after_mmio();
    return (v >> bit) & 1;
}

void Cpu::periph_bitband_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto byte = static_cast<std::uint32_t>(offset / 32);
    const unsigned bit = (byte & 3) * 8 + (offset / 4) % 8;
    // The bus does a read-modify-write of the whole word.
    std::uint32_t v = c.board_.periph_read(byte & ~3u, 4);
    v = (value & 1) ? (v | (1u << bit)) : (v & ~(1u << bit));
    c.board_.periph_write(byte & ~3u, 4, v);
    c.after_mmio();
}

}  // namespace engine
}  // namespace board
