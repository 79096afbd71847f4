// Time sources for the chip model. The model never reads a clock of its own:
// its owner passes one in, so the same model runs in real and in simulated time.
#pragma once

#include <cstdint>

namespace pcf8563sim {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time in nanoseconds. Only differences matter.
    virtual std::int64_t now_ns() const = 0;
};

// Wall-clock time (CLOCK_MONOTONIC).
class RealClock final : public Clock {
public:
    std::int64_t now_ns() const override;
};

// Time that moves only when told to; starts at 0.
class ManualClock final : public Clock {
public:
    std::int64_t now_ns() const override { return now_; }
    void advance_ns(std::int64_t ns) { now_ += ns; }
    void set_ns(std::int64_t ns) { now_ = ns; }

private:
    std::int64_t now_ = 0;
};

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

}  // namespace pcf8563sim
