#include "core/frame_memory.hpp"

#include <cstring>

namespace board {
inline namespace core {

bool FrameMemory::read_word(std::uint32_t address, std::uint32_t& value) {
    if (in_sram(address, 4)) {
        std::memcpy(&value, sram_.data() + (address - sram_base_), 4);
        return true;
    }
    const std::uint32_t offset = address >= flash_base_ ? address - flash_base_ : address;
    if ((address < flash_.size() || address >= flash_base_) && std::uint64_t{offset} + 4 <= flash_.size()) {
        std::memcpy(&value, flash_.data() + offset, 4);
        return true;
    }
    return false;
}

bool FrameMemory::write_word(std::uint32_t address, std::uint32_t value) {
    if (!in_sram(address, 4)) return false;
    std::memcpy(sram_.data() + (address - sram_base_), &value, 4);
    return true;
}

bool FrameMemory::write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) {
    if (!in_sram(address, 32)) return StackMemory::write_frame(address, words);
    std::memcpy(sram_.data() + (address - sram_base_), words.data(), 32);
    return true;
}

bool FrameMemory::read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words) {
    if (!in_sram(address, 32)) return StackMemory::read_frame(address, words);
    std::memcpy(words.data(), sram_.data() + (address - sram_base_), 32);
    return true;
}

}  // namespace core
}  // namespace board
