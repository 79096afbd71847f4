#include "core/thumb/trap_decode.hpp"

#include <bit>

namespace board {
inline namespace core {

namespace {

enum class Form { None, Divide, Single, Multiple };

// Decoded operands of an instruction that may trap.
struct Operands {
    Form form = Form::None;
    TrapClass trap = TrapClass::None;
    unsigned size = 0;        // access size in bytes (Single); alignment needed
    unsigned rn = 0, rm = 0;  // base and index/divisor register
    enum class Address { Imm, Reg, PreIndex, PostIndex, Literal, Decrement } mode = Address::Imm;
    std::uint32_t imm = 0;
    bool add = true;
    unsigned shift = 0;
    unsigned count = 0;  // registers of an LDM/STM
};

Operands decode(std::uint16_t hw1, std::uint16_t hw2) {
    Operands o;
    if (!is_32bit_thumb(hw1)) {
        switch (hw1 >> 12) {
        case 0x6:  // STR/LDR (immediate), word
            o = {Form::Single,           TrapClass::Access,       4, (hw1 >> 3) & 7u, 0,
                 Operands::Address::Imm, ((hw1 >> 6) & 0x1Fu) * 4};
            return o;
        case 0x8:  // STRH/LDRH (immediate)
            o = {Form::Single,           TrapClass::Access,       2, (hw1 >> 3) & 7u, 0,
                 Operands::Address::Imm, ((hw1 >> 6) & 0x1Fu) * 2};
            return o;
        case 0x5: {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
            static constexpr unsigned kSize[8] = {4, 2, 0, 0, 4, 2, 0, 2};
            const unsigned size = kSize[(hw1 >> 9) & 7];
            if (size == 0) return o;
            o = {Form::Single, TrapClass::Access, size, (hw1 >> 3) & 7u, (hw1 >> 6) & 7u, Operands::Address::Reg};
            return o;
        }
        case 0xC:  // STM/LDM (T1), never SP based
            o.form = Form::Multiple;
            o.trap = TrapClass::MultiWord;
            o.rn = (hw1 >> 8) & 7u;
            o.count = static_cast<unsigned>(std::popcount(static_cast<unsigned>(hw1 & 0xFF)));
            return o;
        default: return o;
        }
    }
    const unsigned rn = hw1 & 0xFu;
    if ((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) {  // SDIV, UDIV
        o.form = Form::Divide;
        o.trap = TrapClass::Divide;
        o.rm = hw2 & 0xFu;
        return o;
    }
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM (IA, DB); op 00 and 11 are not M-profile
        const unsigned op = (hw1 >> 7) & 3u;
        if ((op != 1 && op != 2) || rn == 13) return o;  // SP is always word aligned
        o.form = Form::Multiple;
        o.trap = TrapClass::MultiWord;
        o.rn = rn;
        o.count = static_cast<unsigned>(std::popcount(static_cast<unsigned>(hw2)));
        o.mode = op == 2 ? Operands::Address::Decrement : Operands::Address::Imm;
        return o;
    }
    if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, LDREX/STREX, TBB/TBH
        const bool p = hw1 & (1u << 8), u = hw1 & (1u << 7), w = hw1 & (1u << 5);
        if (!p && !w) {
            if (!u) {  // LDREX/STREX: [Rn, #imm8*4]
                o = {Form::Single, TrapClass::MultiWord, 4, rn, 0, Operands::Address::Imm, (hw2 & 0xFFu) * 4};
                return o;
            }
            const unsigned op3 = (hw2 >> 4) & 0xFu;
            if (op3 == 5) o = {Form::Single, TrapClass::MultiWord, 2, rn, 0, Operands::Address::Imm, 0};  // (LD|ST)REXH
            return o;
        }
        if (rn == 13 || rn == 15) return o;  // SP or literal: aligned base, offset a multiple of 4
        o = {Form::Single,
             TrapClass::MultiWord,
             4,
             rn,
             0,
             p ? Operands::Address::PreIndex : Operands::Address::PostIndex,
             (hw2 & 0xFFu) * 4,
             u};
        return o;
    }
    if ((hw1 & 0xFE00) == 0xF800) {  // LDR/STR (immediate, register, literal) of any size
        static constexpr unsigned kSize[4] = {0, 2, 4, 0};
        const unsigned size = kSize[(hw1 >> 5) & 3u];
        if (size == 0) return o;
        const bool store = !(hw1 & (1u << 4));
        if (store && (hw1 & (1u << 8))) return o;  // no sign-extending stores
        o.form = Form::Single;
        o.trap = TrapClass::Access;
        o.size = size;
        o.rn = rn;
        if (rn == 15) {
            if (store) return Operands{};
            o.mode = Operands::Address::Literal;
            o.imm = hw2 & 0xFFFu;
            o.add = hw1 & (1u << 7);
        } else if (hw1 & (1u << 7)) {
            o.mode = Operands::Address::Imm;
            o.imm = hw2 & 0xFFFu;
        } else if (hw2 & (1u << 11)) {  // imm8 with P, U, W
            o.mode = (hw2 & (1u << 10)) ? Operands::Address::PreIndex : Operands::Address::PostIndex;
            o.add = hw2 & (1u << 9);
            o.imm = hw2 & 0xFFu;
        } else if (((hw2 >> 6) & 0x3Fu) == 0) {
            o.mode = Operands::Address::Reg;
            o.rm = hw2 & 0xFu;
            o.shift = (hw2 >> 4) & 3u;
        } else {
            return Operands{};
        }
        return o;
    }
    return o;
}

}  // namespace

TrapClass trap_class(std::uint16_t hw1, std::uint16_t hw2) { return decode(hw1, hw2).trap; }

bool may_trap(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t ccr_traps) {
    switch (trap_class(hw1, hw2)) {
    case TrapClass::None: return false;
    case TrapClass::Divide: return (ccr_traps & scs::CCR_DIV_0_TRP) != 0;
    case TrapClass::Access: return (ccr_traps & scs::CCR_UNALIGN_TRP) != 0;
    case TrapClass::MultiWord: return true;
    }
    return true;
}

bool instruction_traps(std::uint16_t hw1, std::uint16_t hw2, const std::array<std::uint32_t, 16>& r,
                       std::uint32_t ccr_traps, Trap& trap) {
    const Operands o = decode(hw1, hw2);
    switch (o.trap) {
    case TrapClass::None: return false;
    case TrapClass::Divide:
        if (!(ccr_traps & scs::CCR_DIV_0_TRP) || r[o.rm] != 0) return false;
        trap = Trap{FaultKind::DivideByZero, 0};
        return true;
    case TrapClass::Access:
        if (!(ccr_traps & scs::CCR_UNALIGN_TRP)) return false;
        break;
    case TrapClass::MultiWord: break;
    }
    const std::uint32_t base = r[o.rn];
    std::uint32_t address = base;
    unsigned align = o.size;
    switch (o.mode) {
    case Operands::Address::Imm: address = base + o.imm; break;
    case Operands::Address::Reg: address = base + (r[o.rm] << o.shift); break;
    case Operands::Address::PreIndex: address = o.add ? base + o.imm : base - o.imm; break;
    case Operands::Address::PostIndex: address = base; break;
    case Operands::Address::Literal: {
        const std::uint32_t pc = (r[15] + 4) & ~3u;
        address = o.add ? pc + o.imm : pc - o.imm;
        break;
    }
    case Operands::Address::Decrement: address = base - 4 * o.count; break;
    }
    if (o.form == Form::Multiple) align = 4;
    if ((address & (align - 1)) == 0) return false;
    trap = Trap{FaultKind::Unaligned, address};
    return true;
}

}  // namespace core
}  // namespace board
