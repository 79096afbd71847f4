// The memory that exception frames and vectors live in, as the core sees it:
// SRAM read and written, flash (and its alias at 0) read. Any other address is
// refused, which the exception model takes as a stacking error.
#pragma once

#include <cstdint>
#include <vector>

#include "exceptions.hpp"

namespace board {

class FrameMemory final : public StackMemory {
public:
    // The buffers are the board's flash and SRAM, of their full sizes.
    FrameMemory(const std::vector<std::uint8_t>& flash, std::vector<std::uint8_t>& sram) : flash_(flash), sram_(sram) {}

    bool read_word(std::uint32_t address, std::uint32_t& value) override;
    bool write_word(std::uint32_t address, std::uint32_t value) override;
    // A frame wholly in SRAM moves in one copy; any other word by word.
    bool write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) override;
    bool read_frame(std::uint32_t address, std::array<std::uint32_t, 8>& words) override;

private:
    const std::vector<std::uint8_t>& flash_;
    std::vector<std::uint8_t>& sram_;
};

}  // namespace board
