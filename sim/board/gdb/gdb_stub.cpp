#include "gdb/gdb_stub.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace board {
inline namespace gdb_stub {

namespace {

// A register in GDB's numbering (target description order).
std::uint32_t& register_in(CoreRegs& r, int reg) {
    switch (reg) {
    case gdb::Xpsr: return r.xpsr;
    case gdb::Msp: return r.msp;
    case gdb::Psp: return r.psp;
    case gdb::Primask: return r.primask;
    case gdb::Basepri: return r.basepri;
    case gdb::Faultmask: return r.faultmask;
    case gdb::Control: return r.control;
    default: return r.r[static_cast<std::size_t>(reg)];  // r0-r12, sp, lr, pc
    }
}

// The stack pointer r13 stands for: MSP in Handler mode or with CONTROL.SPSEL clear.
std::uint32_t& active_stack(CoreRegs& r) { return r.ipsr() != 0 || !(r.control & core::CONTROL_SPSEL) ? r.msp : r.psp; }

template <typename T>
bool has(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The widest naturally aligned access at `a` that fits in `left` bytes.
unsigned access_size(std::uint64_t a, std::size_t left) {
    if (a % 4 == 0 && left >= 4) return 4;
    if (a % 2 == 0 && left >= 2) return 2;
    return 1;
}

}  // namespace

GdbStub::GdbStub(Cpu& cpu, Board& board, gdb::Listener listener, bool wait_for_gdb, gdb::StopRequest stop)
    : cpu_(cpu), board_(board), listener_(std::move(listener)), stop_(stop), halted_(wait_for_gdb) {
    // BKPT halts for an attached debugger; without one it escalates to HardFault.
    cpu_.on_bkpt = [this](std::uint32_t) { return connected(); };
    std::fprintf(stderr, "veskel-fw-emu: GDB server on 127.0.0.1:%u%s\n", listener_.port(),
                 wait_for_gdb ? ", waiting for GDB at the reset vector" : "");
    std::fflush(stderr);
}

void GdbStub::accept_pending() {
    for (;;) {
        veskel::UniqueFd fd = listener_.accept_connection();
        if (!fd.valid()) return;
        if (client_.valid()) {  // one debugger at a time
            ++refused_;
            refusing_.push_back({std::move(fd), {}, std::chrono::steady_clock::now()});
            continue;
        }
        client_ = std::move(fd);
        ++connections_;
        server_ = std::make_unique<gdb::Server>(static_cast<gdb::DebugTarget&>(*this));
        // GDB expects a stopped target when it attaches.
        halted_ = true;
    }
}

// GDB shows an error reply to its first packet ("Remote failure reply: E.…")
// before it finds the connection closed; a peer that sends nothing for 2 s is
// closed without one.
void GdbStub::answer_refused() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = refusing_.begin(); it != refusing_.end();) {
        const gdb::ReadResult r = gdb::read_some(it->fd.get(), it->bytes);
        const auto hash = it->bytes.find('#', it->bytes.find('$'));
        const bool packet = it->bytes.find('$') != std::string::npos && hash != std::string::npos;
        if (packet) {
            const std::string text = "E.a debugger is already attached to this emulator (port " +
                                     std::to_string(listener_.port()) + "); one at a time";
            gdb::write_all(it->fd.get(), "+" + gdb::frame(text), stop_);
        }
        if (packet || r == gdb::ReadResult::Closed || now - it->since > std::chrono::seconds(2))
            it = refusing_.erase(it);  // closed as it goes
        else
            ++it;
    }
}

void GdbStub::end_session() {
    client_.reset();
    server_.reset();
    // Detached: nothing may stop the core any more.
    set_breakpoints({});
    set_watchpoints({});
    apply_watchpoints();
    step_request_ = false;
    halted_ = false;
}

void GdbStub::flush() {
    if (!server_) return;
    const std::string out = server_->take_output();
    // A peer that does not read is dropped, at once when the emulator stops.
    if (!out.empty() && !gdb::write_all(client_.get(), out, stop_)) end_session();
}

bool GdbStub::serve() {
    if (!halted_) {
        // Running: look at the socket once a millisecond of wall time at most
        // (a clock read costs far less than the system calls).
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < std::chrono::milliseconds(1)) return true;
        last_look_ = now;
        if (!wait_for_input(0)) return true;
    }
    for (;;) {
        if (stop_.requested()) return false;
        accept_pending();
        if (!refusing_.empty()) answer_refused();
        if (client_.valid()) {
            std::string bytes;
            const gdb::ReadResult r = gdb::read_some(client_.get(), bytes);
            if (r == gdb::ReadResult::Data) server_->receive(bytes);
            flush();
            if (server_ && server_->end() == gdb::Server::End::Kill) {
                end_session();
                return false;
            }
            if (r == gdb::ReadResult::Closed || (server_ && server_->end() != gdb::Server::End::None)) end_session();
        }
        if (!halted_) {
            apply_watchpoints();  // the replies are out: the core may take its time now
            return true;
        }
        was_halted_ = true;
        wait_for_input(200 * kNsPerMs);  // a stop request ends it at once
    }
}

bool GdbStub::wait_for_input(std::int64_t timeout_ns) {
    std::vector<pollfd> fds = {{listener_.fd(), POLLIN, 0}, {client_.get(), POLLIN, 0}};
    for (const Refused& r : refusing_) fds.push_back({r.fd.get(), POLLIN, 0});
    const int ms = static_cast<int>(std::clamp<std::int64_t>((timeout_ns + kNsPerMs - 1) / kNsPerMs, 0, 1000));
    return gdb::wait_unless_stopped(fds.data(), fds.size(), ms, stop_);
}

bool GdbStub::take_resumed() {
    const bool r = was_halted_;
    was_halted_ = false;
    return r;
}

void GdbStub::halt_with(const gdb::StopEvent& event) {
    halted_ = true;
    step_request_ = false;
    if (timeline_) timeline_->stopped();
    if (server_) {
        server_->stopped(event);
        flush();
    }
}

void GdbStub::cpu_halted() {
    const Cpu::Halt& h = cpu_.last_halt();
    gdb::StopEvent e;
    if (h.why == HaltReason::Watch)
        e = watch_event(h);
    else
        e.why = h.why;
    halt_with(e);
}

gdb::StopEvent GdbStub::watch_event(const Cpu::Halt& h) const {
    gdb::StopEvent e;
    e.why = HaltReason::Watch;
    e.watch_kind = h.data_write ? WatchKind::Write : WatchKind::Read;
    e.watch_address = h.data_address;
    // An access watchpoint reports itself as one, whichever way it was hit.
    for (const gdb::Watchpoint& w : watchpoints_)
        if (h.data_address + 1 > w.address && h.data_address - w.address < w.length) {
            if (w.kind == WatchKind::Access) e.watch_kind = WatchKind::Access;
            e.watch_address = std::max(h.data_address, w.address);
            break;
        }
    return e;
}

void GdbStub::cpu_step_done() { halt_with(gdb::StopEvent{HaltReason::Step}); }

// Back in time: the timeline re-executes from a snapshot up to the point
// before (a step) or the last stop of a breakpoint or watchpoint before.
void GdbStub::reverse(bool step) {
    halted_ = true;
    apply_watchpoints();  // the re-executed run stops at them
    const Timeline::Landing l = step ? timeline_->back_step() : timeline_->back_continue();
    gdb::StopEvent e;
    switch (l.kind) {
    case Timeline::Landing::Kind::Step: e.why = HaltReason::Step; break;
    case Timeline::Landing::Kind::Breakpoint: e.why = HaltReason::Breakpoint; break;
    case Timeline::Landing::Kind::Watch: e = watch_event(l.halt); break;
    case Timeline::Landing::Kind::Begin:
        e.why = HaltReason::Step;
        e.history_begin = true;
        break;
    case Timeline::Landing::Kind::Failed:
        std::fprintf(stderr, "veskel-fw-emu: going back in time lost its way (the run did not come again)\n");
        e.why = HaltReason::Trap;
        break;
    }
    halt_with(e);
}

std::optional<std::string> GdbStub::monitor_command(std::string_view command) {
    constexpr std::string_view kSave = "snapshot save", kLoad = "snapshot load";
    auto name_after = [&](std::string_view head) {
        std::string_view rest = command.substr(head.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return std::string(rest);
    };
    if (command.substr(0, kSave.size()) == kSave || command.substr(0, kLoad.size()) == kLoad || command == "snapshot") {
        if (!timeline_) return std::string("snapshots need going back in time (off with --no-reverse)\n");
        if (command.substr(0, kSave.size()) == kSave) return timeline_->save_named(name_after(kSave));
        if (command.substr(0, kLoad.size()) == kLoad) {
            const std::string text = timeline_->load_named(name_after(kLoad));
            return text;
        }
        return timeline_->stats();
    }
    if (command == "history" && timeline_) return timeline_->stats();
    return std::nullopt;
}

void GdbStub::cpu_stuck(bool locked_up) {
    halt_with(gdb::StopEvent{locked_up ? gdb::StopEvent::Why::Fault : HaltReason::Trap});
}

void GdbStub::program_ended(int signal, int status) {
    if (!server_) return;
    server_->exited(signal, status);
    flush();
    client_.reset();
}

// ---- gdb::DebugTarget

std::uint32_t GdbStub::read_register(int reg) {
    if (reg < 0 || reg >= gdb::kRegCount) return 0;
    CoreRegs r = cpu_.registers();
    // The core always runs Thumb code: EPSR.T reads as 1 (Unicorn keeps it elsewhere).
    return reg == gdb::Xpsr ? r.xpsr | 1u << 24 : register_in(r, reg);
}

void GdbStub::write_register(int reg, std::uint32_t value) {
    if (reg < 0 || reg >= gdb::kRegCount) return;
    CoreRegs r = cpu_.registers();
    if (reg == gdb::Pc) value &= ~1u;
    register_in(r, reg) = value;
    if (reg == gdb::Sp)
        active_stack(r) = value;
    else if (reg == gdb::Msp || reg == gdb::Psp)
        r.sp() = active_stack(r);
    cpu_.set_registers(r);
    board_.note_activity();
    if (touched_ == Touched::Nothing) touched_ = Touched::Changed;
}

// One access of 1, 2 or 4 bytes (naturally aligned) as the bus makes it:
// peripheral and system registers through their models, side effects included.
bool GdbStub::bus_access(std::uint32_t a, unsigned size, bool write, std::uint32_t& value) {
    using namespace map;
    switch (region_of(a, size)) {
    case Region::Flash:
    case Region::FlashAlias:
        if (write) return false;  // flash is programmed (vFlashWrite), not written
        value = 0;
        return cpu_.read_memory(a, &value, size);
    case Region::Sram: {
        std::uint8_t* p = cpu_.sram().data() + (a - kSramBase);
        if (write)
            std::memcpy(p, &value, size);
        else {
            value = 0;
            std::memcpy(&value, p, size);
        }
        return true;
    }
    case Region::Periph:
        if (touched_ == Touched::Nothing) touched_ = Touched::Changed;  // a read has side effects too
        if (write)
            board_.periph_write(a - kPeriphBase, size, value);
        else
            value = board_.periph_read(a - kPeriphBase, size);
        return true;
    case Region::Scs:
        if (touched_ == Touched::Nothing) touched_ = Touched::Changed;
        if (write)
            board_.scs_write(a - kScsBase, size, value);
        else
            value = board_.scs_read(a - kScsBase, size, true, true);
        return true;
    case Region::Trace:
    case Region::Dbgmcu:
        if (write)
            board_.debug_write(a, size, value);
        else
            value = board_.debug_read(a, size);
        return true;
    case Region::SystemMemory:
        if (write) return false;  // read-only
        value = 0;
        return cpu_.read_memory(a, &value, size);
    case Region::SramBitband:
    case Region::PeriphBitband:
        if (write) return cpu_.write_memory(a, &value, size);
        value = 0;
        return cpu_.read_memory(a, &value, size);
    case Region::None: break;
    }
    return false;
}

std::size_t GdbStub::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t a = std::uint64_t{address} + done;
        if (a > 0xFFFFFFFFu) break;
        const unsigned size = access_size(a, n - done);
        std::uint32_t value = 0;
        if (!bus_access(static_cast<std::uint32_t>(a), size, false, value)) break;
        std::memcpy(out + done, &value, size);
        done += size;
    }
    return done;
}

bool GdbStub::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    using namespace map;
    // All or nothing: SRAM and registers only.
    const std::uint64_t a = address;
    const Region region = region_of(a, n);
    if (region == Region::None || !region_info(region).ram) return false;
    for (std::size_t done = 0; done < n;) {
        const unsigned size = access_size(a + done, n - done);
        std::uint32_t value = 0;
        std::memcpy(&value, data + done, size);
        if (!bus_access(static_cast<std::uint32_t>(a + done), size, true, value)) return false;
        done += size;
    }
    if (region == Region::Sram) cpu_.code_changed(address, n);  // code there is read again
    board_.note_activity();
    if (touched_ == Touched::Nothing) touched_ = Touched::Changed;
    return true;
}

void GdbStub::set_breakpoints(const std::vector<std::uint32_t>& addresses) {
    for (std::uint32_t a : breakpoints_)
        if (!has(addresses, a)) cpu_.remove_breakpoint(a);
    for (std::uint32_t a : addresses)
        if (!has(breakpoints_, a)) cpu_.add_breakpoint(a);
    breakpoints_ = addresses;
}

// A change of the core's memory hooks drops its translations, which may take
// long (2 s for the first one on Unicorn 2.0.1, more under load): GDB would
// give up on the reply. It is made when the core runs again, and GDB waits for
// a stop without a time limit.
void GdbStub::set_watchpoints(const std::vector<gdb::Watchpoint>& watchpoints) { wanted_watchpoints_ = watchpoints; }

void GdbStub::apply_watchpoints() {
    if (wanted_watchpoints_ == watchpoints_) return;
    for (const gdb::Watchpoint& w : watchpoints_)
        if (!has(wanted_watchpoints_, w)) cpu_.remove_watchpoint(w.address, w.length, w.kind);
    for (const gdb::Watchpoint& w : wanted_watchpoints_)
        if (!has(watchpoints_, w)) cpu_.add_watchpoint(w.address, w.length, w.kind);
    watchpoints_ = wanted_watchpoints_;
}

void GdbStub::resume(bool step) {
    halted_ = false;
    step_request_ = step;
}

void GdbStub::halt() {
    halted_ = true;
    step_request_ = false;
}

void GdbStub::reset() {
    // System reset: core and peripherals; the RTC module runs on from its battery.
    board_.reset_peripherals();
    cpu_.reset();
    touched_ = Touched::Reset;
}

std::string GdbStub::stats() {
    char text[256];
    const std::uint32_t pc = cpu_.pc();
    std::snprintf(text, sizeof text,
                  "emulated time %s ms, %llu instructions, %llu faults, pc 0x%08x\n"
                  "gdb: %llu connections, %llu refused while one was open\n",
                  veskel::Trace::format_ms(board_.now_ns()).c_str(),
                  static_cast<unsigned long long>(cpu_.instructions()), static_cast<unsigned long long>(cpu_.faults()),
                  pc, static_cast<unsigned long long>(connections_), static_cast<unsigned long long>(refused_));
    return text;
}

std::string GdbStub::describe_registers(std::string_view block) {
    const std::vector<BlockView> blocks = board_.blocks();
    for (const BlockView& b : blocks)
        if (block == b.name) return describe_block(b);
    std::string text;
    if (!block.empty()) text = "no block '" + std::string(block) + "'; ";
    text += "blocks:";
    for (const BlockView& b : blocks) text += std::string(" ") + b.name;
    text += "\n";
    if (!block.empty()) return text;
    // Without a block: the core registers too, as OpenOCD's `reg` lists them.
    static const char* const kNames[gdb::kRegCount] = {
        "r0",  "r1", "r2", "r3", "r4",   "r5",  "r6",  "r7",      "r8",      "r9",        "r10",    "r11",
        "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
    std::string core;
    for (int r = 0; r < gdb::kRegCount; ++r) {
        char line[40];
        std::snprintf(line, sizeof line, "%-9s 0x%08x\n", kNames[r], read_register(r));
        core += line;
    }
    return core + text;
}

std::string GdbStub::describe_chip() {
    RtcModule* module = board_.module();
    return module ? module->describe() : "no RTC module on I2C1 (--no-chip)\n";
}

bool GdbStub::in_flash(std::uint32_t address, std::size_t n) { return map::in_flash(address, n); }

namespace {
// Flash is also seen at 0 (BOOT0 low): programmed through its own addresses.
std::uint32_t flash_address(std::uint32_t a) { return a < map::kFlashSize ? a + map::kFlashBase : a; }
}  // namespace

// Whole pages, as the flash interface's page erase does them.
bool GdbStub::flash_erase(std::uint32_t address, std::uint32_t length) {
    address = flash_address(address);
    if (map::region_of(address, length) != map::Region::Flash || address % map::kFlashPageSize != 0 ||
        length % map::kFlashPageSize != 0)
        return false;
    return cpu_.erase_flash(address, length);
}

// Only erased bytes are programmed: a halfword written over another value is
// the flash interface's programming error, and GDB always erases first.
bool GdbStub::flash_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    address = flash_address(address);
    if (map::region_of(address, n) != map::Region::Flash) return false;
    const std::uint8_t* flash = cpu_.flash() + (address - map::kFlashBase);
    if (!std::all_of(flash, flash + n, [](std::uint8_t b) { return b == 0xFF; })) return false;
    return cpu_.program_flash(address, data, n);
}

void GdbStub::flash_done() { board_.note_activity(); }

std::string GdbStub::memory_map_xml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const map::RegionInfo& r : map::kRegions) {
        char line[160];
        if (r.ram || r.rom)
            std::snprintf(line, sizeof line, "<memory type=\"%s\" start=\"0x%x\" length=\"0x%llx\"/>\n",
                          r.ram ? "ram" : "rom", r.base, static_cast<unsigned long long>(r.size));
        else
            std::snprintf(line, sizeof line,
                          "<memory type=\"flash\" start=\"0x%x\" length=\"0x%llx\"><property name=\"blocksize\">"
                          "0x%x</property></memory>\n",
                          r.base, static_cast<unsigned long long>(r.size), map::kFlashPageSize);
        xml += line;
    }
    return xml + "</memory-map>\n";
}

}  // namespace gdb_stub
}  // namespace board
