#include "waits/tick_replay.hpp"

#include <algorithm>

#include "core/exceptions.hpp"
#include "soc/memory_map.hpp"
#include "waits/tick_proof.hpp"

namespace board {
inline namespace waits {

namespace {

constexpr unsigned kMaxPassInstructions = TickProof::kMaxInstructions;
constexpr std::uint32_t kNoWord = 0xFFFFFFFFu;
constexpr std::uint64_t kLongestRun = std::uint64_t{1} << 62;  // ticks
// A chain of ticks ends within this stretch of emulated time, so that the run
// loop sees a stop request also where no event or stop time would end one
// (a core that only idles while SysTick counts, without --stop-ms).
constexpr std::int64_t kLongestChainNs = 1000 * kNsPerSecond;

// Below the stack every tick leaves its frame and what the handler pushes:
// not replayed.
bool in_frame_area(std::uint32_t address, std::uint32_t frame) { return address >= frame - 64 && address < frame + 32; }

bool fetch_flash(const std::uint8_t* flash, std::uint32_t address, std::uint16_t& hw) {
    if (address < map::kFlashBase || address + 2 > map::kFlashBase + map::kFlashSize || (address & 1)) return false;
    hw = static_cast<std::uint16_t>(flash[address - map::kFlashBase] | (flash[address - map::kFlashBase + 1] << 8));
    return true;
}

// The registers the detector compares, as a Thumb state at the loop's head.
ThumbState from_loop(const WaitDetector::Registers& regs, std::uint32_t head) {
    ThumbState s;
    for (unsigned i = 0; i < 15; ++i) s.r[i] = regs.gpr(i);
    s.r[15] = head;
    s.nzcv = regs.xpsr & 0xF0000000u;
    return s;
}

// One replay of a tick, all in host memory: the word the handler counts in,
// the frame entry stacks, everything else read from SRAM and flash as they are
// (nothing else changes while the core only waits).
class Replay final {
public:
    Replay(TickCore& cpu, std::uint32_t frame) : cpu_(cpu), frame_(frame) {}
    std::uint32_t word() const { return word_; }
    std::uint32_t value() const { return value_; }
    void set_word(std::uint32_t address, std::uint32_t value) {
        word_ = address;
        value_ = value;
    }
    const std::array<std::uint32_t, 8>& frame_words() const { return frame_words_; }

    // The handler from its vector with the frame of `at` stacked; true if it
    // returned to Thread mode on the main stack with r4-r11 as they were.
    bool handler(const ThumbState& at, std::uint32_t vector, std::uint32_t xpsr, bool padded, unsigned& instructions) {
        frame_words_ = {
            at.r[0],  at.r[1],  at.r[2],  at.r[3],
            at.r[12], at.r[14], at.r[15], (xpsr & 0x0FFFFFFFu) | at.nzcv | (padded ? core::XPSR_STACK_PADDED : 0)};
        ThumbState s = at;
        s.r[13] = frame_;
        s.r[14] = core::EXC_RETURN_THREAD_MSP;
        s.r[15] = vector & ~1u;
        s.conditional_branches = 0;
        storing_ = true;
        for (instructions = 0; instructions < kMaxPassInstructions;) {
            if (thumb_step(s, *this) != ThumbStep::Ok) return false;
            ++instructions;
            if (s.r[15] >= 0xFFFFFFE0u) break;  // EXC_RETURN
        }
        storing_ = false;
        if (s.r[15] != (core::EXC_RETURN_THREAD_MSP & ~1u) || s.r[13] != frame_ || s.conditional_branches != 0)
            return false;
        for (unsigned i = 4; i < 12; ++i)
            if (s.r[i] != at.r[i]) return false;
        return true;
    }
    // One pass of the loop from its head; true if it came back to the head
    // (no store on the way) after `instructions`.
    bool pass(ThumbState& s, unsigned& instructions) {
        const std::uint32_t head = s.r[15];
        for (instructions = 0; instructions < kMaxPassInstructions;) {
            if (thumb_step(s, *this) != ThumbStep::Ok) return false;
            ++instructions;
            if (s.r[15] == head) return true;
        }
        return false;
    }

    // Memory for thumb_step.
    bool fetch(std::uint32_t address, std::uint16_t& hw) { return fetch_flash(flash_, address, hw); }
    bool load(std::uint32_t address, std::uint32_t& value) {
        if (address & 3) return false;
        if (address == word_) {
            value = value_;
            return true;
        }
        if (in_frame_area(address, frame_)) return false;
        return cpu_.peek_word(address, value);  // SRAM or flash; nothing else
    }
    bool store(std::uint32_t address, std::uint32_t value) {
        if (!storing_ || (address & 3) || address < map::kSramBase || address >= map::kSramBase + map::kSramSize ||
            in_frame_area(address, frame_))
            return false;
        if (word_ == kNoWord) word_ = address;
        if (address != word_) return false;
        value_ = value;
        return true;
    }

private:
    TickCore& cpu_;
    const std::uint8_t* flash_ = cpu_.flash();
    std::uint32_t frame_;
    bool storing_ = false;
    std::uint32_t word_ = kNoWord, value_ = 0;
    std::array<std::uint32_t, 8> frame_words_{};
};

// The same memory for the proof of a run of ticks.
class CpuWaitMemory final : public WaitMemory {
public:
    CpuWaitMemory(TickCore& cpu, std::uint32_t frame) : cpu_(cpu), frame_(frame) {}
    bool fetch(std::uint32_t address, std::uint16_t& hw) override { return fetch_flash(cpu_.flash(), address, hw); }
    bool load(std::uint32_t address, std::uint32_t& value) override {
        return !(address & 3) && !in_frame_area(address, frame_) && cpu_.peek_word(address, value);
    }

private:
    TickCore& cpu_;
    std::uint32_t frame_;
};

bool same_registers(const ThumbState& a, const ThumbState& b) { return a.r == b.r && a.nzcv == b.nzcv; }

}  // namespace

TickReplay::Result TickReplay::at_wait(TickCore& cpu, const Limits& limits) {
    // A wait for a peripheral flag ends at a peripheral event, not at a tick
    // count: nothing to skip there, and no tick cycle starts or ends at it.
    if (cpu.wait_polls_registers()) {
        last_.valid = false;
        previous_cycle_ = TickCycle{};
        return {};
    }
    const CoreCounters& k = cpu.counters();
    Snapshot now{true,     cpu.timebase().cycles(), cpu.instructions(), k.runs, k.entries, k.mmio, cpu.wait_period(),
                 cpu.pc(), cpu.loop_registers()};
    TickCycle cycle;
    // The last wait, a jump, SysTick entered there and nothing else, one
    // run until the same loop was found again.
    if (last_.valid && now.runs == last_.runs + 1 && now.entries == last_.entries + 1 && now.mmio == last_.mmio &&
        now.head == last_.head && now.period == last_.period && k.last_entry == exc::SysTick &&
        k.last_entry_instructions == last_.instructions && k.last_entry_cycles >= last_.cycles)
        cycle = TickCycle{true, now.cycles - k.last_entry_cycles, now.instructions - last_.instructions};
    Result result;
    if (cycle == previous_cycle_) result = skip(cpu, limits, cycle, last_.regs);
    previous_cycle_ = cycle;
    last_ = now;
    if (result.ticks != 0) {  // the state now is the one the last replayed tick left
        last_.cycles = cpu.timebase().cycles();
        last_.instructions = cpu.instructions();
        last_.regs = replayed_to_;
    }
    return result;
}

TickReplay::Result TickReplay::skip(TickCore& cpu, const Limits& limits, const TickCycle& cycle,
                                    const WaitDetector::Registers& before_tick) {
    Result result;
    Nvic& nvic = cpu.nvic();
    SysTick& systick = cpu.systick();
    const std::uint64_t period = cpu.wait_period();
    if (period == 0 || cpu.replay_barred() || cpu.wait_polls_registers() || !systick.ticking() || nvic.nesting() != 0)
        return result;
    for (int e = 1; e < kExceptionCount; ++e)
        if (nvic.is_pending(e)) return result;
    const WaitDetector::Registers regs = cpu.loop_registers();
    if (before_tick.sp != regs.sp) return result;
    // Thread mode on the main stack, privileged, nothing masked: SysTick enters.
    if (regs.primask != 0 || regs.basepri != 0 || regs.faultmask != 0 || regs.control != 0 || (regs.xpsr & 0x1FF) != 0)
        return result;
    if (!nvic.can_preempt(exc::SysTick, Masks{})) return result;
    const std::uint32_t sp = regs.sp;
    const bool padded = nvic.stack_align_8() && (sp & 4);
    const std::uint32_t frame = sp - (padded ? 4 : 0) - 32;
    if (frame < map::kSramBase || sp > map::kSramBase + map::kSramSize) return result;
    std::uint32_t vector = 0;
    if (!cpu.peek_word(nvic.vtor() + 4u * exc::SysTick, vector) || !(vector & 1)) return result;

    const std::int64_t now = cpu.timebase().now_ns();
    const std::int64_t chain_end = now > kNever - kLongestChainNs ? kNever : now + kLongestChainNs;
    const TickBounds bounds{cpu.next_event_ns_besides_systick(), std::min(limits.stop_ns, chain_end), limits.slice_ns,
                            period, cycle.cycles};
    ThumbState at = from_loop(regs, cpu.pc());
    Replay replay(cpu, frame);
    std::uint32_t word = kNoWord, value = 0;
    std::array<std::uint32_t, 8> frame_words{};
    unsigned handler_instructions = 0;
    bool moved = false;  // the tick changes the registers at the head
    // A copy of time: the chain is worked out first.
    const std::int64_t first_wrap = systick.zero_ns(0);
    TickClock clock{cpu.timebase(), first_wrap, cpu.timebase().cycles_at(first_wrap)};
    for (std::uint64_t n = 0;;) {
        // After the first tick, which checked the loop against the real ones:
        // the ticks up to the end of the wait in one step, where proved.
        if (n == 1 && runs_ && word != kNoWord) {
            TickClock end;
            std::int64_t skipped = 0;
            const std::int64_t spacing = systick.whole_spacing_ns();
            std::uint64_t m = ticks_timing(clock, spacing, bounds, kLongestRun, end, skipped);
            TickProof run;
            CpuWaitMemory memory(cpu, frame);
            const TickWait wait{.at = at,
                                .word = word,
                                .value = value,
                                .vector = vector,
                                .frame = frame,
                                .handler_instructions = handler_instructions,
                                .pass_instructions = static_cast<unsigned>(period),
                                .moved = moved};
            if (m >= 2 && run.prove(wait, memory)) {
                if (const std::uint64_t waiting = run.ticks_waiting(m); waiting < m)
                    m = ticks_timing(clock, spacing, bounds, waiting, end, skipped);
                // The run's last tick replayed: its frame, and the registers it
                // leaves (which also checks the proof).
                const auto before_last = static_cast<std::uint32_t>(value + (m - 1) * run.step());
                const auto last = static_cast<std::uint32_t>(value + m * run.step());
                ThumbState prev = at;
                unsigned p0 = 0, h = 0, p1 = 0, p2 = 0;
                Replay r(cpu, frame);
                r.set_word(word, before_last);
                bool ok = m >= 2 && r.pass(prev, p0) && p0 == period;
                r.set_word(word, before_last);
                ok = ok && r.handler(prev, vector, regs.xpsr, padded, h) && h == handler_instructions &&
                     r.word() == word && r.value() == last;
                ThumbState after = prev;
                ok = ok && r.pass(after, p1) && p1 == period;
                ThumbState again = after;
                ok = ok && r.pass(again, p2) && p2 == period && same_registers(again, after) &&
                     same_registers(after, prev) != moved && end.wrap_ns == systick.zero_ns(n + m);
                if (ok) {
                    frame_words = r.frame_words();
                    value = last;
                    at = after;
                    clock = end;
                    result.skipped_ns += skipped;
                    result.jumps += m;
                    result.ticks += m;
                    result.run_ticks += m;
                    n += m;
                    continue;
                }
            }
        }

        // The emulator's jump from this wait to the tick, its stop, and
        // the run after the entry.
        TickClock next;
        std::int64_t skipped = 0;
        bool jumped = false;
        if (!tick_timing(clock, systick.zero_ns(n + 1), bounds, next, skipped, jumped)) break;

        // The tick itself, replayed: the handler, then the loop must settle again.
        unsigned h = 0, p1 = 0, p2 = 0;
        if (word != kNoWord) replay.set_word(word, value);
        if (!replay.handler(at, vector, regs.xpsr, padded, h)) break;
        if (n == 0)
            handler_instructions = h;
        else if (h != handler_instructions)
            break;
        ThumbState after = at;
        const std::uint32_t new_word = replay.word(), new_value = replay.value();
        if (word != kNoWord && new_word != word) break;
        if (n == 0) {
            // The last real tick, its handler left out (straight code: the same
            // instructions every time): from the registers before it, with the
            // word as it is now, the loop must come to the registers found now,
            // in the same passes as the replayed ticks. Then the cycles it took
            // are what each replayed tick takes.
            std::uint32_t now_value = 0;
            if (new_word != kNoWord && !cpu.peek_word(new_word, now_value)) break;
            Replay observed(cpu, frame);
            if (new_word != kNoWord) observed.set_word(new_word, now_value);
            ThumbState seen = from_loop(before_tick, at.r[15]);
            unsigned q1 = 0, q2 = 0;
            if (!observed.pass(seen, q1) || !same_registers(seen, at) || q1 != period) break;
            ThumbState settled = seen;
            if (!observed.pass(settled, q2) || !same_registers(settled, seen) || q2 != period) break;
            moved = !same_registers(from_loop(before_tick, at.r[15]), at);
        }
        if (!replay.pass(after, p1)) break;
        ThumbState again = after;
        if (!replay.pass(again, p2) || !same_registers(again, after) || p1 != period || p2 != period) break;
        if (same_registers(after, at) == moved) break;  // the detector would see other visits

        frame_words = replay.frame_words();
        word = new_word;
        value = new_value;
        at = after;
        result.skipped_ns += skipped;
        if (jumped) ++result.jumps;
        clock = next;
        ++result.ticks;
        ++n;
    }
    if (result.ticks == 0) return result;

    // The state the last replayed tick leaves: its frame below the stack, the
    // word, the loop's registers, time, and SysTick's flag with nothing pending.
    for (unsigned i = 0; i < 8; ++i) cpu.poke_word(frame + 4 * i, frame_words[i]);
    if (word != kNoWord) cpu.poke_word(word, value);
    WaitDetector::Registers out = regs;
    for (unsigned i = 0; i < 15; ++i) out.gpr(i) = at.r[i];
    out.xpsr = (regs.xpsr & 0x0FFFFFFFu) | at.nzcv;
    cpu.set_loop_registers(out);
    replayed_to_ = out;
    cpu.timebase().add_cycles(clock.tb.cycles() - cpu.timebase().cycles());
    cpu.count_replayed(result.ticks * cycle.instructions, result.ticks);
    cpu.sync();
    nvic.clear_pending(exc::SysTick);
    cpu.note_activity();
    return result;
}

}  // namespace waits
}  // namespace board
