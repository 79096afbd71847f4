#include <ctime>

#include "clock.hpp"

namespace pcf8563sim {

std::int64_t RealClock::now_ns() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace pcf8563sim
