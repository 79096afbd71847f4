#include "elf_image.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace board {

namespace {
// "HAL_Delay" for "_Z9HAL_Delaym": the plain name, without the parameter list.
std::string plain_name(const std::string& symbol) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled) return symbol;
    std::string name = demangled;
    std::free(demangled);
    const auto paren = name.find('(');
    return paren == std::string::npos ? name : name.substr(0, paren);
}

template <typename T>
T at(const std::vector<std::uint8_t>& file, std::size_t offset, const std::string& what) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) throw std::runtime_error("truncated ELF: " + what);
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}
}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const auto eh = at<Elf32_Ehdr>(file, 0, "header");
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw std::runtime_error(path + " is not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw std::runtime_error(path + " is not a 32-bit little-endian ARM ELF file");
    // Entries of another size would be read at the wrong offsets.
    if ((eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr)) ||
        (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf32_Shdr)))
        throw std::runtime_error("bad header table entry size in " + path);

    ElfImage image;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = at<Elf32_Phdr>(file, eh.e_phoff + std::size_t{i} * eh.e_phentsize, "program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
            throw std::runtime_error("bad program header in " + path);
        Segment seg;
        seg.address = ph.p_paddr;
        seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        // What the loader of a real board writes is only the file part; a bss
        // segment (no file bytes) is left to the start-up code.
        if (ph.p_filesz == 0) continue;
        image.segments_.push_back(std::move(seg));
    }
    if (image.segments_.empty()) throw std::runtime_error(path + " has no loadable segment");

    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = at<Elf32_Shdr>(file, eh.e_shoff + std::size_t{i} * eh.e_shentsize, "section header");
        if (sh.sh_type != SHT_SYMTAB) continue;
        const auto strtab = at<Elf32_Shdr>(file, eh.e_shoff + std::size_t{sh.sh_link} * eh.e_shentsize, "strtab");
        for (std::size_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= std::size_t{sh.sh_offset} + sh.sh_size;
             off += sizeof(Elf32_Sym)) {
            const auto sym = at<Elf32_Sym>(file, off, "symbol");
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_name == 0) continue;
            const std::size_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file.size()) continue;
            const char* name = reinterpret_cast<const char*>(file.data() + name_at);
            const std::size_t max_len = file.size() - name_at;
            image.symbols_.push_back({plain_name(std::string(name, strnlen(name, max_len))), sym.st_value & ~1u,
                                      sym.st_size, type == STT_FUNC});
        }
    }
    std::sort(image.symbols_.begin(), image.symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return image;
}

const Symbol* ElfImage::symbol_at(std::uint32_t address) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.address > address) break;
        if (address < s.address + std::max<std::uint32_t>(s.size, 1) && (!best || s.function || !best->function))
            best = &s;
    }
    return best;
}

std::string ElfImage::describe(std::uint32_t address) const {
    const Symbol* s = symbol_at(address);
    if (!s) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "+0x%x", address - s->address);
    return s->name + text;
}

std::optional<std::uint32_t> ElfImage::address_of(const std::string& name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return s.address;
    return std::nullopt;
}

}  // namespace board
