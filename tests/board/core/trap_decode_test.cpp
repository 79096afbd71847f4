// Which Thumb-2 instructions trap on their operands, and when (ARMv7-M A3.2.1,
// B3.2.8): a table of real encodings with register values on both sides of
// the rule.
#include <gtest/gtest.h>

#include "core/thumb/trap_decode.hpp"

namespace {

using board::FaultKind;
using board::TrapClass;
namespace scs = board::scs;

constexpr std::uint32_t kNone = 0, kUnalignTrp = scs::CCR_UNALIGN_TRP, kDiv0Trp = scs::CCR_DIV_0_TRP;

struct Case {
    const char* text;
    std::uint16_t hw1, hw2;
    TrapClass cls;
    unsigned reg;  // the register set below (base, index or divisor)
    std::uint32_t value;
    std::uint32_t ccr;
    bool traps;
    std::uint32_t address;  // reported for an unaligned access
};

const Case kCases[] = {
    {"strd r2, r3, [r0] at +2", 0xE9C0, 0x2300, TrapClass::MultiWord, 0, 0x20000002, kNone, true, 0x20000002},
    {"strd r2, r3, [r0] at +4", 0xE9C0, 0x2300, TrapClass::MultiWord, 0, 0x20000004, kNone, false, 0},
    {"ldrd r2, r3, [r0, #8] at +1", 0xE9D0, 0x2302, TrapClass::MultiWord, 0, 0x20000001, kNone, true, 0x20000009},
    {"strd r2, r3, [sp]", 0xE9CD, 0x2300, TrapClass::None, 13, 0x20000002, kNone, false, 0},
    {"ldmia.w r0, {r4, r5} at +1", 0xE890, 0x0030, TrapClass::MultiWord, 0, 0x20000001, kNone, true, 0x20000001},
    {"ldmdb r1, {r2, r3} at +6", 0xE911, 0x000C, TrapClass::MultiWord, 1, 0x20000006, kNone, true, 0x1FFFFFFE},
    {"stmdb sp!, {...}", 0xE92D, 0x47FF, TrapClass::None, 13, 0x20000000, kNone, false, 0},
    {"stmia r0!, {r1, r2} at +3", 0xC006, 0, TrapClass::MultiWord, 0, 0x20000003, kNone, true, 0x20000003},
    {"ldrex r6, [r0] at +2", 0xE850, 0x6F00, TrapClass::MultiWord, 0, 0x20000002, kNone, true, 0x20000002},
    {"udiv r3, r1, r2 by 0, DIV_0_TRP", 0xFBB1, 0xF3F2, TrapClass::Divide, 2, 0, kDiv0Trp, true, 0},
    {"udiv r3, r1, r2 by 0, no trap", 0xFBB1, 0xF3F2, TrapClass::Divide, 2, 0, kUnalignTrp, false, 0},
    {"sdiv r0, r0, r1 by 5, DIV_0_TRP", 0xFB90, 0xF0F1, TrapClass::Divide, 1, 5, kDiv0Trp, false, 0},
    {"ldr r2, [r0, #4] at +1, UNALIGN_TRP", 0x6842, 0, TrapClass::Access, 0, 0x20000001, kUnalignTrp, true, 0x20000005},
    {"ldr r2, [r0, #4] at +1, no trap", 0x6842, 0, TrapClass::Access, 0, 0x20000001, kDiv0Trp, false, 0},
    {"ldr.w r2, [r0, #1], UNALIGN_TRP", 0xF8D0, 0x2001, TrapClass::Access, 0, 0x20000000, kUnalignTrp, true,
     0x20000001},
    {"ldr r2, [r0, #-4] at +6, UNALIGN_TRP", 0xF850, 0x2C04, TrapClass::Access, 0, 0x20000006, kUnalignTrp, true,
     0x20000002},
    {"ldr r2, [r0], #4 post-indexed at +0", 0xF850, 0x2B04, TrapClass::Access, 0, 0x20000000, kUnalignTrp, false, 0},
    {"str r1, [r0, r3] at +2, UNALIGN_TRP", 0x50C1, 0, TrapClass::Access, 3, 2, kUnalignTrp, true, 2},
    {"ldrh r2, [r0, #2] at +1, UNALIGN_TRP", 0x8842, 0, TrapClass::Access, 0, 0x20000001, kUnalignTrp, true,
     0x20000003},
    {"ldrh r2, [r0, #2] at +2, UNALIGN_TRP", 0x8842, 0, TrapClass::Access, 0, 0x20000002, kUnalignTrp, false, 0},
    {"ldrb r2, [r0, #1]", 0x7842, 0, TrapClass::None, 0, 0x20000001, kUnalignTrp, false, 0},
    {"ldr r0, [sp, #4]", 0x9801, 0, TrapClass::None, 13, 0x20000002, kUnalignTrp, false, 0},
    {"adds r0, r0, #1", 0x3001, 0, TrapClass::None, 0, 1, kUnalignTrp | kDiv0Trp, false, 0},
};

TEST(TrapDecode, WhichInstructionsTrapAndWhen) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(board::trap_class(c.hw1, c.hw2), c.cls);
        std::array<std::uint32_t, 16> r{};
        r[13] = 0x20004000;
        r[15] = 0x08000100;
        r[c.reg] = c.value;
        board::Trap trap{};
        ASSERT_EQ(board::instruction_traps(c.hw1, c.hw2, r, c.ccr, trap), c.traps);
        // The CPU reads no registers where may_trap says no: it must not miss one that traps.
        if (c.traps) {
            EXPECT_TRUE(board::may_trap(c.hw1, c.hw2, c.ccr));
        }
        if (c.cls == TrapClass::None) {
            EXPECT_FALSE(board::may_trap(c.hw1, c.hw2, c.ccr));
        }
        if (!c.traps) continue;
        EXPECT_EQ(trap.kind, c.cls == TrapClass::Divide ? FaultKind::DivideByZero : FaultKind::Unaligned);
        EXPECT_EQ(trap.address, c.address);
    }
}

// The CPU layer keeps PRIMASK, BASEPRI, FAULTMASK and CONTROL between blocks
// that hold none of these: a write missed here would leave it a stale mask.
TEST(TrapDecode, WhichInstructionsWriteSpecialRegisters) {
    struct Encoding {
        const char* text;
        std::uint16_t hw1, hw2;
        bool writes;
    };
    static constexpr Encoding kEncodings[] = {
        {"cpsid i", 0xB672, 0, true},
        {"cpsie i", 0xB662, 0, true},
        {"cpsid f", 0xB671, 0, true},
        {"cpsie f", 0xB661, 0, true},
        {"msr primask, r0", 0xF380, 0x8810, true},
        {"msr basepri, r1", 0xF381, 0x8811, true},
        {"msr basepri_max, r2", 0xF382, 0x8812, true},
        {"msr faultmask, r3", 0xF383, 0x8813, true},
        {"msr control, r4", 0xF384, 0x8814, true},
        {"msr msp, r5", 0xF385, 0x8808, true},
        {"mrs r0, primask", 0xF3EF, 0x8010, false},
        {"mrs r1, control", 0xF3EF, 0x8114, false},
        {"isb", 0xF3BF, 0x8F6F, false},
        {"bl", 0xF7FF, 0xFFFE, false},
        {"b.w", 0xF7FF, 0xBFFE, false},
        {"beq.w", 0xF43F, 0xAFFE, false},
        {"adds r0, #1", 0x3001, 0, false},
    };
    for (const Encoding& e : kEncodings) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(board::writes_special_registers(e.hw1, e.hw2), e.writes);
    }
}

}  // namespace

// Which instructions may write memory (a wait loop that stores is compared on
// SRAM): every store form, and the loads and others next to them in the encoding space.
TEST(TrapDecode, InstructionsThatMayStore) {
    const struct {
        const char* text;
        std::uint16_t hw1;
        bool stores;
    } cases[] = {
        {"str r0, [r2]", 0x6010, true},
        {"ldr r0, [r2]", 0x6810, false},
        {"str r0, [r1, r2]", 0x5088, true},
        {"strh r0, [r1, r2]", 0x5288, true},
        {"strb r0, [r1, r2]", 0x5488, true},
        {"ldrsb r0, [r1, r2]", 0x5688, false},
        {"ldr r0, [r1, r2]", 0x5888, false},
        {"strb r0, [r1]", 0x7008, true},
        {"ldrb r0, [r1]", 0x7808, false},
        {"strh r0, [r1]", 0x8008, true},
        {"ldrh r0, [r1]", 0x8808, false},
        {"str r0, [sp, #4]", 0x9001, true},
        {"ldr r0, [sp, #4]", 0x9801, false},
        {"push {r4, lr}", 0xB510, true},
        {"pop {r4, pc}", 0xBD10, false},
        {"stmia r1!, {r0, r1}", 0xC103, true},
        {"ldmia r1!, {r0, r1}", 0xC903, false},
        {"str.w r1, [r0, #8]", 0xF8C0, true},
        {"str r1, [r0, #-4]!", 0xF840, true},
        {"strb.w r1, [r0, #1]", 0xF880, true},
        {"strh.w r1, [r0, #2]", 0xF8A0, true},
        {"ldr.w r1, [r0, #8]", 0xF8D0, false},
        {"ldrb.w r1, [r0, #1]", 0xF890, false},
        {"ldrsh.w r1, [r0]", 0xF9B0, false},
        {"push.w {r4-r11, lr}", 0xE92D, true},
        {"pop.w {r4-r11, pc}", 0xE8BD, false},
        {"stmia.w r0!, {r1, r2}", 0xE8A0, true},
        {"strd r2, r3, [r0]", 0xE9C0, true},
        {"ldrd r2, r3, [r0]", 0xE9D0, false},
        {"strex r2, r1, [r0]", 0xE840, true},
        {"ldrex r1, [r0]", 0xE850, false},
        {"strexb r2, r1, [r0]", 0xE8C0, true},
        {"tbb [r0, r1]", 0xE8D0, false},
        {"mov.w r0, r1", 0xEA4F, false},
        {"bl (first half)", 0xF000, false},
        {"sdiv r0, r1, r2", 0xFB91, false},
        {"bx lr", 0x4770, false},
        {"beq .-4", 0xD0FC, false},
    };
    for (const auto& c : cases) EXPECT_EQ(board::may_store(c.hw1), c.stores) << c.text;
}
