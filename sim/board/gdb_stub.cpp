#include "gdb_stub.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace board {

namespace {

// GDB's register numbers (target description order) to Unicorn's.
int unicorn_register(int reg) {
    if (reg >= 0 && reg <= 12) return UC_ARM_REG_R0 + reg;
    switch (reg) {
    case gdb::Sp: return UC_ARM_REG_SP;
    case gdb::Lr: return UC_ARM_REG_LR;
    case gdb::Pc: return UC_ARM_REG_PC;
    case gdb::Xpsr: return UC_ARM_REG_XPSR;
    case gdb::Msp: return UC_ARM_REG_MSP;
    case gdb::Psp: return UC_ARM_REG_PSP;
    case gdb::Primask: return UC_ARM_REG_PRIMASK;
    case gdb::Basepri: return UC_ARM_REG_BASEPRI;
    case gdb::Faultmask: return UC_ARM_REG_FAULTMASK;
    case gdb::Control: return UC_ARM_REG_CONTROL;
    default: return UC_ARM_REG_INVALID;
    }
}

Cpu::WatchAccess cpu_access(gdb::WatchKind k) {
    switch (k) {
    case gdb::WatchKind::Write: return Cpu::WatchAccess::Write;
    case gdb::WatchKind::Read: return Cpu::WatchAccess::Read;
    case gdb::WatchKind::Access: break;
    }
    return Cpu::WatchAccess::Access;
}

gdb::WatchKind gdb_kind(Cpu::WatchAccess a) {
    switch (a) {
    case Cpu::WatchAccess::Write: return gdb::WatchKind::Write;
    case Cpu::WatchAccess::Read: return gdb::WatchKind::Read;
    case Cpu::WatchAccess::Access: break;
    }
    return gdb::WatchKind::Access;
}

}  // namespace

GdbStub::GdbStub(Cpu& cpu, Board& board, std::uint16_t port, bool wait_for_gdb)
    : cpu_(cpu), board_(board), listener_(port), halted_(wait_for_gdb) {
    std::fprintf(stderr, "veskel-fw-emu: GDB server on 127.0.0.1:%u%s\n", listener_.port(),
                 wait_for_gdb ? ", waiting for GDB at the reset vector" : "");
    std::fflush(stderr);
}

void GdbStub::accept_pending() {
    for (;;) {
        gdb::Fd fd = listener_.accept_connection();
        if (!fd) return;
        if (client_) {   // one debugger at a time
            ++refused_;
            continue;    // closed as it goes out of scope
        }
        client_ = std::move(fd);
        ++connections_;
        server_ = std::make_unique<gdb::Server>(static_cast<gdb::DebugTarget&>(*this));
        cpu_.set_debugger_attached(true);
        // GDB expects a stopped target when it attaches.
        halted_ = true;
    }
}

void GdbStub::end_session() {
    client_.reset();
    server_.reset();
    // Detached: nothing may stop the core any more.
    cpu_.set_breakpoints({});
    cpu_.set_watchpoints({});
    cpu_.set_debugger_attached(false);
    stepping_ = false;
    cpu_.debug_resume(false);
    halted_ = false;
}

void GdbStub::flush() {
    if (!server_) return;
    const std::string out = server_->take_output();
    if (!out.empty() && !gdb::write_all(client_.get(), out)) end_session();
}

bool GdbStub::serve(const volatile std::sig_atomic_t& stop_signal) {
    if (!halted_) {
        // Running: look at the socket once a millisecond of wall time at most
        // (a clock read costs far less than the system calls).
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < std::chrono::milliseconds(1)) return true;
        last_look_ = now;
        if (!wait_for_input(0)) return true;
    }
    for (;;) {
        if (stop_signal) return false;
        accept_pending();
        if (client_) {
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
        if (!halted_) return true;
        was_halted_ = true;
        wait_for_input(200 * kNsPerMs);   // and look at the stop signal again
    }
}

bool GdbStub::wait_for_input(std::int64_t timeout_ns) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {client_ ? client_.get() : -1, POLLIN, 0}};
    const int ms = static_cast<int>(std::clamp<std::int64_t>((timeout_ns + kNsPerMs - 1) / kNsPerMs, 0, 1000));
    return ::poll(fds, 2, ms) > 0;
}

bool GdbStub::take_resumed() {
    const bool r = was_halted_;
    was_halted_ = false;
    return r;
}

void GdbStub::halt_with(const gdb::StopEvent& event) {
    halted_ = true;
    stepping_ = false;
    if (server_) {
        server_->stopped(event);
        flush();
    }
}

void GdbStub::cpu_halted() {
    const Cpu::DebugStop& s = cpu_.debug_stop();
    gdb::StopEvent e;
    switch (s.why) {
    case Cpu::DebugStop::Why::Breakpoint: e.why = gdb::StopEvent::Why::Breakpoint; break;
    case Cpu::DebugStop::Why::Step: e.why = gdb::StopEvent::Why::Step; break;
    case Cpu::DebugStop::Why::Watch:
        e.why = gdb::StopEvent::Why::Watch;
        e.watch_kind = gdb_kind(s.access);
        e.watch_address = s.address;
        break;
    case Cpu::DebugStop::Why::BreakpointInstruction:
    case Cpu::DebugStop::Why::None: e.why = gdb::StopEvent::Why::Trap; break;
    }
    halt_with(e);
}

void GdbStub::cpu_stuck(bool locked_up) {
    halt_with(gdb::StopEvent{locked_up ? gdb::StopEvent::Why::Fault : gdb::StopEvent::Why::Trap});
}

bool GdbStub::step_ended_in_exception() {
    if (!stepping_ || halted_) return false;
    if (board_.nvic().nesting() == step_nesting_ && cpu_.pc() == step_pc_) return false;
    halt_with(gdb::StopEvent{gdb::StopEvent::Why::Step});
    return true;
}

void GdbStub::program_ended(int signal) {
    if (!server_) return;
    server_->exited(signal);
    flush();
    client_.reset();
}

// ---- gdb::DebugTarget

std::uint32_t GdbStub::read_register(int reg) {
    const int id = unicorn_register(reg);
    if (id == UC_ARM_REG_INVALID) return 0;
    const std::uint32_t v = cpu_.debug_register(id);
    // The core always runs Thumb code: EPSR.T reads as 1 (Unicorn keeps it elsewhere).
    return id == UC_ARM_REG_XPSR ? v | 1u << 24 : v;
}

void GdbStub::write_register(int reg, std::uint32_t value) {
    const int id = unicorn_register(reg);
    if (id != UC_ARM_REG_INVALID) cpu_.set_debug_register(id, value);
}

std::size_t GdbStub::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) {
    return cpu_.debug_read(address, out, n);
}

bool GdbStub::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    return cpu_.debug_write(address, data, n);
}

void GdbStub::set_breakpoints(const std::vector<std::uint32_t>& addresses) { cpu_.set_breakpoints(addresses); }

void GdbStub::set_watchpoints(const std::vector<gdb::Watchpoint>& watchpoints) {
    std::vector<Cpu::DebugWatch> w;
    for (const gdb::Watchpoint& g : watchpoints) w.push_back({cpu_access(g.kind), g.address, g.length});
    cpu_.set_watchpoints(w);
}

void GdbStub::resume(bool step) {
    halted_ = false;
    stepping_ = step;
    step_nesting_ = board_.nvic().nesting();
    step_pc_ = cpu_.pc();
    cpu_.debug_resume(step);
}

void GdbStub::halt() {
    halted_ = true;
    stepping_ = false;
}

void GdbStub::reset() {
    // System reset: core and peripherals; the RTC module runs on from its battery.
    board_.reset_peripherals();
    cpu_.reset();
    cpu_.debug_resume(false);
}

std::string GdbStub::stats() {
    char text[256];
    const std::uint32_t pc = cpu_.pc();
    // Halted inside a block, the block's remaining instructions are counted already.
    const std::uint64_t ahead = cpu_.debug_counted_ahead();
    const std::int64_t now = board_.now_ns() - ticks_to_ns_ceil(ahead, board_.timebase().core_hz());
    std::snprintf(text, sizeof text,
                  "emulated time %s ms, %llu instructions, %llu faults, pc 0x%08x\n"
                  "gdb: %llu connections, %llu refused while one was open\n",
                  veskel::Trace::format_ms(now).c_str(),
                  static_cast<unsigned long long>(cpu_.instructions() - ahead),
                  static_cast<unsigned long long>(cpu_.faults()), pc,
                  static_cast<unsigned long long>(connections_), static_cast<unsigned long long>(refused_));
    return text;
}

std::string GdbStub::memory_map_xml() {
    char xml[1024];
    std::snprintf(xml, sizeof xml,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "<memory type=\"flash\" start=\"0x0\" length=\"0x%x\"><property name=\"blocksize\">0x400</property>"
                  "</memory>\n"
                  "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\"><property name=\"blocksize\">0x400"
                  "</property></memory>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x22000000\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x42000000\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  map::kFlashSize, map::kFlashBase, map::kFlashSize, map::kSramBase, map::kSramSize,
                  map::kSramSize * 32, map::kPeriphBase, map::kPeriphSize, map::kPeriphSize * 32, map::kScsBase,
                  map::kScsSize);
    return xml;
}

}  // namespace board
