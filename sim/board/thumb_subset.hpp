// The few Thumb instructions a wait for the tick count and a SysTick handler
// that counts are made of, executed on a plain register file (the tick
// skipper replays ticks with it). Anything outside the subset is refused.
#pragma once

#include <array>
#include <cstdint>

namespace board {

// Word loads and stores, ADDS/SUBS/CMP/MOVS, B<cond>, B (16 and 32 bits), BX
// and NOP, outside IT blocks (IT itself is refused).
struct ThumbState {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t nzcv = 0;   // bits 31..28 as in xPSR
    unsigned conditional_branches = 0;   // B<cond> executed, taken or not
};

// Memory as the replayed code sees it; any access may be refused.
class ThumbMemory {
public:
    virtual bool load(std::uint32_t address, std::uint32_t& value) = 0;   // a word
    virtual bool store(std::uint32_t address, std::uint32_t value) = 0;
    virtual bool fetch(std::uint32_t address, std::uint16_t& halfword) = 0;

protected:
    ~ThumbMemory() = default;
};

enum class ThumbStep { Ok, Refused };
// One instruction at s.r[15]. Refused: not in the subset, or memory refused;
// the state is then unspecified.
ThumbStep thumb_step(ThumbState& s, ThumbMemory& memory);

}  // namespace board
