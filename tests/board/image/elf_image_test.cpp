// The image loader on its own: names as a person reads them, and the bounds
// on what it reads, on images built here byte by byte and on the real image.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/elf_image.hpp"

namespace {

using board::ElfImage;

TEST(BoardElfImage, SymbolNamesAsAPersonReadsThem) {
    const struct {
        const char* symbol;
        const char* shown;
    } cases[] = {
        {"main", "main"},
        {"_Z9HAL_Delaym", "HAL_Delay"},
        {"_ZN12_GLOBAL__N_18wait_sr1ERKNS_8TransferEm", "(anonymous namespace)::wait_sr1"},
        {"_ZN12_GLOBAL__N_113tick_priorityE", "(anonymous namespace)::tick_priority"},
        {"_ZN12_GLOBAL__N_14failERKNS_8TransferENS_4StepEt.constprop.0", "(anonymous namespace)::fail"},
        {"_ZN12_GLOBAL__N_16modifyEhhh.isra.0.constprop.0", "(anonymous namespace)::modify"},
        {"_ZNK5board3Bus4readEj", "board::Bus::read"},
        {"_ZNKR5board3Bus4sizeEv", "board::Bus::size"},
        {"_ZN5board3BusclEi", "board::Bus::operator()"},
        {"_ZN5board3Bus5applyEPFviE", "board::Bus::apply"},
        {"_Zgarbage", "_Zgarbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(board::display_name(c.symbol), c.shown);
    }
    const std::string huge = "_Z" + std::string(5000, '9');
    EXPECT_EQ(board::display_name(huge), huge);
}

#ifdef VESKEL_FW_ELF_FOR_TESTS
// The stop line names the firmware's functions of anonymous namespaces in full.
TEST(BoardElfImage, AnonymousNamespaceFunctionsOfTheFirmware) {
    const ElfImage image = ElfImage::load(VESKEL_FW_ELF_FOR_TESTS);
    int seen = 0;
    for (const board::Symbol& s : image.symbols()) {
        if (!s.function || s.name.rfind("_ZN12_GLOBAL__N_1", 0) != 0 || s.size < 4) continue;
        SCOPED_TRACE(s.name);
        ++seen;
        const std::string shown = image.describe(s.address + 2);
        EXPECT_EQ(shown.rfind("(anonymous namespace)::", 0), 0u) << shown;
        EXPECT_EQ(shown.find('(', 1), std::string::npos) << shown;
        EXPECT_EQ(shown.substr(shown.size() - 4), "+0x2") << shown;
    }
    EXPECT_GT(seen, 0) << "the firmware has no function in an anonymous namespace any more";
}
#endif

// A little-endian ARM executable: one loadable segment of `load_bytes` at
// flash, and a symbol table whose header claims `symtab_bytes`. Laid out as
// header, program header, segment, two symbols, their names, three section headers.
std::vector<std::uint8_t> build_elf(std::uint32_t load_bytes, std::uint32_t symtab_bytes = 0) {
    const char strings[] = "\0Reset_Handler";
    const std::uint32_t load_at = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
    const std::uint32_t sym_at = load_at + load_bytes;
    const std::uint32_t str_at = sym_at + 2 * sizeof(Elf32_Sym);
    const std::uint32_t sh_at = str_at + sizeof strings;
    Elf32_Shdr sh[3]{};
    std::vector<std::uint8_t> file(symtab_bytes != 0 ? sh_at + sizeof sh : sym_at, 0xA5);

    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_machine = EM_ARM;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = load_at;
    ph.p_paddr = 0x08000000;
    ph.p_filesz = ph.p_memsz = load_bytes;
    if (symtab_bytes != 0) {
        Elf32_Sym sym[2]{};  // the null symbol, then Reset_Handler
        sym[1].st_name = 1;
        sym[1].st_value = 0x08000001;
        sym[1].st_size = 4;
        sym[1].st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
        std::memcpy(file.data() + sym_at, sym, sizeof sym);
        std::memcpy(file.data() + str_at, strings, sizeof strings);
        sh[1].sh_type = SHT_SYMTAB;
        sh[1].sh_offset = sym_at;
        sh[1].sh_size = symtab_bytes;
        sh[1].sh_entsize = sizeof(Elf32_Sym);
        sh[1].sh_link = 2;
        sh[2].sh_type = SHT_STRTAB;
        sh[2].sh_offset = str_at;
        sh[2].sh_size = sizeof strings;
        std::memcpy(file.data() + sh_at, sh, sizeof sh);
        eh.e_shoff = sh_at;
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = 3;
    }
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    return file;
}

TEST(BoardElfImage, ReadsOnlyWhatFitsTheBoardAndASaneSymbolTable) {
    constexpr std::uint64_t kMemory = board::kBoardMemoryBytes;
    const ElfImage full = ElfImage::parse(build_elf(kMemory, 2 * sizeof(Elf32_Sym)), kMemory);
    ASSERT_EQ(full.segments().size(), 1u);
    EXPECT_EQ(full.segments()[0].bytes.size(), kMemory);
    EXPECT_EQ(full.describe(0x08000002), "Reset_Handler+0x2");

    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* message;
    } refused[] = {
        {"one byte more than flash and SRAM", build_elf(kMemory + 1), "exceed the 151552 bytes of flash and SRAM"},
        {"symbol table over the limit", build_elf(16, board::kMaxSymbolTableBytes + 16),
         "symbol table of image is larger than 4194304 bytes"},
        {"symbol table at the limit, past the end", build_elf(16, board::kMaxSymbolTableBytes),
         "truncated ELF: symbol table"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            ElfImage::parse(c.file, kMemory);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Program headers for `segments` (load address, bytes in the file, bytes in
// memory), their bytes one after another in the file.
struct SegmentSpec {
    std::uint32_t address, file_bytes, memory_bytes;
};
std::vector<std::uint8_t> elf_with_segments(const std::vector<SegmentSpec>& segments) {
    std::vector<std::uint8_t> file = build_elf(0);
    file.resize(sizeof(Elf32_Ehdr));
    auto* eh = reinterpret_cast<Elf32_Ehdr*>(file.data());
    eh->e_phnum = static_cast<Elf32_Half>(segments.size());
    std::uint32_t data_at = static_cast<std::uint32_t>(sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr));
    for (const SegmentSpec& s : segments) {
        Elf32_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_offset = data_at;
        ph.p_paddr = ph.p_vaddr = s.address;
        ph.p_filesz = s.file_bytes;
        ph.p_memsz = s.memory_bytes;
        data_at += s.file_bytes;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ph);
        file.insert(file.end(), bytes, bytes + sizeof ph);
    }
    file.resize(data_at, 0x5A);
    return file;
}

// What a linker makes loads; segments whose bytes overlap are refused, both named.
TEST(BoardElfImage, OverlappingSegmentsAreRefusedNamingBoth) {
    const struct {
        const char* name;
        std::vector<SegmentSpec> segments;
        const char* message;  // nullptr: loads
    } cases[] = {
        {"code, data after it, bss in SRAM",
         {{0x08000000, 0x100, 0x100}, {0x08000100, 0x10, 0x10}, {0x20000000, 0, 0x40}},
         nullptr},
        {"bss over the data's load address (nothing of it is loaded)",
         {{0x08000000, 0x100, 0x100}, {0x08000080, 0, 0x40}},
         nullptr},
        {"the second inside the first",
         {{0x08000000, 0x100, 0x100}, {0x08000080, 0x10, 0x10}},
         "loadable segments 0 (0x08000000-0x080000ff) and 1 (0x08000080-0x0800008f) of image overlap"},
        {"one byte in common",
         {{0x08000000, 0x100, 0x100}, {0x080000ff, 0x10, 0x10}},
         "loadable segments 0 (0x08000000-0x080000ff) and 1 (0x080000ff-0x0800010e) of image overlap"},
        {"listed after the one it overlaps, at a lower address",
         {{0x20000000, 0x10, 0x10}, {0x08000100, 0x10, 0x10}, {0x08000000, 0x101, 0x101}},
         "loadable segments 1 (0x08000100-0x0800010f) and 2 (0x08000000-0x08000100) of image overlap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = elf_with_segments(c.segments);
        try {
            const ElfImage image = ElfImage::parse(file, board::kBoardMemoryBytes);
            EXPECT_EQ(c.message, nullptr) << "loaded";
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
