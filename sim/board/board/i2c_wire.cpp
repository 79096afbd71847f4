#include "board/i2c_wire.hpp"

namespace board {
inline namespace wiring {

void I2cWire::drive(WireLine line, WireDriver who, bool low, std::int64_t t_ns) {
    unsigned& pulls = low_[index(line)];
    const bool was_high = pulls == 0;
    pulls = low ? (pulls | bit(who)) : (pulls & ~bit(who));
    const bool is_high = pulls == 0;
    if (is_high == was_high) return;
    for (const Observer& o : observers_) o(line, is_high, t_ns);
}

}  // namespace wiring
}  // namespace board
