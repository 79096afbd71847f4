// The RTC module as the board sees it: an I2C target plus its open-drain INT output.
#pragma once

#include <cstdint>
#include <string>

#include "capture.hpp"
#include "soc/i2c_target.hpp"

namespace board {
inline namespace wiring {

class RtcModule : public I2cTarget {
public:
    // true = released (the line reads high only through a pull-up).
    virtual bool int_released() = 0;
    // No later than the next change of INT if nothing is written; kNever if none.
    virtual std::int64_t next_int_change_ns() = 0;
    // The CLKOUT pin now (for a waveform); a module without one leaves it off.
    virtual veskel::vcd::ClkoutState clkout() { return {}; }
    // Its registers decoded for a debugger, read without a bus transfer.
    virtual std::string describe() { return "the module cannot be looked at\n"; }
};

}  // namespace wiring
}  // namespace board
