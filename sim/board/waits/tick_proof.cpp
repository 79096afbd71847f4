#include "waits/tick_proof.hpp"

#include <algorithm>
#include <limits>

#include "core/exceptions.hpp"

namespace board {
inline namespace waits {

namespace {

constexpr unsigned kFlags = 16;  // bit of `written` for NZCV
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

// Follows each register as coef*x + c, x the word's value when the pass or the
// handler starts (c is the concrete value minus coef*x, never needed apart).
// A poisoned register holds what an earlier pass left: reading it is refused.
class AffineShadow {
public:
    enum class Flags { Constant, Affine, Unknown };
    struct Recorded {
        std::uint32_t a, b, coef_a, coef_b;
        bool carry;
        unsigned cond;
        bool taken;
    };

    AffineShadow(std::uint32_t word, bool handler) : word_(word), handler_(handler) {}

    std::array<std::uint32_t, 16> coef{};
    std::array<bool, 16> poison{};
    Flags flags = Flags::Constant;
    std::uint32_t written = 0;    // registers (bit n) and flags (bit 16) written
    std::uint32_t word_coef = 1;  // the word as the code has left it
    std::array<Recorded, TickProof::kMaxInstructions> recorded{};
    unsigned recorded_count = 0;
    Recorded source{};  // when Affine: the flags are those of source.a + source.b + source.carry

    bool load(unsigned rt, unsigned base, std::uint32_t address) {
        if (!constant(base)) return false;  // a table indexed by the word, say
        set(rt, address == word_ ? word_coef : 0);
        return true;
    }
    bool store(unsigned rt, unsigned base, std::uint32_t address) {
        if (!handler_ || !constant(base) || poison[rt] || address != word_) return false;
        word_coef = coef[rt];
        return true;
    }
    void move_imm(unsigned rd) {
        set(rd, 0);
        written |= 1u << kFlags;
        if (flags == Flags::Affine) flags = Flags::Unknown;  // N and Z constant, C and V still the word's
    }
    bool add(int rd, unsigned rn, int rm, std::uint32_t a, std::uint32_t b, bool subtract) {
        if (poison[rn] || (rm >= 0 && poison[rm])) return false;
        const std::uint32_t coef_a = coef[rn];
        std::uint32_t coef_b = rm >= 0 ? coef[rm] : 0;
        if (subtract) coef_b = 0u - coef_b;  // ~m = -m - 1
        written |= 1u << kFlags;
        if (coef_a == 0 && coef_b == 0) {
            flags = Flags::Constant;
        } else {
            flags = Flags::Affine;
            source = {a, b, coef_a, coef_b, subtract, 0, false};
        }
        if (rd >= 0) set(static_cast<unsigned>(rd), coef_a + coef_b);
        return true;
    }
    bool branch(unsigned cond, bool taken) {
        if (handler_ || flags == Flags::Unknown) return false;
        if (flags == Flags::Affine) {
            if (recorded_count == recorded.size()) return false;
            recorded[recorded_count] = source;
            recorded[recorded_count].cond = cond;
            recorded[recorded_count].taken = taken;
            ++recorded_count;
        }
        return true;
    }
    bool bx(unsigned rm) { return constant(rm); }

private:
    bool constant(unsigned r) const { return r == 15 || (!poison[r] && coef[r] == 0); }
    void set(unsigned r, std::uint32_t c) {
        coef[r] = c;
        poison[r] = false;
        written |= 1u << r;
    }
    std::uint32_t word_;
    bool handler_;
};

// The wait's memory with the word followed here.
class ProofMemory {
public:
    ProofMemory(WaitMemory& memory, std::uint32_t word, std::uint32_t value)
        : memory_(memory), word_(word), value_(value) {}
    std::uint32_t value() const { return value_; }
    bool fetch(std::uint32_t address, std::uint16_t& hw) { return memory_.fetch(address, hw); }
    bool load(std::uint32_t address, std::uint32_t& value) {
        if (address & 3) return false;
        if (address == word_) {
            value = value_;
            return true;
        }
        return memory_.load(address, value);
    }
    bool store(std::uint32_t address, std::uint32_t value) {
        if (address != word_) return false;  // the shadow has refused any other store already
        value_ = value;
        return true;
    }

private:
    WaitMemory& memory_;
    std::uint32_t word_, value_;
};

bool same_registers(const ThumbState& a, const ThumbState& b) { return a.r == b.r && a.nzcv == b.nzcv; }

// One pass from the head: back at the head after exactly `instructions`.
bool one_pass(ThumbState& s, ProofMemory& memory, AffineShadow& shadow, unsigned instructions) {
    const std::uint32_t head = s.r[15];
    for (unsigned i = 1; i <= TickProof::kMaxInstructions; ++i) {
        if (thumb_step(s, memory, shadow) != ThumbStep::Ok) return false;
        if (s.r[15] == head) return i == instructions;
    }
    return false;
}

}  // namespace

bool TickProof::prove(const TickWait& w, WaitMemory& memory) {
    condition_count_ = 0;
    step_ = 0;
    // The pass at the word's value now: back to the registers it started from
    // (the loop has settled). What it writes...
    ThumbState s = w.at;
    ProofMemory first_memory(memory, w.word, w.value);
    AffineShadow first(w.word, false);
    if (!one_pass(s, first_memory, first, w.pass_instructions) || !same_registers(s, w.at)) return false;
    // ...is what the pass before left: it must not be read before it is written.
    AffineShadow pass(w.word, false);
    for (unsigned r = 0; r < 16; ++r) pass.poison[r] = (first.written >> r) & 1;
    if ((first.written >> kFlags) & 1) pass.flags = AffineShadow::Flags::Unknown;
    s = w.at;
    ProofMemory pass_memory(memory, w.word, w.value);
    if (!one_pass(s, pass_memory, pass, w.pass_instructions) || !same_registers(s, w.at)) return false;
    for (unsigned r = 0; r < 16; ++r)
        if (pass.poison[r]) return false;

    // The handler, entered from those registers: straight code that adds a
    // constant to the word and leaves r4-r11 as they were for any word.
    ThumbState h = w.at;
    h.r[13] = w.frame;
    h.r[14] = core::EXC_RETURN_THREAD_MSP;
    h.r[15] = w.vector & ~1u;
    AffineShadow handler(w.word, true);
    for (unsigned r = 0; r < 13; ++r) handler.coef[r] = pass.coef[r];
    if (pass.flags != AffineShadow::Flags::Constant) handler.flags = AffineShadow::Flags::Unknown;
    ProofMemory handler_memory(memory, w.word, w.value);
    unsigned count = 0;
    while (h.r[15] < 0xFFFFFFE0u) {
        if (++count > kMaxInstructions || thumb_step(h, handler_memory, handler) != ThumbStep::Ok) return false;
    }
    if (count != w.handler_instructions || h.r[15] != (core::EXC_RETURN_THREAD_MSP & ~1u) || h.r[13] != w.frame ||
        handler.word_coef != 1)
        return false;
    for (unsigned r = 4; r < 12; ++r)
        if (h.r[r] != w.at.r[r] || handler.coef[r] != pass.coef[r]) return false;
    step_ = handler_memory.value() - w.value;

    // A tick changes the registers at the head exactly when the loop saw it do so.
    // (A loop that does not look at the word keeps its registers and flags.)
    bool moves = false;
    for (unsigned r = 0; r < 15; ++r) moves = moves || pass.coef[r] * step_ != 0;
    if (w.moved != moves) return false;
    if (!moves && (pass.flags == AffineShadow::Flags::Unknown ||
                   (pass.flags == AffineShadow::Flags::Affine &&
                    (pass.source.coef_a * step_ != 0 || pass.source.coef_b * step_ != 0))))
        return false;

    for (unsigned i = 0; i < pass.recorded_count; ++i) {
        const AffineShadow::Recorded& r = pass.recorded[i];
        const std::uint32_t slope_a = r.coef_a * step_, slope_b = r.coef_b * step_;
        if (slope_a != 0 && slope_b != 0) return false;
        if (slope_a == 0 && slope_b == 0) continue;  // the same outcome every tick
        Condition& c = conditions_[condition_count_++];
        c = slope_a != 0 ? Condition{r.a, slope_a, r.b, r.carry, r.cond, r.taken}
                         : Condition{r.b, slope_b, r.a, r.carry, r.cond, r.taken};
    }
    return true;
}

bool TickProof::holds(const Condition& c, std::uint64_t k) {
    const auto u = static_cast<std::uint32_t>(c.u + k * c.slope);
    std::uint32_t nzcv = 0;
    thumb_detail::add_with_carry(u, c.other, c.carry, nzcv);
    return thumb_detail::condition_holds(c.cond, nzcv) == c.taken;
}

// The flags of u + other + carry stay the same while u stays between two of
// 0, 2^31 (its unsigned and signed wraps), D, D + 1 and D + 2^31 where D is the
// u that makes the sum 0: Z holds only at D, C changes at D, N at D and
// D + 2^31, V at 2^31 and D + 2^31. Returns the ticks until u, moving by
// the slope, leaves the piece it is in.
std::uint64_t TickProof::ticks_in_piece(const Condition& c, std::uint32_t u) {
    const auto d = static_cast<std::uint32_t>(0 - (std::uint64_t{c.other} + (c.carry ? 1 : 0)));
    const std::uint32_t bounds[] = {0, 0x80000000u, d, d + 1, d + 0x80000000u};
    if (c.slope <= 0x80000000u) {  // upwards
        std::uint64_t upper = kWrap;
        for (const std::uint32_t e : bounds)
            if (e > u) upper = std::min<std::uint64_t>(upper, e);
        return (upper - u + c.slope - 1) / c.slope;
    }
    const std::uint64_t down = kWrap - c.slope;
    std::uint32_t lower = 0;
    for (const std::uint32_t e : bounds)
        if (e <= u) lower = std::max(lower, e);
    return (u - lower) / down + 1;
}

std::uint64_t TickProof::ticks_waiting(std::uint64_t limit) const {
    // Between the steps where some condition's u changes piece, every
    // condition keeps its outcome: only those steps are looked at.
    std::uint64_t k = 0;
    for (unsigned round = 0; round < 4096; ++round) {
        std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
        for (unsigned i = 0; i < condition_count_; ++i) {
            const Condition& c = conditions_[i];
            next = std::min(next, k + ticks_in_piece(c, static_cast<std::uint32_t>(c.u + k * c.slope)));
        }
        if (next > limit) return limit;
        for (unsigned i = 0; i < condition_count_; ++i)
            if (!holds(conditions_[i], next)) return next - 1;
        k = next;
    }
    return k;
}

bool tick_timing(const TickClock& now, std::int64_t next_wrap_ns, const TickBounds& b, TickClock& after,
                 std::int64_t& skipped, bool& jumped) {
    // The emulator's jump from the loop's head to the tick, in whole passes.
    if (now.wrap_ns >= b.others_ns || now.wrap_ns >= b.stop_ns) return false;
    const std::uint64_t from = now.tb.cycles(), to = now.wrap_cycles;
    Timebase at_entry = now.tb;
    if (to > from) at_entry.add_cycles((to - from + b.period - 1) / b.period * b.period);
    const std::int64_t entry_ns = at_entry.now_ns();
    if (entry_ns >= b.stop_ns || entry_ns >= b.others_ns) return false;
    // The run after the entry must find the loop again before its deadline.
    const std::int64_t slice_end = entry_ns > kNever - b.slice_ns ? kNever : entry_ns + b.slice_ns;
    const std::int64_t deadline = std::min({next_wrap_ns, b.others_ns, b.stop_ns, slice_end});
    const std::uint64_t next_wrap_cycles = at_entry.cycles_at(next_wrap_ns);
    Timebase found = at_entry;
    found.add_cycles(b.cost);
    if (found.cycles() >= (deadline == next_wrap_ns ? next_wrap_cycles : at_entry.cycles_at(deadline))) return false;
    after = TickClock{found, next_wrap_ns, next_wrap_cycles};
    skipped = entry_ns - now.tb.now_ns();
    jumped = to > from;
    return true;
}

std::uint64_t ticks_timing(const TickClock& now, std::int64_t spacing_ns, const TickBounds& b, std::uint64_t limit,
                           TickClock& after, std::int64_t& skipped) {
    // Wraps `spacing` cycles apart, and ns per cycle such that a spacing of
    // cycles is exactly spacing_ns: tick i is tick 0 moved by i spacings, in
    // cycles and in ns alike. What differs from tick to tick is only where the
    // entry falls in the loop: e_i cycles after the wrap, with
    // e_{i+1} = (e_i + cost - spacing) mod period, a cycle of at most `period` values.
    std::uint64_t spacing = 0;
    const std::uint64_t p = b.period, from = now.tb.cycles(), t0 = now.wrap_cycles;
    if (limit == 0 || spacing_ns <= 0 || p == 0 || p > TickProof::kMaxInstructions ||
        !now.tb.whole_cycles(spacing_ns, spacing) || t0 <= from || b.cost >= spacing ||
        now.tb.cycles_at(now.wrap_ns) != t0)
        return 0;
    auto ns_at = [&](std::uint64_t cycles) {
        Timebase t = now.tb;
        t.add_cycles(cycles - from);
        return t.now_ns();
    };
    const std::uint64_t e0 = (p - (t0 - from) % p) % p;
    const std::uint64_t stride = (b.cost % p + p - spacing % p) % p;
    std::array<std::uint64_t, TickProof::kMaxInstructions> cycle{};
    unsigned q = 0;
    std::uint64_t e_max = 0;
    for (std::uint64_t e = e0; q == 0 || e != e0; e = (e + stride) % p) {
        // This tick's own checks, the same wherever it falls in the chain.
        if (e + b.cost >= spacing) return 0;  // found again before the next wrap, and jumps to it
        const std::int64_t entry_ns = ns_at(t0 + e);
        if (b.slice_ns <= 0 || entry_ns > kNever / 2 - b.slice_ns) return 0;
        const std::uint64_t found = t0 + e + b.cost;
        Timebase entry = now.tb;
        entry.add_cycles(t0 + e - from);
        if (found >= entry.cycles_at(entry_ns + b.slice_ns)) return 0;
        cycle[q++] = e;
        e_max = std::max(e_max, e);
    }
    // Checks against fixed times grow with i: the latest entry in the cycle
    // bounds them all (a tick early at worst).
    const std::int64_t lim = std::min({b.others_ns, b.stop_ns, kNever / 4});
    auto count = [](std::uint64_t base, std::uint64_t bound, std::uint64_t per_tick) -> std::uint64_t {
        return base < bound ? (bound - 1 - base) / per_tick + 1 : 0;
    };
    const auto ns_per_tick = static_cast<std::uint64_t>(spacing_ns);
    std::uint64_t m = std::min(limit, count(static_cast<std::uint64_t>(std::max<std::int64_t>(now.wrap_ns, 0)),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(lim, 0)), ns_per_tick));
    m = std::min(m, count(static_cast<std::uint64_t>(std::max<std::int64_t>(ns_at(t0 + e_max), 0)),
                          static_cast<std::uint64_t>(std::max<std::int64_t>(lim, 0)), ns_per_tick));
    m = std::min(m, count(t0 + e_max + b.cost, now.tb.cycles_at(lim), spacing));
    if (m == 0) return 0;

    // Where the last tick leaves the loop, and the jumps' time: the first from
    // now, each later one from where the tick before found the loop.
    const std::uint64_t e_last = (e0 + ((m - 1) % p) * stride) % p;
    after.tb = now.tb;
    after.tb.add_cycles(t0 + (m - 1) * spacing + e_last + b.cost - from);
    after.wrap_ns = now.wrap_ns + static_cast<std::int64_t>(m * ns_per_tick);
    after.wrap_cycles = t0 + m * spacing;
    auto jump = [&](unsigned r) {  // tick r+1's jump, translated back by r spacings
        return ns_at(t0 + spacing + cycle[(r + 1) % q]) - ns_at(t0 + cycle[r] + b.cost);
    };
    std::int64_t per_cycle = 0, rest = 0;
    const std::uint64_t later = m - 1, rounds = later / q, left = later % q;
    for (unsigned r = 0; r < q; ++r) {
        per_cycle += jump(r);
        if (r < left) rest += jump(r);
    }
    skipped = ns_at(t0 + e0) - now.tb.now_ns() + static_cast<std::int64_t>(rounds) * per_cycle + rest;
    return m;
}

}  // namespace waits
}  // namespace board
