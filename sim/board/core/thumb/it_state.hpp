// The IT state (EPSR.IT, ARMv7-M A7.3.3) before an instruction, followed
// through straight-line code from a point whose state is known. Unicorn keeps
// the state only between translated blocks, not at a stop inside an IT block.
#pragma once

#include <cstdint>

#include "core/thumb/trap_decode.hpp"

namespace board {
inline namespace core {

// ITSTATE as xPSR holds it: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
constexpr std::uint32_t kXpsrItMask = 0x0600FC00u;
constexpr std::uint8_t it_of_xpsr(std::uint32_t xpsr) {
    return static_cast<std::uint8_t>(((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC));
}
constexpr std::uint32_t xpsr_with_it(std::uint32_t xpsr, std::uint8_t it) {
    return (xpsr & ~kXpsrItMask) | (std::uint32_t{it & 3u} << 25) | (std::uint32_t{it & 0xFCu} << 8);
}

// ITAdvance(): the state for the instruction after one that ran in IT state `it`.
constexpr std::uint8_t it_advance(std::uint8_t it) {
    if ((it & 7) == 0) return 0;
    return static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// IT<firstcond><mask>: 0xBF with a non-zero mask (a zero mask is a hint: NOP, WFI, ...).
constexpr bool is_it_instruction(std::uint16_t hw) { return (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0; }

// The state before the instruction at `to`, when the code from `from` (state
// `state`) up to it ran in sequence. fetch(address, halfword) reads code; a
// path that does not land on `to`, or code that cannot be read, gives 0.
template <class Fetch>
std::uint8_t it_state_after_run(Fetch&& fetch, std::uint32_t from, std::uint8_t state, std::uint32_t to) {
    for (std::uint32_t at = from; at < to;) {
        std::uint16_t hw = 0;
        if (!fetch(at, hw)) return 0;
        // An IT instruction inside an IT block is UNPREDICTABLE: taken as any other.
        state = state == 0 && is_it_instruction(hw) ? static_cast<std::uint8_t>(hw & 0xFF) : it_advance(state);
        at += is_32bit_thumb(hw) ? 4 : 2;
        if (at > to) return 0;
    }
    return state;
}

}  // namespace core
}  // namespace board
