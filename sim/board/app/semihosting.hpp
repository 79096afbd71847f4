// ARM semihosting as QEMU's -semihosting gives it to a Cortex-M firmware
// (BKPT 0xAB, the call in r0, its argument in r1): the console and standard
// error, the ":tt" streams, the clocks from emulated time, and the exit with
// the firmware's status. Every other call returns -1 and is traced as a WARN.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace board {
inline namespace app {

namespace semihosting {
// Calls (ARM semihosting, version 2)
constexpr std::uint32_t SYS_OPEN = 0x01, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05, SYS_CLOCK = 0x10,
                        SYS_TIME = 0x11, SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20, SYS_ELAPSED = 0x30,
                        SYS_TICKFREQ = 0x31;
// The exit reason of a program that ended on its own.
constexpr std::uint32_t ADP_Stopped_ApplicationExit = 0x20026;
// The handles SYS_OPEN gives for ":tt": read, write (the console), append (standard error).
constexpr std::uint32_t kStdin = 0, kStdout = 1, kStderr = 2;
// SYS_TIME counts from 2000-01-01 00:00:00 UTC, the start of emulated time
// (the PCF8563's own base year), so that runs stay the same.
constexpr std::uint32_t kEpochAtStart = 946684800;
constexpr std::uint32_t kTicksPerSecond = 1'000'000'000;  // SYS_ELAPSED counts emulated nanoseconds
}  // namespace semihosting

class Semihosting {
public:
    struct Host {
        // Target memory (false where unreadable or unwritable).
        std::function<bool(std::uint32_t address, void* bytes, std::size_t size)> read;
        std::function<bool(std::uint32_t address, const void* bytes, std::size_t size)> write;
        std::function<void(std::string_view)> console;         // handle 1
        std::function<void(std::string_view)> standard_error;  // handle 2
        std::function<std::int64_t()> now_ns;                  // emulated time
        std::function<void(const std::string&)> warn;          // "semihosting call 0x.. not supported"
    };
    explicit Semihosting(Host host) : host_(std::move(host)) {}

    // One call: the value for r0.
    std::uint32_t call(std::uint32_t op, std::uint32_t arg);
    // Set once the firmware called SYS_EXIT or SYS_EXIT_EXTENDED: its status.
    std::optional<int> exit_status() const { return exit_status_; }

private:
    bool read_words(std::uint32_t address, std::uint32_t* out, std::size_t n);
    std::uint32_t unsupported(const std::string& what);

    Host host_;
    std::optional<int> exit_status_;
};

}  // namespace app
}  // namespace board
