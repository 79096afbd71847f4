// The few Thumb instructions a wait for the tick count and a SysTick handler
// that counts are made of, executed on a plain register file (the tick
// skipper replays ticks with it). Anything outside the subset is refused.
#pragma once

#include <array>
#include <cstdint>

namespace board {
inline namespace core {

// Word loads and stores, ADDS/SUBS/CMP/MOVS, B<cond>, B (16 and 32 bits), BX
// and NOP, outside IT blocks (IT itself is refused).
struct ThumbState {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t nzcv = 0;             // bits 31..28 as in xPSR
    unsigned conditional_branches = 0;  // B<cond> executed, taken or not
};

enum class ThumbStep { Ok, Refused };

namespace thumb_detail {

inline std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in, std::uint32_t& nzcv) {
    const std::uint64_t unsigned_sum = std::uint64_t{a} + b + (carry_in ? 1 : 0);
    const std::int64_t signed_sum =
        std::int64_t{static_cast<std::int32_t>(a)} + static_cast<std::int32_t>(b) + (carry_in ? 1 : 0);
    const auto result = static_cast<std::uint32_t>(unsigned_sum);
    nzcv = (result & 0x80000000u) | (result == 0 ? 1u << 30 : 0) | (unsigned_sum >> 32 ? 1u << 29 : 0) |
           (static_cast<std::int64_t>(static_cast<std::int32_t>(result)) != signed_sum ? 1u << 28 : 0);
    return result;
}

inline bool condition_holds(unsigned cond, std::uint32_t nzcv) {
    const bool n = nzcv & (1u << 31), z = nzcv & (1u << 30), c = nzcv & (1u << 29), v = nzcv & (1u << 28);
    bool r = false;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}
}  // namespace thumb_detail

// What an instruction reads and writes, for an observer that follows values
// through registers (the tick skipper's proof that a run of ticks only counts).
// Each hook is called before the instruction changes any register; false
// refuses the instruction. The plain interpreter uses NoShadow.
//   bool load(unsigned rt, unsigned base, std::uint32_t address);   // base 15: literal
//   bool store(unsigned rt, unsigned base, std::uint32_t address);
//   void move_imm(unsigned rd);                                      // MOVS: N, Z set, C, V kept
//   bool add(int rd, unsigned rn, int rm, std::uint32_t a, std::uint32_t b, bool subtract);
//        flags and result of a + b + subtract; rd -1: CMP; rm -1: immediate;
//        b is already complemented for a subtraction
//   bool branch(unsigned cond, bool taken);                          // B<cond> only
//   bool bx(unsigned rm);
struct NoShadow {
    bool load(unsigned, unsigned, std::uint32_t) { return true; }
    bool store(unsigned, unsigned, std::uint32_t) { return true; }
    void move_imm(unsigned) {}
    bool add(int, unsigned, int, std::uint32_t, std::uint32_t, bool) { return true; }
    bool branch(unsigned, bool) { return true; }
    bool bx(unsigned) { return true; }
};

namespace thumb_detail {
// ADDS, SUBS and CMP: a + m or a - m (as a + ~m + 1), flags set.
template <class Shadow>
bool add_sub(ThumbState& s, Shadow& shadow, int rd, unsigned rn, int rm, std::uint32_t m, bool subtract) {
    const std::uint32_t a = s.r[rn], b = subtract ? ~m : m;
    if (!shadow.add(rd, rn, rm, a, b, subtract)) return false;
    const std::uint32_t result = add_with_carry(a, b, subtract, s.nzcv);
    if (rd >= 0) s.r[rd] = result;
    return true;
}
}  // namespace thumb_detail

// One instruction at s.r[15]. Refused: not in the subset, or memory refused;
// the state is then unspecified. Memory (inlined, the replay runs millions):
//   bool fetch(std::uint32_t address, std::uint16_t& halfword);
//   bool load(std::uint32_t address, std::uint32_t& word);    // any may refuse
//   bool store(std::uint32_t address, std::uint32_t word);
template <class Memory, class Shadow>
ThumbStep thumb_step(ThumbState& s, Memory& memory, Shadow& shadow) {
    using thumb_detail::add_sub;
    const std::uint32_t pc = s.r[15];
    std::uint16_t hw = 0;
    if (!memory.fetch(pc, hw)) return ThumbStep::Refused;
    auto& r = s.r;
    std::uint32_t next = pc + 2;
    const unsigned rd = hw & 7, rn = (hw >> 3) & 7, rm = (hw >> 6) & 7;
    bool ok = true;
    if ((hw & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm8*4]
        const unsigned rt = (hw >> 8) & 7;
        const std::uint32_t address = ((pc + 4) & ~3u) + 4u * (hw & 0xFF);
        ok = shadow.load(rt, 15, address) && memory.load(address, r[rt]);
    } else if ((hw & 0xF800) == 0x6800) {  // LDR Rt, [Rn, #imm5*4]
        const std::uint32_t address = r[rn] + 4u * ((hw >> 6) & 0x1F);
        ok = shadow.load(rd, rn, address) && memory.load(address, r[rd]);
    } else if ((hw & 0xF800) == 0x6000) {  // STR Rt, [Rn, #imm5*4]
        const std::uint32_t address = r[rn] + 4u * ((hw >> 6) & 0x1F);
        ok = shadow.store(rd, rn, address) && memory.store(address, r[rd]);
    } else if ((hw & 0xF800) == 0x2000) {  // MOVS Rd, #imm8
        const unsigned d = (hw >> 8) & 7;
        shadow.move_imm(d);
        r[d] = hw & 0xFF;
        s.nzcv = (s.nzcv & 0x30000000u) | (r[d] == 0 ? 1u << 30 : 0);
    } else if ((hw & 0xF000) == 0x3000) {  // ADDS/SUBS Rdn, #imm8
        const unsigned d = (hw >> 8) & 7;
        ok = add_sub(s, shadow, static_cast<int>(d), d, -1, hw & 0xFFu, (hw & 0x0800) != 0);
    } else if ((hw & 0xF800) == 0x2800) {  // CMP Rn, #imm8
        ok = add_sub(s, shadow, -1, (hw >> 8) & 7, -1, hw & 0xFFu, true);
    } else if ((hw & 0xFC00) == 0x1C00) {  // ADDS/SUBS Rd, Rn, #imm3
        ok = add_sub(s, shadow, static_cast<int>(rd), rn, -1, rm, (hw & 0x0200) != 0);
    } else if ((hw & 0xFC00) == 0x1800) {  // ADDS/SUBS Rd, Rn, Rm
        ok = add_sub(s, shadow, static_cast<int>(rd), rn, static_cast<int>(rm), r[rm], (hw & 0x0200) != 0);
    } else if ((hw & 0xFFC0) == 0x4280) {  // CMP Rn, Rm (low registers): Rn in bits 2..0
        ok = add_sub(s, shadow, -1, rd, static_cast<int>(rn), r[rn], true);
    } else if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) {  // B<cond>
        ++s.conditional_branches;
        const bool taken = thumb_detail::condition_holds((hw >> 8) & 0xF, s.nzcv);
        ok = shadow.branch((hw >> 8) & 0xF, taken);
        if (taken)
            next =
                pc + 4 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(hw & 0xFF)) * 2);
    } else if ((hw & 0xF800) == 0xE000) {  // B
        std::int32_t offset = hw & 0x7FF;
        if (offset & 0x400) offset -= 0x800;
        next = pc + 4 + static_cast<std::uint32_t>(offset * 2);
    } else if ((hw & 0xFF87) == 0x4700) {  // BX Rm
        const unsigned m = (hw >> 3) & 0xF;
        next = r[m];
        if (m == 15 || !(next & 1) || !shadow.bx(m)) return ThumbStep::Refused;  // ARM state: a fault
        next &= ~1u;
    } else if ((hw & 0xF800) == 0xF000) {  // 32-bit: B<cond>.W and B.W only
        std::uint16_t hw2 = 0;
        if (!memory.fetch(pc + 2, hw2) || (hw2 & 0xD000) == 0xC000 || (hw2 & 0xC000) != 0x8000)
            return ThumbStep::Refused;
        const std::uint32_t s_bit = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        std::uint32_t offset = 0;
        bool taken = true;
        if (hw2 & 0x1000) {  // T4
            const std::uint32_t i1 = ~(j1 ^ s_bit) & 1, i2 = ~(j2 ^ s_bit) & 1;
            offset = (s_bit << 24) | (i1 << 23) | (i2 << 22) | ((hw & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
            if (s_bit) offset |= 0xFE000000u;
        } else {  // T3
            const unsigned cond = (hw >> 6) & 0xF;
            if (cond >= 0xE) return ThumbStep::Refused;
            ++s.conditional_branches;
            taken = thumb_detail::condition_holds(cond, s.nzcv);
            ok = shadow.branch(cond, taken);
            offset = (s_bit << 20) | (j2 << 19) | (j1 << 18) | ((hw & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1);
            if (s_bit) offset |= 0xFFE00000u;
        }
        next = taken ? pc + 4 + offset : pc + 4;
    } else if (hw == 0xBF00) {  // NOP
    } else {
        return ThumbStep::Refused;
    }
    if (!ok) return ThumbStep::Refused;
    r[15] = next;
    return ThumbStep::Ok;
}

template <class Memory>
ThumbStep thumb_step(ThumbState& s, Memory& memory) {
    NoShadow none;
    return thumb_step(s, memory, none);
}

}  // namespace core
}  // namespace board
