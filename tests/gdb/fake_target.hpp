// A debug target without a CPU: registers in an array, 256 bytes of read-only
// "flash" at 0x08000000 and 256 bytes of RAM at 0x20000000, and a record of
// what the server asked for.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/gdb_server.hpp"

namespace gdbtest {

class FakeTarget final : public gdb::DebugTarget {
public:
    static constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 0x100;

    FakeTarget() {
        for (std::uint32_t i = 0; i < kSize; ++i) flash[i] = static_cast<std::uint8_t>(i);
        for (int r = 0; r < gdb::kRegCount; ++r)
            regs[static_cast<std::size_t>(r)] = 0x1000u * static_cast<unsigned>(r) + 1;
    }

    std::uint32_t read_register(int reg) override { return regs.at(static_cast<std::size_t>(reg)); }
    void write_register(int reg, std::uint32_t value) override { regs.at(static_cast<std::size_t>(reg)) = value; }

    std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) override {
        std::size_t i = 0;
        for (; i < n; ++i) {
            const std::uint8_t* byte = locate(address + static_cast<std::uint32_t>(i));
            if (!byte) break;
            out[i] = *byte;
        }
        return i;
    }
    bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) override {
        if (address < kRam || std::uint64_t{address} + n > std::uint64_t{kRam} + kSize) return false;
        std::memcpy(ram.data() + (address - kRam), data, n);
        return true;
    }
    void set_breakpoints(const std::vector<std::uint32_t>& addresses) override { breakpoints = addresses; }
    void set_watchpoints(const std::vector<gdb::Watchpoint>& w) override { watchpoints = w; }
    void resume(bool step) override { resumes.push_back(step ? 's' : 'c'); }
    void halt() override { ++halts; }
    void reset() override { ++resets; }
    bool can_reverse() override { return reversible; }
    void reverse(bool step) override { reverses += step ? 's' : 'c'; }
    std::string stats() override { return "fake: 42 instructions\n"; }
    std::string describe_registers(std::string_view block) override {
        return "registers of '" + std::string(block) + "'\n";
    }
    std::string describe_chip() override { return "chip: 16 registers\n"; }
    // Flash programming as real flash does it: pages of 16 bytes erased to
    // 0xFF, only erased bytes programmed.
    bool flash_erase(std::uint32_t address, std::uint32_t length) override {
        if (address < kFlash || std::uint64_t{address} + length > std::uint64_t{kFlash} + kSize) return false;
        std::memset(flash.data() + (address - kFlash), 0xFF, length);
        flash_log += "E";
        return true;
    }
    bool flash_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) override {
        if (address < kFlash || std::uint64_t{address} + n > std::uint64_t{kFlash} + kSize) return false;
        std::memcpy(flash.data() + (address - kFlash), data, n);
        flash_log += "W";
        return true;
    }
    void flash_done() override { flash_log += "D"; }
    bool in_flash(std::uint32_t address, std::size_t n) override {
        return address >= kFlash && std::uint64_t{address} + n <= std::uint64_t{kFlash} + kSize;
    }
    std::string memory_map_xml() override {
        return "<memory-map><memory type=\"ram\" start=\"0x20000000\" length=\"0x100\"/></memory-map>";
    }

    std::array<std::uint32_t, gdb::kRegCount> regs{};
    std::array<std::uint8_t, kSize> flash{};
    std::array<std::uint8_t, kSize> ram{};
    std::vector<std::uint32_t> breakpoints;
    std::vector<gdb::Watchpoint> watchpoints;
    std::string resumes;
    std::string flash_log;
    bool reversible = false;
    std::string reverses;
    int halts = 0, resets = 0;

private:
    std::uint8_t* locate(std::uint32_t a) {
        if (a >= kFlash && a - kFlash < kSize) return &flash[a - kFlash];
        if (a >= kRam && a - kRam < kSize) return &ram[a - kRam];
        return nullptr;
    }
};

}  // namespace gdbtest
