#include "core/nvic.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace board {
inline namespace core {

using namespace scs;

namespace {
constexpr std::uint8_t kImplementedBits = 0xF0;      // priority bits [7:4]
constexpr std::uint32_t SHCSR_ENABLES = 0x7u << 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t ICSR_RETTOBASE = 1u << 11;
constexpr std::uint32_t kIctr = 1;                     // INTLINESNUM: 33..64 interrupt lines
constexpr std::uint32_t kVectKeyStat = 0xFA05u << 16;  // AIRCR reads it where VECTKEY is written
constexpr std::uint32_t SCR_BITS = 0x16;               // SLEEPONEXIT, SLEEPDEEP, SEVONPEND

// ARMv7-M B3.2 and B3.4, as the Cortex-M3 r1p1 of the STM32F103 resets them.
// writable: the bits a plain write stores. The set/clear pairs, the write-1-
// to-clear fault flags, AIRCR's keyed fields and the priority bytes (bits
// [7:4] of the bytes that have an exception) have write rules of their own.
constexpr RegisterRule kRegisters[] = {
    {ICTR, "ICTR", kIctr},
    {ISER, "ISER0"},
    {ISER + 4, "ISER1"},
    {ICER, "ICER0"},
    {ICER + 4, "ICER1"},
    {ISPR, "ISPR0"},
    {ISPR + 4, "ISPR1"},
    {ICPR, "ICPR0"},
    {ICPR + 4, "ICPR1"},
    {IABR, "IABR0"},
    {IABR + 4, "IABR1"},
    {IPR + 0x00, "IPR0"},
    {IPR + 0x04, "IPR1"},
    {IPR + 0x08, "IPR2"},
    {IPR + 0x0C, "IPR3"},
    {IPR + 0x10, "IPR4"},
    {IPR + 0x14, "IPR5"},
    {IPR + 0x18, "IPR6"},
    {IPR + 0x1C, "IPR7"},
    {IPR + 0x20, "IPR8"},
    {IPR + 0x24, "IPR9"},
    {IPR + 0x28, "IPR10"},
    {CPUID, "CPUID", kCpuid},
    // RETTOBASE: no exception active but the current one (none, in Thread mode).
    {ICSR, "ICSR", ICSR_RETTOBASE},
    {VTOR, "VTOR", 0, 0x3FFFFE00},  // TBLOFF, address bits [29:9]
    {AIRCR, "AIRCR", kVectKeyStat},
    {SCR, "SCR", 0, SCR_BITS},
    // STKALIGN's reset value is implementation defined: 0 on the Cortex-M3 r1p1
    // of the STM32F103 (1 from r2p0 on). The emulator resets it as that silicon
    // does, so a handler that relies on an 8-byte aligned stack without setting
    // STKALIGN fails here as it fails on the board.
    {CCR, "CCR", 0,
     CCR_NONBASETHRDENA | CCR_USERSETMPEND | CCR_UNALIGN_TRP | CCR_DIV_0_TRP | CCR_BFHFNMIGN | CCR_STKALIGN},
    {SHPR1, "SHPR1"},
    {SHPR2, "SHPR2"},
    {SHPR3, "SHPR3"},
    {SHCSR, "SHCSR", 0, SHCSR_ENABLES},  // the pending bits: write 1 pends, 0 clears
    {CFSR, "CFSR"},
    {HFSR, "HFSR"},
    {MMFAR, "MMFAR", 0, 0xFFFFFFFF},
    {BFAR, "BFAR", 0, 0xFFFFFFFF},
    {STIR, "STIR"},  // write-only
};

template <std::uint32_t Offset>
constexpr std::uint32_t kWritable = find_register(kRegisters, Offset)->writable;

constexpr bool in_irq_words(std::uint32_t offset, std::uint32_t base) { return offset >= base && offset < base + 8; }
constexpr std::uint32_t kIprEnd = IPR + 4 * ((kIrqCount + 3) / 4);
}  // namespace

RegisterTable Nvic::registers() { return kRegisters; }

void Nvic::reset() {
    // Nothing pending or active, no exception stacked, no request asserted: the
    // state that ISPR, ICPR, IABR, ICSR and SHCSR show but that no register holds.
    pending_.reset();
    active_.reset();
    stack_.clear();
    level_.reset();
    pending_signal_ = false;
    for (const RegisterRule& r : kRegisters) store(r.offset, r.reset);
    active_changed();
}

void Nvic::store(std::uint32_t offset, std::uint32_t value) {
    if (in_irq_words(offset, ISER) || in_irq_words(offset, ICER)) {
        const std::uint32_t base = offset < ICER ? ISER : ICER;
        const int first = static_cast<int>((offset - base) / 4) * 32;
        for (int i = 0; i < 32 && first + i < kIrqCount; ++i) enabled_[first + i] = (value >> i) & 1;
        return;
    }
    if (offset >= IPR && offset < kIprEnd) {
        for (int b = 0; b < 4; ++b) {
            const int irq = static_cast<int>(offset - IPR) + b;
            if (irq < kIrqCount) prio_[exc::Irq0 + irq] = static_cast<std::uint8_t>(value >> (8 * b));
        }
        return;
    }
    if (offset >= SHPR1 && offset < SHPR1 + 12) {
        for (int b = 0; b < 4; ++b) prio_[4 + (offset - SHPR1) + b] = static_cast<std::uint8_t>(value >> (8 * b));
        return;
    }
    switch (offset) {
    case VTOR: vtor_ = value; break;
    case AIRCR: prigroup_ = (value >> 8) & 7; break;
    case SCR: scr_ = value; break;
    case CCR: ccr_ = value; break;
    case SHCSR: shcsr_enables_ = value & SHCSR_ENABLES; break;
    case CFSR: cfsr_ = value; break;
    case HFSR: hfsr_ = value; break;
    case MMFAR: mmfar_ = value; break;
    case BFAR: bfar_ = value; break;
    default: break;  // constants, the exception state's views, STIR
    }
}

int Nvic::priority(int exception) const {
    switch (exception) {
    case exc::Reset: return -3;
    case exc::Nmi: return -2;
    case exc::HardFault: return -1;
    default: return prio_[exception];
    }
}

// Pre-emption uses only the group part: bits [7:PRIGROUP+1].
int Nvic::group_priority(int prio) const {
    if (prio < 0) return prio;
    const unsigned mask = (0xFFu << (prigroup_ + 1)) & 0xFF;
    return static_cast<int>(static_cast<unsigned>(prio) & mask);
}

bool Nvic::enabled_for_take(int exception) const {
    if (exception >= exc::Irq0) return enabled_[exception - exc::Irq0];
    return true;
}

// Kept for exception_to_take(), asked at every return and register access:
// changed by entry, return, a priority byte and PRIGROUP only.
void Nvic::active_changed() {
    int p = kThreadPriority;
    for (int e : stack_) p = std::min(p, group_priority(priority(e)));
    active_group_priority_ = p;
}

int Nvic::execution_priority(const Masks& masks) const {
    int p = active_group_priority_;
    if (masks.basepri & kImplementedBits) p = std::min(p, group_priority(masks.basepri & kImplementedBits));
    if (masks.primask) p = std::min(p, 0);
    if (masks.faultmask) p = std::min(p, -1);
    return p;
}

int Nvic::exception_to_take(const Masks& masks) const {
    if (pending_.none()) return 0;
    int best = 0, best_prio = 0;
    // Only the pending ones: 59 exceptions fit one word.
    static_assert(kExceptionCount <= 64);
    for (std::uint64_t left = pending_.to_ullong() & ~3ull; left != 0; left &= left - 1) {
        const int e = std::countr_zero(left);
        if (!enabled_for_take(e)) continue;
        const int p = priority(e);
        if (best == 0 || p < best_prio) {  // ties: the lower exception number
            best = e;
            best_prio = p;
        }
    }
    if (best == 0) return 0;
    return group_priority(best_prio) < execution_priority(masks) ? best : 0;
}

bool Nvic::could_preempt(const Masks& masks) const {
    const int exec = execution_priority(masks);
    if (group_priority(priority(exc::SysTick)) < exec) return true;
    for (int i = 0; i < kIrqCount; ++i)
        if (enabled_[i] && group_priority(priority(exc::Irq0 + i)) < exec) return true;
    return false;
}

bool Nvic::pending_held_by_masks(const Masks& masks) const {
    if (pending_.none() || exception_to_take(masks) != 0) return false;
    return exception_to_take(Masks{}) != 0;
}

void Nvic::set_pending(int exception) {
    if (!pending_[exception]) pending_signal_ = true;
    pending_[exception] = true;
}

void Nvic::set_irq_level(int irq, bool asserted) {
    if (irq < 0 || irq >= kIrqCount) return;
    level_[irq] = asserted;
    if (asserted && !active_[exc::Irq0 + irq]) set_pending(exc::Irq0 + irq);
}

void Nvic::activate(int exception) {
    pending_[exception] = false;
    active_[exception] = true;
    stack_.push_back(exception);
    active_group_priority_ = std::min(active_group_priority_, group_priority(priority(exception)));
}

int Nvic::deactivate_current() {
    if (stack_.empty()) return 0;
    const int e = stack_.back();
    stack_.pop_back();
    active_[e] = false;
    active_changed();
    // A level-sensitive request still asserted pends again.
    if (e >= exc::Irq0 && level_[e - exc::Irq0]) set_pending(e);
    return e;
}

int Nvic::route_fault(Fault kind, const Masks& masks) {
    int target = exc::HardFault;
    std::uint32_t enable = 0;
    switch (kind) {
    case Fault::MemManage:
        target = exc::MemManage;
        enable = 1u << 16;
        break;
    case Fault::BusFault:
        target = exc::BusFault;
        enable = 1u << 17;
        break;
    case Fault::UsageFault:
        target = exc::UsageFault;
        enable = 1u << 18;
        break;
    }
    const int exec = execution_priority(masks);
    if ((shcsr_enables_ & enable) && group_priority(priority(target)) < exec) return target;
    if (exec <= -1) return -1;  // lockup
    hfsr_ |= HFSR_FORCED;
    return exc::HardFault;
}

void Nvic::record_fault(std::uint32_t bits, std::uint32_t address) {
    cfsr_ |= bits;
    if (bits & BFARVALID) bfar_ = address;
    if (bits & MMARVALID) mmfar_ = address;
}

std::uint32_t Nvic::icsr() const {
    std::uint32_t v = static_cast<std::uint32_t>(current()) & 0x1FF;
    if (stack_.size() <= 1) v |= ICSR_RETTOBASE;
    int best = 0, best_prio = 0;
    bool irq_pending = false;
    for (int e = 2; e < kExceptionCount; ++e) {
        if (!pending_[e]) continue;
        if (e >= exc::Irq0) irq_pending = true;
        if (!enabled_for_take(e)) continue;
        if (best == 0 || priority(e) < best_prio) {
            best = e;
            best_prio = priority(e);
        }
    }
    v |= static_cast<std::uint32_t>(best) << 12;
    if (irq_pending) v |= 1u << 22;
    if (pending_[exc::SysTick]) v |= 1u << 26;
    if (pending_[exc::PendSV]) v |= 1u << 28;
    if (pending_[exc::Nmi]) v |= 1u << 31;
    return v;
}

std::uint32_t Nvic::shcsr() const {
    std::uint32_t v = shcsr_enables_;
    if (active_[exc::MemManage]) v |= 1u << 0;
    if (active_[exc::BusFault]) v |= 1u << 1;
    if (active_[exc::UsageFault]) v |= 1u << 3;
    if (active_[exc::SVCall]) v |= 1u << 7;
    if (active_[exc::DebugMon]) v |= 1u << 8;
    if (active_[exc::PendSV]) v |= 1u << 10;
    if (active_[exc::SysTick]) v |= 1u << 11;
    if (pending_[exc::UsageFault]) v |= 1u << 12;
    if (pending_[exc::MemManage]) v |= 1u << 13;
    if (pending_[exc::BusFault]) v |= 1u << 14;
    if (pending_[exc::SVCall]) v |= 1u << 15;
    return v;
}

std::uint32_t Nvic::read(std::uint32_t offset) const {
    auto irq_word = [&](const auto& bits, std::uint32_t base) {
        const int first = static_cast<int>((offset - base) / 4) * 32;
        std::uint32_t v = 0;
        for (int i = 0; i < 32 && first + i < kIrqCount; ++i)
            if (bits(first + i)) v |= 1u << i;
        return v;
    };
    if (offset >= ISER && offset < ISER + 8) return irq_word([&](int i) { return enabled_[i]; }, ISER);
    if (offset >= ICER && offset < ICER + 8) return irq_word([&](int i) { return enabled_[i]; }, ICER);
    if (offset >= ISPR && offset < ISPR + 8) return irq_word([&](int i) { return pending_[exc::Irq0 + i]; }, ISPR);
    if (offset >= ICPR && offset < ICPR + 8) return irq_word([&](int i) { return pending_[exc::Irq0 + i]; }, ICPR);
    if (offset >= IABR && offset < IABR + 8) return irq_word([&](int i) { return active_[exc::Irq0 + i]; }, IABR);
    if (offset >= IPR && offset < kIprEnd) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) {
            const int irq = static_cast<int>(offset - IPR) + b;
            if (irq < kIrqCount) v |= static_cast<std::uint32_t>(prio_[exc::Irq0 + irq]) << (8 * b);
        }
        return v;
    }
    if (offset >= SHPR1 && offset < SHPR1 + 12) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) {
            const int e = 4 + static_cast<int>(offset - SHPR1) + b;
            v |= static_cast<std::uint32_t>(prio_[e]) << (8 * b);
        }
        return v;
    }
    switch (offset) {
    case ICTR: return kIctr;
    case CPUID: return kCpuid;
    case ICSR: return icsr();
    case VTOR: return vtor_;
    case AIRCR: return kVectKeyStat | (prigroup_ << 8);
    case SCR: return scr_;
    case CCR: return ccr_;
    case SHCSR: return shcsr();
    case CFSR: return cfsr_;
    case HFSR: return hfsr_;
    case MMFAR: return mmfar_;
    case BFAR: return bfar_;
    default: return 0;
    }
}

void Nvic::write_priority_byte(int exception, std::uint8_t value) {
    // Exceptions without a configurable priority ignore the write.
    if (exception < exc::MemManage || exception >= kExceptionCount) return;
    if (exception > exc::UsageFault && exception < exc::SVCall) return;
    if (exception == 13) return;
    prio_[exception] = value & kImplementedBits;
    active_changed();
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lane_mask) {
    const std::uint32_t v = value & lane_mask;
    if (offset == ICSR) {  // first: handlers pend PendSV in a loop
        if (v & (1u << 31)) set_pending(exc::Nmi);
        if (v & (1u << 28)) set_pending(exc::PendSV);
        if (v & (1u << 27)) pending_[exc::PendSV] = false;
        if (v & (1u << 26)) set_pending(exc::SysTick);
        if (v & (1u << 25)) pending_[exc::SysTick] = false;
        return;
    }
    auto each_irq = [&](std::uint32_t base, auto action) {
        const int first = static_cast<int>((offset - base) / 4) * 32;
        for (int i = 0; i < 32 && first + i < kIrqCount; ++i)
            if (v & (1u << i)) action(first + i);
    };
    if (offset >= ISER && offset < ISER + 8)
        return each_irq(ISER, [&](int i) {
            enabled_[i] = true;
            pending_signal_ = true;
        });
    if (offset >= ICER && offset < ICER + 8) return each_irq(ICER, [&](int i) { enabled_[i] = false; });
    if (offset >= ISPR && offset < ISPR + 8) return each_irq(ISPR, [&](int i) { set_pending(exc::Irq0 + i); });
    if (offset >= ICPR && offset < ICPR + 8)
        return each_irq(ICPR, [&](int i) {
            pending_[exc::Irq0 + i] = false;
            if (level_[i] && !active_[exc::Irq0 + i]) set_pending(exc::Irq0 + i);  // still asserted
        });
    if (offset >= IPR && offset < kIprEnd) {
        for (int b = 0; b < 4; ++b) {
            if (!((lane_mask >> (8 * b)) & 0xFF)) continue;
            const int irq = static_cast<int>(offset - IPR) + b;
            if (irq < kIrqCount) write_priority_byte(exc::Irq0 + irq, static_cast<std::uint8_t>(value >> (8 * b)));
        }
        pending_signal_ = true;
        return;
    }
    if (offset >= SHPR1 && offset < SHPR1 + 12) {
        for (int b = 0; b < 4; ++b)
            if ((lane_mask >> (8 * b)) & 0xFF)
                write_priority_byte(4 + static_cast<int>(offset - SHPR1) + b,
                                    static_cast<std::uint8_t>(value >> (8 * b)));
        pending_signal_ = true;
        return;
    }
    switch (offset) {
    case VTOR: vtor_ = (vtor_ & ~lane_mask) | (v & kWritable<VTOR>); break;
    case AIRCR:
        if ((value >> 16) != 0x05FA || lane_mask != 0xFFFFFFFF) break;  // VECTKEY required
        prigroup_ = (value >> 8) & 7;
        active_changed();
        pending_signal_ = true;
        if ((value & (1u << 2)) && on_system_reset) on_system_reset();
        break;
    case SCR: scr_ = (scr_ & ~lane_mask) | (v & kWritable<SCR>); break;
    case CCR: ccr_ = (ccr_ & ~lane_mask) | (v & kWritable<CCR>); break;
    case SHCSR: {
        shcsr_enables_ = (shcsr_enables_ & ~lane_mask) | (v & kWritable<SHCSR>);
        // B3.2.13: the pending bits are read/write; writing 1 pends, 0 clears.
        static constexpr std::pair<std::uint32_t, int> kPended[] = {{1u << 12, exc::UsageFault},
                                                                    {1u << 13, exc::MemManage},
                                                                    {1u << 14, exc::BusFault},
                                                                    {1u << 15, exc::SVCall}};
        for (const auto& [bit, exception] : kPended) {
            if (!(lane_mask & bit)) continue;
            if (v & bit)
                set_pending(exception);
            else
                pending_[exception] = false;
        }
        break;
    }
    case CFSR: cfsr_ &= ~v; break;  // write 1 to clear
    case HFSR: hfsr_ &= ~v; break;
    case MMFAR: mmfar_ = (mmfar_ & ~lane_mask) | (v & kWritable<MMFAR>); break;
    case BFAR: bfar_ = (bfar_ & ~lane_mask) | (v & kWritable<BFAR>); break;
    case STIR:
        if ((v & 0x1FF) < static_cast<std::uint32_t>(kIrqCount)) set_pending(exc::Irq0 + static_cast<int>(v & 0x1FF));
        break;
    default: break;
    }
}

}  // namespace core
}  // namespace board
