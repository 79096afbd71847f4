// The tick replay (waits/tick_replay.hpp) on a fake core: HAL_Delay's loop and
// a SysTick handler that adds 1 to the tick count, taken tick by tick the way
// the engine takes them (jump to the wrap, entry, handler, passes until the
// loop settles). Once two real ticks were alike, the replay must leave the
// count, the loop's registers, the frame, time and the instruction count as
// the same number of real ticks would; where it may not replay, nothing moves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/exceptions.hpp"
#include "core/nvic.hpp"
#include "core/timebase.hpp"
#include "model_harness.hpp"
#include "soc/memory_map.hpp"
#include "soc/systick.hpp"
#include "waits/tick_replay.hpp"

namespace {

using namespace board;

constexpr std::uint32_t kLoop = map::kFlashBase + 0x100, kHandler = map::kFlashBase + 0x200;
constexpr std::uint32_t kTick = map::kSramBase + 4, kStackTop = map::kSramBase + map::kSramSize - 0x100;
constexpr std::uint32_t kPassInstructions = 4;
// HAL_Delay's loop with r0 = the wait, r1 = the start, r2 = &tick:
// ldr r3, [r2]; subs r3, r3, r1; cmp r3, r0; bcc loop
constexpr std::uint16_t kDelayLoop[] = {0x6813, 0x1A5B, 0x4283, 0xD3FB};
// tick += 1: ldr r2, =tick; ldr r3, [r2]; adds r3, #1; str r3, [r2]; bx lr; (pool) &tick
constexpr std::uint16_t kPlusOne[] = {0x4A02, 0x6813, 0x3301, 0x6013, 0x4770, 0xBF00, 0x0004, 0x2000};

class FakeCore final : public TickCore {
public:
    // The core waits in HAL_Delay for `wait` ticks from `start`.
    FakeCore(std::uint32_t start, std::uint32_t wait) : flash_(map::kFlashSize, 0xFF), sram_(map::kSramSize, 0) {
        std::memcpy(flash_.data() + (kLoop - map::kFlashBase), kDelayLoop, sizeof kDelayLoop);
        std::memcpy(flash_.data() + (kHandler - map::kFlashBase), kPlusOne, sizeof kPlusOne);
        const std::uint32_t vector = kHandler | 1;
        std::memcpy(flash_.data() + 4 * exc::SysTick, &vector, 4);
        poke_word(kTick, start);
        systick_.on_tick = [this] { nvic_.set_pending(exc::SysTick); };
        systick_.write(systick::LOAD, 7999);  // 1 ms at 8 MHz
        systick_.write(systick::CTRL, systick::CTRL_ENABLE | systick::CTRL_TICKINT | systick::CTRL_CLKSOURCE);
        ThumbState s;
        s.r[0] = wait;
        s.r[1] = start;
        s.r[2] = kTick;
        s.r[13] = kStackTop;
        s.r[15] = kLoop;
        state_ = s;
        settle();
    }

    // One SysTick as the engine takes it, from a wait to the wait found again.
    void real_tick() {
        const std::uint64_t from = tb_.cycles(), to = tb_.cycles_at(systick_.next_event_ns());
        if (to > from) tb_.add_cycles((to - from + kPassInstructions - 1) / kPassInstructions * kPassInstructions);
        sync();
        ASSERT_TRUE(nvic_.is_pending(exc::SysTick));
        nvic_.clear_pending(exc::SysTick);
        ++counters_.entries;
        ++counters_.runs;
        counters_.last_entry = exc::SysTick;
        counters_.last_entry_cycles = tb_.cycles();
        counters_.last_entry_instructions = instructions_;
        const ThumbState at = state_;
        const std::uint32_t frame = at.r[13] - 32;
        const std::uint32_t words[8] = {at.r[0],  at.r[1],  at.r[2],  at.r[3],
                                        at.r[12], at.r[14], at.r[15], 0x01000000u | at.nzcv};
        for (unsigned i = 0; i < 8; ++i) poke_word(frame + 4 * i, words[i]);
        ThumbState h = at;
        h.r[13] = frame;
        h.r[14] = core::EXC_RETURN_THREAD_MSP;
        h.r[15] = kHandler;
        Memory m{*this};
        while (h.r[15] < 0xFFFFFFE0u) {
            ASSERT_EQ(thumb_step(h, m), ThumbStep::Ok);
            count(1);
        }
        state_ = at;  // the frame's registers back; r4-r11 as the handler left them (untouched)
        settle();
    }

    bool barred = false;
    bool polls = false;
    std::vector<std::uint8_t>& sram() { return sram_; }
    std::uint32_t word(std::uint32_t address) {
        std::uint32_t v = 0;
        peek_word(address, v);
        return v;
    }

    // TickCore
    std::uint32_t pc() override { return state_.r[15]; }
    const LoopRegisters& loop_registers() const override { return regs_; }
    void set_loop_registers(const LoopRegisters& regs) override {
        for (unsigned i = 0; i < 13; ++i) state_.r[i] = regs.r[i];
        state_.nzcv = regs.xpsr & 0xF0000000u;
        regs_ = regs;
    }
    std::uint64_t wait_period() const override { return kPassInstructions; }
    bool wait_polls_registers() const override { return polls; }
    bool replay_barred() const override { return barred; }
    std::uint64_t instructions() const override { return instructions_; }
    const CoreCounters& counters() const override { return counters_; }
    void count_replayed(std::uint64_t instructions, std::uint64_t entries) override {
        instructions_ += instructions;
        counters_.entries += entries;
    }
    bool peek_word(std::uint32_t address, std::uint32_t& value) override {
        if (address + 4 <= map::kFlashSize) address += map::kFlashBase;  // the alias at 0
        if (map::region_of(address, 4) == map::Region::Flash) {
            std::memcpy(&value, flash_.data() + (address - map::kFlashBase), 4);
            return true;
        }
        if (map::region_of(address, 4) != map::Region::Sram) return false;
        std::memcpy(&value, sram_.data() + (address - map::kSramBase), 4);
        return true;
    }
    bool poke_word(std::uint32_t address, std::uint32_t value) override {
        if (map::region_of(address, 4) != map::Region::Sram) return false;
        std::memcpy(sram_.data() + (address - map::kSramBase), &value, 4);
        return true;
    }
    const std::uint8_t* flash() const override { return flash_.data(); }
    Nvic& nvic() override { return nvic_; }
    SysTick& systick() override { return systick_; }
    Timebase& timebase() override { return tb_; }
    std::int64_t next_event_ns_besides_systick() const override { return kNever; }
    void sync() override {
        time_.ns = tb_.now_ns();
        if (systick_.next_event_ns() <= time_.ns) systick_.fire(time_.ns);
    }
    void note_activity() override {}

private:
    struct Memory {
        FakeCore& c;
        bool fetch(std::uint32_t a, std::uint16_t& hw) {
            std::uint32_t w = 0;
            if (!c.peek_word(a & ~3u, w)) return false;
            hw = static_cast<std::uint16_t>(a & 2 ? w >> 16 : w);
            return true;
        }
        bool load(std::uint32_t a, std::uint32_t& v) { return c.peek_word(a, v); }
        bool store(std::uint32_t a, std::uint32_t v) { return c.poke_word(a, v); }
    };
    void count(std::uint64_t n) {
        tb_.add_cycles(n);
        instructions_ += n;
    }
    // Passes until the head comes round with the same registers: the wait found.
    void settle() {
        Memory m{*this};
        ThumbState before = state_;
        for (int passes = 0; passes < 8; ++passes) {
            for (unsigned i = 0; i < kPassInstructions; ++i) {
                ASSERT_EQ(thumb_step(state_, m), ThumbStep::Ok);
                count(1);
            }
            ASSERT_EQ(state_.r[15], kLoop) << "the wait ended";
            if (state_.r == before.r && state_.nzcv == before.nzcv) break;
            before = state_;
        }
        for (unsigned i = 0; i < 13; ++i) regs_.r[i] = state_.r[i];
        regs_.sp = state_.r[13];
        regs_.lr = state_.r[14];
        regs_.xpsr = 0x01000000u | state_.nzcv;
    }

    std::vector<std::uint8_t> flash_, sram_;
    Timebase tb_{8'000'000};
    BusTime time_;
    boardtest::FixedClocks clocks_ = [] {
        boardtest::FixedClocks c;
        c.sysclk = c.hclk = c.pclk1 = c.pclk2 = 8'000'000;
        return c;
    }();
    Nvic nvic_;
    SysTick systick_{time_, clocks_};
    ThumbState state_;
    LoopRegisters regs_;
    CoreCounters counters_;
    std::uint64_t instructions_ = 0;
};

constexpr TickReplay::Limits kLimits{.stop_ns = 60 * kNsPerSecond, .slice_ns = 10 * kNsPerMs};

// Two real ticks, then the replay; what it replayed.
TickReplay::Result replay_after_two_ticks(FakeCore& core, TickReplay& replay) {
    EXPECT_EQ(replay.at_wait(core, kLimits).ticks, 0u) << "nothing known yet";
    core.real_tick();
    EXPECT_EQ(replay.at_wait(core, kLimits).ticks, 0u) << "one tick: nothing to compare it with";
    core.real_tick();
    return replay.at_wait(core, kLimits);
}

TEST(TickReplay, LeavesWhatTheSameRealTicksLeave) {
    for (const bool runs : {true, false}) {
        SCOPED_TRACE(runs ? "ticks in runs" : "tick by tick");
        FakeCore replayed(1000, 500), real(1000, 500);
        TickReplay replay(runs);
        const TickReplay::Result r = replay_after_two_ticks(replayed, replay);
        ASSERT_GT(r.ticks, 0u);
        EXPECT_EQ(r.run_ticks != 0, runs);
        for (std::uint64_t k = 0; k < r.ticks + 2; ++k) real.real_tick();
        EXPECT_EQ(replayed.word(kTick), real.word(kTick));
        EXPECT_EQ(replayed.loop_registers(), real.loop_registers());
        EXPECT_EQ(replayed.timebase().cycles(), real.timebase().cycles());
        EXPECT_EQ(replayed.instructions(), real.instructions());
        EXPECT_EQ(replayed.counters().entries, real.counters().entries);
        EXPECT_EQ(replayed.sram(), real.sram()) << "the last tick's frame below the stack";
        EXPECT_FALSE(replayed.nvic().is_pending(exc::SysTick));
    }
}

TEST(TickReplay, RunsAndTickByTickEndAlike) {
    FakeCore in_runs(1000, 500), one_by_one(1000, 500);
    TickReplay runs(true), singles(false);
    const TickReplay::Result a = replay_after_two_ticks(in_runs, runs);
    const TickReplay::Result b = replay_after_two_ticks(one_by_one, singles);
    EXPECT_EQ(a.ticks, b.ticks);
    EXPECT_EQ(in_runs.word(kTick), one_by_one.word(kTick));
    EXPECT_EQ(in_runs.timebase().cycles(), one_by_one.timebase().cycles());
}

// Where a replay is not sound, the third look replays nothing and leaves the
// state as the real ticks left it.
TEST(TickReplay, ReplaysNothingWhereItMayNot) {
    struct Case {
        const char* what;
        void (*set)(FakeCore&);
    };
    const Case cases[] = {
        {.what = "a debugger attached or the core in a handler", .set = [](FakeCore& c) { c.barred = true; }},
        {.what = "the wait polls a register", .set = [](FakeCore& c) { c.polls = true; }},
        {.what = "another exception pending", .set = [](FakeCore& c) { c.nvic().set_pending(exc::PendSV); }},
        {.what = "SysTick stopped",
         .set = [](FakeCore& c) { c.systick().write(systick::CTRL, systick::CTRL_ENABLE | systick::CTRL_CLKSOURCE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCore core(1000, 500);
        TickReplay replay;
        EXPECT_EQ(replay.at_wait(core, kLimits).ticks, 0u);
        core.real_tick();
        EXPECT_EQ(replay.at_wait(core, kLimits).ticks, 0u);
        core.real_tick();
        c.set(core);
        const std::uint32_t tick = core.word(kTick);
        const std::uint64_t cycles = core.timebase().cycles();
        EXPECT_EQ(replay.at_wait(core, kLimits).ticks, 0u);
        EXPECT_EQ(core.word(kTick), tick);
        EXPECT_EQ(core.timebase().cycles(), cycles);
    }
}

}  // namespace
