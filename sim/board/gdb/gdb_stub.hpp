// The emulator's GDB server: the protocol server on a 127.0.0.1 socket, the
// emulated core and board as its debug target, and the halted/running state
// that the run loop asks about between slices.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "engine/cpu.hpp"
#include "gdb/gdb_server.hpp"
#include "gdb/gdb_socket.hpp"
#include "time/timeline.hpp"

namespace board {
inline namespace gdb_stub {

class GdbStub final : private gdb::DebugTarget {
public:
    // wait_for_gdb: the core stays at the reset vector until GDB lets it run.
    // A stop request ends every wait for GDB at once.
    GdbStub(Cpu& cpu, Board& board, gdb::Listener listener, bool wait_for_gdb, gdb::StopRequest stop);
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    bool connected() const { return client_.valid(); }
    bool halted() const { return halted_; }

    // Serves GDB between two slices. While the core is halted this blocks until
    // GDB resumes it. False: the run has to end (GDB killed it, or a stop request).
    bool serve();
    // True once after the core was halted: paced mode re-anchors to the wall clock.
    bool take_resumed();
    // Waits up to timeout_ns for bytes from GDB (or a connection); true if some
    // came. A stop request ends the wait at once.
    bool wait_for_input(std::int64_t timeout_ns);

    // The run loop's reports.
    void cpu_halted();               // Cpu::Outcome::Halted
    void cpu_stuck(bool locked_up);  // lockup, or nothing will ever happen (fast mode)
    // GDB asked for one instruction (once): the loop runs up to the next one.
    bool take_step_request() { return std::exchange(step_request_, false); }
    // The step ended outside a halt: after its instruction, or in the exception it entered.
    void cpu_step_done();
    // What GDB changed since the last look: the run goes on from a changed board.
    enum class Touched { Nothing, Changed, Reset };
    Touched take_touched() { return std::exchange(touched_, Touched::Nothing); }
    // Reverse execution (bs, bc) and the snapshot monitor commands; null: none.
    void set_timeline(Timeline* timeline) { timeline_ = timeline; }
    // The emulator ends: GDB learns that the program is gone.
    void program_ended(int signal, int status = 0);

private:
    // gdb::DebugTarget
    std::uint32_t read_register(int reg) override;
    void write_register(int reg, std::uint32_t value) override;
    std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) override;
    void set_breakpoints(const std::vector<std::uint32_t>& addresses) override;
    void set_watchpoints(const std::vector<gdb::Watchpoint>& watchpoints) override;
    void resume(bool step) override;
    void halt() override;
    void reset() override;
    bool can_reverse() override { return timeline_ != nullptr; }
    void reverse(bool step) override;
    std::optional<std::string> monitor_command(std::string_view command) override;
    std::string stats() override;
    std::string memory_map_xml() override;
    std::string describe_registers(std::string_view block) override;
    std::string describe_chip() override;
    bool flash_erase(std::uint32_t address, std::uint32_t length) override;
    bool flash_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) override;
    void flash_done() override;
    bool in_flash(std::uint32_t address, std::size_t n) override;

    bool bus_access(std::uint32_t address, unsigned size, bool write, std::uint32_t& value);
    void apply_watchpoints();
    void accept_pending();
    void answer_refused();
    void end_session();
    void flush();
    void halt_with(const gdb::StopEvent& event);

    Cpu& cpu_;
    Board& board_;
    gdb::Listener listener_;
    gdb::StopRequest stop_;
    veskel::UniqueFd client_;
    std::unique_ptr<gdb::Server> server_;
    bool halted_;
    bool was_halted_ = false;
    bool step_request_ = false;
    Touched touched_ = Touched::Nothing;
    Timeline* timeline_ = nullptr;
    gdb::StopEvent watch_event(const Cpu::Halt& h) const;
    std::vector<std::uint32_t> breakpoints_;  // as the core has them
    std::vector<gdb::Watchpoint> watchpoints_;
    // As GDB set them: they go into the core when it runs again.
    std::vector<gdb::Watchpoint> wanted_watchpoints_;
    std::uint64_t connections_ = 0, refused_ = 0;
    // A second debugger: its first packet is answered with why it is refused, then it is closed.
    struct Refused {
        veskel::UniqueFd fd;
        std::string bytes;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Refused> refusing_;
    std::chrono::steady_clock::time_point last_look_{};
};

}  // namespace gdb_stub
}  // namespace board
