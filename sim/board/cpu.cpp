#include "cpu.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace board {

using namespace map;

namespace {
constexpr unsigned kQuietBlocks = 8;     // blocks without activity before looking for a fixed point
constexpr unsigned kRearmBlocks = 64;    // give up on a loop head that is not coming back
constexpr std::uint32_t kSramBitbandBase = 0x22000000, kPeriphBitbandBase = 0x42000000;

constexpr int kFpRegIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
                             UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
                             UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                             UC_ARM_REG_CONTROL};

const char* fault_name(int kind) {
    static const char* names[] = {"read-unmapped",  "write-unmapped", "fetch-unmapped", "write-flash",
                                  "protection",     "undefined-instruction", "execute-never", "breakpoint",
                                  "invalid-exception-return", "invalid-vector", "flash-wait-states",
                                  "stacking-error"};
    return names[kind];
}

bool in_flash(std::uint64_t a) {
    return (a >= kFlashBase && a < kFlashBase + kFlashSize) || a < kFlashSize;
}
}  // namespace

void Cpu::check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

Cpu::Cpu(Board& board, const ElfImage& image, veskel::Trace* trace)
    : board_(board), image_(image), trace_(trace), flash_(kFlashSize, 0xFF), sram_(kSramSize, 0),
      block_cache_(kFlashSize / 2, 0) {
    for (const Segment& seg : image.segments()) {
        const std::uint64_t end = std::uint64_t{seg.address} + seg.bytes.size();
        if (seg.address >= kFlashBase && end <= kFlashBase + kFlashSize)
            std::memcpy(flash_.data() + (seg.address - kFlashBase), seg.bytes.data(), seg.bytes.size());
        else if (seg.address >= kSramBase && end <= kSramBase + kSramSize)
            std::memcpy(sram_.data() + (seg.address - kSramBase), seg.bytes.data(), seg.bytes.size());
        else {
            char text[96];
            std::snprintf(text, sizeof text, "segment at 0x%08x (%zu bytes) lies outside flash and SRAM",
                          seg.address, seg.bytes.size());
            throw std::runtime_error(text);
        }
    }

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // The CPU model has to be chosen before anything is mapped.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map boot alias");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map sram");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, periph_read, this, periph_write, this), "map peripherals");
    check(uc_mmio_map(uc_, kScsBase, kScsSize, scs_read, this, scs_write, this), "map system control space");
    check(uc_mmio_map(uc_, kSramBitbandBase, kSramSize * 32, sram_bitband_read, this, sram_bitband_write, this),
          "map sram bit-band");
    check(uc_mmio_map(uc_, kPeriphBitbandBase, kPeriphSize * 32, periph_bitband_read, this, periph_bitband_write,
                      this),
          "map peripheral bit-band");

    // Every hook before the first run: blocks already translated ignore later ones.
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_sram_write), this, kSramBase,
                      kSramBase + kSramSize - 1),
          "sram write hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
          "memory hook");
    reset();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

std::uint32_t Cpu::reg(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

// IPSR/XPSR written from outside do not refresh the CPU's cached mode; writing
// the flags back with their own value does.
void Cpu::refresh_mode() { set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV)); }

bool Cpu::read_word(std::uint32_t address, std::uint32_t& value) {
    return uc_mem_read(uc_, address, &value, 4) == UC_ERR_OK;
}

bool Cpu::write_word(std::uint32_t address, std::uint32_t value) {
    if (address < kSramBase || address + 4 > kSramBase + kSramSize) return false;   // stacking only into SRAM
    std::memcpy(sram_.data() + (address - kSramBase), &value, 4);
    return true;
}

void Cpu::reset() {
    std::uint32_t msp = 0, entry = 0;
    std::memcpy(&msp, flash_.data(), 4);
    std::memcpy(&entry, flash_.data() + 4, 4);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_XPSR, 1u << 24);
    set_reg(UC_ARM_REG_MSP, msp & ~3u);
    set_reg(UC_ARM_REG_SP, msp & ~3u);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_PC, entry & ~1u);
    refresh_mode();
    locked_ = false;
    fp_activity_ = ~0ull;
    board_.note_activity();
    if (!(entry & 1)) fault(FaultKind::InvalidVector, entry);
}

Masks Cpu::masks() {
    Masks m;
    m.primask = reg(UC_ARM_REG_PRIMASK) & 1;
    m.faultmask = reg(UC_ARM_REG_FAULTMASK) & 1;
    m.basepri = static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI));
    return m;
}

std::uint32_t Cpu::pc() { return reg(UC_ARM_REG_PC); }
bool Cpu::primask() { return reg(UC_ARM_REG_PRIMASK) & 1; }

bool Cpu::masked_for_ever(bool sleeping) {
    Masks m = masks();
    if (sleeping) m.primask = false;
    return locked_ || !board_.nvic().could_preempt(m);
}

void Cpu::take_exceptions() {
    if (locked_) return;
    for (int guard = 0; guard < kExceptionCount; ++guard) {
        const int n = board_.nvic().exception_to_take(masks());
        if (n == 0) return;
        enter_exception(n, pc());
        if (locked_) return;
    }
}

void Cpu::enter_exception(int n, std::uint32_t return_pc) {
    Nvic& nvic = board_.nvic();
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const bool pad = nvic.stack_align_8() && (sp & 4);
    const std::uint32_t frame = sp - (pad ? 4 : 0) - 32;
    const std::uint32_t words[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),
                                    reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                                    return_pc & ~1u, xpsr | (pad ? 1u << 9 : 0)};
    bool stacked = true;
    for (int i = 0; i < 8; ++i) stacked = write_word(frame + 4 * i, words[i]) && stacked;
    const bool from_handler = nvic.current() != 0;

    int target = n;
    if (!stacked) {
        // Stacking error: the fault is taken instead, without a usable frame.
        nvic.record_fault(scs::STKERR);
        ++faults_;
        target = nvic.route_fault(Nvic::Fault::BusFault, masks());
        if (trace_) {
            char rest[96];
            std::snprintf(rest, sizeof rest, "%s sp=0x%08x %s", fault_name(static_cast<int>(FaultKind::StackingError)),
                          sp, target < 0 ? "lockup" : "HardFault");
            trace_->event(board_.now_ns(), "FAULT", rest);
        }
        if (target < 0 || target == n) {
            locked_ = true;
            uc_emu_stop(uc_);
            return;
        }
    }
    std::uint32_t vector = 0;
    const bool have_vector = read_word(nvic.vtor() + 4u * static_cast<unsigned>(target), vector);
    nvic.activate(target);
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | (1u << 24) | static_cast<std::uint32_t>(target));
    set_reg(UC_ARM_REG_LR, from_handler ? 0xFFFFFFF1u : 0xFFFFFFF9u);
    refresh_mode();
    board_.note_activity();
    if (!have_vector || !(vector & 1)) {
        // A vector without the Thumb bit faults on the handler's first instruction.
        set_reg(UC_ARM_REG_PC, vector & ~1u);
        fault(FaultKind::InvalidVector, vector & ~1u, nvic.vtor() + 4u * static_cast<unsigned>(target));
        return;
    }
    set_reg(UC_ARM_REG_PC, vector & ~1u);
}

void Cpu::exception_return() {
    Nvic& nvic = board_.nvic();
    const std::uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
    const int n = nvic.deactivate_current();
    const std::uint32_t kind = exc_return & 0xF;
    const bool valid = n != 0 && ((kind == 0x1 && nvic.nesting() > 0) || (kind == 0x9 && nvic.nesting() == 0));
    if (!valid) {
        if (n != 0) nvic.activate(n);   // INVPC is taken with the exception still active
        fault(FaultKind::InvalidReturn, exc_return, exc_return);
        return;
    }
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    std::uint32_t w[8] = {};
    for (int i = 0; i < 8; ++i) read_word(sp + 4 * i, w[i]);
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    set_reg(UC_ARM_REG_SP, sp + 32 + ((w[7] & (1u << 9)) ? 4 : 0));
    set_reg(UC_ARM_REG_XPSR, w[7] & ~(1u << 9));
    set_reg(UC_ARM_REG_PC, w[6] | 1u);
    refresh_mode();
    board_.note_activity();
    if (nvic.exception_to_take(masks()) != 0) slice_end_ = 0;   // tail-chain at the next block
}

void Cpu::fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address) {
    Nvic& nvic = board_.nvic();
    ++faults_;
    Nvic::Fault route = Nvic::Fault::UsageFault;
    switch (kind) {
    case FaultKind::ReadUnmapped:
    case FaultKind::WriteUnmapped:
    case FaultKind::WriteFlash:
        route = Nvic::Fault::BusFault;
        nvic.record_fault(scs::PRECISERR | scs::BFARVALID, address);
        break;
    case FaultKind::FetchUnmapped:
    case FaultKind::FlashWaitStates:
        route = Nvic::Fault::BusFault;
        nvic.record_fault(scs::IBUSERR);
        break;
    case FaultKind::Protection:
        route = Nvic::Fault::MemManage;
        nvic.record_fault(scs::DACCVIOL | scs::MMARVALID, address);
        break;
    case FaultKind::ExecuteNever:
        route = Nvic::Fault::MemManage;
        nvic.record_fault(scs::IACCVIOL);
        break;
    case FaultKind::Undefined:
    case FaultKind::Breakpoint: nvic.record_fault(scs::UNDEFINSTR); break;
    case FaultKind::InvalidReturn: nvic.record_fault(scs::INVPC); break;
    case FaultKind::InvalidVector: nvic.record_fault(scs::INVSTATE); break;
    case FaultKind::StackingError: nvic.record_fault(scs::STKERR); break;
    }
    const int target = nvic.route_fault(route, masks());
    if (trace_) {
        static const char* handler_names[] = {"", "", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault"};
        char rest[128];
        std::snprintf(rest, sizeof rest, "%s pc=0x%08x addr=0x%08x %s", fault_name(static_cast<int>(kind)), at_pc,
                      address, target < 0 ? "lockup" : handler_names[target]);
        trace_->event(board_.now_ns(), "FAULT", rest);
    }
    if (target < 0) {
        locked_ = true;
        uc_emu_stop(uc_);
        return;
    }
    enter_exception(target, at_pc);
}

std::uint32_t Cpu::instructions_in_block(std::uint64_t address, std::uint32_t size) {
    std::uint32_t* cached = nullptr;
    const std::uint8_t* code = nullptr;
    std::vector<std::uint8_t> buffer;
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize) {
        cached = &block_cache_[(address - kFlashBase) / 2];
        code = flash_.data() + (address - kFlashBase);
    } else if (address + size <= kFlashSize) {
        cached = &block_cache_[address / 2];
        code = flash_.data() + address;
    }
    if (cached && (*cached >> 16) == size) return *cached & 0xFFFF;
    if (!code) {
        buffer.resize(size);
        if (uc_mem_read(uc_, address, buffer.data(), size) != UC_ERR_OK) return size / 2;
        code = buffer.data();
    }
    std::uint32_t count = 0;
    for (std::uint32_t at = 0; at + 1 < size;) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        at += (hw >> 11) >= 0x1D ? 4 : 2;   // 0b11101, 0b11110, 0b11111: 32-bit encodings
        ++count;
    }
    if (count == 0) count = 1;
    if (cached && size < 0x10000) *cached = (size << 16) | count;
    return count;
}

bool Cpu::fixed_point_check(std::uint32_t address) {
    const std::uint64_t activity = board_.activity();
    if (activity != fp_activity_) {
        fp_activity_ = activity;
        fp_quiet_ = 0;
        fp_armed_ = false;
        return false;
    }
    if (++fp_quiet_ < kQuietBlocks) return false;
    if (!fp_armed_ || (address != fp_address_ && ++fp_blocks_since_visit_ > kRearmBlocks)) {
        fp_armed_ = true;
        fp_address_ = address;
        fp_have_prev_ = false;
    }
    if (address != fp_address_) return false;
    fp_blocks_since_visit_ = 0;

    RegSet regs{};
    void* ptrs[kFpRegs];
    int ids[kFpRegs];
    for (int i = 0; i < kFpRegs; ++i) {
        ptrs[i] = &regs[i];
        ids[i] = kFpRegIds[i];
    }
    uc_reg_read_batch(uc_, ids, ptrs, kFpRegs);
    const std::uint64_t cycles = board_.timebase().cycles();
    const std::uint64_t reads = board_.register_reads();
    // Same registers twice, and no store changed SRAM between the two visits:
    // nothing can change until something outside the core does.
    if (fp_have_prev_ && regs == fp_prev_ && !sram_changed_) {
        fp_period_ = cycles - fp_prev_cycles_;
        fp_polls_registers_ = reads != fp_prev_reads_;
        return true;
    }
    sram_changed_ = false;
    fp_prev_ = regs;
    fp_have_prev_ = true;
    fp_prev_cycles_ = cycles;
    fp_prev_reads_ = reads;
    return false;
}

Cpu::Outcome Cpu::run(std::uint64_t end_cycles) {
    if (locked_) return Outcome::Lockup;
    slice_end_ = end_cycles;
    stop_ = Stop::None;
    mem_fault_ = false;
    watch_masks_ = board_.nvic().pending_held_by_masks(masks());
    hook_fault_ = false;
    if (take_bus_error()) return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    const uc_err err = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, 0);
    if (hook_fault_) {
        set_reg(UC_ARM_REG_PC, hook_fault_pc_);
        fault(hook_fault_kind_, hook_fault_pc_);
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    }
    if (err != UC_ERR_OK) {
        FaultKind kind = FaultKind::Undefined;
        switch (err) {
        case UC_ERR_READ_UNMAPPED: kind = FaultKind::ReadUnmapped; break;
        case UC_ERR_WRITE_UNMAPPED: kind = FaultKind::WriteUnmapped; break;
        case UC_ERR_FETCH_UNMAPPED: kind = FaultKind::FetchUnmapped; break;
        case UC_ERR_WRITE_PROT: kind = FaultKind::WriteFlash; break;
        case UC_ERR_READ_PROT:
        case UC_ERR_FETCH_PROT: kind = FaultKind::Protection; break;
        default: kind = FaultKind::Undefined; break;
        }
        if (mem_fault_) kind = mem_fault_kind_;
        fault(kind, pc(), mem_fault_ ? mem_fault_address_ : 0);
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    }
    if (locked_) return Outcome::Lockup;
    if (take_bus_error()) return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    switch (stop_) {
    case Stop::Slice: return Outcome::SliceEnd;
    case Stop::FixedPoint: return Outcome::FixedPoint;
    case Stop::FlashFetch:
        fault(FaultKind::FlashWaitStates, pc(), pc());
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    case Stop::None: break;
    }
    return Outcome::Sleep;
}

void Cpu::stop_for_fault(FaultKind kind, std::uint32_t at_pc) {
    hook_fault_ = true;
    hook_fault_kind_ = kind;
    hook_fault_pc_ = at_pc;
    uc_emu_stop(uc_);
}

void Cpu::after_mmio() {
    const std::uint64_t next = board_.timebase().cycles_at(board_.next_event_ns());
    if (next < slice_end_) slice_end_ = next;
    if (board_.nvic().take_pending_signal() || board_.reset_requested() || board_.bus_error_pending())
        slice_end_ = 0;
}

// A bus error the board reported (--strict): a BusFault at the end of the
// block that made the access, so the stacked PC is the next instruction block.
bool Cpu::take_bus_error() {
    std::uint32_t address = 0;
    bool is_write = false;
    if (!board_.take_bus_error(address, is_write)) return false;
    fault(is_write ? FaultKind::WriteUnmapped : FaultKind::ReadUnmapped, pc(), address);
    return true;
}

// ---- hooks

void Cpu::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    Timebase& tb = c.board_.timebase();
    if (tb.cycles() >= c.slice_end_) {
        c.stop_ = Stop::Slice;
        uc_emu_stop(uc);
        return;
    }
    if (c.watch_masks_ && c.board_.nvic().exception_to_take(c.masks()) != 0) {
        c.stop_ = Stop::Slice;
        uc_emu_stop(uc);
        return;
    }
    if (c.board_.flash_too_slow() && in_flash(address)) {
        c.stop_ = Stop::FlashFetch;
        uc_emu_stop(uc);
        return;
    }
    if (c.fp_enabled_ && c.fixed_point_check(static_cast<std::uint32_t>(address))) {
        c.stop_ = Stop::FixedPoint;
        uc_emu_stop(uc);
        return;
    }
    const std::uint32_t n = c.instructions_in_block(address, size);
    tb.add_cycles(n);
    c.instructions_ += n;
}

void Cpu::on_interrupt(uc_engine*, std::uint32_t intno, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t at = c.reg(UC_ARM_REG_PC);
    const std::uint32_t ipsr = c.reg(UC_ARM_REG_IPSR) & 0x1FF;
    if (intno == 8 || (intno == 3 && at >= 0xFFFFFFE0u && ipsr != 0)) {
        c.exception_return();
        return;
    }
    switch (intno) {
    case 2: {   // SVC: PC is already past the instruction
        Nvic& nvic = c.board_.nvic();
        nvic.set_pending(exc::SVCall);
        if (nvic.exception_to_take(c.masks()) == exc::SVCall) {
            c.enter_exception(exc::SVCall, at);
        } else {
            nvic.clear_pending(exc::SVCall);
            c.fault(FaultKind::Undefined, at);   // SVC at or above its own priority escalates
        }
        return;
    }
    // Unicorn cannot resume from these inside the hook: stop, and fault once it has returned.
    case 7: c.stop_for_fault(FaultKind::Breakpoint, at); return;   // no debugger: BKPT escalates
    case 3: c.stop_for_fault(FaultKind::ExecuteNever, at); return;
    default: c.stop_for_fault(FaultKind::Undefined, at); return;
    }
}

void Cpu::on_sram_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.sram_changed_) return;
    const std::uint64_t offset = address - kSramBase;
    if (offset + static_cast<std::uint64_t>(size) > kSramSize) return;
    // Called before the store: it changes something only if the bytes differ.
    const auto bytes = static_cast<std::uint64_t>(value);
    for (int i = 0; i < size && i < 8; ++i)
        if (c.sram_[offset + static_cast<std::uint64_t>(i)] != static_cast<std::uint8_t>(bytes >> (8 * i))) {
            c.sram_changed_ = true;
            return;
        }
}

bool Cpu::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.mem_fault_ = true;
    c.mem_fault_address_ = static_cast<std::uint32_t>(address);
    switch (type) {
    case UC_MEM_READ_UNMAPPED: c.mem_fault_kind_ = FaultKind::ReadUnmapped; break;
    case UC_MEM_WRITE_UNMAPPED: c.mem_fault_kind_ = FaultKind::WriteUnmapped; break;
    case UC_MEM_FETCH_UNMAPPED: c.mem_fault_kind_ = FaultKind::FetchUnmapped; break;
    case UC_MEM_WRITE_PROT: c.mem_fault_kind_ = FaultKind::WriteFlash; break;
    default: c.mem_fault_kind_ = FaultKind::Protection; break;
    }
    return false;
}

std::uint64_t Cpu::periph_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v = c.board_.periph_read(static_cast<std::uint32_t>(offset), size);
    c.after_mmio();
    return v;
}

void Cpu::periph_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.board_.periph_write(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    c.after_mmio();
}

std::uint64_t Cpu::scs_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t v = c.board_.scs_read(static_cast<std::uint32_t>(offset), size);
    c.after_mmio();
    return v;
}

void Cpu::scs_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.board_.scs_write(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    c.after_mmio();
}

// Bit-band: one word of the alias region is one bit of the region below.
std::uint64_t Cpu::sram_bitband_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    return (c.sram_[offset / 32] >> ((offset / 4) % 8)) & 1;
}

void Cpu::sram_bitband_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto bit = static_cast<std::uint8_t>(1u << ((offset / 4) % 8));
    c.sram_changed_ = true;
    if (value & 1) c.sram_[offset / 32] |= bit;
    else c.sram_[offset / 32] &= static_cast<std::uint8_t>(~bit);
}

std::uint64_t Cpu::periph_bitband_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto byte = static_cast<std::uint32_t>(offset / 32);
    const unsigned bit = (byte & 3) * 8 + (offset / 4) % 8;
    const std::uint32_t v = c.board_.periph_read(byte & ~3u, 4);
    c.after_mmio();
    return (v >> bit) & 1;
}

void Cpu::periph_bitband_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto byte = static_cast<std::uint32_t>(offset / 32);
    const unsigned bit = (byte & 3) * 8 + (offset / 4) % 8;
    // The bus does a read-modify-write of the whole word.
    std::uint32_t v = c.board_.periph_read(byte & ~3u, 4);
    v = (value & 1) ? (v | (1u << bit)) : (v & ~(1u << bit));
    c.board_.periph_write(byte & ~3u, 4, v);
    c.after_mmio();
}

}  // namespace board
