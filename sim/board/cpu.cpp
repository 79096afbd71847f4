#include "cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "trap_decode.hpp"

namespace board {

using namespace map;

namespace {
// In a memoised instruction count: the block holds an instruction that may store.
constexpr std::uint32_t kBlockMayStore = 0x8000;
constexpr std::uint32_t kSramBitbandBase = 0x22000000, kPeriphBitbandBase = 0x42000000;

constexpr int kFpRegIds[FixedPointDetector::kRegCount] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,        UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

// CoreRegs as one batch: r0-r15, then the special registers.
constexpr int kCoreRegIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,      UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,     UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
constexpr int kCoreRegCount = sizeof kCoreRegIds / sizeof kCoreRegIds[0];

bool in_flash(std::uint64_t a) { return (a >= kFlashBase && a < kFlashBase + kFlashSize) || a < kFlashSize; }

// A batch of register writes, applied in order.
class RegWrites {
public:
    void add(int id, std::uint32_t value) {
        ids_[n_] = id;
        values_[n_] = value;
        ptrs_[n_] = &values_[n_];
        ++n_;
    }
    void apply(uc_engine* uc) {
        if (n_ > 0) uc_reg_write_batch(uc, ids_, ptrs_, n_);
    }

private:
    static constexpr int kMax = 48;
    int ids_[kMax];
    std::uint32_t values_[kMax];
    void* ptrs_[kMax];
    int n_ = 0;
};
}  // namespace

void Cpu::check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

Cpu::Cpu(Board& board, const ElfImage& image, veskel::Trace* trace)
    : board_(board),
      image_(image),
      trace_(trace),
      flash_(kFlashSize, 0xFF),
      sram_(kSramSize, 0),
      block_cache_(kFlashSize / 2, 0),
      memory_(flash_, sram_),
      exceptions_(board.nvic(), memory_) {
    for (const Segment& seg : image.segments()) {
        const std::uint64_t end = std::uint64_t{seg.address} + seg.bytes.size();
        if (seg.address >= kFlashBase && end <= kFlashBase + kFlashSize)
            std::memcpy(flash_.data() + (seg.address - kFlashBase), seg.bytes.data(), seg.bytes.size());
        else if (seg.address >= kSramBase && end <= kSramBase + kSramSize)
            std::memcpy(sram_.data() + (seg.address - kSramBase), seg.bytes.data(), seg.bytes.size());
        else {
            char text[96];
            std::snprintf(text, sizeof text, "segment at 0x%08x (%zu bytes) lies outside flash and SRAM", seg.address,
                          seg.bytes.size());
            throw std::runtime_error(text);
        }
    }
    exceptions_.on_fault = [this](const FaultReport& f) {
        if (!trace_) return;
        char rest[128];
        const char* where = f.target < 0 ? "lockup" : exception_name(f.target);
        if (f.kind == FaultKind::StackingError || f.kind == FaultKind::UnstackingError)
            std::snprintf(rest, sizeof rest, "%s sp=0x%08x %s", fault_name(f.kind), f.sp, where);
        else
            std::snprintf(rest, sizeof rest, "%s pc=0x%08x addr=0x%08x %s", fault_name(f.kind), f.pc, f.address, where);
        trace_->event(board_.now_ns(), "FAULT", rest);
    };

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
    check(uc_mmio_map(uc_, kPeriphBitbandBase, kPeriphSize * 32, periph_bitband_read, this, periph_bitband_write, this),
          "map peripheral bit-band");
    reset();
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

// Every hook before the first run: blocks already translated ignore later ones.
// No memory hook: with one, Unicorn takes every load through its slow path
// (2.1.1 too: a write hook on SRAM makes a loop that loads from SRAM 8x
// slower). Stores are seen by the blocks that hold them (block_may_store),
// and a wait they may have changed is decided on a copy of SRAM.
void Cpu::install_hooks() {
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
          "memory hook");
    hooks_installed_ = true;
}

std::uint32_t Cpu::reg(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

bool Cpu::read_memory(std::uint32_t address, void* bytes, std::size_t size) {
    return uc_mem_read(uc_, address, bytes, size) == UC_ERR_OK;
}

bool Cpu::write_memory(std::uint32_t address, const void* bytes, std::size_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    auto into = [&](std::vector<std::uint8_t>& buffer, std::uint64_t base) {
        if (address < base || end > base + buffer.size()) return false;
        std::memcpy(buffer.data() + (address - base), bytes, size);
        return true;
    };
    // A debugger may patch flash (software breakpoints); its translations go.
    if (into(flash_, kFlashBase) || into(flash_, 0)) {
        std::fill(block_cache_.begin(), block_cache_.end(), 0);
        uc_ctl_flush_tlb(uc_);
        return true;
    }
    return into(sram_, kSramBase) || uc_mem_write(uc_, address, bytes, size) == UC_ERR_OK;
}

// Unicorn keeps the banked stack pointer in r13 and the other one aside (an
// IPSR or CONTROL.SPSEL written swaps them as the mode requires), and lets
// MSR/MRS of MSP, PSP and CONTROL act only when privileged. The reads and
// writes below go through privileged modes so that any mode works.
CoreRegs Cpu::registers() {
    // MSP and PSP only where CONTROL says one of them is not r13, or MRS
    // cannot read them: they cost a helper call each.
    constexpr int kPlain = kCoreRegCount - 2;
    static constexpr int kIds[kPlain] = {
        UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,       UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
        UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
        UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,       UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
        UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    std::uint32_t v[kPlain] = {};
    void* ptrs[kPlain];
    for (int i = 0; i < kPlain; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, kPlain);
    CoreRegs r;
    for (int i = 0; i < 16; ++i) r.r[static_cast<std::size_t>(i)] = v[i];
    r.xpsr = v[16];
    r.control = v[17];
    r.primask = v[18];
    r.basepri = v[19];
    r.faultmask = v[20];
    r.msp = r.r[13];
    const bool thread = r.ipsr() == 0;
    if (thread && (r.control & core::CONTROL_NPRIV)) {
        // Unprivileged: MRS of MSP/PSP reads 0. An IPSR written makes the
        // core privileged (and banks r13 as Handler mode does) for the reads.
        set_reg(UC_ARM_REG_XPSR, r.xpsr | exc::HardFault);
        r.msp = reg(UC_ARM_REG_MSP);
        r.psp = reg(UC_ARM_REG_PSP);
        set_reg(UC_ARM_REG_XPSR, r.xpsr);
        set_reg(UC_ARM_REG_APSR_NZCV, r.xpsr & 0xF0000000u);
    } else if (thread && (r.control & core::CONTROL_SPSEL)) {
        r.psp = r.r[13];
        r.msp = reg(UC_ARM_REG_MSP);
    } else {
        r.psp = reg(UC_ARM_REG_PSP);
    }
    return r;
}

// What entry, return and faults read: the registers of the frame, the stack
// pointer, and the masks and CONTROL as kept; PSP only where it can matter.
// r4-r11 read as 0 and store() leaves them alone.
CoreRegs Cpu::exception_registers(bool want_psp) {
    const Specials s = specials();
    if (s.control != 0) return registers();  // PSP in use or unprivileged: the general way
    static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
                                   UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    constexpr int kCount = sizeof kIds / sizeof kIds[0];
    std::uint32_t v[kCount];
    void* ptrs[kCount];
    for (int i = 0; i < kCount; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, kCount);
    CoreRegs r;
    for (int i = 0; i < 4; ++i) r.r[static_cast<std::size_t>(i)] = v[i];
    r.r[12] = v[4];
    r.r[13] = r.msp = v[5];
    r.r[14] = v[6];
    r.r[15] = v[7];
    r.xpsr = v[8];
    r.control = s.control;
    r.primask = s.primask;
    r.basepri = s.basepri;
    r.faultmask = s.faultmask;
    if (want_psp) r.psp = reg(UC_ARM_REG_PSP);
    return r;
}

const Cpu::Specials& Cpu::specials() {
    if (!specials_known_) {
        static constexpr int kIds[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                                       UC_ARM_REG_FAULTMASK};
        void* ptrs[] = {&specials_.control, &specials_.primask, &specials_.basepri, &specials_.faultmask};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 4);
        specials_known_ = true;
    }
    return specials_;
}

void Cpu::specials_written(const CoreRegs& r) {
    specials_ = Specials{r.control, r.primask, r.basepri, r.faultmask};
    specials_known_ = true;
}

void Cpu::set_registers(const CoreRegs& r) {
    RegWrites w;
    const bool handler = r.ipsr() != 0;
    w.add(UC_ARM_REG_XPSR, (r.xpsr & ~0x1FFu) | exc::HardFault);  // privileged from here on
    w.add(UC_ARM_REG_CONTROL, 0);                                 // nPRIV clear (SPSEL ignored here)
    w.add(UC_ARM_REG_XPSR, r.xpsr & ~0x1FFu);                     // privileged Thread mode
    w.add(UC_ARM_REG_CONTROL, 0);                                 // on MSP: r13 is MSP
    w.add(UC_ARM_REG_MSP, r.msp);
    w.add(UC_ARM_REG_PSP, r.psp);
    w.add(UC_ARM_REG_PRIMASK, r.primask);
    w.add(UC_ARM_REG_BASEPRI, r.basepri);
    w.add(UC_ARM_REG_FAULTMASK, r.faultmask);
    for (int i = 0; i < 13; ++i) w.add(UC_ARM_REG_R0 + i, r.r[static_cast<std::size_t>(i)]);
    w.add(UC_ARM_REG_LR, r.r[14]);
    w.add(UC_ARM_REG_PC, r.r[15] | 1u);
    w.add(UC_ARM_REG_CONTROL, handler ? r.control & ~core::CONTROL_SPSEL : r.control);
    w.add(UC_ARM_REG_XPSR, r.xpsr);
    // IPSR written from outside does not refresh the CPU's cached mode; writing
    // the flags back does.
    w.add(UC_ARM_REG_APSR_NZCV, r.xpsr & 0xF0000000u);
    w.apply(uc_);
    forget_specials();  // read back as the core masks them
}

// After an exception-model step from `before`: with CONTROL 0 on both sides,
// r13 is MSP in either mode and every write is privileged, so only what
// changed is written (entry and return change eight or nine registers).
void Cpu::store(const CoreRegs& before, const CoreRegs& after, bool frame_unread) {
    if ((before.control | after.control) != 0 || before.psp != after.psp) {
        // The general way writes every register: r4-r11 as they are in the core.
        CoreRegs all = after;
        const CoreRegs now = registers();
        for (std::size_t i = 4; i < 12; ++i) all.r[i] = now.r[i];
        return set_registers(all);
    }
    RegWrites w;
    for (std::size_t i = 0; i < 15; ++i)
        if (before.r[i] != after.r[i] || (frame_unread && (i < 4 || i == 12 || i == 14)))
            w.add(kCoreRegIds[i], after.r[i]);
    if (before.primask != after.primask) w.add(UC_ARM_REG_PRIMASK, after.primask);
    if (before.basepri != after.basepri) w.add(UC_ARM_REG_BASEPRI, after.basepri);
    if (before.faultmask != after.faultmask) w.add(UC_ARM_REG_FAULTMASK, after.faultmask);
    w.add(UC_ARM_REG_PC, after.r[15] | 1u);
    if (before.xpsr != after.xpsr) {
        w.add(UC_ARM_REG_XPSR, after.xpsr);
        w.add(UC_ARM_REG_APSR_NZCV, after.xpsr & 0xF0000000u);
    }
    w.apply(uc_);
    specials_written(after);
}

void Cpu::reset() {
    std::uint32_t msp = 0, entry = 0;
    std::memcpy(&msp, flash_.data(), 4);
    std::memcpy(&entry, flash_.data() + 4, 4);
    CoreRegs r;
    r.xpsr = 1u << 24;
    r.msp = r.r[13] = msp & ~3u;
    r.lr() = 0xFFFFFFFF;
    r.pc() = entry & ~1u;
    set_registers(r);
    locked_ = false;
    note_activity();
    if (!(entry & 1)) fault(FaultKind::InvalidVector, entry);
}

Masks Cpu::masks() {
    const Specials& s = specials();
    return Masks{(s.primask & 1) != 0, (s.faultmask & 1) != 0, static_cast<std::uint8_t>(s.basepri)};
}

std::uint32_t Cpu::pc() { return reg(UC_ARM_REG_PC); }

void Cpu::set_loop_registers(const FixedPointDetector::Registers& regs) {
    RegWrites w;
    for (int i = 0; i < 13; ++i) w.add(UC_ARM_REG_R0 + i, regs[static_cast<std::size_t>(i)]);
    w.add(UC_ARM_REG_APSR_NZCV, regs[15] & 0xF0000000u);
    w.apply(uc_);
    note_activity();
}
bool Cpu::primask() { return specials().primask & 1; }

bool Cpu::masked_for_ever(bool sleeping) {
    Masks m = masks();
    if (sleeping) m.primask = false;
    return locked_ || !board_.nvic().could_preempt(m);
}

// A change of state the detector must see: it looks again at the next block.
void Cpu::note_activity() {
    board_.note_activity();
    detector_.wake();
}

void Cpu::lockup() {
    locked_ = true;
    uc_emu_stop(uc_);
}

void Cpu::take_exceptions() {
    if (locked_) return;
    for (int guard = 0; guard < kExceptionCount; ++guard) {
        const int n = board_.nvic().exception_to_take(masks());
        if (n == 0) return;
        CoreRegs r = exception_registers(false);
        const CoreRegs before = r;
        const bool ok = exceptions_.enter(r, n, r.pc());
        store(before, r);
        ++counters_.entries;
        counters_.last_entry = n;
        counters_.last_entry_cycles = board_.timebase().cycles();
        counters_.last_entry_instructions = instructions_;
        note_activity();
        if (!ok) return lockup();
    }
}

void Cpu::exception_return(std::uint32_t target, const std::uint32_t* sp_xpsr) {
    std::uint32_t read[2];
    if (!sp_xpsr) {
        static constexpr int kIds[] = {UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        void* ptrs[] = {&read[0], &read[1]};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 2);
        sp_xpsr = read;
    }
    // The value branched to: Unicorn keeps its bit 0 as the T bit.
    const std::uint32_t exc_return = target | ((sp_xpsr[1] >> 24) & 1);
    // On MSP with CONTROL 0, a return either sets every register of the frame
    // from memory or takes a fault that leaves them as they are (an invalid
    // EXC_RETURN, a frame that cannot be read): of the core's registers only
    // SP and xPSR are needed.
    if (specials().control == 0 && exc_return != core::EXC_RETURN_THREAD_PSP)
        return quick_exception_return(exc_return, sp_xpsr);
    CoreRegs r = exception_registers(exc_return == core::EXC_RETURN_THREAD_PSP);
    const CoreRegs before = r;
    const bool ok = returned(exceptions_.exception_return(r, exc_return)) && tail_chain(r);
    store(before, r);
    note_activity();
    if (!ok) lockup();
}

// A fault taken in the return counts as an entry. false: lockup.
bool Cpu::returned(const ExceptionModel::Return& done) {
    if (done.faulted) {
        ++counters_.entries;
        counters_.last_entry = -1;
    }
    return done.ok;
}

// Tail-chaining: whatever may pre-empt the code returned to is entered at
// once, in this hook, as the core does without running that code.
bool Cpu::tail_chain(CoreRegs& r) {
    for (int guard = 0; guard < kExceptionCount; ++guard) {
        const int n = board_.nvic().exception_to_take(r.masks());
        if (n == 0) return true;
        const bool ok = exceptions_.enter(r, n, r.pc());
        ++counters_.entries;
        counters_.last_entry = n;
        if (!ok) return false;
        // Entered as chosen (no fault on the way): n had the highest priority
        // of all pending, so none of the others can pre-empt it.
        if (board_.nvic().current() == n) return true;
    }
    return true;
}

// The return (and any tail-chained entry) with CONTROL 0 before and after:
// r13 is MSP throughout and r4-r11 are the model's to leave alone, so only
// the frame's registers, PC and what else changed are written.
void Cpu::quick_exception_return(std::uint32_t exc_return, const std::uint32_t* sp_xpsr) {
    std::uint32_t sp = 0, xpsr = 0;
    if (sp_xpsr) {
        sp = sp_xpsr[0];
        xpsr = sp_xpsr[1];
    } else {
        static constexpr int kIds[] = {UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        void* ptrs[] = {&sp, &xpsr};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 2);
    }
    const Specials s = specials();
    // Kept between returns: filling a fresh one costs more than the return.
    CoreRegs& r = quick_regs_;
    r.r[13] = r.msp = sp;
    r.psp = 0;
    r.xpsr = xpsr;
    r.control = 0;
    r.primask = s.primask;
    r.basepri = s.basepri;
    r.faultmask = s.faultmask;
    const ExceptionModel::Return done = exceptions_.exception_return(r, exc_return);
    if (!done.popped) {  // a fault in the return: r0-r3 and r12 are the core's
        static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12};
        void* ptrs[] = {&r.r[0], &r.r[1], &r.r[2], &r.r[3], &r.r[12]};
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 5);
    }
    const bool ok = returned(done) && tail_chain(r);
    if (r.control != 0) {  // not on this path; the general way would be right
        CoreRegs before = r;
        before.control = 0;
        store(before, r, true);
    } else {
        RegWrites w;
        static constexpr int kFrameIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                            UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
        static constexpr std::size_t kFrameRegs[] = {0, 1, 2, 3, 12, 14};
        for (std::size_t i = 0; i < 6; ++i) w.add(kFrameIds[i], r.r[kFrameRegs[i]]);
        if (r.r[13] != sp) w.add(UC_ARM_REG_SP, r.r[13]);
        if (r.primask != s.primask) w.add(UC_ARM_REG_PRIMASK, r.primask);
        if (r.basepri != s.basepri) w.add(UC_ARM_REG_BASEPRI, r.basepri);
        if (r.faultmask != s.faultmask) w.add(UC_ARM_REG_FAULTMASK, r.faultmask);
        w.add(UC_ARM_REG_PC, r.r[15] | 1u);
        // Only the flags differ (a tail chain into a handler of the same
        // number): they alone are written, which also leaves the mode as it is.
        if ((r.xpsr ^ xpsr) & ~0xF0000000u) w.add(UC_ARM_REG_XPSR, r.xpsr);
        if (r.xpsr != xpsr) w.add(UC_ARM_REG_APSR_NZCV, r.xpsr & 0xF0000000u);
        w.apply(uc_);
        specials_written(r);
    }
    note_activity();
    if (!ok) lockup();
}

void Cpu::fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address) {
    CoreRegs r = exception_registers(false);
    const CoreRegs before = r;
    const bool ok = exceptions_.fault(r, kind, at_pc, address);
    store(before, r);
    ++counters_.entries;
    counters_.last_entry = -1;
    note_activity();
    if (!ok) lockup();
}

void Cpu::breakpoint(std::uint32_t at_pc) {
    if (on_bkpt && on_bkpt(at_pc)) {
        set_reg(UC_ARM_REG_PC, at_pc | 1u);
        stop_ = Stop::Halted;
        halt_ = Halt{Halt::Why::Bkpt, at_pc};
        return;
    }
    fault(FaultKind::Breakpoint, at_pc);
}

const std::uint8_t* Cpu::code_at(std::uint64_t address, std::uint32_t size) {
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize)
        return flash_.data() + (address - kFlashBase);
    if (address + size <= kFlashSize) return flash_.data() + address;
    if (address >= kSramBase && address + size <= kSramBase + kSramSize) return sram_.data() + (address - kSramBase);
    return nullptr;
}

std::uint32_t Cpu::instructions_in_block(std::uint64_t address, std::uint32_t size) {
    std::uint32_t* cached = nullptr;
    if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize)
        cached = &block_cache_[(address - kFlashBase) / 2];
    else if (address + size <= kFlashSize)
        cached = &block_cache_[address / 2];
    if (cached && (*cached >> 16) == size) return *cached & 0xFFFF;
    const std::uint8_t* code = code_at(address, size);
    if (!code) return size / 2 | kBlockMayStore;
    std::uint32_t count = 0;
    bool stores = false;
    for (std::uint32_t at = 0; at + 1 < size;) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        at += is_32bit_thumb(hw) ? 4 : 2;
        stores = stores || may_store(hw);
        ++count;
    }
    if (count == 0) count = 1;
    if (find_trap_sites(address, size)) return 0;  // not cached: looked at again once retranslated
    if (stores) count |= kBlockMayStore;
    if (cached && size < 0x10000) *cached = (size << 16) | count;
    return count;
}

// Finds the instructions of a block that may trap under the current CCR and
// are not hooked yet. True if there are any: the block must not run before
// they are hooked and it is translated again.
bool Cpu::find_trap_sites(std::uint64_t address, std::uint32_t size) {
    const std::uint8_t* code = code_at(address, size);
    if (!code) return false;
    bool added = false;
    for (std::uint32_t at = 0; at + 1 < size;) {
        const auto hw1 = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        const bool wide = is_32bit_thumb(hw1);
        const auto hw2 =
            wide && at + 3 < size ? static_cast<std::uint16_t>(code[at + 2] | (code[at + 3] << 8)) : std::uint16_t{0};
        const auto site = static_cast<std::uint32_t>(address + at);
        at += wide ? 4 : 2;
        bool wanted = false;
        switch (trap_class(hw1, hw2)) {
        case TrapClass::None: break;
        case TrapClass::Divide: wanted = traps_ & scs::CCR_DIV_0_TRP; break;
        case TrapClass::Access: wanted = traps_ & scs::CCR_UNALIGN_TRP; break;
        case TrapClass::MultiWord: wanted = true; break;
        }
        wanted = wanted || writes_special_registers(hw1, hw2);  // the kept masks are forgotten there
        if (!wanted || trap_hooks_.count(site)) continue;
        new_sites_.push_back(site);
        added = true;
    }
    if (added) {
        retranslate_from_ = address;
        retranslate_to_ = address + size;
    }
    return added;
}

// Outside the emulation only: a hook added from inside a callback is not safe.
void Cpu::hook_new_trap_sites() {
    for (const std::uint32_t site : new_sites_) {
        if (trap_hooks_.count(site)) continue;
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_trap_site), this, site, site),
              "trap hook");
        trap_hooks_.emplace(site, hook);
    }
    new_sites_.clear();
    uc_ctl_remove_cache(uc_, retranslate_from_, retranslate_to_);
}

// CCR's trap bits changed: the sites are chosen again as blocks run.
void Cpu::traps_changed() {
    for (const auto& [site, hook] : trap_hooks_) uc_hook_del(uc_, hook);
    trap_hooks_.clear();
    new_sites_.clear();
    traps_ = board_.nvic().ccr_traps();
    std::fill(block_cache_.begin(), block_cache_.end(), 0);
    uc_ctl_flush_tlb(uc_);
}

// The detector asked for the registers at a loop head.
bool Cpu::sample_fixed_point() {
    // r0-r12, SP, LR and xPSR from the core; the masks and CONTROL as kept.
    constexpr int kCoreCount = FixedPointDetector::kRegCount - 4;
    FixedPointDetector::Registers regs{};
    void* ptrs[kCoreCount];
    for (int i = 0; i < kCoreCount; ++i) ptrs[i] = &regs[static_cast<std::size_t>(i)];
    uc_reg_read_batch(uc_, const_cast<int*>(kFpRegIds), ptrs, kCoreCount);
    const Specials& s = specials();
    regs[16] = s.primask;
    regs[17] = s.basepri;
    regs[18] = s.faultmask;
    regs[19] = s.control;
    const std::uint64_t cycles = board_.timebase().cycles();
    if (skip_ && detector_.holds_sample() && detector_.memory_change_seen() && regs == detector_.registers()) {
        // The same registers after a pass that may have stored: SRAM decides,
        // compared with a copy taken at the first of the two visits. Without
        // one, this visit becomes the first; with one that differs, the
        // detector backs off as after any change.
        if (store_snapshot_cycles_ != detector_.sample_cycles()) {
            detector_.restart(regs, cycles, board_.register_reads());
            store_snapshot_ = sram_;
            store_snapshot_cycles_ = cycles;
            return false;
        }
        if (store_snapshot_ == sram_) detector_.memory_unchanged();
    }
    if (!detector_.sample(regs, cycles, board_.register_reads())) {
        park_have_snapshot_ = false;
        return false;
    }
    return skip_ || parked_for_ever();
}

// Without skipping, only a loop that nothing can ever leave ends the run. No
// store is followed then: two visits must find SRAM unchanged.
bool Cpu::parked_for_ever() {
    if (detector_.polls_registers() || !masked_for_ever()) return false;
    if (park_have_snapshot_ && park_snapshot_ == sram_) return true;
    park_snapshot_ = sram_;
    park_have_snapshot_ = true;
    return false;
}

Cpu::Outcome Cpu::run(std::uint64_t end_cycles) { return execute(end_cycles, 0); }

Cpu::Outcome Cpu::step() {
    if (locked_) return Outcome::Lockup;
    if (board_.nvic().exception_to_take(masks()) != 0) {
        take_exceptions();
        halt_ = Halt{Halt::Why::Step, pc()};
        return locked_ ? Outcome::Lockup : Outcome::Halted;
    }
    stepping_ = true;
    const bool skip = skip_;
    skip_ = false;
    // A code hook over all code halts before the second instruction. (A run
    // with uc_emu_start's count went on past it once blocks translated
    // before were reached.) Blocks are translated again with and without it.
    step_started_ = false;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_step_code), this, 1, 0), "step hook");
    drop_translations();
    Outcome outcome = execute(~0ull, 0);
    uc_hook_del(uc_, hook);
    drop_translations();
    skip_ = skip;
    stepping_ = false;
    if (outcome == Outcome::Halted && halt_.why == Halt::Why::Step) outcome = Outcome::SliceEnd;  // the step's end
    if (outcome == Outcome::Lockup || outcome == Outcome::Halted) return outcome;
    tb_step_done();
    halt_ = Halt{Halt::Why::Step, pc()};
    return Outcome::Halted;
}

Cpu::Outcome Cpu::execute(std::uint64_t end_cycles, std::size_t count) {
    ++counters_.runs;
    if (locked_) return Outcome::Lockup;
    if (!hooks_installed_) install_hooks();
    if (board_.nvic().ccr_traps() != traps_) traps_changed();
    slice_end_ = end_cycles;
    mem_fault_ = false;
    hook_fault_ = false;
    watch_masks_ = board_.nvic().pending_held_by_masks(masks());
    detector_.wake();
    park_watch_ = !skip_ && !stepping_ && masked_for_ever();
    if (stepping_) watch_masks_ = false;
    watch_hit_ = false;
    // Resuming from a breakpoint runs its instruction; arriving at one halts.
    resume_over_ = halted_at_breakpoint_ && breakpoints_.count(pc()) ? pc() : 0xFFFFFFFFu;
    halted_at_breakpoint_ = false;
    if (take_bus_error()) return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    uc_err err = UC_ERR_OK;
    for (;;) {
        stop_ = Stop::None;
        err = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, count);
        if (err != UC_ERR_OK || hook_fault_) break;
        if (stop_ != Stop::Retranslate) break;
        hook_new_trap_sites();
    }
    if (hook_fault_) {
        set_reg(UC_ARM_REG_PC, hook_fault_pc_ | 1u);
        if (hook_fault_kind_ == FaultKind::Breakpoint)
            breakpoint(hook_fault_pc_);
        else
            fault(hook_fault_kind_, hook_fault_pc_, hook_fault_address_);
        if (stop_ == Stop::Halted) return Outcome::Halted;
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
    case Stop::Slice:
    case Stop::Retranslate: return Outcome::SliceEnd;
    case Stop::FixedPoint: return Outcome::FixedPoint;
    case Stop::Halted: return Outcome::Halted;
    case Stop::FlashFetch:
        fault(FaultKind::FlashWaitStates, pc(), pc());
        return locked_ ? Outcome::Lockup : Outcome::SliceEnd;
    case Stop::None: break;
    }
    // WFI/WFE: the core sleeps until an exception could be taken. The
    // architecture allows spurious wake-ups; this core has none, so a wait
    // loop around WFI is exercised only by real wake-up events.
    return Outcome::Sleep;
}

// What run() sets up, for a run that goes on in the block hook after a
// polled wait's jump; false where the run must end first (an exception to
// take, a bus error to raise, changed traps).
bool Cpu::resume_run(std::uint64_t end_cycles) {
    if (locked_ || board_.nvic().ccr_traps() != traps_ || board_.bus_error_pending() ||
        board_.nvic().exception_to_take(masks()) != 0)
        return false;
    ++counters_.runs;
    slice_end_ = end_cycles;
    watch_masks_ = board_.nvic().pending_held_by_masks(masks());
    watch_hit_ = false;
    detector_.wake();
    return true;
}

void Cpu::stop_for_fault(FaultKind kind, std::uint32_t at_pc, std::uint32_t address) {
    hook_fault_ = true;
    hook_fault_kind_ = kind;
    hook_fault_pc_ = at_pc;
    hook_fault_address_ = address;
    uc_emu_stop(uc_);
}

void Cpu::after_mmio() {
    ++counters_.mmio;
    detector_.wake();
    // The next event's cycle, worked out again only when it or the clock may
    // have moved (every change of either counts as activity).
    const std::int64_t next_ns = board_.next_event_ns();
    if (next_ns != next_event_ns_ || board_.activity() != next_event_activity_) {
        next_event_ns_ = next_ns;
        next_event_activity_ = board_.activity();
        next_event_cycles_ = board_.timebase().cycles_at(next_ns);
    }
    if (next_event_cycles_ < slice_end_) slice_end_ = next_event_cycles_;
    stop_if_preempted();
}

// An NVIC or SCB register written: it moves no peripheral's event, and the
// access's sync() fires only events already due, which the slice has then
// passed anyway; so the slice keeps its end unless something may pre-empt.
void Cpu::after_nvic_write() {
    ++counters_.mmio;
    detector_.wake();
    stop_if_preempted();
}

// Something newly pending stops the slice, unless even without PRIMASK,
// BASEPRI or FAULTMASK the active exceptions hold it back: then the return
// that lowers the priority takes it (tail-chaining).
void Cpu::stop_if_preempted() {
    if ((board_.nvic().take_pending_signal() && board_.nvic().exception_to_take(Masks{}) != 0) ||
        board_.reset_requested() || board_.bus_error_pending())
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

// A stop before the instruction at `address` (a block's start, or a code
// hook's instruction) resumes there. Once any code hook exists, Unicorn's PC
// after a stop from the block hook can be past the block's start (measured on
// 2.0.1 and 2.1.1), and resuming there would skip code: the hook writes PC
// itself, with the Thumb bit (an even PC would leave the core in ARM state).
// Unicorn keeps the stop across that write.
void Cpu::stop_before(std::uint64_t address) {
    set_reg(UC_ARM_REG_PC, static_cast<std::uint32_t>(address) | 1u);
    uc_emu_stop(uc_);
}

void Cpu::stop_at_block(Stop why, std::uint64_t address) {
    stop_ = why;
    stop_before(address);
}

// Runs at every block: what nearly every block of a loop needs is inline here,
// the rest out of line, so that a loop that cannot be skipped pays little.
void Cpu::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    Timebase& tb = c.board_.timebase();
    const std::uint64_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;
    const std::uint32_t memo = flash_offset + size <= kFlashSize ? c.block_cache_[flash_offset / 2] : 0;
    const std::uint32_t n = memo & 0xFFFF & ~kBlockMayStore;
    const bool detecting = c.skip_ || c.park_watch_;
    if ((memo >> 16) != size || n == 0 || c.halt_request_.load(std::memory_order_relaxed) ||
        tb.cycles() >= c.slice_end_ || c.watch_masks_ || c.board_.flash_too_slow() ||
        (detecting && !c.detector_.backing_off()) || c.stepping_ || c.uncounted_credit_ != 0)
        return c.block_start(address, size);
    if (detecting) c.detector_.visit(static_cast<std::uint32_t>(address), c.board_.activity());  // counts down
    if (c.skip_ && (memo & kBlockMayStore)) c.detector_.memory_changed();
    tb.add_cycles(n);
    c.instructions_ += n;
    c.block_start_ = static_cast<std::uint32_t>(address);
    c.block_instructions_ = n;
}

[[gnu::noinline]] void Cpu::block_start(std::uint64_t address, std::uint32_t size) {
    Cpu& c = *this;
    Timebase& tb = c.board_.timebase();
    if (c.halt_request_.load(std::memory_order_relaxed)) {
        c.halt_request_.store(false, std::memory_order_relaxed);
        c.halt_ = Halt{Halt::Why::Request, static_cast<std::uint32_t>(address)};
        return c.stop_at_block(Stop::Halted, address);
    }
    if (tb.cycles() >= c.slice_end_) {
        if (c.watch_hit_) {  // a watchpoint's block has run
            c.watch_hit_ = false;
            c.halt_.pc = static_cast<std::uint32_t>(address);
            return c.stop_at_block(Stop::Halted, address);
        }
        return c.stop_at_block(Stop::Slice, address);
    }
    if (c.watch_masks_ && c.board_.nvic().exception_to_take(c.masks()) != 0)
        return c.stop_at_block(Stop::Slice, address);
    if (c.board_.flash_too_slow() && in_flash(address)) return c.stop_at_block(Stop::FlashFetch, address);
    const std::uint64_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;
    const std::uint32_t memo = flash_offset + size <= kFlashSize ? c.block_cache_[flash_offset / 2] : 0;
    const std::uint32_t count = (memo >> 16) == size ? memo & 0xFFFF : c.instructions_in_block(address, size);
    const std::uint32_t n = count & ~kBlockMayStore;
    if (n == 0) return c.stop_at_block(Stop::Retranslate, address);  // new trap sites in this block
    if ((c.skip_ || c.park_watch_) && c.detector_.visit(static_cast<std::uint32_t>(address), c.board_.activity()) &&
        c.sample_fixed_point()) {
        if (!c.skip_ || !c.detector_.polls_registers() || !c.on_polled_wait || c.debugger_attached())
            return c.stop_at_block(Stop::FixedPoint, address);
        const PolledWaitJump jump = c.on_polled_wait();
        if (!jump.deadline_ns) return c.stop_at_block(jump.jumped ? Stop::Slice : Stop::FixedPoint, address);
        if (!c.resume_run(tb.cycles_at(*jump.deadline_ns))) return c.stop_at_block(Stop::Slice, address);
        return block_start(address, size);  // the head's block, as the first of a new run
    }
    // This block runs now: whatever it stores comes after any sample just taken.
    if (c.skip_ && (count & kBlockMayStore)) c.detector_.memory_changed();
    if (c.stepping_) return;  // step() counts its one instruction
    std::uint32_t counted = n;
    if (c.uncounted_credit_ != 0) {  // counted already before a breakpoint halted
        const std::uint32_t paid = std::min(counted, c.uncounted_credit_);
        counted -= paid;
        c.uncounted_credit_ -= paid;
    }
    tb.add_cycles(counted);
    c.instructions_ += counted;
    c.block_start_ = static_cast<std::uint32_t>(address);
    c.block_instructions_ = n;
}

void Cpu::on_step_code(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.step_started_) {  // the instruction to step
        c.step_started_ = true;
        return;
    }
    c.halt_ = Halt{Halt::Why::Step, static_cast<std::uint32_t>(address)};
    c.stop_ = Stop::Halted;
    c.stop_before(address);
}

// Translated blocks keep the hooks they were made with.
void Cpu::drop_translations() {
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
}

void Cpu::tb_step_done() {
    board_.timebase().add_cycles(1);
    ++instructions_;
}

void Cpu::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (address == c.resume_over_) {  // the run started here: this pass goes on
        c.resume_over_ = 0xFFFFFFFFu;
        return;
    }
    c.halt_ = Halt{Halt::Why::Breakpoint, static_cast<std::uint32_t>(address)};
    c.halted_at_breakpoint_ = true;
    c.halt_inside_block(address);
}

// A halt from a code hook, before the instruction at `address`.
void Cpu::halt_inside_block(std::uint64_t address) {
    Cpu& c = *this;
    // The block was counted whole at its start: take back what will not run now.
    if (!c.stepping_ && address >= c.block_start_) {
        std::uint32_t ran = 0;
        const std::uint8_t* code = c.code_at(c.block_start_, static_cast<std::uint32_t>(address - c.block_start_));
        for (std::uint32_t at = 0; code && c.block_start_ + at < address; ++ran)
            at += is_32bit_thumb(static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8))) ? 4 : 2;
        // Time never goes back: the next blocks counted pay it off instead.
        if (ran < c.block_instructions_) c.uncounted_credit_ += c.block_instructions_ - ran;
    }
    c.stop_ = Stop::Halted;
    c.stop_before(address);  // in a code hook: before the instruction
}

// While watchpoints are set: the instruction after the one that made the
// access halts before it runs, so PC is right after the access.
void Cpu::on_watch_step(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.watch_hit_) return;
    c.watch_hit_ = false;
    c.halt_.pc = static_cast<std::uint32_t>(address);
    c.halt_inside_block(address);
}

void Cpu::on_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.watch_hit_) return;
    c.watch_hit_ = true;
    c.halt_ = Halt{Halt::Why::Watchpoint, 0, static_cast<std::uint32_t>(address), type == UC_MEM_WRITE};
    c.slice_end_ = 0;  // halts at the next block, after this one has run
}

void Cpu::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (breakpoints_.count(address)) return;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_breakpoint), this, address, address),
          "breakpoint");
    breakpoints_.emplace(address, hook);
    uc_ctl_remove_cache(uc_, address, address + 4);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
    const auto it = breakpoints_.find(address & ~1u);
    if (it == breakpoints_.end()) return;
    uc_hook_del(uc_, it->second);
    breakpoints_.erase(it);
    uc_ctl_remove_cache(uc_, address & ~1u, (address & ~1u) + 4);
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    const auto key = std::make_tuple(address, length, kind);
    if (watchpoints_.count(key) || length == 0) return;
    int types = 0;
    if (static_cast<int>(kind) & static_cast<int>(Watch::Read)) types |= UC_HOOK_MEM_READ;
    if (static_cast<int>(kind) & static_cast<int>(Watch::Write)) types |= UC_HOOK_MEM_WRITE;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(on_watch), this, address,
                      std::uint64_t{address} + length - 1),
          "watchpoint");
    watchpoints_.emplace(key, hook);
    if (watchpoints_.size() == 1)
        check(uc_hook_add(uc_, &watch_step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_watch_step), this, 1, 0),
              "watch step");
    uc_ctl_flush_tlb(uc_);  // translations made without the hook
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    const auto it = watchpoints_.find(std::make_tuple(address, length, kind));
    if (it == watchpoints_.end()) return;
    uc_hook_del(uc_, it->second);
    watchpoints_.erase(it);
    if (watchpoints_.empty()) uc_hook_del(uc_, watch_step_hook_);
    uc_ctl_flush_tlb(uc_);
}

void Cpu::on_trap_site(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint8_t* code = c.code_at(address, 4);
    if (!code) code = c.code_at(address, 2);
    if (!code) return;
    const auto hw1 = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    const auto hw2 = is_32bit_thumb(hw1) ? static_cast<std::uint16_t>(code[2] | (code[3] << 8)) : std::uint16_t{0};
    if (writes_special_registers(hw1, hw2)) {  // about to change what specials() keeps
        c.forget_specials();
        return;
    }
    std::array<std::uint32_t, 16> r{};
    void* ptrs[15];
    for (int i = 0; i < 15; ++i) ptrs[i] = &r[static_cast<std::size_t>(i)];
    uc_reg_read_batch(c.uc_, const_cast<int*>(kCoreRegIds), ptrs, 15);
    r[15] = static_cast<std::uint32_t>(address);
    Trap trap{};
    // Stopping in a code hook keeps the instruction from running; PC is its address.
    if (instruction_traps(hw1, hw2, r, c.traps_, trap))
        c.stop_for_fault(trap.kind, static_cast<std::uint32_t>(address), trap.address);
}

void Cpu::on_interrupt(uc_engine*, std::uint32_t intno, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (intno == 8) {  // EXC_RETURN: PC holds it; SP and xPSR in the same read
        static constexpr int kIds[] = {UC_ARM_REG_PC, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
        std::uint32_t v[3] = {};
        void* ptrs[] = {&v[0], &v[1], &v[2]};
        uc_reg_read_batch(c.uc_, const_cast<int*>(kIds), ptrs, 3);
        c.exception_return(v[0], &v[1]);
        return;
    }
    const std::uint32_t at = c.reg(UC_ARM_REG_PC);
    if (intno == 3 && at >= 0xFFFFFFE0u && (c.reg(UC_ARM_REG_IPSR) & 0x1FF) != 0) {
        c.exception_return(at);
        return;
    }
    switch (intno) {
    case 2: {  // SVC: PC is already past the instruction
        CoreRegs r = c.exception_registers(false);
        const CoreRegs before = r;
        const bool ok = c.exceptions_.svc(r, at);
        c.store(before, r);
        ++c.counters_.entries;
        c.counters_.last_entry = -1;
        c.note_activity();
        if (!ok) c.lockup();
        return;
    }
    // Unicorn cannot resume from these inside the hook: stop, and fault once it has returned.
    case 7: c.stop_for_fault(FaultKind::Breakpoint, at); return;
    case 4: c.stop_for_fault(FaultKind::Unaligned, at); return;  // LDREX/STREX: Unicorn checks alignment itself
    case 3: c.stop_for_fault(FaultKind::ExecuteNever, at); return;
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
    if (offset >= kSysTickOffset && offset < kSysTickOffset + 0x10)
        c.after_mmio();
    else
        c.after_nvic_write();
    if (c.board_.nvic().ccr_traps() != c.traps_) c.slice_end_ = 0;  // choose the trap sites again
}

// Bit-band: one word of the alias region is one bit of the region below.
std::uint64_t Cpu::sram_bitband_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    return (c.sram_[offset / 32] >> ((offset / 4) % 8)) & 1;
}

void Cpu::sram_bitband_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto bit = static_cast<std::uint8_t>(1u << ((offset / 4) % 8));
    c.detector_.memory_changed();
    c.store_snapshot_cycles_ = ~0ull;  // changed behind the copy's back
    if (value & 1)
        c.sram_[offset / 32] |= bit;
    else
        c.sram_[offset / 32] &= static_cast<std::uint8_t>(~bit);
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
