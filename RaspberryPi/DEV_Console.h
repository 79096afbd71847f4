// Console of veskel-pi: standard output with the C library's default
// buffering (a line at a time on a terminal, in blocks into a pipe or file),
// kept here so that a stop request can never be lost inside a write.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP) are held back while a console call
// works on its buffer, and let in only while it waits in write(2). A stop
// that arrives there is recorded and the write gives up waiting; the console
// then runs the program's stop routine itself, on the main line, with the
// buffer whole. A console that can no longer be written (the reader went
// away, the disk is full) also runs the stop routine, once.
//
// Once a stop is under way nothing waits for standard output: lines go into
// the buffer, and the last flush gives stdout a short time to take them
// (kConsoleStopWaitMs) and then leaves without the rest.
#pragma once

#include <csignal>
#include <cstdint>

// How long the last flush of a stop waits for standard output.
constexpr std::uint32_t kConsoleStopWaitMs = 700;

// The stop routine, run on the main line (never returns), and the exit-time
// flush. Standard input, output and error that were closed at the start are
// filled with /dev/null; a closed standard output then counts as a failed
// console (EBADF). Call before anything else opens a file or writes to the
// console.
void DEV_Console_Init(void (*stop)(void));

// From a stop signal's handler: true when the handler is to run the shutdown
// itself; false when the main line waits in a console write and will run the
// stop routine as soon as the write returns (the handler returns at once).
bool DEV_Console_Stop_Request(void);

// Line output adds the LF, as puts does.
void DEV_Console_Line(const char* text);
void DEV_Console_Text(const char* text);
void DEV_Console_Char(char c);
void DEV_Console_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out what is buffered (within kConsoleStopWaitMs once a stop is under
// way) and gives the errno of the first write that failed, 0 if none did.
int DEV_Console_Flush(void);

// The end of the program: stop signals held, the console written out; a
// console that failed is reported on stderr and turns status 0 into 3.
[[noreturn]] void DEV_Console_Exit(int status);

// The signal mask that holds every stop signal back, added to `set`.
void DEV_Console_Stop_Signals(sigset_t* set);
