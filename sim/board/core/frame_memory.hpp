// The memory that exception frames and vectors live in, as the core sees it:
// SRAM read and written, flash (and its alias at 0) read. Any other address is
// refused, which the exception model takes as a stacking error.
#pragma once

#include <cstdint>
#include <vector>

#include "core/exceptions.hpp"

namespace board {
inline namespace core {

class FrameMemory final : public StackMemory {
public:
    // The buffers are the board's flash and SRAM, of their full sizes, at
    // their bases in the memory map (flash also at 0).
    FrameMemory(const std::vector<std::uint8_t>& flash, std::uint32_t flash_base, std::vector<std::uint8_t>& sram,
                std::uint32_t sram_base)
        : flash_(flash), sram_(sram), flash_base_(flash_base), sram_base_(sram_base) {}

    bool read_word(std::uint32_t address, std::uint32_t& value) override;
    bool write_word(std::uint32_t address, std::uint32_t value) override;
    // A frame wholly in SRAM moves in one copy; any other word by word.
    bool write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) override;
    bool read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words) override;

private:
    const std::vector<std::uint8_t>& flash_;
    std::vector<std::uint8_t>& sram_;
    std::uint32_t flash_base_, sram_base_;

    // In 64 bits: a frame below a stack pointer of 0 ends past 2^32, not at 0.
    bool in_sram(std::uint32_t address, std::uint32_t size) const {
        return address >= sram_base_ && std::uint64_t{address} + size <= std::uint64_t{sram_base_} + sram_.size();
    }
};

}  // namespace core
}  // namespace board
