// The board's I2C bus: SCL and SDA, open drain with pull-ups. A line reads high
// unless one of its drivers pulls it low (wired-AND). Every change of a line's
// level passes through drive(), in time order, and goes to the observers: the
// I2C block's BUSY, START and STOP detection, the module's bit clock when no
// master clocks it, waveform writers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace board {
inline namespace wiring {

enum class WireLine : unsigned { Scl = 0, Sda = 1 };

// Everyone who can pull a line low.
enum class WireDriver : unsigned {
    Gpio,        // the pin as a general-purpose output (ODR 0), or push-pull low
    Controller,  // the I2C block through the pin's alternate function
    Target,      // the module (ACK, data bits while it transmits)
    Stuck,       // fault injection: a device that never lets go
};

class I2cWire {
public:
    using Observer = std::function<void(WireLine line, bool high, std::int64_t t_ns)>;

    // Sets whether `who` pulls `line` low from t on; observers hear of a change of level.
    void drive(WireLine line, WireDriver who, bool low, std::int64_t t_ns);
    bool high(WireLine line) const { return low_[index(line)] == 0; }
    bool pulled_low_by(WireLine line, WireDriver who) const { return low_[index(line)] & bit(who); }
    // What a driver sees of the line apart from its own pull.
    bool low_apart_from(WireLine line, WireDriver who) const { return (low_[index(line)] & ~bit(who)) != 0; }

    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

    template <class Io>
    void state(Io& io) {
        io("low", low_);
    }

private:
    static unsigned index(WireLine line) { return static_cast<unsigned>(line); }
    static unsigned bit(WireDriver who) { return 1u << static_cast<unsigned>(who); }

    std::array<unsigned, 2> low_{};
    std::vector<Observer> observers_;
};

}  // namespace wiring
}  // namespace board
