// The wait detector on its own: loop heads, board activity, stores, and
// the back-off that keeps a compute loop from paying for register reads.
#include <gtest/gtest.h>

#include "waits/wait_detector.hpp"

namespace {

using board::WaitDetector;

// Drives the detector through blocks as the CPU does: `body` blocks after each
// visit of the loop head at `head`.
struct Loop {
    WaitDetector d;
    std::uint32_t head = 0x08000100;
    std::uint64_t activity = 0, cycles = 0, reads = 0;
    unsigned samples = 0;

    // One pass: the head's block, then one other block (either may become the
    // watched head). True on a wait.
    bool pass(const WaitDetector::Registers& regs) {
        bool found = false;
        for (const std::uint32_t block : {head, head + 8}) {
            if (d.visit(block, activity)) {
                ++samples;
                found = d.sample(regs, cycles, reads) || found;
            }
            cycles += block == head ? 5 : 3;
        }
        return found;
    }
    // Passes until a wait, at most `limit`; the pass count, or 0.
    unsigned until_found(const WaitDetector::Registers& regs, unsigned limit) {
        for (unsigned i = 1; i <= limit; ++i)
            if (pass(regs)) return i;
        return 0;
    }
};

WaitDetector::Registers regs_with(std::uint32_t r0) {
    WaitDetector::Registers r{};
    r.r[0] = r0;
    r.sp = 0x20004FF0;
    return r;
}

TEST(WaitDetector, SameRegistersTwiceAtTheLoopHeadIsAFixedPoint) {
    Loop l;
    // Quiet blocks first, then the head is armed and two visits compared.
    const unsigned at = l.until_found(regs_with(7), 100);
    ASSERT_NE(at, 0u);
    EXPECT_LE(at, WaitDetector::kQuietBlocks + 2);
    EXPECT_EQ(l.d.period(), 8u);  // cycles of one pass
    EXPECT_FALSE(l.d.polls_registers());
    // Run again from the head with nothing in between: still a wait,
    // and its period at least one pass, never 0 (time is jumped in periods).
    const std::uint32_t head = l.d.head();
    ASSERT_TRUE(l.d.visit(head, l.activity));
    EXPECT_TRUE(l.d.sample(regs_with(7), l.cycles, l.reads));
    EXPECT_GT(l.d.period(), 0u);
    EXPECT_GE(l.d.period(), 8u);
}

TEST(WaitDetector, ActivityStoresOrRegisterChangesBetweenVisitsAreNoFixedPoint) {
    struct Case {
        const char* name;
        void (*between)(Loop&);  // after each pass
        bool polls;              // found, but polling registers
    };
    const Case cases[] = {
        {"board activity",
         [](Loop& l) {
             ++l.activity;
             l.d.wake();
         },
         false},
        {"a store changed SRAM", [](Loop& l) { l.d.memory_changed(); }, false},
        {"a register read", [](Loop& l) { ++l.reads; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        bool found = false;
        for (int i = 0; i < 200 && !found; ++i) {
            found = l.pass(regs_with(1));
            c.between(l);
        }
        EXPECT_EQ(found, c.polls);
        if (found) {
            EXPECT_TRUE(l.d.polls_registers());
        }
    }
}

TEST(WaitDetector, AChangingLoopIsSampledRarelyAndStillFoundOnceItSettles) {
    Loop l;
    constexpr unsigned kPasses = 100'000;
    for (std::uint32_t i = 0; i < kPasses; ++i) ASSERT_FALSE(l.pass(regs_with(i)));  // a counter in r0
    // Doubling back-off up to its cap: two samples per cap's worth of blocks (two a pass).
    EXPECT_LT(l.samples, 2 * (2 * kPasses) / WaitDetector::kMaxBackoff + 40) << l.samples;
    // The counter stops: found within one back-off period.
    const unsigned at = l.until_found(regs_with(kPasses), 3 * WaitDetector::kMaxBackoff);
    EXPECT_NE(at, 0u);
    EXPECT_LE(at, WaitDetector::kMaxBackoff + 2);
}

TEST(WaitDetector, BackOffIsRememberedPerLoopHeadAcrossActivity) {
    Loop l;
    for (std::uint32_t i = 0; i < 50'000; ++i) l.pass(regs_with(i));
    ++l.activity;  // e.g. an interrupt: the head is armed again later
    l.d.wake();
    l.samples = 0;
    for (std::uint32_t i = 0; i < 1000; ++i) l.pass(regs_with(i));
    EXPECT_LE(l.samples, 2u) << "the learnt back-off was forgotten";
    // Another head starts without back-off: a wait loop there is found at once.
    Loop other;
    other.head = 0x08000200;
    EXPECT_NE(other.until_found(regs_with(3), 20), 0u);
}

}  // namespace
