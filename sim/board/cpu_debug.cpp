// The core's side of the debugger: breakpoints and single steps through code
// hooks, watchpoints through memory hooks, and debugger access to registers
// and memory. Hooks are added only while something needs them, and the
// translation cache is flushed so that already translated blocks see them.
#include <algorithm>
#include <cstring>

#include "cpu.hpp"

namespace board {

using namespace map;

namespace {
constexpr std::uint32_t kSramBitbandBase = 0x22000000, kPeriphBitbandBase = 0x42000000;
}

// Thumb instructions in [from, to), as the block hook counts them.
std::uint32_t Cpu::thumb_instructions(std::uint64_t from, std::uint64_t to) {
    std::uint32_t count = 0;
    for (std::uint64_t at = from; at < to;) {
        std::uint8_t code[2] = {};
        if (debug_read(static_cast<std::uint32_t>(at), code, 2) != 2) break;
        const auto hw = static_cast<std::uint16_t>(code[0] | code[1] << 8);
        at += (hw >> 11) >= 0x1D ? 4 : 2;   // 0b11101, 0b11110, 0b11111: 32-bit encodings
        ++count;
    }
    return count;
}

void Cpu::set_breakpoints(const std::vector<std::uint32_t>& addresses) {
    debug_.breakpoints = addresses;
    std::sort(debug_.breakpoints.begin(), debug_.breakpoints.end());
    rebuild_debug_hooks();
}

void Cpu::set_watchpoints(const std::vector<DebugWatch>& watchpoints) {
    // The hooks point into `watches`: remove them before it changes.
    for (uc_hook h : debug_.hooks) uc_hook_del(uc_, h);
    debug_.hooks.clear();
    debug_.watches.clear();
    for (const DebugWatch& w : watchpoints) debug_.watches.push_back({this, w});
    rebuild_debug_hooks();
}

void Cpu::debug_resume(bool step) {
    debug_.stepping = step;
    debug_.started = false;
    debug_.resume_pc = pc();
    debug_.watch_hit = false;
    debug_.stop = DebugStop{};
    // The debugger may have changed anything: no loop seen before counts as a fixed point.
    board_.note_activity();
    rebuild_debug_hooks();
}

void Cpu::rebuild_debug_hooks() {
    for (uc_hook h : debug_.hooks) uc_hook_del(uc_, h);
    debug_.hooks.clear();
    uc_hook h;
    const bool everywhere = debug_.stepping || !debug_.watches.empty();
    if (everywhere) {
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_debug_code), this, 1, 0), "step hook");
        debug_.hooks.push_back(h);
    } else {
        // One narrow hook per breakpoint: code elsewhere runs as without them.
        for (std::uint32_t a : debug_.breakpoints) {
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_debug_code), this, a, a),
                  "breakpoint hook");
            debug_.hooks.push_back(h);
        }
    }
    for (WatchHook& w : debug_.watches) {
        const std::uint64_t first = w.watch.address, last = first + w.watch.length - 1;
        const int types = w.watch.access == WatchAccess::Write  ? UC_HOOK_MEM_WRITE
                          : w.watch.access == WatchAccess::Read ? UC_HOOK_MEM_READ
                                                                : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        check(uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(on_debug_access), &w, first, last), "watch hook");
        debug_.hooks.push_back(h);
    }
    // Translated blocks keep the hooks they were made with: drop those of
    // every region code can run from (a whole-cache flush costs 20 ms and more).
    check(uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize), "drop translations");
    check(uc_ctl_remove_cache(uc_, 0, kFlashSize), "drop translations");
    check(uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize), "drop translations");
}

void Cpu::on_debug_code(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    Debug& d = c.debug_;
    const auto at = static_cast<std::uint32_t>(address);
    if (d.watch_hit) {   // the previous instruction made the access: stop after it
        d.watch_hit = false;
        d.stop = d.hit;
        c.debug_halt(DebugStop::Why::Watch, at);
        return;
    }
    if (!d.started) {
        d.started = true;
        if (at == d.resume_pc) return;   // resuming from a breakpoint runs its instruction
    }
    if (d.stepping) {
        c.debug_halt(DebugStop::Why::Step, at);
        return;
    }
    if (std::binary_search(d.breakpoints.begin(), d.breakpoints.end(), at))
        c.debug_halt(DebugStop::Why::Breakpoint, at);
}

void Cpu::on_debug_access(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* watch) {
    WatchHook& w = *static_cast<WatchHook*>(watch);
    Debug& d = w.cpu->debug_;
    if (d.watch_hit) return;   // the first access of the instruction is reported
    d.watch_hit = true;
    d.hit.why = DebugStop::Why::Watch;
    d.hit.access = w.watch.access == WatchAccess::Access ? WatchAccess::Access
                   : type == UC_MEM_WRITE                ? WatchAccess::Write
                                                         : WatchAccess::Read;
    d.hit.address = std::max(static_cast<std::uint32_t>(address), w.watch.address);
}

void Cpu::debug_halt(DebugStop::Why why, std::uint32_t at) {
    // Unicorn runs an IT instruction and the ones it makes conditional as one
    // unit: a stop asked for inside comes into effect at its end, where the
    // hook is called again. The later stop is where the core is.
    if (stop_ == Stop::Debug) debug_.debt -= debug_.charged;
    debug_.charged = 0;
    debug_.stop.why = why;
    debug_.halt_pc = at;
    stop_ = Stop::Debug;
    // The block hook counted the whole block; from `at` on it has not run.
    const std::uint64_t end = debug_.block_start + debug_.block_size;
    if (at >= debug_.block_start && at < end) {
        const std::uint32_t ran = thumb_instructions(debug_.block_start, at);
        debug_.charged = debug_.block_n - std::min(ran, debug_.block_n);
        debug_.debt += debug_.charged;
    }
    uc_emu_stop(uc_);
}

bool Cpu::debug_finished_at_boundary() {
    Debug& d = debug_;
    if (d.watch_hit) {
        d.watch_hit = false;
        d.stop = d.hit;
        d.halt_pc = pc();
        return true;
    }
    if (d.stepping && d.started) {
        d.stop.why = DebugStop::Why::Step;
        d.halt_pc = pc();
        return true;
    }
    return false;
}

std::uint32_t Cpu::debug_register(int uc_id) { return reg(uc_id); }

void Cpu::set_debug_register(int uc_id, std::uint32_t value) {
    if (uc_id == UC_ARM_REG_PC) value &= ~1u;
    set_reg(uc_id, value);
    if (uc_id == UC_ARM_REG_XPSR || uc_id == UC_ARM_REG_CONTROL) refresh_mode();
    board_.note_activity();
}

// One access of 1, 2 or 4 bytes (naturally aligned) as the bus would make it.
bool Cpu::debug_access(std::uint32_t a, unsigned size, bool write, std::uint32_t& value) {
    const auto in = [&](std::uint32_t base, std::uint64_t length) { return a >= base && a - base + size <= length; };
    std::uint8_t* memory = nullptr;
    if (in(kFlashBase, kFlashSize)) memory = flash_.data() + (a - kFlashBase);
    else if (in(0, kFlashSize)) memory = flash_.data() + a;
    else if (in(kSramBase, kSramSize)) memory = sram_.data() + (a - kSramBase);
    if (memory) {
        if (!write) {
            value = 0;
            std::memcpy(&value, memory, size);
            return true;
        }
        if (a < kSramBase) return false;   // flash
        std::memcpy(memory, &value, size);
        sram_changed_ = true;
        return true;
    }
    void* self = this;
    if (in(kPeriphBase, kPeriphSize)) {
        if (write) periph_write(uc_, a - kPeriphBase, size, value, self);
        else value = static_cast<std::uint32_t>(periph_read(uc_, a - kPeriphBase, size, self));
        return true;
    }
    if (in(kScsBase, kScsSize)) {
        if (write) scs_write(uc_, a - kScsBase, size, value, self);
        else value = static_cast<std::uint32_t>(scs_read(uc_, a - kScsBase, size, self));
        return true;
    }
    if (in(kSramBitbandBase, std::uint64_t{kSramSize} * 32)) {
        if (write) sram_bitband_write(uc_, a - kSramBitbandBase, size, value, self);
        else value = static_cast<std::uint32_t>(sram_bitband_read(uc_, a - kSramBitbandBase, size, self));
        return true;
    }
    if (in(kPeriphBitbandBase, std::uint64_t{kPeriphSize} * 32)) {
        if (write) periph_bitband_write(uc_, a - kPeriphBitbandBase, size, value, self);
        else value = static_cast<std::uint32_t>(periph_bitband_read(uc_, a - kPeriphBitbandBase, size, self));
        return true;
    }
    return false;
}

namespace {
// The widest naturally aligned access at `a` that fits in `left` bytes.
unsigned access_size(std::uint64_t a, std::size_t left) {
    if (a % 4 == 0 && left >= 4) return 4;
    if (a % 2 == 0 && left >= 2) return 2;
    return 1;
}
}  // namespace

std::size_t Cpu::debug_read(std::uint32_t address, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t a = std::uint64_t{address} + done;
        if (a > 0xFFFFFFFFu) break;
        const unsigned size = access_size(a, n - done);
        std::uint32_t value = 0;
        if (!debug_access(static_cast<std::uint32_t>(a), size, false, value)) break;
        std::memcpy(out + done, &value, size);
        done += size;
    }
    return done;
}

bool Cpu::debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    // All or nothing: every byte has to be writable before the first is written.
    for (std::size_t done = 0; done < n;) {
        const std::uint64_t a = std::uint64_t{address} + done;
        if (a > 0xFFFFFFFFu) return false;
        const bool sram = a >= kSramBase && a < kSramBase + kSramSize;
        const bool registers = (a >= kPeriphBase && a < kPeriphBase + kPeriphSize) ||
                               (a >= kScsBase && a < kScsBase + kScsSize) ||
                               (a >= kSramBitbandBase && a < kSramBitbandBase + std::uint64_t{kSramSize} * 32) ||
                               (a >= kPeriphBitbandBase && a < kPeriphBitbandBase + std::uint64_t{kPeriphSize} * 32);
        if (!sram && !registers) return false;
        ++done;
    }
    for (std::size_t done = 0; done < n;) {
        const std::uint64_t a = std::uint64_t{address} + done;
        const unsigned size = access_size(a, n - done);
        std::uint32_t value = 0;
        std::memcpy(&value, data + done, size);
        debug_access(static_cast<std::uint32_t>(a), size, true, value);
        done += size;
    }
    board_.note_activity();
    return true;
}

}  // namespace board
