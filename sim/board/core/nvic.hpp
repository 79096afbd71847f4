// NVIC and SCB of the Cortex-M3 as the STM32F103 implements them: 43 interrupt
// lines, 4 priority bits ([7:4]), priority grouping, the system handler
// priorities, ICSR, VTOR, AIRCR, SHCSR and the fault status registers. Which
// exception to take and when is decided here; the CPU layer does the stacking.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/register_rule.hpp"

namespace board {
inline namespace core {

namespace exc {
constexpr int Reset = 1, Nmi = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6, SVCall = 11,
              DebugMon = 12, PendSV = 14, SysTick = 15, Irq0 = 16;
}
constexpr int kIrqCount = 43;  // STM32F103xB: IRQ 0..42
constexpr int kExceptionCount = exc::Irq0 + kIrqCount;
constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

namespace scs {
// Offsets from 0xE000E000
constexpr std::uint32_t ICTR = 0x004, ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300, IPR = 0x400,
                        CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14,
                        SHPR1 = 0xD18, SHPR2 = 0xD1C, SHPR3 = 0xD20, SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C,
                        MMFAR = 0xD34, BFAR = 0xD38, STIR = 0xF00;
constexpr std::uint32_t CCR_NONBASETHRDENA = 1u << 0, CCR_USERSETMPEND = 1u << 1, CCR_UNALIGN_TRP = 1u << 3,
                        CCR_DIV_0_TRP = 1u << 4, CCR_BFHFNMIGN = 1u << 8, CCR_STKALIGN = 1u << 9;
// CFSR bits
constexpr std::uint32_t IACCVIOL = 1u << 0, DACCVIOL = 1u << 1, MMARVALID = 1u << 7, IBUSERR = 1u << 8,
                        PRECISERR = 1u << 9, UNSTKERR = 1u << 11, STKERR = 1u << 12, BFARVALID = 1u << 15,
                        UNDEFINSTR = 1u << 16, INVSTATE = 1u << 17, INVPC = 1u << 18, UNALIGNED = 1u << 24,
                        DIVBYZERO = 1u << 25;
constexpr std::uint32_t HFSR_FORCED = 1u << 30, HFSR_DEBUGEVT = 1u << 31;
}  // namespace scs

// The core's mask registers, as the CPU holds them.
struct Masks {
    bool primask = false;
    bool faultmask = false;
    std::uint8_t basepri = 0;
};

class Nvic {
public:
    Nvic() { reset(); }
    // Every register to its rule's reset value; nothing pending or active.
    void reset();
    // The registers modelled, with their reset values: the one home of those.
    static RegisterTable registers();

    // Byte lanes in lane_mask (0xFF per byte) take part in the write.
    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t lane_mask);

    // Level of a peripheral interrupt request (level-sensitive lines).
    void set_irq_level(int irq, bool asserted);
    void set_pending(int exception);
    void clear_pending(int exception) { pending_[exception] = false; }
    bool is_pending(int exception) const { return pending_[exception]; }
    bool any_pending() const { return pending_.any(); }
    bool is_active(int exception) const { return active_[exception]; }
    bool irq_enabled(int irq) const { return enabled_[irq]; }

    // The exception to take now, or 0.
    int exception_to_take(const Masks& masks) const;
    // Some exception is pending that the masks (not the active ones) hold back.
    bool pending_held_by_masks(const Masks& masks) const;
    // Anything pending that could ever be taken by this code with these masks.
    int execution_priority(const Masks& masks) const;
    int priority(int exception) const;
    // Exception n, were it pending, would pre-empt code running with these masks.
    bool can_preempt(int exception, const Masks& masks) const {
        return group_priority(priority(exception)) < execution_priority(masks);
    }
    // SysTick or an enabled interrupt line could pre-empt code running with these masks.
    bool could_preempt(const Masks& masks) const;

    void activate(int exception);  // exception entry
    int deactivate_current();      // exception return; 0 if nothing was active
    int current() const { return stack_.empty() ? 0 : stack_.back(); }
    std::size_t nesting() const { return stack_.size(); }

    enum class Fault { MemManage, BusFault, UsageFault };
    // Where a fault goes: its own handler if enabled and allowed to pre-empt,
    // else HardFault (FORCED), or -1 for lockup (a fault at priority -1 or above).
    int route_fault(Fault kind, const Masks& masks);
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t address = 0);
    void record_hardfault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }

    std::uint32_t vtor() const { return vtor_; }
    bool stack_align_8() const { return ccr_ & scs::CCR_STKALIGN; }
    // CCR.NONBASETHRDENA: an exception may return to Thread mode with others still active.
    bool nonbase_thread_enable() const { return ccr_ & scs::CCR_NONBASETHRDENA; }
    // CCR.USERSETMPEND: unprivileged code may write STIR.
    bool user_set_pending() const { return ccr_ & scs::CCR_USERSETMPEND; }
    // CCR.BFHFNMIGN: handlers at priority -1 or -2 ignore data bus faults.
    bool bus_faults_ignored_at_negative_priority() const { return ccr_ & scs::CCR_BFHFNMIGN; }
    // CCR.UNALIGN_TRP and CCR.DIV_0_TRP, as the CPU must trap for them.
    std::uint32_t ccr_traps() const { return ccr_ & (scs::CCR_UNALIGN_TRP | scs::CCR_DIV_0_TRP); }

    // Something new became pending: the CPU should look at the exceptions soon.
    bool take_pending_signal() {
        const bool had = pending_signal_;
        pending_signal_ = false;
        return had;
    }

    std::function<void()> on_system_reset;  // AIRCR.SYSRESETREQ

    template <class Io>
    void state(Io& io) {
        io("pending", pending_), io("active", active_), io("enabled", enabled_), io("level", level_), io("prio", prio_);
        io("stack", stack_), io("prigroup", prigroup_), io("vtor", vtor_), io("scr", scr_), io("ccr", ccr_);
        io("shcsr_enables", shcsr_enables_), io("cfsr", cfsr_), io("hfsr", hfsr_), io("mmfar", mmfar_);
        io("bfar", bfar_), io("pending_signal", pending_signal_), io("active_group_priority", active_group_priority_);
        if (stack_.size() > kExceptionCount) io.fail("more than one entry per exception");
        for (const int n : stack_)
            if (n <= 0 || n >= kExceptionCount) io.fail("exception " + std::to_string(n) + " does not exist");
    }

private:
    int group_priority(int prio) const;
    bool enabled_for_take(int exception) const;
    std::uint32_t icsr() const;
    std::uint32_t shcsr() const;
    // The register at offset takes value as it is, without its write rule.
    void store(std::uint32_t offset, std::uint32_t value);
    void write_priority_byte(int exception, std::uint8_t value);
    void active_changed();

    std::bitset<kExceptionCount> pending_, active_;
    std::bitset<kIrqCount> enabled_, level_;
    std::array<std::uint8_t, kExceptionCount> prio_{};
    std::vector<int> stack_;
    std::uint32_t prigroup_ = 0, vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_enables_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
    bool pending_signal_ = false;
    static constexpr int kThreadPriority = 256;
    int active_group_priority_ = kThreadPriority;  // of the active exceptions
};

}  // namespace core
}  // namespace board
