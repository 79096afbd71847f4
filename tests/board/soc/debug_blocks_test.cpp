// CoreDebug, DWT, ITM and DBGMCU without a CPU: the debugger's bit, TRCENA's
// gating, the ITM lock and the PPB's privilege.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timebase.hpp"
#include "soc/debug_blocks.hpp"

namespace {

// CoreDebug, DWT and ITM as ARMv7-M C1 and the Cortex-M3 TRM describe them:
// DHCSR follows the debugger, TRCENA gates DWT and ITM, the ITM lock guards
// its control registers, and the PPB is privileged but for the stimulus ports.
TEST(DebugBlocks, TraceEnableLockAndPrivilege) {
    using namespace board::dbg;
    board::Timebase tb(8'000'000);
    board::DebugBlocks d(tb);
    bool attached = false, refused = false;
    std::vector<std::uint64_t> reads;  // the firmware's DHCSR reads, numbered
    d.debugger_attached = [&](std::uint64_t read) {
        reads.push_back(read);
        return attached;
    };
    std::string itm;
    d.on_itm_port0 = [&](const std::uint8_t* b, unsigned n) { itm.append(reinterpret_cast<const char*>(b), n); };
    auto rd = [&](std::uint32_t a, bool privileged = true) {
        std::uint32_t v = 0;
        EXPECT_TRUE(d.read(a, v, privileged, refused)) << std::hex << a;
        return v;
    };
    auto wr = [&](std::uint32_t a, std::uint32_t v, unsigned size = 4, bool privileged = true) {
        EXPECT_TRUE(d.write(a, size, v, privileged, refused)) << std::hex << a;
    };
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, 0u);
    attached = true;
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, DHCSR_C_DEBUGEN);
    d.core_debug_write(DHCSR, 0xA05F0000u);                      // software cannot clear C_DEBUGEN
    EXPECT_EQ(d.core_debug_read(DHCSR, true), DHCSR_C_DEBUGEN);  // the debugger's own read
    EXPECT_EQ(d.core_debug_read(DHCSR) & DHCSR_C_DEBUGEN, DHCSR_C_DEBUGEN);
    EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 1, 2}));

    const std::uint32_t cyccnt = kTraceBase + kDwtOffset + DWT_CYCCNT, ctrl = kTraceBase + kDwtOffset + DWT_CTRL;
    wr(ctrl, DWT_CTRL_CYCCNTENA);  // ignored without TRCENA
    tb.add_cycles(100);
    EXPECT_EQ(rd(cyccnt), 0u);
    d.core_debug_write(DEMCR, DEMCR_TRCENA);
    wr(ctrl, DWT_CTRL_CYCCNTENA);
    tb.add_cycles(250);
    EXPECT_EQ(rd(cyccnt), 250u);
    wr(cyccnt, 1000);
    tb.add_cycles(5);
    EXPECT_EQ(rd(cyccnt), 1005u);
    d.core_debug_write(DEMCR, 0);  // stops, keeps its value
    tb.add_cycles(5);
    EXPECT_EQ(rd(cyccnt), 1005u);
    d.core_debug_write(DEMCR, DEMCR_TRCENA);

    wr(kTraceBase + ITM_TCR, ITM_TCR_ITMENA);  // locked: ignored
    wr(kTraceBase + ITM_STIM, 'x', 1);
    EXPECT_EQ(itm, "");
    wr(kTraceBase + ITM_LAR, kItmUnlock);
    wr(kTraceBase + ITM_TCR, ITM_TCR_ITMENA);
    wr(kTraceBase + ITM_TER, 1);
    EXPECT_EQ(rd(kTraceBase + ITM_STIM) & 1, 1u);  // FIFOREADY
    wr(kTraceBase + ITM_STIM, 0x0A6B6F, 4);        // "ok\n\0"
    wr(kTraceBase + ITM_STIM + 4, 'y', 1);         // port 1 is not enabled
    wr(kTraceBase + ITM_STIM, '!', 1, false);      // TPR 0: unprivileged allowed
    EXPECT_EQ(itm, std::string("ok\n\0!", 5));
    EXPECT_FALSE(refused);
    std::uint32_t v = 0;
    EXPECT_TRUE(d.read(ctrl, v, false, refused));  // DWT: privileged only
    EXPECT_TRUE(refused);
    EXPECT_TRUE(d.write(kDbgmcuBase + DBGMCU_CR, 4, 7, false, refused));
    EXPECT_TRUE(refused);
    EXPECT_EQ(rd(kDbgmcuBase + DBGMCU_CR), 0u);
    EXPECT_EQ(rd(kDbgmcuBase + DBGMCU_IDCODE), kIdcode);
    EXPECT_FALSE(d.read(kTraceBase + kDwtOffset + 0x100, v, true, refused));  // nothing there
}

}  // namespace
