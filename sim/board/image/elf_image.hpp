// An ARM ELF executable: loadable segments at their load (physical) addresses,
// and the symbol table for naming code addresses in diagnostics.
//
// What is read of a file is bounded, whatever its size: the ELF header first,
// then the program and section header tables, the file bytes of the loadable
// segments (together at most the loadable limit the caller gives: the board's
// flash and SRAM), and one symbol table with its string table, each at most
// kMaxSymbolTableBytes. Debug sections and everything else are never read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "soc/memory_map.hpp"

namespace board {
inline namespace image {

struct Segment {
    std::uint32_t address;            // load address (p_paddr)
    std::vector<std::uint8_t> bytes;  // p_filesz bytes, then zeros up to p_memsz
};

struct Symbol {
    std::string name;       // as in the file (mangled)
    std::uint32_t address;  // Thumb bit cleared
    std::uint32_t size;
    bool function;
};

// The path names something that is not a regular file (a FIFO, a device, a
// folder): refused before anything is read from it.
class NotARegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::uint32_t kMaxSymbolTableBytes = 4u << 20;
// Flash and SRAM of the STM32F103RB.
constexpr std::uint64_t kBoardMemoryBytes = map::kLoadableBytes;

class ElfSource;  // the file's bytes, in elf_image.cpp

class ElfImage {
public:
    // Throws NotARegularFile, or std::runtime_error with a readable message.
    static ElfImage load(const std::string& path, std::uint64_t max_loadable_bytes = kBoardMemoryBytes);
    // The same for a file already in memory; `name` appears in the messages.
    static ElfImage parse(std::span<const std::uint8_t> file, std::uint64_t max_loadable_bytes = kBoardMemoryBytes,
                          const std::string& name = "image");

    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // "name+0x1c", or "?" when no symbol covers the address.
    std::string describe(std::uint32_t address) const;
    const Symbol* symbol_at(std::uint32_t address) const;
    // By the name describe() shows.
    std::optional<std::uint32_t> address_of(const std::string& name) const;

private:
    static ElfImage read(const ElfSource& source, std::uint64_t max_loadable_bytes, const std::string& name);

    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
};

// The name a person reads for a symbol: demangled, without the parameter list,
// cv and reference qualifiers or GCC's "[clone .constprop.0]" suffixes;
// "(anonymous namespace)::wait_sr1" for _ZN12_GLOBAL__N_18wait_sr1ERKNS_8TransferEm.
std::string display_name(std::string_view symbol);

}  // namespace image
}  // namespace board
