// What a watchpoint watches, and why the core halted for a debugger: one
// vocabulary for the engine and the GDB protocol.
#pragma once

namespace board {
inline namespace core {

enum class WatchKind { Write, Read, Access };
constexpr bool watches_reads(WatchKind k) { return k != WatchKind::Write; }
constexpr bool watches_writes(WatchKind k) { return k != WatchKind::Read; }

enum class HaltReason {
    Breakpoint,  // a breakpoint's address reached
    Step,        // one instruction stepped, or an exception entered by the step
    Watch,       // a watched access made
    Interrupt,   // a halt requested (GDB's Ctrl+C)
    Trap,        // a BKPT instruction, or nothing more known
    Fault,       // the core locked up
};

}  // namespace core
}  // namespace board
