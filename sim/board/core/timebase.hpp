// Emulated time: retired instructions at the programmed core clock (one cycle
// each), turned into nanoseconds. The wall clock never enters here.
#pragma once

#include <cstdint>
#include <limits>

namespace board {
inline namespace core {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// Time of `ticks` periods of a `hz` clock, rounded up to whole nanoseconds.
constexpr std::int64_t ticks_to_ns_ceil(std::uint64_t ticks, std::uint32_t hz) {
    if (ticks <= std::numeric_limits<std::uint64_t>::max() / kNsPerSecond - 1)  // 64 bits suffice, and are faster
        return static_cast<std::int64_t>((ticks * kNsPerSecond + hz - 1) / hz);
    const auto product = static_cast<unsigned __int128>(ticks) * kNsPerSecond;
    return static_cast<std::int64_t>((product + hz - 1) / hz);
}
// Whole periods of a `hz` clock within `ns`, rounded down.
constexpr std::uint64_t ns_to_ticks_floor(std::int64_t ns, std::uint32_t hz) {
    if (ns <= 0) return 0;
    if (static_cast<std::uint64_t>(ns) <= std::numeric_limits<std::uint64_t>::max() / hz)
        return static_cast<std::uint64_t>(ns) * hz / kNsPerSecond;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * hz / kNsPerSecond);
}

class Timebase {
public:
    explicit Timebase(std::uint32_t core_hz = 8'000'000) : hz_(core_hz) { reduce(); }

    std::uint64_t cycles() const { return cycles_; }
    std::uint32_t core_hz() const { return hz_; }

    // ns per cycle is ns_num_ / ns_den_ in lowest terms (125/9 at 72 MHz): the
    // products stay within 64 bits for years of emulated time.
    std::int64_t now_ns() const {
        const std::uint64_t d = cycles_ - epoch_cycles_;
        if (d <= std::numeric_limits<std::uint64_t>::max() / ns_num_)
            return epoch_ns_ + static_cast<std::int64_t>(d * ns_num_ / ns_den_);
        return epoch_ns_ + static_cast<std::int64_t>(static_cast<unsigned __int128>(d) * ns_num_ / ns_den_);
    }

    // The first cycle count at which now_ns() >= t.
    std::uint64_t cycles_at(std::int64_t t_ns) const {
        if (t_ns == kNever) return std::numeric_limits<std::uint64_t>::max();
        if (t_ns <= epoch_ns_) return epoch_cycles_;
        const auto ns = static_cast<std::uint64_t>(t_ns - epoch_ns_);
        if (ns <= (std::numeric_limits<std::uint64_t>::max() - ns_num_) / ns_den_)
            return epoch_cycles_ + (ns * ns_den_ + ns_num_ - 1) / ns_num_;
        const auto d = static_cast<unsigned __int128>(ns) * ns_den_;
        return epoch_cycles_ + static_cast<std::uint64_t>((d + ns_num_ - 1) / ns_num_);
    }

    void add_cycles(std::uint64_t n) { cycles_ += n; }

    // `ns` as a whole number of cycles, if it is one. Then any time and any
    // cycle count at or after the epoch moved by `ns` and by `cycles` map to
    // each other as before (now_ns and cycles_at are exact there).
    bool whole_cycles(std::int64_t ns, std::uint64_t& cycles) const {
        if (ns <= 0 || static_cast<std::uint64_t>(ns) > std::numeric_limits<std::uint64_t>::max() / ns_den_)
            return false;
        const std::uint64_t scaled = static_cast<std::uint64_t>(ns) * ns_den_;
        if (scaled % ns_num_ != 0) return false;
        cycles = scaled / ns_num_;
        return true;
    }

    template <class Io>
    void state(Io& io) {
        io("cycles", cycles_), io("epoch_cycles", epoch_cycles_), io("epoch_ns", epoch_ns_), io("hz", hz_);
        if (hz_ == 0) io.fail("is 0");
        if (epoch_cycles_ > cycles_) io.fail("the epoch lies after the cycle count");
        if constexpr (Io::kLoading) reduce();
    }

    // The core clock changes from now on; time already passed stays as it was.
    void set_core_hz(std::uint32_t hz) {
        if (hz == hz_) return;
        epoch_ns_ = now_ns();
        epoch_cycles_ = cycles_;
        hz_ = hz;
        reduce();
    }

private:
    void reduce() {
        std::uint64_t a = kNsPerSecond, b = hz_ == 0 ? 1 : hz_;
        while (b != 0) {
            const std::uint64_t r = a % b;
            a = b;
            b = r;
        }
        ns_num_ = kNsPerSecond / a;
        ns_den_ = (hz_ == 0 ? 1 : hz_) / a;
    }

    std::uint64_t cycles_ = 0;
    std::uint64_t epoch_cycles_ = 0;
    std::int64_t epoch_ns_ = 0;
    std::uint32_t hz_;
    std::uint64_t ns_num_ = 1, ns_den_ = 1;
};

}  // namespace core
}  // namespace board
