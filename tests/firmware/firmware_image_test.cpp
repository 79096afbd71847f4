// Checks on the built veskel-fw.elf with the cross binutils: vector table,
// stack, absence of heap and C library, unused driver code, footprint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kElf = VESKEL_FW_ELF;

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) out.append(chunk, n);
    return out;
}

struct Symbol {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    char type = '?';
};

struct Section {
    std::uint32_t size = 0;
    std::uint32_t address = 0;
};

class FirmwareImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(std::ifstream(kElf).good()) << kElf << " missing: build the veskel-fw-image target";

        // "addr [size] type name" per defined symbol
        std::istringstream nm(run("arm-none-eabi-nm -S --defined-only '" + kElf + "'"));
        for (std::string line; std::getline(nm, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() < 3) continue;
            Symbol s;
            s.address = static_cast<std::uint32_t>(std::stoul(f[0], nullptr, 16));
            if (f.size() >= 4) s.size = static_cast<std::uint32_t>(std::stoul(f[1], nullptr, 16));
            s.type = f[f.size() - 2][0];
            symbols().emplace(f.back(), s);
        }

        // "name size addr" per section
        std::istringstream size(run("arm-none-eabi-size -A -d '" + kElf + "'"));
        for (std::string line; std::getline(size, line);) {
            std::istringstream fields(line);
            std::string name;
            Section s;
            if (fields >> name >> s.size >> s.address) sections().emplace(name, s);
        }

        // Berkeley totals: text data bss
        std::istringstream berkeley(run("arm-none-eabi-size -B -d '" + kElf + "'"));
        std::string header;
        std::getline(berkeley, header);
        berkeley >> totals().text >> totals().data >> totals().bss;

        // Each test runs in a process of its own: the extract needs a name of its own too.
        const std::string bin = kElf + ".vectors." + std::to_string(getpid()) + ".bin";
        run("arm-none-eabi-objcopy -O binary -j .isr_vector '" + kElf + "' '" + bin + "'");
        std::ifstream in(bin, std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
            vectors().push_back(static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                                           static_cast<std::uint32_t>(bytes[i + 3]) << 24));
        std::remove(bin.c_str());
    }

    struct Totals {
        std::uint32_t text = 0, data = 0, bss = 0;
    };
    static std::map<std::string, Symbol>& symbols() {
        static std::map<std::string, Symbol> s;
        return s;
    }
    static std::map<std::string, Section>& sections() {
        static std::map<std::string, Section> s;
        return s;
    }
    static Totals& totals() {
        static Totals t;
        return t;
    }
    static std::vector<std::uint32_t>& vectors() {
        static std::vector<std::uint32_t> v;
        return v;
    }

    static const Symbol& symbol(const std::string& name) {
        const auto it = symbols().find(name);
        if (it == symbols().end()) throw std::runtime_error("symbol " + name + " not in the image");
        return it->second;
    }
    static bool has_symbol_containing(const std::string& part) {
        for (const auto& [name, s] : symbols())
            if (name.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(FirmwareImage, VectorTableHasTheCortexM3LayoutAtTheStartOfFlash) {
    ASSERT_EQ(vectors().size(), 59u);
    EXPECT_EQ(sections().at(".isr_vector").address, 0x08000000u);
    EXPECT_EQ(symbol("__Vectors").address, 0x08000000u);
    EXPECT_EQ(symbol("__Vectors_Size").address, 236u);

    EXPECT_EQ(vectors()[0], symbol("__initial_sp").address);

    // Core slots: each its own strong handler (Thumb bit set).
    const std::map<int, std::string> core = {
        {1, "Reset_Handler"},    {2, "NMI_Handler"},        {3, "HardFault_Handler"}, {4, "MemManage_Handler"},
        {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}, {11, "SVC_Handler"},      {12, "DebugMon_Handler"},
        {14, "PendSV_Handler"},  {15, "SysTick_Handler"}};
    const std::uint32_t default_handler = symbol("Default_Handler").address | 1u;
    for (const auto& [word, name] : core) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vectors()[word], symbol(name).address | 1u);
        EXPECT_EQ(symbol(name).type, 'T') << "weak default, not the handler of stm32f1xx_it";
        EXPECT_NE(vectors()[word], default_handler);
    }
    std::set<std::uint32_t> distinct;
    for (const auto& [word, name] : core) distinct.insert(vectors()[word]);
    EXPECT_EQ(distinct.size(), core.size()) << "handlers folded together";
    for (const int reserved : {7, 8, 9, 10, 13}) EXPECT_EQ(vectors()[reserved], 0u) << "word " << reserved;

    constexpr int kI2c1EventIrq = 31;
    EXPECT_EQ(symbol("I2C1_EV_IRQHandler").type, 'T');
    for (int irq = 0; irq < 43; ++irq) {
        const std::uint32_t expected =
            irq == kI2c1EventIrq ? symbol("I2C1_EV_IRQHandler").address | 1u : default_handler;
        EXPECT_EQ(vectors()[16 + irq], expected) << "IRQ " << irq;
    }
}

TEST_F(FirmwareImage, StackIs1024BytesAfterBssWithTheInitialSpOnTop) {
    const Section& stack = sections().at("STACK");
    const Section& bss = sections().at(".bss");
    EXPECT_EQ(stack.size, 1024u);
    EXPECT_EQ(symbol("__initial_sp").address, stack.address + stack.size);
    EXPECT_GE(stack.address, bss.address + bss.size);
    EXPECT_EQ(symbol("__initial_sp").address % 8, 0u);
    // Runs in 8 KiB of RAM too (QEMU's stm32vldiscovery).
    EXPECT_LE(symbol("__initial_sp").address, 0x20002000u);
}

TEST_F(FirmwareImage, HasNoHeapAndNoCLibrary) {
    for (const auto& [name, s] : sections()) EXPECT_EQ(name.find("heap"), std::string::npos) << name;
    for (const char* name : {"malloc", "_malloc_r", "free", "sbrk", "_sbrk", "_sbrk_r", "end", "__heap_start",
                             "_vfprintf_r", "_printf_r", "puts", "putchar", "_impure_ptr", "__sfp"})
        EXPECT_EQ(symbols().count(name), 0u) << name;
    // printf and fputc are the firmware's own: defined in the image, local once
    // link-time optimisation has seen every caller (fputc may be a clone).
    EXPECT_EQ(std::tolower(symbol("printf").type), 't');
    EXPECT_TRUE(has_symbol_containing("fputc"));

    // The link map names every archive member pulled in: libgcc at most.
    const std::string map_path = kElf.substr(0, kElf.rfind(".elf")) + ".map";
    std::ifstream map(map_path);
    ASSERT_TRUE(map.good()) << map_path;
    const std::string text{std::istreambuf_iterator<char>(map), {}};
    for (const char* library : {"libc.a", "libc_nano.a", "libg.a", "libg_nano.a", "libnosys.a", "libstdc++"})
        EXPECT_EQ(text.find(library), std::string::npos) << library << " linked";
}

TEST_F(FirmwareImage, LeavesOutTheDriverOperationsTheFirmwareDoesNotUse) {
    EXPECT_FALSE(has_symbol_containing("PCF8563_Set_WeekData"));
    EXPECT_FALSE(has_symbol_containing("PCF8563_CLKOUT_Disable"));
    EXPECT_TRUE(has_symbol_containing("PCF8563_IIC_Read"));  // the search itself works
}

// Link-time optimisation inlines what it can; the functions a debugger breaks
// on (and returns from with finish) must stay real calls, and the ELF carries
// the debug information that names them and their lines.
TEST_F(FirmwareImage, KeepsTheFunctionsDebuggersBreakOnAsCallsWithDebugInformation) {
    for (const char* name :
         {"PCF8563_Get_Time", "PCF8563_Get_Days", "SystemClock_Config", "HAL_Delay", "SysTick_Handler"}) {
        bool function = false;
        for (const auto& [symbol_name, s] : symbols())
            function |= symbol_name.find(name) != std::string::npos && std::tolower(s.type) == 't' && s.size > 0;
        EXPECT_TRUE(function) << name << " inlined away";
    }
    for (const char* section : {".debug_info", ".debug_line"}) EXPECT_EQ(sections().count(section), 1u) << section;
}

TEST_F(FirmwareImage, FitsTheFootprintBudget) {
    const std::uint32_t flash = totals().text + totals().data;
    const std::uint32_t ram = totals().data + totals().bss;
    std::printf("veskel-fw: flash %u bytes, RAM %u bytes (data %u, bss+stack %u)\n", flash, ram, totals().data,
                totals().bss);
    EXPECT_GT(totals().text, 236u);
    EXPECT_LE(flash, VESKEL_FW_FLASH_BUDGET);
    EXPECT_LE(ram, VESKEL_FW_RAM_BUDGET);
}

}  // namespace
