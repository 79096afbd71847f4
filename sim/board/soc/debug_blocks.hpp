// The system and debug blocks firmware reads besides the peripherals: the
// system memory page with the flash size and the unique ID (RM0008 30.1,
// 30.2), DBGMCU (RM0008 31.16), and the Cortex-M3's ITM, DWT and CoreDebug
// (ARMv7-M C1; Cortex-M3 TRM 8, 10). Debug registers are reset by power-on
// only, so a system reset leaves them as they are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/timebase.hpp"
#include "soc/memory_map.hpp"

namespace board {
inline namespace soc {

namespace dbg {
using map::kDbgmcuBase, map::kDbgmcuSize, map::kDwtOffset, map::kFlashSizeRegister, map::kSystemMemoryBase,
    map::kSystemMemorySize, map::kTraceBase, map::kTraceSize, map::kUniqueId;
constexpr std::uint16_t kFlashKiB = 128;  // STM32F103RB
// A made-up 96-bit ID in the layout of RM0008 30.2 (X, Y, wafer, lot).
constexpr std::array<std::uint32_t, 3> kUniqueIdWords = {0x00470032u, 0x3136510Fu, 0x38373436u};

// DBGMCU_IDCODE: REV_ID 0x2003 (revision Y, 1, 2 or X of a medium-density part), DEV_ID 0x410.
constexpr std::uint32_t kIdcode = 0x20036410u;
constexpr std::uint32_t DBGMCU_IDCODE = 0x0, DBGMCU_CR = 0x4;

// CoreDebug, in the System Control Space (offsets from 0xE000E000).
constexpr std::uint32_t DHCSR = 0xDF0, DCRSR = 0xDF4, DCRDR = 0xDF8, DEMCR = 0xDFC;
constexpr std::uint32_t DHCSR_C_DEBUGEN = 1u << 0, DEMCR_TRCENA = 1u << 24;
// ITM (offsets from 0xE0000000)
constexpr std::uint32_t ITM_STIM = 0x000, ITM_TER = 0xE00, ITM_TPR = 0xE40, ITM_TCR = 0xE80, ITM_LAR = 0xFB0,
                        ITM_LSR = 0xFB4;
constexpr std::uint32_t ITM_TCR_ITMENA = 1u << 0, kItmUnlock = 0xC5ACCE55u;
// DWT (offsets from 0xE0001000)
constexpr std::uint32_t DWT_CTRL = 0x00, DWT_CYCCNT = 0x04, DWT_FUNCTION3 = 0x58;
constexpr std::uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
}  // namespace dbg

// The read-only page at 0x1FFFF000: bootloader area erased (0xFF), the flash
// size, the unique ID, and option bytes as a part leaves the factory.
std::vector<std::uint8_t> system_memory_page();

class DebugBlocks {
public:
    explicit DebugBlocks(const Timebase& timebase) : timebase_(timebase) {}

    // One access to ITM, DWT or DBGMCU (by address) or to CoreDebug (by SCS
    // offset). false: no register there. An unprivileged access that the
    // block refuses sets `refused` (a BusFault; a write has no effect).
    bool read(std::uint32_t address, std::uint32_t& value, bool privileged, bool& refused);
    bool write(std::uint32_t address, unsigned size, std::uint32_t value, bool privileged, bool& refused);
    static bool is_core_debug(std::uint32_t scs_offset) { return scs_offset >= dbg::DHCSR && scs_offset <= dbg::DEMCR; }
    // by_debugger: the debugger's own read (it sees itself attached), not counted.
    std::uint32_t core_debug_read(std::uint32_t scs_offset, bool by_debugger = false);
    void core_debug_write(std::uint32_t scs_offset, std::uint32_t value);

    bool trace_enabled() const { return demcr_ & dbg::DEMCR_TRCENA; }
    std::uint32_t cyccnt() const;

    // The bytes written to ITM stimulus port 0, as an SWO viewer shows them.
    std::function<void(const std::uint8_t* bytes, unsigned count)> on_itm_port0;
    // A debugger is connected (DHCSR.C_DEBUGEN), as the firmware's DHCSR read
    // number `read` (counted from power-on, 0 first) sees it: a run put back
    // reads what it read the first time (the run's record, time/snapshot.hpp).
    std::function<bool(std::uint64_t read)> debugger_attached;

    // Debugger and output callbacks are the run's, not state.
    template <class Io>
    void state(Io& io) {
        io("demcr", demcr_), io("dbgmcu_cr", dbgmcu_cr_), io("itm_ter", itm_ter_), io("itm_tpr", itm_tpr_);
        io("itm_tcr", itm_tcr_), io("itm_locked", itm_locked_), io("dwt_ctrl", dwt_ctrl_);
        io("cyccnt_at_start", cyccnt_at_start_), io("counting_since", counting_since_);
        io("dwt_comparators", dwt_comparators_), io("dhcsr_reads", dhcsr_reads_);
    }

private:
    bool itm_read(std::uint32_t offset, std::uint32_t& value) const;
    bool itm_write(std::uint32_t offset, unsigned size, std::uint32_t value, bool privileged);
    bool dwt_read(std::uint32_t offset, std::uint32_t& value) const;
    bool dwt_write(std::uint32_t offset, std::uint32_t value);
    bool cyccnt_counting() const { return trace_enabled() && (dwt_ctrl_ & dbg::DWT_CTRL_CYCCNTENA); }
    void cyccnt_changes(const std::function<void()>& change);

    const Timebase& timebase_;
    std::uint32_t demcr_ = 0, dbgmcu_cr_ = 0;
    std::uint32_t itm_ter_ = 0, itm_tpr_ = 0, itm_tcr_ = 0;
    bool itm_locked_ = true;
    std::uint32_t dwt_ctrl_ = 0x40000000u;             // NUMCOMP 4
    std::uint32_t cyccnt_at_start_ = 0;                // CYCCNT when it last started counting, or its value stopped
    std::uint64_t counting_since_ = 0;                 // the timebase's cycle count then
    std::array<std::uint32_t, 12> dwt_comparators_{};  // COMP, MASK, FUNCTION of 0..3
    std::uint64_t dhcsr_reads_ = 0;                    // by the firmware
};

}  // namespace soc
}  // namespace board
