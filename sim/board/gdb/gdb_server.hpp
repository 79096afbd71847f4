// GDB remote serial protocol, the command level, for a Cortex-M3 target seen
// through DebugTarget: registers, memory, breakpoints and watchpoints, run
// control, monitor commands, target description and memory map. Bytes in,
// bytes out: no socket and no CPU here, so a fake target can test all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_events.hpp"
#include "gdb/gdb_packet.hpp"

namespace gdb {

// Register numbers as the target description lists them (and the g packet
// orders them): the m-profile core registers, then the system registers.
enum Reg : int { Sp = 13, Lr = 14, Pc = 15, Xpsr = 16, Msp, Psp, Primask, Basepri, Faultmask, Control, kRegCount };

using WatchKind = board::WatchKind;

struct Watchpoint {
    WatchKind kind;
    std::uint32_t address;
    std::uint32_t length;
    bool operator==(const Watchpoint&) const = default;
};

// Why the target stopped on its own.
struct StopEvent {
    using Why = board::HaltReason;
    Why why = Why::Trap;
    WatchKind watch_kind = WatchKind::Write;  // Watch: which kind of access
    std::uint32_t watch_address = 0;          // Watch: the address inside the watched range
    bool history_begin = false;               // going back reached the oldest point kept
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    virtual std::uint32_t read_register(int reg) = 0;
    virtual void write_register(int reg, std::uint32_t value) = 0;
    // Reads up to n bytes; returns how many were readable from the start.
    virtual std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) = 0;
    // All n bytes, or false (and nothing written) where some are not writable.
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) = 0;
    virtual void set_breakpoints(const std::vector<std::uint32_t>& addresses) = 0;
    virtual void set_watchpoints(const std::vector<Watchpoint>& watchpoints) = 0;
    // Runs (or steps one instruction) until the owner reports a stop through Server::stopped.
    virtual void resume(bool step) = 0;
    virtual void halt() = 0;
    // `monitor reset`: board and core; the target stays halted.
    virtual void reset() = 0;
    // `monitor stats`: one or more lines of text.
    virtual std::string stats() = 0;
    // `monitor reg [BLOCK]`: the blocks, or every register of one with its
    // fields; text ending in a newline (an unknown block says so).
    virtual std::string describe_registers(std::string_view block) = 0;
    // `monitor chip`: the RTC chip's registers decoded, without a bus transfer.
    virtual std::string describe_chip() = 0;
    // Flash programming (vFlashErase, vFlashWrite, vFlashDone): false where
    // the range is not flash. Memory writes (M, X) to flash are refused.
    virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual bool flash_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) = 0;
    virtual void flash_done() = 0;
    // The range lies in flash (a memory write there is refused as such).
    virtual bool in_flash(std::uint32_t address, std::size_t n) = 0;
    // qXfer:memory-map:read
    virtual std::string memory_map_xml() = 0;
    // Going back in time (bs, bc): like resume, the owner reports the stop
    // through Server::stopped. Offered in qSupported only where it can.
    virtual bool can_reverse() { return false; }
    virtual void reverse(bool /*step*/) {}
    // A monitor command of the target's own: its text, or nullopt if unknown.
    virtual std::optional<std::string> monitor_command(std::string_view /*command*/) { return std::nullopt; }
};

// The target description: org.gnu.gdb.arm.m-profile plus the system registers.
std::string target_xml();

class Server {
public:
    // Breakpoints and watchpoints kept at most (a hostile peer cannot grow them without bound).
    static constexpr std::size_t kMaxBreakpoints = 256, kMaxWatchpoints = 64;
    // Largest m request: its hex reply fills one packet.
    static constexpr std::size_t kMaxMemoryRead = kMaxPacket / 2;

    enum class End { None, Detach, Kill, Drop };

    explicit Server(DebugTarget& target) : target_(target) {}

    // Bytes from GDB. Replies collect in the output.
    void receive(const std::uint8_t* bytes, std::size_t n);
    void receive(std::string_view bytes) { receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
    std::string take_output();

    // The running target stopped: sends the stop reply.
    void stopped(const StopEvent& event);
    // The program ended (emulator stop time, signal, the firmware's own exit
    // with `status`): W or X packet.
    void exited(int signal, int status = 0);

    // GDB resumed the target (c, s, vCont) and waits for its stop reply.
    bool running() const { return running_; }
    // `monitor resume` or `monitor reset run`: the target runs while GDB takes
    // it for halted; a stop of its own is not reported (OpenOCD does the same).
    bool free_running() const { return free_running_; }
    // Set once the connection has to end: detach, kill, or a peer that breaks the protocol.
    End end() const { return end_; }
    struct Breakpoint {
        std::uint32_t address;
        bool hardware;  // Z1 (else Z0): decides hwbreak or swbreak in the stop reply
    };
    const std::vector<Breakpoint>& breakpoints() const { return breakpoints_; }
    const std::vector<Watchpoint>& watchpoints() const { return watchpoints_; }

    struct Counters {
        std::uint64_t packets = 0, bad_checksums = 0;
    };
    const Counters& counters() const { return counters_; }

    // The monitor commands, one per row of the table in gdb_server.cpp; each
    // takes the words after its name and returns its text.
    std::string monitor_help(std::string_view args);
    std::string monitor_reset(std::string_view args);
    std::string monitor_halt(std::string_view args);
    std::string monitor_resume(std::string_view args);
    std::string monitor_reg(std::string_view args);
    std::string monitor_chip(std::string_view args);
    std::string monitor_snapshot(std::string_view args);
    std::string monitor_stats(std::string_view args);

private:
    void handle(std::string_view packet);
    void send(std::string_view body, bool rle = true);
    std::string stop_reply(const StopEvent& event) const;
    std::string thread_id() const;
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view args, bool insert);
    std::string query(std::string_view packet);
    std::string transfer(std::string_view args);
    std::string monitor(std::string_view hex);
    std::string flash_packet(std::string_view packet);
    std::optional<std::string> v_packet(std::string_view packet);
    void resume(bool step);

    DebugTarget& target_;
    PacketReader reader_;
    std::string output_;
    std::string last_sent_;  // for a '-' from GDB
    bool ack_mode_ = true;
    bool running_ = false;
    bool free_running_ = false;
    bool flashing_ = false;  // between the first vFlashErase/vFlashWrite and vFlashDone
    bool report_swbreak_ = false, report_hwbreak_ = false;
    bool multiprocess_ = false;  // thread ids as p1.1
    End end_ = End::None;
    StopEvent last_stop_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    Counters counters_;
};

}  // namespace gdb
