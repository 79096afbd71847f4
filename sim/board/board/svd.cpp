#include "board/svd.hpp"

#include <cstdio>

namespace board {
inline namespace wiring {

namespace {

const char* svd_access(Access a) {
    switch (a) {
    case Access::ReadOnly: return "read-only";
    case Access::WriteOnly: return "write-only";
    case Access::ReadWrite:
    case Access::ReadClearByZero: break;
    }
    return "read-write";
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

struct Interrupt {
    const char* block;
    const char* name;
    int number;
    const char* description;
};
constexpr Interrupt kInterrupts[] = {
    {"RCC", "RCC", irq::RCC, "RCC global interrupt"},
    {"I2C1", "I2C1_EV", irq::I2C1_EV, "I2C1 event interrupt"},
    {"I2C1", "I2C1_ER", irq::I2C1_ER, "I2C1 error interrupt"},
    {"USART2", "USART2", irq::USART2, "USART2 global interrupt"},
};

}  // namespace

std::string svd_document(const Board& board) {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
        "  <name>STM32F103RB_veskel_fw_emu</name>\n"
        "  <version>1.0</version>\n"
        "  <description>STM32F103RB as veskel-fw-emu models it: only the blocks and registers it "
        "emulates</description>\n"
        "  <cpu>\n    <name>CM3</name>\n    <revision>r1p1</revision>\n    <endian>little</endian>\n"
        "    <mpuPresent>false</mpuPresent>\n    <fpuPresent>false</fpuPresent>\n"
        "    <nvicPrioBits>4</nvicPrioBits>\n    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n"
        "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n"
        "  <size>32</size>\n  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n"
        "  <resetMask>0xFFFFFFFF</resetMask>\n"
        "  <peripherals>\n";
    for (const BlockView& b : board.blocks()) {
        const std::string_view kind = block_kind(b.name);
        x += "    <peripheral>\n      <name>" + std::string(b.name) + "</name>\n      <description>" + b.name +
             " (modelled registers only)</description>\n      <groupName>" + std::string(kind) +
             "</groupName>\n      <baseAddress>" + hex(b.address) +
             "</baseAddress>\n      <addressBlock>\n        <offset>0x0</offset>\n        <size>0x400</size>\n"
             "        <usage>registers</usage>\n      </addressBlock>\n";
        for (const Interrupt& i : kInterrupts)
            if (std::string_view(i.block) == b.name)
                x += std::string("      <interrupt>\n        <name>") + i.name + "</name>\n        <description>" +
                     i.description + "</description>\n        <value>" + std::to_string(i.number) +
                     "</value>\n      </interrupt>\n";
        x += "      <registers>\n";
        for (const RegisterRule& r : b.model->registers()) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "0x%02X", r.offset);
            x += std::string("        <register>\n          <name>") + r.name + "</name>\n          <description>" +
                 b.name + " " + r.name + "</description>\n          <addressOffset>" + offset +
                 "</addressOffset>\n          <size>32</size>\n          <access>" +
                 svd_access(register_access(kind, r)) + "</access>\n          <resetValue>" + hex(r.reset) +
                 "</resetValue>\n          <resetMask>0xFFFFFFFF</resetMask>\n          <fields>\n";
            for (const Field& f : fields_of(kind, r)) {
                x += "            <field>\n              <name>" + f.name + "</name>\n              <description>" +
                     f.name + "</description>\n              <bitOffset>" + std::to_string(f.lsb) +
                     "</bitOffset>\n              <bitWidth>" + std::to_string(f.width) +
                     "</bitWidth>\n              <access>" + svd_access(f.access) + "</access>\n";
                if (f.access == Access::ReadClearByZero)
                    x += "              <modifiedWriteValues>zeroToClear</modifiedWriteValues>\n";
                x += "            </field>\n";
            }
            x += "          </fields>\n        </register>\n";
        }
        x += "      </registers>\n    </peripheral>\n";
    }
    return x + "  </peripherals>\n</device>\n";
}

}  // namespace wiring
}  // namespace board
