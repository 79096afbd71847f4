// The bus behind an i2c-dev device, the way the kernel's i2c-dev drives it:
// a write() is one write transfer, a read() one read transfer, to the address
// last chosen with I2C_SLAVE. The chip model answers on the wire and every
// transfer goes to the trace, e.g. "A2+ 02+" and "A3+ 58+ ... 21-".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.hpp"
#include "pcf8563_model.hpp"
#include "trace.hpp"

namespace kerneltest {

class I2cDevBus {
public:
    I2cDevBus(pcf8563sim::Chip& chip, const pcf8563sim::Clock& clock, const std::string& trace_path);

    void set_address(std::uint8_t address) { address_ = address; }
    // START, address byte, the bytes, STOP. False if the address or a byte was
    // not acknowledged (the master stops there).
    bool write_transfer(const std::uint8_t* bytes, std::size_t count);
    // START, read address byte, count bytes with NACK on the last, STOP.
    // Empty if nobody acknowledged the address.
    std::vector<std::uint8_t> read_transfer(std::size_t count);

private:
    bool start(bool read, veskel::WireTransfer& wire);
    void stop(const veskel::WireTransfer& wire);

    pcf8563sim::Chip& chip_;
    const pcf8563sim::Clock& clock_;
    veskel::Trace trace_;
    std::uint8_t address_ = 0;
};

}  // namespace kerneltest
