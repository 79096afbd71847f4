#include "i2c_dev_bus.hpp"

namespace kerneltest {

I2cDevBus::I2cDevBus(pcf8563sim::Chip& chip, const pcf8563sim::Clock& clock, const std::string& trace_path)
    : chip_(chip), clock_(clock), trace_(trace_path) {}

bool I2cDevBus::start(bool read, veskel::WireTransfer& wire) {
    const auto address_byte = static_cast<std::uint8_t>((address_ << 1) | (read ? 1 : 0));
    chip_.i2c_start();
    const bool ack = chip_.i2c_address(address_byte);
    wire.byte(address_byte, ack);
    return ack;
}

void I2cDevBus::stop(const veskel::WireTransfer& wire) {
    chip_.i2c_stop();
    trace_.i2c(clock_.now_ns(), wire);
}

bool I2cDevBus::write_transfer(const std::uint8_t* bytes, std::size_t count) {
    veskel::WireTransfer wire;
    bool ack = start(false, wire);
    for (std::size_t i = 0; ack && i < count; ++i) {
        ack = chip_.i2c_write_byte(bytes[i]);
        wire.byte(bytes[i], ack);
    }
    stop(wire);
    return ack;
}

std::vector<std::uint8_t> I2cDevBus::read_transfer(std::size_t count) {
    veskel::WireTransfer wire;
    std::vector<std::uint8_t> bytes;
    if (start(true, wire)) {
        for (std::size_t i = 0; i < count; ++i) {
            const bool master_ack = i + 1 < count;
            bytes.push_back(chip_.i2c_read_byte(master_ack));
            wire.byte(bytes.back(), master_ack);
        }
    }
    stop(wire);
    return bytes;
}

}  // namespace kerneltest
