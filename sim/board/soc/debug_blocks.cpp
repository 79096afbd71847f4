#include "soc/debug_blocks.hpp"

#include <cstring>

namespace board {
inline namespace soc {

using namespace dbg;

namespace {
// DEMCR: VC_CORERESET, VC_MMERR..VC_HARDERR, MON_EN..MON_REQ, TRCENA.
constexpr std::uint32_t kDemcrWritable = 0x010F07F1u;
// DWT_CTRL: CYCCNTENA..CYCEVTENA (NUMCOMP and the NO* bits read-only).
constexpr std::uint32_t kDwtCtrlWritable = 0x007F1FFFu;
// DBGMCU_CR: DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE, the DBG_*_STOP bits.
constexpr std::uint32_t kDbgmcuCrWritable = 0x001FFF27u;
}  // namespace

std::vector<std::uint8_t> system_memory_page() {
    std::vector<std::uint8_t> page(kSystemMemorySize, 0xFF);
    const std::uint32_t size_at = kFlashSizeRegister - kSystemMemoryBase;
    page[size_at] = static_cast<std::uint8_t>(kFlashKiB & 0xFF);
    page[size_at + 1] = static_cast<std::uint8_t>(kFlashKiB >> 8);
    std::memcpy(page.data() + (kUniqueId - kSystemMemoryBase), kUniqueIdWords.data(), 12);
    // Option bytes at 0x1FFFF800 (the flash programming manual, PM0075): each
    // byte, then its complement. RDP 0xA5 (no read protection), the others erased (0xFF).
    for (unsigned i = 0; i < 8; ++i) {
        page[0x800 + 2 * i] = i == 0 ? 0xA5 : 0xFF;
        page[0x800 + 2 * i + 1] = static_cast<std::uint8_t>(~page[0x800 + 2 * i]);
    }
    return page;
}

std::uint32_t DebugBlocks::cyccnt() const {
    if (!cyccnt_counting()) return cyccnt_at_start_;
    return cyccnt_at_start_ + static_cast<std::uint32_t>(timebase_.cycles() - counting_since_);
}

// CYCCNT keeps its value across a change of whether it counts.
void DebugBlocks::cyccnt_changes(const std::function<void()>& change) {
    const std::uint32_t now = cyccnt();
    change();
    cyccnt_at_start_ = now;
    counting_since_ = timebase_.cycles();
}

std::uint32_t DebugBlocks::core_debug_read(std::uint32_t offset, bool by_debugger) {
    switch (offset) {
    case DHCSR:
        if (by_debugger) return DHCSR_C_DEBUGEN;
        return debugger_attached && debugger_attached(dhcsr_reads_++) ? DHCSR_C_DEBUGEN : 0;
    case DEMCR: return demcr_;
    default: return 0;  // DCRSR is write-only; DCRDR only moves data for a debugger
    }
}

// DHCSR: C_DEBUGEN is written only through the debug port (ARMv7-M C1.6.2),
// and without it the other control bits have no effect: software writes do nothing.
void DebugBlocks::core_debug_write(std::uint32_t offset, std::uint32_t value) {
    if (offset == DEMCR) cyccnt_changes([&] { demcr_ = value & kDemcrWritable; });
}

bool DebugBlocks::read(std::uint32_t address, std::uint32_t& value, bool privileged, bool& refused) {
    refused = false;
    value = 0;
    if (address >= kDbgmcuBase && address < kDbgmcuBase + kDbgmcuSize) {
        const std::uint32_t offset = address - kDbgmcuBase;
        if (offset != DBGMCU_IDCODE && offset != DBGMCU_CR) return false;
        if (!privileged) return refused = true;
        value = offset == DBGMCU_IDCODE ? kIdcode : dbgmcu_cr_;
        return true;
    }
    const std::uint32_t offset = address - kTraceBase;
    const bool found = offset < kDwtOffset ? itm_read(offset, value) : dwt_read(offset - kDwtOffset, value);
    // Unprivileged code may read the stimulus ports (FIFOREADY); the rest of the PPB is privileged.
    if (found && !privileged && offset >= 0x80) {
        value = 0;
        refused = true;
    }
    return found;
}

bool DebugBlocks::write(std::uint32_t address, unsigned size, std::uint32_t value, bool privileged, bool& refused) {
    refused = false;
    if (address >= kDbgmcuBase && address < kDbgmcuBase + kDbgmcuSize) {
        const std::uint32_t offset = address - kDbgmcuBase;
        if (offset != DBGMCU_IDCODE && offset != DBGMCU_CR) return false;
        if (!privileged) return refused = true;
        if (offset == DBGMCU_CR) dbgmcu_cr_ = value & kDbgmcuCrWritable;
        return true;
    }
    const std::uint32_t offset = address - kTraceBase;
    if (offset < kDwtOffset) {
        std::uint32_t dummy = 0;
        if (!itm_read(offset, dummy)) return false;
        if (!privileged && offset >= 0x80) return refused = true;
        return itm_write(offset, size, value, privileged);
    }
    std::uint32_t dummy = 0;
    if (!dwt_read(offset - kDwtOffset, dummy)) return false;
    if (!privileged) return refused = true;
    return dwt_write(offset - kDwtOffset, value);
}

bool DebugBlocks::itm_read(std::uint32_t offset, std::uint32_t& value) const {
    if (offset < 0x80 && offset % 4 == 0) {
        // FIFOREADY: the FIFO always takes the next write (it drains at once).
        value = (itm_tcr_ & ITM_TCR_ITMENA) && trace_enabled() ? 1 : 0;
        return true;
    }
    switch (offset) {
    case ITM_TER: value = itm_ter_; return true;
    case ITM_TPR: value = itm_tpr_; return true;
    case ITM_TCR: value = itm_tcr_; return true;
    case ITM_LAR: value = 0; return true;                        // write-only
    case ITM_LSR: value = itm_locked_ ? 0x3 : 0x1; return true;  // SLI: lock present; SLK: locked
    default: return false;
    }
}

// The lock (ITM_LAR, Cortex-M3 TRM) guards TER, TPR and TCR; the stimulus
// ports are written whatever it says. A port writes out only with ITMENA, its
// TER bit and DEMCR.TRCENA set, and unprivileged only where TPR allows.
bool DebugBlocks::itm_write(std::uint32_t offset, unsigned size, std::uint32_t value, bool privileged) {
    if (offset < 0x80) {
        const unsigned port = offset / 4;
        const bool allowed = privileged || !((itm_tpr_ >> (port / 8)) & 1);
        if (!allowed || !trace_enabled() || !(itm_tcr_ & ITM_TCR_ITMENA) || !((itm_ter_ >> port) & 1)) return true;
        if (port == 0 && on_itm_port0) {
            std::uint8_t bytes[4];
            for (unsigned i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
            on_itm_port0(bytes, size < 4 ? size : 4);
        }
        return true;
    }
    if (offset == ITM_LAR) {
        itm_locked_ = value != kItmUnlock;
        return true;
    }
    if (itm_locked_ || !trace_enabled()) return true;
    switch (offset) {
    case ITM_TER: itm_ter_ = value; break;
    case ITM_TPR: itm_tpr_ = value & 0xF; break;
    case ITM_TCR: itm_tcr_ = value & 0x00FF031Fu; break;  // BUSY read-only
    default: break;
    }
    return true;
}

bool DebugBlocks::dwt_read(std::uint32_t offset, std::uint32_t& value) const {
    if (offset == DWT_CTRL) {
        value = dwt_ctrl_;
        return true;
    }
    if (offset == DWT_CYCCNT) {
        value = cyccnt();
        return true;
    }
    if (offset >= 0x08 && offset <= 0x1C) {  // CPICNT..FOLDCNT, PCSR: not counted
        value = 0;
        return true;
    }
    if (offset >= 0x20 && offset <= DWT_FUNCTION3 && (offset & 0xF) != 0xC) {
        value = dwt_comparators_[(offset - 0x20) / 16 * 3 + (offset & 0xF) / 4];
        return true;
    }
    return false;
}

// Without TRCENA the DWT is off (Cortex-M3 TRM 10.2.4): writes are ignored.
bool DebugBlocks::dwt_write(std::uint32_t offset, std::uint32_t value) {
    if (!trace_enabled()) return true;
    if (offset == DWT_CTRL)
        cyccnt_changes([&] { dwt_ctrl_ = (dwt_ctrl_ & ~kDwtCtrlWritable) | (value & kDwtCtrlWritable); });
    else if (offset == DWT_CYCCNT) {
        cyccnt_at_start_ = value;
        counting_since_ = timebase_.cycles();
    } else if (offset >= 0x20 && offset <= DWT_FUNCTION3 && (offset & 0xF) != 0xC)
        dwt_comparators_[(offset - 0x20) / 16 * 3 + (offset & 0xF) / 4] = value;
    return true;
}

}  // namespace soc
}  // namespace board
