#include "frame_memory.hpp"

#include <cstring>

#include "board.hpp"

namespace board {

using namespace map;

namespace {
// In 64 bits: a frame below a stack pointer of 0 ends past 2^32, not at 0.
bool in_sram(std::uint32_t address, std::uint32_t size) {
    return address >= kSramBase && std::uint64_t{address} + size <= std::uint64_t{kSramBase} + kSramSize;
}
}  // namespace

bool FrameMemory::read_word(std::uint32_t address, std::uint32_t& value) {
    if (in_sram(address, 4)) {
        std::memcpy(&value, sram_.data() + (address - kSramBase), 4);
        return true;
    }
    const std::uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    if ((address < kFlashSize || address >= kFlashBase) && std::uint64_t{offset} + 4 <= kFlashSize) {
        std::memcpy(&value, flash_.data() + offset, 4);
        return true;
    }
    return false;
}

bool FrameMemory::write_word(std::uint32_t address, std::uint32_t value) {
    if (!in_sram(address, 4)) return false;
    std::memcpy(sram_.data() + (address - kSramBase), &value, 4);
    return true;
}

bool FrameMemory::write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) {
    if (!in_sram(address, 32)) return StackMemory::write_frame(address, words);
    std::memcpy(sram_.data() + (address - kSramBase), words.data(), 32);
    return true;
}

bool FrameMemory::read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words) {
    if (!in_sram(address, 32)) return StackMemory::read_frame(address, words);
    std::memcpy(words.data(), sram_.data() + (address - kSramBase), 32);
    return true;
}

}  // namespace board
