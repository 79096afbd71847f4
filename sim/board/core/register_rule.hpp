// A register's rule as the reference manual gives it: reset value and access.
// The peripherals and the system control space both keep their tables in it.
#pragma once

#include <cstdint>
#include <span>

namespace board {
inline namespace core {

// One register as the reference manual defines it: its reset value, the bits
// software writes (rw), and the rc_w0 bits (a 0 clears, a 1 leaves them).
struct RegisterRule {
    std::uint32_t offset;
    const char* name;
    std::uint32_t reset = 0;
    std::uint32_t writable = 0;
    std::uint32_t clear_by_zero = 0;

    // The register after `value` is written over `old`; other bits keep their state.
    constexpr std::uint32_t written(std::uint32_t old, std::uint32_t value) const {
        const std::uint32_t kept = old & ~writable & ~clear_by_zero;
        return kept | (value & writable) | (old & clear_by_zero & value);
    }
};
using RegisterTable = std::span<const RegisterRule>;

// The rule for offset; nullptr where the block has no register.
constexpr const RegisterRule* find_register(RegisterTable table, std::uint32_t offset) {
    for (const RegisterRule& r : table)
        if (r.offset == offset) return &r;
    return nullptr;
}

}  // namespace core
}  // namespace board
