// The emulator's ELF loader on any bytes: it refuses or loads, never reads
// outside the file, and never keeps more than the board's memories.
#include <cstdint>
#include <span>
#include <stdexcept>

#include "image/elf_image.hpp"

namespace {
constexpr std::uint64_t kMemory = board::kBoardMemoryBytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const board::ElfImage image = board::ElfImage::parse(std::span(data, size), kMemory);
        std::uint64_t kept = 0;
        for (const board::Segment& s : image.segments()) {
            kept += s.bytes.size();
            (void)image.describe(s.address);
            (void)image.describe(s.address + 1);
        }
        if (kept == 0 || kept > kMemory) __builtin_trap();
        (void)image.describe(0);
        (void)image.describe(0xFFFFFFFFu);
        (void)image.address_of("main");
    } catch (const std::runtime_error&) {}
    return 0;
}
