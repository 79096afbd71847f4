// The bus decode: peripheral blocks by their slots in the memory map, their
// clocks and reset lines, the system control space, and accesses to nothing.
#include "board/board.hpp"

#include <algorithm>
#include <cstdio>

namespace board {
inline namespace wiring {

using namespace map::periph;

namespace {
// The byte lanes of a 1-, 2- or 4-byte access within its word.
constexpr std::uint32_t lane_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
constexpr unsigned lane_shift(std::uint32_t offset) { return 8 * (offset & 3); }
}  // namespace

void Board::reset_peripherals() {
    next_event_known_ = false;
    for (auto& slot : slots_)
        if (slot.model != &rcc_) slot.model->reset();
    rcc_.software_reset();
    systick_.reset();
    nvic_.reset();
    clocks_changed();
    capture_int(time_.ns);
    refresh_wire(time_.ns);
    ++activity_;
}

void Board::reset_lines_changed() {
    for (auto& slot : slots_) {
        if (slot.bit == 0) continue;
        const std::uint32_t rst = slot.bus == Bus::Apb1 ? rcc_.apb1rstr() : rcc_.apb2rstr();
        if (rst & slot.bit) slot.model->reset();
    }
    refresh_wire(time_.ns);
}

bool Board::clocked(const Slot& slot) const {
    switch (slot.bus) {
    case Bus::Ahb: return true;
    case Bus::Apb1: return (rcc_.apb1enr() & slot.bit) && !(rcc_.apb1rstr() & slot.bit);
    case Bus::Apb2: return (rcc_.apb2enr() & slot.bit) && !(rcc_.apb2rstr() & slot.bit);
    }
    return false;
}

std::vector<BlockView> Board::blocks() const {
    std::vector<BlockView> out;
    for (const Slot& slot : slots_) out.push_back({slot.name, map::kPeriphBase + slot.base, slot.model, clocked(slot)});
    std::sort(out.begin(), out.end(), [](const BlockView& a, const BlockView& b) { return a.address < b.address; });
    return out;
}

const Board::Slot* Board::slot_for(std::uint32_t offset) const {
    for (const auto& slot : slots_)
        if (offset >= slot.base && offset < slot.base + kBlockSize) return &slot;
    return nullptr;
}

// A read that changed nothing (no side effect) moved no event either.
void Board::after_access(Peripheral* model, bool is_write) {
    if (is_write || (model && model->take_read_side_effect())) {
        ++activity_;
        next_event_known_ = false;
    }
    if (is_write && model == &gpio_[2]) capture_int(time_.ns);  // PC9's pull resistor may have changed
    if (is_write) capture_holds(time_.ns);                      // PB8/PB9 outputs, I2C1 (a STOP let through)
    if (module_touched_) {
        module_touched_ = false;
        refresh_int_line(time_.ns);
    }
}

void Board::bus_error(std::uint32_t address, bool is_write) {
    if (strict_ && !bus_error_.pending) bus_error_ = BusError{true, address, is_write};
}

void Board::unmapped(std::uint32_t offset, bool is_write) {
    char rest[24];
    std::snprintf(rest, sizeof rest, "%c 0x%08x", is_write ? 'W' : 'R', map::kPeriphBase + offset);
    if (trace_) trace_->event(time_.ns, "UNMAPPED", rest);
    bus_error(map::kPeriphBase + offset, is_write);
}

std::uint32_t Board::periph_read(std::uint32_t offset, unsigned size) {
    sync();  // what the events up to now bring about is not this access's doing
    in_access_ = true;
    ++register_reads_;
    access_address_ = offset;
    access_is_write_ = false;
    const Slot* slot = slot_for(offset);
    std::uint32_t word = 0;
    const std::uint32_t in_block = slot ? (offset - slot->base) & ~3u : 0;
    if (!slot || !slot->model->has_register(in_block))
        unmapped(offset, false);
    else if (clocked(*slot))
        word = slot->model->read(in_block);
    after_access(slot ? slot->model : nullptr, false);
    in_access_ = false;
    const std::uint32_t value = (word >> lane_shift(offset)) & lane_mask(size);
    if (on_access) on_access('R', map::kPeriphBase + offset, value);
    return value;
}

void Board::periph_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    sync();
    in_access_ = true;
    access_address_ = offset;
    access_is_write_ = true;
    const Slot* slot = slot_for(offset);
    if (!slot || !slot->model->has_register((offset - slot->base) & ~3u)) {
        unmapped(offset, true);
    } else if (clocked(*slot)) {
        // A narrow write reaches the register as a word with the other lanes zero.
        slot->model->write((offset - slot->base) & ~3u, (value & lane_mask(size)) << lane_shift(offset));
        if (slot->model == &flash_) flash_too_slow_ = flash_.too_slow_for(rcc_.sysclk_hz());
    }
    after_access(slot ? slot->model : nullptr, true);
    in_access_ = false;
    next_event_known_ = false;
    // Once the write has taken effect (a pin it drives reads its new level).
    if (on_access) on_access('W', map::kPeriphBase + offset, value);
}

void Board::unprivileged_access(std::uint32_t address, bool is_write) {
    if (!bus_error_.pending) bus_error_ = BusError{true, address, is_write, true};
}

void Board::unmapped_debug(std::uint32_t address, bool is_write) {
    char rest[24];
    std::snprintf(rest, sizeof rest, "%c 0x%08x", is_write ? 'W' : 'R', address);
    if (trace_) trace_->event(time_.ns, "UNMAPPED", rest);
    bus_error(address, is_write);
}

std::uint32_t Board::scs_read(std::uint32_t offset, unsigned size, bool privileged, bool by_debugger) {
    sync();
    ++register_reads_;
    const std::uint32_t aligned = offset & ~3u;
    std::uint32_t word;
    if (!privileged) {
        word = 0;
        unprivileged_access(map::kScsBase + offset, false);
    } else if (DebugBlocks::is_core_debug(aligned)) {
        word = debug_.core_debug_read(aligned, by_debugger);
    } else if (map::in_systick(aligned)) {
        word = systick_.read(aligned - map::kSysTickOffset);
        after_access(&systick_, false);
    } else {
        word = nvic_.read(aligned);
    }
    const std::uint32_t value = (word >> lane_shift(offset)) & lane_mask(size);
    if (on_access) on_access('R', map::kScsBase + offset, value);
    return value;
}

void Board::scs_write(std::uint32_t offset, unsigned size, std::uint32_t value, bool privileged) {
    sync();
    if (on_access) on_access('W', map::kScsBase + offset, value);
    const std::uint32_t aligned = offset & ~3u;
    const unsigned shift = lane_shift(offset);
    const std::uint32_t mask = lane_mask(size);
    if (!privileged && !(aligned == scs::STIR && nvic_.user_set_pending())) {
        unprivileged_access(map::kScsBase + offset, true);
        return;
    }
    if (DebugBlocks::is_core_debug(aligned)) {
        debug_.core_debug_write(aligned, (value & mask) << shift);
    } else if (map::in_systick(aligned)) {
        systick_.write(aligned - map::kSysTickOffset, (value & mask) << shift);
        next_event_known_ = false;
    } else {
        nvic_.write(aligned, (value & mask) << shift, mask << shift);  // moves no event
    }
    ++activity_;
}

// ITM, DWT and DBGMCU, by address.
std::uint32_t Board::debug_read(std::uint32_t address, unsigned size, bool privileged) {
    sync();
    ++register_reads_;
    std::uint32_t word = 0;
    bool refused = false;
    if (!debug_.read(address & ~3u, word, privileged, refused))
        unmapped_debug(address, false);
    else if (refused)
        unprivileged_access(address, false);
    const std::uint32_t value = (word >> lane_shift(address)) & lane_mask(size);
    if (on_access) on_access('R', address, value);
    return value;
}

void Board::debug_write(std::uint32_t address, unsigned size, std::uint32_t value, bool privileged) {
    sync();
    if (on_access) on_access('W', address, value);
    bool refused = false;
    if (!debug_.write(address & ~3u, size, (value & lane_mask(size)) << lane_shift(address), privileged, refused))
        unmapped_debug(address, true);
    else if (refused)
        unprivileged_access(address, true);
    ++activity_;
}

}  // namespace wiring
}  // namespace board
