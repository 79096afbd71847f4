// The Thumb subset the tick skipper replays: results and flags as the
// architecture's pseudocode gives them (AddWithCarry, ConditionPassed), branch
// targets of each encoding, and refusal of everything outside the subset.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "core/thumb/thumb_subset.hpp"

namespace {

using board::ThumbState;
using board::ThumbStep;

constexpr std::uint32_t kCode = 0x08000100;
constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

class Memory {
public:
    std::vector<std::uint16_t> code;
    std::map<std::uint32_t, std::uint32_t> words;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stores;
    bool refuse_data = false;

    bool fetch(std::uint32_t address, std::uint16_t& hw) {
        if (address < kCode || (address - kCode) / 2 >= code.size()) return false;
        hw = code[(address - kCode) / 2];
        return true;
    }
    bool load(std::uint32_t address, std::uint32_t& value) {
        if (refuse_data || !words.count(address)) return false;
        value = words[address];
        return true;
    }
    bool store(std::uint32_t address, std::uint32_t value) {
        if (refuse_data) return false;
        stores.emplace_back(address, value);
        return true;
    }
};

struct Case {
    const char* what;
    std::vector<std::uint16_t> code;  // at kCode; the step runs the first instruction
    std::map<unsigned, std::uint32_t> in;
    std::uint32_t nzcv_in;
    ThumbStep step;
    std::map<unsigned, std::uint32_t> out;  // registers after it, pc included as 15
    std::uint32_t nzcv_out;
};

const Case kCases[] = {
    {"adds r3, #1 wraps to zero: Z and C",
     {0x3301},
     {{3, 0xFFFFFFFFu}},
     0,
     ThumbStep::Ok,
     {{3, 0}, {15, kCode + 2}},
     Z | C},
    {"adds r0, #1 overflows into the sign: N and V",
     {0x3001},
     {{0, 0x7FFFFFFFu}},
     0,
     ThumbStep::Ok,
     {{0, 0x80000000u}},
     N | V},
    {"subs r3, r3, r1 borrows: N, C clear", {0x1A5B}, {{3, 5}, {1, 7}}, C, ThumbStep::Ok, {{3, 0xFFFFFFFEu}}, N},
    {"subs r3, r3, #1 (imm3) without borrow: C", {0x1E5B}, {{3, 5}}, 0, ThumbStep::Ok, {{3, 4}}, C},
    {"adds r2, r2, r3 (registers)", {0x18D2}, {{2, 40}, {3, 2}}, N, ThumbStep::Ok, {{2, 42}}, 0},
    {"cmp r3, r0 with r3 > r0: C only", {0x4283}, {{3, 7}, {0, 5}}, 0, ThumbStep::Ok, {{3, 7}, {0, 5}}, C},
    {"cmp r4, #6 equal: Z and C", {0x2C06}, {{4, 6}}, 0, ThumbStep::Ok, {{4, 6}}, Z | C},
    {"cmp 0x80000000, #1 overflows: V and C", {0x2801}, {{0, 0x80000000u}}, 0, ThumbStep::Ok, {}, C | V},
    {"movs r1, #0 sets Z, keeps C and V", {0x2100}, {{1, 9}}, C | V | N, ThumbStep::Ok, {{1, 0}}, Z | C | V},
    {"bcc.n taken with C clear",
     {0x0000, 0x0000, 0x0000, 0xD3FB},
     {{15, kCode + 6}},
     0,
     ThumbStep::Ok,
     {{15, kCode}},
     0},
    {"bcc.n falls through with C set",
     {0x0000, 0x0000, 0x0000, 0xD3FB},
     {{15, kCode + 6}},
     C,
     ThumbStep::Ok,
     {{15, kCode + 8}},
     C},
    {"bhi.n not taken with Z set", {0xD801}, {}, C | Z, ThumbStep::Ok, {{15, kCode + 2}}, C | Z},
    {"bge.n taken with N == V", {0xDA01}, {}, N | V, ThumbStep::Ok, {{15, kCode + 6}}, N | V},
    {"b.n forward", {0xE002}, {}, 0, ThumbStep::Ok, {{15, kCode + 8}}, 0},
    {"bcc.w backward (T3)", {0x0000, 0x0000, 0xF4FF, 0xAFFC}, {{15, kCode + 4}}, 0, ThumbStep::Ok, {{15, kCode}}, 0},
    {"b.w to itself (T4)", {0xF7FF, 0xBFFE}, {}, 0, ThumbStep::Ok, {{15, kCode}}, 0},
    {"bx lr with EXC_RETURN", {0x4770}, {{14, 0xFFFFFFF9u}}, 0, ThumbStep::Ok, {{15, 0xFFFFFFF8u}}, 0},
    {"bx lr to an even address: ARM state", {0x4770}, {{14, 0x08000200u}}, 0, ThumbStep::Refused, {}, 0},
    {"ldr r2, [pc, #12]: word-aligned PC + 4",
     {0x0000, 0x4A03},
     {{15, kCode + 2}},
     0,
     ThumbStep::Ok,
     {{2, 0x20000004u}, {15, kCode + 4}},
     0},
    {"ldr r1, [r2, #4]", {0x6851}, {{2, 0x20000000u}}, 0, ThumbStep::Ok, {{1, 0x11223344u}}, 0},
    {"push {r4, lr}", {0xB510}, {}, 0, ThumbStep::Refused, {}, 0},
    {"ldrb r0, [r0]", {0x7800}, {}, 0, ThumbStep::Refused, {}, 0},
    {"it ne", {0xBF18}, {}, 0, ThumbStep::Refused, {}, 0},
    {"muls r0, r3", {0x4358}, {}, 0, ThumbStep::Refused, {}, 0},
    {"bl (32-bit, not a branch of the subset)", {0xF000, 0xF800}, {}, 0, ThumbStep::Refused, {}, 0},
    {"udf", {0xDE00}, {}, 0, ThumbStep::Refused, {}, 0},
};

TEST(ThumbSubset, ResultsFlagsAndBranchTargets) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Memory m;
        m.code = c.code;
        m.words = {{kCode + 0x10, 0x20000004u}, {0x20000004u, 0x11223344u}};
        ThumbState s;
        s.r[15] = kCode;
        for (const auto& [reg, value] : c.in) s.r[reg] = value;
        s.nzcv = c.nzcv_in;
        ASSERT_EQ(board::thumb_step(s, m), c.step);
        if (c.step != ThumbStep::Ok) continue;
        for (const auto& [reg, value] : c.out) EXPECT_EQ(s.r[reg], value) << "r" << reg;
        EXPECT_EQ(s.nzcv, c.nzcv_out);
    }
}

TEST(ThumbSubset, StoresGoThroughMemoryAndRefusalsStop) {
    Memory m;
    m.code = {0x6013, 0x6811};  // str r3, [r2]; ldr r1, [r2]
    ThumbState s;
    s.r[15] = kCode;
    s.r[2] = 0x20000000u;
    s.r[3] = 77;
    ASSERT_EQ(board::thumb_step(s, m), ThumbStep::Ok);
    ASSERT_EQ(m.stores.size(), 1u);
    EXPECT_EQ(m.stores[0], std::make_pair(0x20000000u, 77u));
    m.refuse_data = true;
    EXPECT_EQ(board::thumb_step(s, m), ThumbStep::Refused);
    s.r[15] = kCode;
    EXPECT_EQ(board::thumb_step(s, m), ThumbStep::Refused);
}

}  // namespace
