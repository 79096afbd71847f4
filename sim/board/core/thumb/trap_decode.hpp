// Thumb-2 instructions that fault on their operands on a Cortex-M3 where Unicorn
// goes on: divide by zero under CCR.DIV_0_TRP, unaligned word or halfword
// accesses under CCR.UNALIGN_TRP, and unaligned LDM/STM/LDRD/STRD/LDREX/STREX,
// which fault whatever CCR says (ARMv7-M A3.2.1, B3.2.8).
#pragma once

#include <array>
#include <cstdint>

#include "core/exceptions.hpp"

namespace board {
inline namespace core {

enum class TrapClass : std::uint8_t {
    None,
    Divide,     // SDIV, UDIV: only with DIV_0_TRP
    Access,     // LDR/STR of a word or halfword: only with UNALIGN_TRP
    MultiWord,  // LDM/STM, LDRD/STRD, LDREX/STREX(H): always
};

// hw2 is the second halfword of a 32-bit encoding (ignored for 16-bit ones).
// Forms whose address is always aligned (SP or PC based with scaled offsets) are None.
TrapClass trap_class(std::uint16_t hw1, std::uint16_t hw2);

struct Trap {
    FaultKind kind;
    std::uint32_t address;  // the unaligned address, or 0 for a divide
};

// False if the instruction cannot fault under ccr_traps, whatever the
// registers hold: a divide without DIV_0_TRP, a word or halfword access
// without UNALIGN_TRP.
bool may_trap(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t ccr_traps);

// r holds r0-r15 before the instruction, r[15] its own address. ccr_traps is
// CCR's UNALIGN_TRP and DIV_0_TRP. True if the instruction faults, with what.
bool instruction_traps(std::uint16_t hw1, std::uint16_t hw2, const std::array<std::uint32_t, 16>& r,
                       std::uint32_t ccr_traps, Trap& trap);

// 32-bit Thumb encodings start with 0b11101, 0b11110 or 0b11111.
constexpr bool is_32bit_thumb(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// MSR or CPS: the only instructions that write PRIMASK, BASEPRI, FAULTMASK or
// CONTROL in Thread or Handler code. Reserved bits are not looked at, so a near
// miss counts too.
constexpr bool writes_special_registers(std::uint16_t hw1, std::uint16_t hw2) {
    if (!is_32bit_thumb(hw1)) return (hw1 & 0xFFE0) == 0xB660;    // CPS
    return (hw1 & 0xFFE0) == 0xF380 && (hw2 & 0xC000) == 0x8000;  // MSR (register)
}

// ISB (any option): 0xF3BF 0x8F6x.
constexpr bool is_isb(std::uint16_t hw1, std::uint16_t hw2) { return hw1 == 0xF3BF && (hw2 & 0xFFF0) == 0x8F60; }

// The instruction may write memory: STR/STRB/STRH in every form, PUSH, STM,
// STRD, STREX(B/H) and coprocessor stores (ARMv7-M A5.2, A5.3). hw1 alone
// tells: the first halfword of a 32-bit encoding holds the load/store bit.
constexpr bool may_store(std::uint16_t hw1) {
    if (is_32bit_thumb(hw1))
        return (hw1 & 0xFE10) == 0xE800      // STM, STMDB/PUSH, STRD, STREX, STREXB/H
               || (hw1 & 0xFE10) == 0xF800   // STR, STRB, STRH: immediate, register, T variants
               || (hw1 & 0xEE10) == 0xEC00;  // STC
    const unsigned top5 = hw1 >> 11;
    return (top5 == 0x0A && ((hw1 >> 9) & 7) <= 2)                          // STR, STRH, STRB (register)
           || top5 == 0x0C || top5 == 0x0E || top5 == 0x10 || top5 == 0x12  // STR, STRB, STRH, STR (SP) immediate
           || (hw1 & 0xFE00) == 0xB400                                      // PUSH
           || top5 == 0x18;                                                 // STMIA
}

}  // namespace core
}  // namespace board
