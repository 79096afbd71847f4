// An ARM ELF executable: loadable segments at their load (physical) addresses,
// and the symbol table for naming code addresses in diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

struct Segment {
    std::uint32_t address;          // load address (p_paddr)
    std::vector<std::uint8_t> bytes; // p_filesz bytes, then zeros up to p_memsz
};

struct Symbol {
    std::string name;
    std::uint32_t address;   // Thumb bit cleared
    std::uint32_t size;
    bool function;
};

class ElfImage {
public:
    // Throws std::runtime_error with a readable message.
    static ElfImage load(const std::string& path);

    const std::vector<Segment>& segments() const { return segments_; }
    // "name+0x1c", or "?" when no symbol covers the address.
    std::string describe(std::uint32_t address) const;
    const Symbol* symbol_at(std::uint32_t address) const;
    std::optional<std::uint32_t> address_of(const std::string& name) const;

private:
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;   // sorted by address
};

}  // namespace board
