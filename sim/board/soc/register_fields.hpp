// The fields of every modelled register, named as the reference manual (RM0008)
// names them, beside the rule tables that give each register's offset, reset
// value and writable bits. The debugger's register view (`monitor reg`) and the
// SVD file both come from these two.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "soc/peripheral.hpp"

namespace board {
inline namespace soc {

enum class Access { ReadOnly, WriteOnly, ReadWrite, ReadClearByZero };

struct Field {
    std::string name;
    unsigned lsb;
    unsigned width;
    Access access;
};

// The block kind a block's name belongs to: "GPIOC" -> "GPIO", "I2C1" -> "I2C".
std::string_view block_kind(std::string_view block_name);
// The register's fields, each with its access from the rule (writable bits,
// rc_w0 bits) unless the manual makes it write-only; empty if none are named.
std::vector<Field> fields_of(std::string_view block_kind, const RegisterRule& rule);
// The register's own access, from its fields.
Access register_access(std::string_view block_kind, const RegisterRule& rule);

// One block of the board as the bus sees it.
struct BlockView {
    const char* name;
    std::uint32_t address;
    Peripheral* model;
    bool clocked;  // an unclocked block reads as 0 on the bus
};

// `monitor reg BLOCK`: every register with its address, value and fields
// (values from Peripheral::peek, so without a read's side effects).
std::string describe_block(const BlockView& block);

}  // namespace soc
}  // namespace board
