// A target (slave) on the I2C wire, byte by byte, as the master's bus drives it.
#pragma once

#include <cstdint>

namespace board {

class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    virtual void start() = 0;                              // START or repeated START
    virtual bool address(std::uint8_t address_byte) = 0;   // true = ACK
    virtual bool write_byte(std::uint8_t byte) = 0;        // true = ACK
    virtual std::uint8_t read_byte(bool master_ack) = 0;
    virtual void stop() = 0;
};

}  // namespace board
