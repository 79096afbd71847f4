#include "image/elf_image.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace board {
inline namespace image {

// Bytes at an offset of the file, never past its end.
class ElfSource {
public:
    virtual ~ElfSource() = default;
    virtual std::uint64_t size() const = 0;
    // Throws "truncated ELF: what" when the file ends before offset + n.
    virtual void read(std::uint64_t offset, void* out, std::size_t n, const char* what) const = 0;

    template <typename T>
    T at(std::uint64_t offset, const char* what) const {
        T value;
        read(offset, &value, sizeof value, what);
        return value;
    }
    std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t n, const char* what) const {
        std::vector<std::uint8_t> out(n);
        read(offset, out.data(), n, what);
        return out;
    }

protected:
    bool fits(std::uint64_t offset, std::size_t n) const { return offset <= size() && size() - offset >= n; }
    [[noreturn]] static void truncated(const char* what) {
        throw std::runtime_error(std::string("truncated ELF: ") + what);
    }
};

namespace {

class MemorySource final : public ElfSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> file) : file_(file) {}
    std::uint64_t size() const override { return file_.size(); }
    void read(std::uint64_t offset, void* out, std::size_t n, const char* what) const override {
        if (!fits(offset, n)) truncated(what);
        if (n != 0) std::memcpy(out, file_.data() + offset, n);
    }

private:
    std::span<const std::uint8_t> file_;
};

class FileSource final : public ElfSource {
public:
    FileSource(int fd, std::uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, void* out, std::size_t n, const char* what) const override {
        if (!fits(offset, n)) truncated(what);
        auto* to = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
            if (got == 0) truncated(what);  // the file shrank meanwhile
            to += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::size_t>(got);
        }
    }

private:
    int fd_;
    std::uint64_t size_;
    const std::string& path_;
};

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Names longer than this are shown as they are: no real symbol comes near it.
constexpr std::size_t kMaxDemangledInput = 4096;

// Cuts `text` at the '(' that opens the parenthesised group ending at `close`.
std::size_t matching_open(std::string_view text, std::size_t close) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (text[i] == ')')
            ++depth;
        else if (text[i] == '(' && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The bytes a program header loads: [start, end) at its load address.
struct LoadRange {
    unsigned header;
    std::uint64_t start, end;
    std::string text() const {
        char t[64];
        std::snprintf(t, sizeof t, "%u (0x%08llx-0x%08llx)", header, static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end - 1));
        return t;
    }
};

// A linker never lets two loadable segments overlap; loaded anyway, the later
// one would win. Sorted by address, so that any number of them costs little:
// until one overlaps, each begins at or after the end of the one before.
void refuse_overlaps(std::vector<LoadRange> ranges, const std::string& path) {
    std::sort(ranges.begin(), ranges.end(), [](const LoadRange& a, const LoadRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const LoadRange &before = ranges[i - 1], &r = ranges[i];
        if (r.start >= before.end) continue;
        const bool in_order = before.header < r.header;  // named as the headers list them
        throw std::runtime_error("loadable segments " + (in_order ? before : r).text() + " and " +
                                 (in_order ? r : before).text() + " of " + path + " overlap");
    }
}

}  // namespace

std::string display_name(std::string_view symbol) {
    if (symbol.size() > kMaxDemangledInput) return std::string(symbol);
    const std::string raw(symbol);
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled) return raw;
    std::string name = demangled;
    std::free(demangled);
    // "f() [clone .constprop.0] [clone .isra.0]"
    for (std::size_t at; ends_with(name, "]") && (at = name.rfind(" [clone ")) != std::string::npos;) name.erase(at);
    // "S::f(int) const &": the qualifiers of a member function, then its parameters.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"})
            if (ends_with(name, q)) {
                name.erase(name.size() - q.size());
                cut = true;
            }
    }
    if (ends_with(name, ")")) {
        const std::size_t open = matching_open(name, name.size() - 1);
        if (open != std::string::npos && open > 0) name.erase(open);
    }
    return name;
}

ElfImage ElfImage::load(const std::string& path, std::uint64_t max_loadable_bytes) {
    // Looked at before it is opened: opening a FIFO or a device may block or act.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw NotARegularFile(path + " is " + file_kind(st.st_mode) + ", not an ELF file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // What was opened is what is read, even if the name was replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotARegularFile(path + " is not a regular file");
    }
    const FileSource source(fd, static_cast<std::uint64_t>(st.st_size), path);
    return read(source, max_loadable_bytes, path);
}

ElfImage ElfImage::parse(std::span<const std::uint8_t> file, std::uint64_t max_loadable_bytes,
                         const std::string& name) {
    return read(MemorySource(file), max_loadable_bytes, name);
}

ElfImage ElfImage::read(const ElfSource& file, std::uint64_t max_loadable_bytes, const std::string& path) {
    const auto eh = file.at<Elf32_Ehdr>(0, "header");
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw std::runtime_error(path + " is not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw std::runtime_error(path + " is not a 32-bit little-endian ARM ELF file");
    // Entries of another size would be read at the wrong offsets.
    if ((eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr)) ||
        (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf32_Shdr)))
        throw std::runtime_error("bad header table entry size in " + path);

    ElfImage image;
    std::uint64_t loadable = 0;
    std::vector<LoadRange> ranges;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph =
            file.at<Elf32_Phdr>(std::uint64_t{eh.e_phoff} + std::uint64_t{i} * eh.e_phentsize, "program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
            throw std::runtime_error("bad program header in " + path);
        // What a real board's loader writes is only the file part; a bss
        // segment (no file bytes) is left to the start-up code.
        if (ph.p_filesz == 0) continue;
        loadable += ph.p_filesz;
        if (loadable > max_loadable_bytes)
            throw std::runtime_error("loadable segments of " + path + " exceed the " +
                                     std::to_string(max_loadable_bytes) + " bytes of flash and SRAM");
        image.segments_.push_back({ph.p_paddr, file.bytes(ph.p_offset, ph.p_filesz, "segment")});
        ranges.push_back({i, ph.p_paddr, std::uint64_t{ph.p_paddr} + ph.p_filesz});
    }
    if (image.segments_.empty()) throw std::runtime_error(path + " has no loadable segment");
    refuse_overlaps(std::move(ranges), path);

    auto section = [&](std::uint64_t index, const char* what) {
        return file.at<Elf32_Shdr>(std::uint64_t{eh.e_shoff} + index * eh.e_shentsize, what);
    };
    auto table = [&](const Elf32_Shdr& sh, const char* what) {
        if (sh.sh_size > kMaxSymbolTableBytes)
            throw std::runtime_error(std::string(what) + " of " + path + " is larger than " +
                                     std::to_string(kMaxSymbolTableBytes) + " bytes");
        return file.bytes(sh.sh_offset, sh.sh_size, what);
    };
    // One symbol table at most, as the ELF format allows.
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = section(i, "section header");
        if (sh.sh_type != SHT_SYMTAB) continue;
        if (sh.sh_entsize != sizeof(Elf32_Sym) || sh.sh_link >= eh.e_shnum)
            throw std::runtime_error("bad symbol table header in " + path);
        const std::vector<std::uint8_t> symbols = table(sh, "symbol table");
        const std::vector<std::uint8_t> strings = table(section(sh.sh_link, "strtab"), "symbol string table");
        for (std::size_t off = 0; off + sizeof(Elf32_Sym) <= symbols.size(); off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, symbols.data() + off, sizeof sym);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_name == 0 || sym.st_name >= strings.size()) continue;
            const char* name = reinterpret_cast<const char*>(strings.data() + sym.st_name);
            image.symbols_.push_back({std::string(name, strnlen(name, strings.size() - sym.st_name)),
                                      sym.st_value & ~1u, sym.st_size, type == STT_FUNC});
        }
        break;
    }
    std::stable_sort(image.symbols_.begin(), image.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return image;
}

const Symbol* ElfImage::symbol_at(std::uint32_t address) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.address > address) break;
        if (address - s.address < std::max<std::uint32_t>(s.size, 1) && (!best || s.function || !best->function))
            best = &s;
    }
    return best;
}

std::string ElfImage::describe(std::uint32_t address) const {
    const Symbol* s = symbol_at(address);
    if (!s) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "+0x%x", address - s->address);
    return display_name(s->name) + text;
}

std::optional<std::uint32_t> ElfImage::address_of(const std::string& name) const {
    for (const auto& s : symbols_)
        if (display_name(s.name) == name) return s.address;
    return std::nullopt;
}

}  // namespace image
}  // namespace board
