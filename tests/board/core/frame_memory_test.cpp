// The memory that exception frames live in.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/frame_memory.hpp"
#include "soc/memory_map.hpp"

namespace {

// Frames wholly in SRAM move in one copy: the same words and the same answer
// as word by word, also where a frame leaves SRAM (a stacking error stores what
// fits) or wraps at 2^32 (below a stack pointer of 0).
TEST(FrameMemory, FramesMoveAsWordByWord) {
    using namespace board::map;
    std::vector<std::uint8_t> flash(kFlashSize), sram_fast(kSramSize);
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < sram_fast.size(); ++i) sram_fast[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> sram_words = sram_fast;
    board::FrameMemory fast(flash, kFlashBase, sram_fast, kSramBase), words(flash, kFlashBase, sram_words, kSramBase);
    struct Case {
        const char* where;
        std::uint32_t address;
        bool written, read;  // whole frame
    };
    const Case cases[] = {
        {"inside SRAM", kSramBase + 0x1000, true, true},
        {"at the top of SRAM", kSramBase + kSramSize - 32, true, true},
        {"over the top of SRAM", kSramBase + kSramSize - 16, false, false},
        {"below SRAM", kSramBase - 16, false, false},
        {"wrapping at 2^32", 0xFFFFFFF0u, false, false},
        {"below a stack pointer of 0", 0xFFFFFFE0u, false, false},
        {"flash", kFlashBase + 0x100, false, true},
        {"the flash alias at 0", 0x100, false, true},
        {"peripherals", 0x40000000u, false, false},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::array<std::uint32_t, 8> frame{};
        for (auto& w : frame) w = seed++ * 0x01010101u;
        EXPECT_EQ(fast.write_frame(c.address, frame), c.written);
        EXPECT_EQ(words.StackMemory::write_frame(c.address, frame), c.written);
        EXPECT_EQ(sram_fast, sram_words);
        std::array<std::uint32_t, 8> by_copy{}, by_words{};
        EXPECT_EQ(fast.read_frame(c.address, by_copy), c.read);
        EXPECT_EQ(words.StackMemory::read_frame(c.address, by_words), c.read);
        EXPECT_EQ(by_copy, by_words);
        if (c.written) {
            EXPECT_EQ(by_copy, frame);
        }
        // A frame that leaves SRAM at one end: the words on the SRAM side are stored.
        std::uint32_t stored = 0;
        if (c.address == kSramBase + kSramSize - 16) {
            std::memcpy(&stored, sram_fast.data() + kSramSize - 16, 4);
            EXPECT_EQ(stored, frame[0]);
        }
        if (c.address == kSramBase - 16) {
            std::memcpy(&stored, sram_fast.data(), 4);
            EXPECT_EQ(stored, frame[4]);
        }
    }
}

}  // namespace
