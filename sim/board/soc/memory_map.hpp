// The STM32F103RB's memory map (RM0008 section 3.3, the Cortex-M3's system
// region): the one home of bases, sizes, bit-band windows, block offsets and
// IRQ numbers. The CPU's mapping, the image loader's size bound, frame memory,
// the debugger's access decode and its memory-map XML all come from here.
#pragma once

#include <cstdint>

namespace board {
inline namespace soc {
namespace map {

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 128 * 1024;
constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 20 * 1024;
constexpr std::uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x24000;
constexpr std::uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;
// Bit-band aliases: one word per bit of SRAM and of the peripheral region.
constexpr std::uint32_t kSramBitbandBase = 0x22000000, kPeriphBitbandBase = 0x42000000;
constexpr std::uint32_t kBitbandScale = 32;
// Flash and SRAM together: the most a loadable image can fill.
constexpr std::uint64_t kLoadableBytes = std::uint64_t{kFlashSize} + kSramSize;
// Flash's erase page, the block GDB is told of.
constexpr std::uint32_t kFlashPageSize = 0x400;
// System memory's last page (RM0008 3.3.3, 30.1-30.2): the flash size register
// and the unique ID (read-only); the Cortex-M3's ITM and DWT; ST's DBGMCU.
constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000, kSystemMemorySize = 0x1000;
constexpr std::uint32_t kFlashSizeRegister = 0x1FFFF7E0, kUniqueId = 0x1FFFF7E8;
constexpr std::uint32_t kTraceBase = 0xE0000000, kTraceSize = 0x2000, kDwtOffset = 0x1000;
constexpr std::uint32_t kDbgmcuBase = 0xE0042000, kDbgmcuSize = 0x1000;

// What an address range is, as the bus decodes it.
enum class Region {
    Flash,
    FlashAlias,
    Sram,
    SramBitband,
    Periph,
    PeriphBitband,
    Scs,
    SystemMemory,
    Trace,
    Dbgmcu,
    None
};

struct RegionInfo {
    Region region;
    std::uint32_t base;
    std::uint64_t size;
    bool ram;          // GDB's view: ram may be written, flash only through its interface
    bool rom = false;  // neither: read-only
};

// Lowest address first; the flash alias at 0 mirrors flash (BOOT0 = 0).
constexpr RegionInfo kRegions[] = {
    {.region = Region::FlashAlias, .base = 0, .size = kFlashSize, .ram = false},
    {.region = Region::Flash, .base = kFlashBase, .size = kFlashSize, .ram = false},
    {.region = Region::SystemMemory, .base = kSystemMemoryBase, .size = kSystemMemorySize, .ram = false, .rom = true},
    {.region = Region::Sram, .base = kSramBase, .size = kSramSize, .ram = true},
    {.region = Region::SramBitband,
     .base = kSramBitbandBase,
     .size = std::uint64_t{kSramSize} * kBitbandScale,
     .ram = true},
    {.region = Region::Periph, .base = kPeriphBase, .size = kPeriphSize, .ram = true},
    {.region = Region::PeriphBitband,
     .base = kPeriphBitbandBase,
     .size = std::uint64_t{kPeriphSize} * kBitbandScale,
     .ram = true},
    {.region = Region::Trace, .base = kTraceBase, .size = kTraceSize, .ram = true},
    {.region = Region::Scs, .base = kScsBase, .size = kScsSize, .ram = true},
    {.region = Region::Dbgmcu, .base = kDbgmcuBase, .size = kDbgmcuSize, .ram = true},
};

// The region holding all of [address, address + size), in 64 bits so that a
// range past 2^32 holds nothing; Region::None when no region holds it whole.
constexpr Region region_of(std::uint64_t address, std::uint64_t size = 1) {
    for (const RegionInfo& r : kRegions)
        if (address >= r.base && address + size <= r.base + r.size) return r.region;
    return Region::None;
}
constexpr const RegionInfo& region_info(Region region) {
    for (const RegionInfo& r : kRegions)
        if (r.region == region) return r;
    return kRegions[0];
}
constexpr bool in_flash(std::uint64_t address, std::uint64_t size = 1) {
    const Region r = region_of(address, size);
    return r == Region::Flash || r == Region::FlashAlias;
}

// Blocks' offsets in the peripheral region, each kBlockSize long.
namespace periph {
constexpr std::uint32_t kUsart2 = 0x4400, kI2c1 = 0x5400, kAfio = 0x10000, kGpioA = 0x10800, kGpioB = 0x10C00,
                        kGpioC = 0x11000, kGpioD = 0x11400, kRcc = 0x21000, kFlash = 0x22000;
constexpr std::uint32_t kBlockSize = 0x400;
}  // namespace periph
// Blocks' offsets in the system control space.
constexpr std::uint32_t kSysTickOffset = 0x010, kSysTickSize = 0x10;
constexpr bool in_systick(std::uint64_t offset) {
    return offset >= kSysTickOffset && offset < kSysTickOffset + kSysTickSize;
}

}  // namespace map
}  // namespace soc
}  // namespace board

// Interrupt numbers the board wires.
namespace board {
inline namespace soc {
namespace irq {
constexpr int RCC = 5, I2C1_EV = 31, I2C1_ER = 32, USART2 = 38;
}  // namespace irq
}  // namespace soc
}  // namespace board
