// Runs of SysTicks in one step (waits/tick_proof.hpp): the proof accepts waits whose
// ticks only add a constant to the count, and then gives the same end of the
// wait as replaying tick after tick; it refuses handlers and loops where one
// step for many ticks would be wrong. The closed-form timing takes the ticks
// that tick_timing takes one by one, with the same time, never one more.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "core/exceptions.hpp"
#include "waits/tick_proof.hpp"

namespace {

using board::ThumbState;
using board::ThumbStep;
using board::TickProof;

constexpr std::uint32_t kLoop = 0x08000100, kHandler = 0x08000200, kTick = 0x20000004, kTable = 0x20000400;
constexpr std::uint32_t kFrame = 0x20004FE0;

// tick += 1, as the firmware's: ldr r2, =tick; ldr r3, [r2]; adds r3, #1; str r3, [r2]; bx lr
const std::vector<std::uint16_t> kPlusOne = {0x4A02, 0x6813, 0x3301, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000};
// tick -= 1: the same with subs r3, #1
const std::vector<std::uint16_t> kMinusOne = {0x4A02, 0x6813, 0x3B01, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000};

class Memory final : public board::WaitMemory {
public:
    std::vector<std::uint16_t> loop, handler;
    std::map<std::uint32_t, std::uint32_t> words;
    bool fetch(std::uint32_t address, std::uint16_t& hw) override {
        for (const auto& [base, code] : {std::pair{kLoop, &loop}, std::pair{kHandler, &handler}})
            if (address >= base && (address - base) / 2 < code->size()) {
                hw = (*code)[(address - base) / 2];
                return true;
            }
        return false;
    }
    bool load(std::uint32_t address, std::uint32_t& value) override {
        if (address >= kTable && address < kTable + 0x1000) {  // a table of ones
            value = 1;
            return true;
        }
        std::uint16_t lo = 0, hi = 0;
        if (fetch(address, lo) && fetch(address + 2, hi)) {  // literals in the code
            value = lo | static_cast<std::uint32_t>(hi) << 16;
            return true;
        }
        const auto it = words.find(address);
        if (it == words.end()) return false;
        value = it->second;
        return true;
    }
};

// The plain interpreter on the same memory, with the counted word in it.
struct Concrete {
    Memory& m;
    std::uint32_t value;
    bool fetch(std::uint32_t a, std::uint16_t& hw) { return m.fetch(a, hw); }
    bool load(std::uint32_t a, std::uint32_t& v) {
        if (a == kTick) return v = value, true;
        return m.load(a, v);
    }
    bool store(std::uint32_t a, std::uint32_t v) { return a == kTick && (value = v, true); }
};

bool pass(ThumbState& s, Concrete& c, unsigned instructions) {
    const std::uint32_t head = s.r[15];
    for (unsigned i = 1; i <= 64; ++i) {
        if (board::thumb_step(s, c) != ThumbStep::Ok) return false;
        if (s.r[15] == head) return i == instructions;
    }
    return false;
}

// Tick after tick: how many keep the loop waiting, up to `limit`.
std::uint64_t replayed_ticks(Memory& m, ThumbState at, std::uint32_t value, unsigned pass_instructions,
                             std::uint64_t limit) {
    for (std::uint64_t k = 1; k <= limit; ++k) {
        ThumbState h = at;
        h.r[13] = kFrame;
        h.r[14] = board::core::EXC_RETURN_THREAD_MSP;
        h.r[15] = kHandler;
        Concrete c{m, value};
        while (h.r[15] < 0xFFFFFFE0u)
            if (board::thumb_step(h, c) != ThumbStep::Ok) return k - 1;
        value = c.value;
        if (!pass(at, c, pass_instructions)) return k - 1;
    }
    return limit;
}

struct ProofCase {
    const char* what;
    std::vector<std::uint16_t> loop, handler;
    std::map<unsigned, std::uint32_t> regs;  // at the head before the pass that settles
    std::uint32_t value;                     // the count now
    unsigned handler_instructions, pass_instructions;
    bool moved;
    bool proved;
    std::uint32_t step;
};

// Loops at kLoop (head first); r0/r2 hold &tick as the loop expects.
const std::vector<std::uint16_t> kDelay = {0x6813, 0x1A5B, 0x4283, 0xD3FB};  // ldr r3,[r2]; subs r3,r1; cmp r3,r0; bcc
const std::vector<std::uint16_t> kEqual = {0x6801, 0x4291, 0xD1FC};          // ldr r1,[r0]; cmp r1,r2; bne
const std::vector<std::uint16_t> kBelow = {0x6801, 0x4291, 0xD3FC};          // ... bcc: until tick >= r2
const std::vector<std::uint16_t> kAtLeast = {0x6801, 0x4291, 0xD2FC};        // ... bcs: while tick >= r2
const std::vector<std::uint16_t> kMinus = {0x6801, 0x4291, 0xD4FC};          // ... bmi: while tick - r2 < 0
const std::vector<std::uint16_t> kSignedAtLeast = {0x6801, 0x4291, 0xDAFC};  // ... bge: while (int)tick >= (int)r2
const std::vector<std::uint16_t> kLag = {0x4291, 0x6801, 0xD3FC};            // cmp r1,r2 (r1 of the pass before); ldr
const std::vector<std::uint16_t> kIndexed = {0x6801, 0x680B, 0x4293, 0xD1FB};  // ldr r1,[r0]; ldr r3,[r1]; cmp; bne
const std::vector<std::uint16_t> kIdle = {0xE7FE};                             // b .

const ProofCase kProofs[] = {
    {.what = "HAL_Delay's loop, tick += 1",
     .loop = kDelay,
     .handler = kPlusOne,
     .regs = {{0, 995}, {1, 1000}, {2, kTick}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "HAL_Delay's loop across the count's wrap",
     .loop = kDelay,
     .handler = kPlusOne,
     .regs = {{0, 995}, {1, 0xFFFFFF00u}, {2, kTick}},
     .value = 0xFFFFFF0Au,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "until equal, tick += 1",
     .loop = kEqual,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {2, 1500}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "until equal, tick += 3 jumps over the value",
     .loop = kEqual,
     .handler = {0x4A02, 0x6813, 0x3303, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000},
     .regs = {{0, kTick}, {2, 1500}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 3},
    {.what = "until equal across the wrap",
     .loop = kEqual,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {2, 0x10}},
     .value = 0xFFFFFFF0u,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "signed difference across 0x80000000",
     .loop = kMinus,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {2, 0x80000010u}},
     .value = 0x7FFFFF00u,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "unsigned compare, a step of 2^30 + 1",
     .loop = kBelow,
     .handler = {0x4A03, 0x6813, 0x6851, 0x185B, 0x6013, 0x4770, 0x0000, 0x0000, 0x0004, 0x2000},
     .regs =  // tick += [r2, #4]
     {{0, kTick}, {2, 0x90000000u}},
     .value = 0,
     .handler_instructions = 6,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 0x40000001u},
    {.what = "counting down while tick >= 10",
     .loop = kAtLeast,
     .handler = kMinusOne,
     .regs = {{0, kTick}, {2, 10}},
     .value = 100,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 0xFFFFFFFFu},
    {.what = "signed compare: 0x7FFFFFFF + 1 is the least int",
     .loop = kSignedAtLeast,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {2, 0x80000010u}},
     .value = 0x7FFFFF00u,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 1},
    {.what = "counting down until equal",
     .loop = kEqual,
     .handler = kMinusOne,
     .regs = {{0, kTick}, {2, 10}},
     .value = 100,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 0xFFFFFFFFu},
    {.what = "counting down while tick >= 0: through the wrap for ever",
     .loop = kAtLeast,
     .handler = kMinusOne,
     .regs = {{0, kTick}, {2, 0}},
     .value = 5,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = true,
     .step = 0xFFFFFFFFu},
    {.what = "an idle loop: the count goes on, nothing else",
     .loop = kIdle,
     .handler = kPlusOne,
     .regs = {},
     .value = 7,
     .handler_instructions = 5,
     .pass_instructions = 1,
     .moved = false,
     .proved = true,
     .step = 1},
    {.what = "tick = 2 * tick: not a constant step",
     .loop = kDelay,
     .handler = {0x4A02, 0x6813, 0x18DB, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000},
     .regs = {{0, 995}, {1, 1000}, {2, kTick}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "tick = 5: the word no longer counts",
     .loop = kDelay,
     .handler = {0x4A02, 0x6813, 0x2305, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000},
     .regs = {{0, 995}, {1, 1000}, {2, kTick}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "tick += table[tick]: a load indexed by the count",
     .loop = kDelay,
     .handler = {0x4A04, 0x6813, 0x18D9, 0x1849, 0x4803, 0x1809, 0x6809, 0x185B, 0x6013, 0x4770, 0x0004, 0x2000, 0x0400,
                 0x2000},
     .regs = {{0, 995}, {1, 0}, {2, kTick}},
     .value = 100,
     .handler_instructions = 10,
     .pass_instructions = 4,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "a branch in the handler",
     .loop = kDelay,
     .handler = {0x4A03, 0x6813, 0x3301, 0x2B64, 0xD300, 0x3301, 0x6013, 0x4770, 0x0004, 0x2000},
     .regs = {{0, 995}, {1, 1000}, {2, kTick}},
     .value = 1000,
     .handler_instructions = 8,
     .pass_instructions = 4,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "the loop compares what the pass before read",
     .loop = kLag,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {1, 1000}, {2, 1500}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 3,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "the loop reads a table indexed by the count",
     .loop = kIndexed,
     .handler = kPlusOne,
     .regs = {{0, kTick}, {2, 7}},
     .value = kTable + 16,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = true,
     .proved = false,
     .step = 0},
    {.what = "HAL_Delay's loop said not to move",
     .loop = kDelay,
     .handler = kPlusOne,
     .regs = {{0, 995}, {1, 1000}, {2, kTick}},
     .value = 1000,
     .handler_instructions = 5,
     .pass_instructions = 4,
     .moved = false,
     .proved = false,
     .step = 0},
};

TEST(TickProof, ProvedRunsEndWhereTicksReplayedOneByOneEnd) {
    constexpr std::uint64_t kLimit = 3000;
    for (const ProofCase& c : kProofs) {
        SCOPED_TRACE(c.what);
        Memory m;
        m.loop = c.loop;
        m.handler = c.handler;
        m.words = {{kTick + 4, 0x40000001u}};
        ThumbState at;
        for (const auto& [r, v] : c.regs) at.r[r] = v;
        at.r[13] = kFrame + 32;
        at.r[15] = kLoop;
        Concrete settle{m, c.value};
        ASSERT_TRUE(pass(at, settle, c.pass_instructions));  // the loop as the detector finds it
        const board::TickWait wait{
            at, kTick, c.value, kHandler | 1, kFrame, c.handler_instructions, c.pass_instructions, c.moved};
        TickProof run;
        ASSERT_EQ(run.prove(wait, m), c.proved);
        if (!c.proved) continue;
        EXPECT_EQ(run.step(), c.step);
        const std::uint64_t replayed = replayed_ticks(m, at, c.value, c.pass_instructions, kLimit);
        EXPECT_EQ(run.ticks_waiting(kLimit), replayed);
        EXPECT_EQ(run.ticks_waiting(replayed / 2), replayed / 2) << "the limit is kept";
    }
}

// The demonstration's numbers: the wait of HAL_Delay(994) ends after 995 ticks.
TEST(TickProof, HalDelayWaitEndsAtItsLastTick) {
    Memory m;
    m.loop = kDelay;
    m.handler = kPlusOne;
    ThumbState at;
    at.r[0] = 995;
    at.r[1] = 1000;
    at.r[2] = kTick;
    at.r[15] = kLoop;
    Concrete settle{m, 1000};
    ASSERT_TRUE(pass(at, settle, 4));
    TickProof run;
    ASSERT_TRUE(run.prove({at, kTick, 1000, kHandler | 1, kFrame, 5, 4, true}, m));
    EXPECT_EQ(run.ticks_waiting(1u << 30), 994u);  // the 995th tick ends it: run for real
}

// --- timing ---

struct Chain {
    board::TickClock clock;
    board::TickBounds bounds;
    std::int64_t spacing_ns;
};

// tick_timing tick after tick, up to `limit` ticks; the clock and time
// skipped after `at` of them.
std::uint64_t one_by_one(const Chain& c, std::uint64_t limit, std::uint64_t at, board::TickClock& clock_at,
                         std::int64_t& skipped_at, bool& all_jumped) {
    board::TickClock clock = c.clock;
    std::int64_t skipped = 0;
    all_jumped = true;
    std::uint64_t n = 0;
    for (; n < limit; ++n) {
        if (n == at) clock_at = clock, skipped_at = skipped;
        board::TickClock next;
        std::int64_t s = 0;
        bool jumped = false;
        if (!board::tick_timing(clock, clock.wrap_ns + c.spacing_ns, c.bounds, next, s, jumped)) break;
        all_jumped = all_jumped && (n >= at || jumped);
        skipped += s;
        clock = next;
    }
    if (n == at) clock_at = clock, skipped_at = skipped;
    return n;
}

Chain chain(std::uint32_t hz, std::uint64_t cycles, std::int64_t wrap_after_ns, std::int64_t spacing_ns,
            board::TickBounds bounds) {
    Chain c;
    c.clock.tb = board::Timebase(hz);
    c.clock.tb.add_cycles(cycles);
    c.clock.wrap_ns = c.clock.tb.now_ns() + wrap_after_ns;
    c.clock.wrap_cycles = c.clock.tb.cycles_at(c.clock.wrap_ns);
    c.bounds = bounds;  // others and stop: from now
    const std::int64_t now = c.clock.tb.now_ns();
    if (c.bounds.others_ns != board::kNever) c.bounds.others_ns += now;
    if (c.bounds.stop_ns != board::kNever) c.bounds.stop_ns += now;
    c.spacing_ns = spacing_ns;
    return c;
}

// The ticks taken in one step (0: none).
std::uint64_t expect_same_as_one_by_one(const Chain& c, std::uint64_t limit) {
    board::TickClock after;
    std::int64_t skipped = 0;
    const std::uint64_t m = board::ticks_timing(c.clock, c.spacing_ns, c.bounds, limit, after, skipped);
    board::TickClock clock_at;
    std::int64_t skipped_at = -1;
    bool jumped = false;
    const std::uint64_t exact = one_by_one(c, limit, m, clock_at, skipped_at, jumped);
    EXPECT_LE(m, exact) << "never a tick more";
    if (m == 0 || m > exact) return m;
    EXPECT_LE(exact - m, 2u) << "at most two ticks early";
    EXPECT_EQ(after.tb.cycles(), clock_at.tb.cycles());
    EXPECT_EQ(after.wrap_ns, clock_at.wrap_ns);
    EXPECT_EQ(after.wrap_cycles, clock_at.wrap_cycles);
    EXPECT_EQ(skipped, skipped_at);
    EXPECT_TRUE(jumped);
    return m;
}

struct TimingCase {
    const char* what;
    Chain chain;
    bool closed_form;  // taken in one step at all
};

const std::int64_t kMs = board::kNsPerMs;
const TimingCase kTimings[] = {
    {"72 MHz, HAL_Delay's loop, to the stop",
     chain(72'000'000, 123'456'789, 13'000, kMs, {board::kNever, 994 * kMs, 10 * kMs, 4, 73}), true},
    {"72 MHz, up to another event", chain(72'000'000, 5'000, 999, kMs, {500 * kMs + 123, 5000 * kMs, 10 * kMs, 4, 73}),
     true},
    {"8 MHz, period 3, short slices", chain(8'000'000, 777, 250'000, kMs, {board::kNever, 700 * kMs, 37'000, 3, 50}),
     true},
    {"period 7: the entry walks through every cycle of the pass",
     chain(72'000'000, 1, 1, kMs, {board::kNever, 300 * kMs, 10 * kMs, 7, 100}), true},
    {"a slice too short for the tick", chain(72'000'000, 1, 1, kMs, {board::kNever, 300 * kMs, 1000, 4, 73}), false},
    {"a tick longer than the spacing", chain(8'000'000, 1, 1, kMs, {board::kNever, 300 * kMs, 10 * kMs, 4, 8000}),
     false},
    {"wraps not a whole number of cycles apart",
     chain(36'000'000, 1, 1, kMs + 1, {board::kNever, 300 * kMs, 10 * kMs, 4, 73}), false},
};

TEST(TickTiming, ClosedFormTakesTheTicksOneByOneTakes) {
    for (const TimingCase& c : kTimings) {
        SCOPED_TRACE(c.what);
        expect_same_as_one_by_one(c.chain, 1'000'000);
        expect_same_as_one_by_one(c.chain, 5);
        board::TickClock after;
        std::int64_t skipped = 0;
        EXPECT_EQ(board::ticks_timing(c.chain.clock, c.chain.spacing_ns, c.chain.bounds, 1'000'000, after, skipped) > 0,
                  c.closed_form);
    }
}

// After a change of the core clock (the epoch moves) and for many chains.
TEST(TickTiming, ClosedFormMatchesOnRandomChains) {
    std::mt19937_64 random(14);
    int long_runs = 0;
    for (int i = 0; i < 10000; ++i) {
        SCOPED_TRACE(i);
        const std::uint32_t hz = std::uniform_int_distribution<int>(0, 1)(random) ? 72'000'000 : 8'000'000;
        Chain c = chain(8'000'000, random() % 100'000, 0, 0, {board::kNever, board::kNever, 0, 1, 0});
        c.clock.tb.set_core_hz(hz);
        c.clock.tb.add_cycles(random() % 1'000'000);
        c.spacing_ns = kMs * static_cast<std::int64_t>(1 + random() % 3);
        c.clock.wrap_ns = c.clock.tb.now_ns() + 1 + static_cast<std::int64_t>(random() % (c.spacing_ns - 1));
        c.clock.wrap_cycles = c.clock.tb.cycles_at(c.clock.wrap_ns);
        const std::int64_t now = c.clock.tb.now_ns();
        c.bounds.period = 1 + random() % 12;
        c.bounds.cost = 20 + random() % 400;
        c.bounds.stop_ns = now + static_cast<std::int64_t>(random() % (400 * kMs));
        if (random() % 2)  // the stop among the cycles a tick's entry and its end can fall on
            c.bounds.stop_ns = c.clock.wrap_ns + static_cast<std::int64_t>(random() % 300) * c.spacing_ns +
                               static_cast<std::int64_t>(random() % ((c.bounds.period + c.bounds.cost) * 125 + 1));
        c.bounds.others_ns = random() % 2 ? board::kNever : now + static_cast<std::int64_t>(random() % (400 * kMs));
        c.bounds.slice_ns = random() % 4 ? 10 * kMs : 5'000 + static_cast<std::int64_t>(random() % 20'000);
        if (expect_same_as_one_by_one(c, 1'000'000) > 100) ++long_runs;
    }
    EXPECT_GT(long_runs, 500);
}

}  // namespace
