// A target (slave) on the I2C wire, byte by byte, as the master's bus drives it.
#pragma once

#include <cstdint>
#include <optional>

namespace board {
inline namespace soc {

class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    virtual void start() = 0;                             // START or repeated START
    virtual bool address(std::uint8_t address_byte) = 0;  // true = ACK
    virtual bool write_byte(std::uint8_t byte) = 0;       // true = ACK
    virtual std::uint8_t read_byte(bool master_ack) = 0;
    virtual void stop() = 0;
    // A target transmitter owns SDA from its ACK of the address, and from the
    // master's ACK of a byte, to the end of the next byte: that byte, which it
    // puts on SDA bit by bit from the MSB; nothing while it leaves SDA alone.
    virtual std::optional<std::uint8_t> byte_on_sda() { return std::nullopt; }
};

}  // namespace soc
}  // namespace board
